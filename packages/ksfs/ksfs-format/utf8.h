// Strict UTF-8 reading shared by the CBOR reader and the name rules: shortest forms
// only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ksfs_format::utf8 {

// The code point starting at `pos`, advancing `pos` past it; none for an invalid sequence.
std::optional<char32_t> next(std::string_view s, size_t& pos);
bool valid(std::string_view s);

}  // namespace ksfs_format::utf8
