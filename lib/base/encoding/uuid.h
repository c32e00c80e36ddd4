// Uuid: a 16-byte UUID, random version 4 or parsed; printed as lower-case hyphenated text
// ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kest::encoding {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version 4, variant 1 UUID from kernel randomness.
  static Uuid random();
  // Parses the 36-character hyphenated form, hexadecimal digits of either case; any
  // version. nullopt for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  std::string to_string() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace kest::encoding
