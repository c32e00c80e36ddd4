// Metadata properties: a map from namespaced keys ("namespace.name", lower-case ASCII)
// to values, with the key rules, the reserved namespaces and the size and depth limits.
#pragma once

#include <string_view>
#include <vector>

#include "ksfs-format/metadata/value.h"

namespace ksfs_format::metadata {

inline constexpr size_t MAX_KEY_BYTES = 128;
inline constexpr uint32_t MAX_DEPTH = 8;
inline constexpr size_t MAX_ENCODED_BYTES = 16384;
inline constexpr std::string_view RESERVED_NAMESPACES[] = {"system", "ksfs"};

Result<void> validate_key(std::string_view key, bool allow_reserved);

struct Properties {
  Map entries;

  // Keys in key order, then each value's depth, then the encoded size.
  Result<void> validate(bool allow_reserved) const;
  void encode(cbor::Encoder& e) const { encode_map(entries, e); }
  std::vector<uint8_t> encoded() const;
  // Applies neither the key rules nor the limits; see validate.
  static Result<Properties> decode(cbor::Decoder& d);

  friend bool operator==(const Properties&, const Properties&) = default;
};

}  // namespace ksfs_format::metadata
