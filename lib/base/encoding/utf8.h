// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF; and
// lossy decoding that puts U+FFFD where a sequence is not well-formed.
#pragma once

#include <string>
#include <string_view>

namespace kest::encoding {

// True iff `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD (the Unicode standard's
// recommended practice); well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view text);

}  // namespace kest::encoding
