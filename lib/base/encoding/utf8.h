// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace kest::encoding {

// True iff `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace kest::encoding
