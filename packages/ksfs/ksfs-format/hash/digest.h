// Digest: a 32-byte SHA-256 digest with its 64-digit lower-case hexadecimal text form;
// chunks of file content, content ids and segment ids are digests.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "ksfs-format/error.h"

namespace ksfs_format::hash {

struct Digest {
  std::array<uint8_t, 32> bytes{};

  static Digest of_bytes(std::span<const uint8_t> data);
  static Digest of_bytes(std::string_view data);
  // Exactly 64 hexadecimal digits of either case, else Invalid "digest hex".
  static Result<Digest> from_hex(std::string_view text);
  std::string to_hex() const;
  // "Digest(" and the first 16 hexadecimal digits and ")".
  std::string debug() const;

  friend auto operator<=>(const Digest&, const Digest&) = default;
};

std::ostream& operator<<(std::ostream& out, const Digest& digest);

}  // namespace ksfs_format::hash

template <>
struct std::hash<ksfs_format::hash::Digest> {
  size_t operator()(const ksfs_format::hash::Digest& d) const noexcept {
    // The bytes are already uniformly distributed.
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | d.bytes[i];
    return h;
  }
};
