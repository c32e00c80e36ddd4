/*
 * Builds a single-quoted shell word; empty text gives '', which is still a word.
 */
#include "base/encoding/shell.h"

namespace kest::encoding {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

}  // namespace kest::encoding
