// Lower-case hexadecimal text of bytes, and its strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kest::encoding {

std::string hex(std::span<const uint8_t> bytes);
// Decodes hexadecimal digits (either case); nullopt for an odd length or another character.
std::optional<std::vector<uint8_t>> unhex(std::string_view text);
// True iff `text` is only lower-case hexadecimal digits, `length` of them.
bool is_lower_hex(std::string_view text, size_t length);

}  // namespace kest::encoding
