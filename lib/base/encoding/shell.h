// A text as one word of the POSIX shell's language.
#pragma once

#include <string>
#include <string_view>

namespace kest::encoding {

// The text in single quotes, each single quote in it closed, escaped and reopened
// ('it'\''s'), so that any bytes reach the shell unchanged.
std::string shell_quote(std::string_view text);

}  // namespace kest::encoding
