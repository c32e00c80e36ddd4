// Base64 (RFC 4648) in the standard and the URL-safe alphabet, with or without padding,
// and its strict decoding: canonical padding, zero trailing bits, no whitespace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kest::encoding {

enum class Base64Alphabet { standard, url };
enum class Base64Padding { none, padded };

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);

// Decodes exactly what base64_encode with the same alphabet and padding would write:
// with Base64Padding::padded the length is a multiple of four with canonical '=' padding;
// with Base64Padding::none '=' is refused. Unused trailing bits must be zero. nullopt
// for anything else.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text,
                                                  Base64Alphabet alphabet = Base64Alphabet::standard,
                                                  Base64Padding padding = Base64Padding::padded);

}  // namespace kest::encoding
