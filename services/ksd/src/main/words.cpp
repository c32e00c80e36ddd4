/*
 * Converts raw command words to paths, text, numbers and lists. Refusal is an empty optional:
 * strict() and host_list() refuse bytes that are not UTF-8, and unsigned_number() refuses
 * malformed or too large numbers. lossy() repairs instead, stepping through the word with
 * sequence(). Both lists go through split() and so hold at least one element, even for an empty
 * word.
 */
#include "main/words.h"

#include "base/encoding/utf8.h"

#include <limits>

namespace ksd::words {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 with `bad` set to the length
// of the maximal invalid prefix (at least 1).
size_t sequence(std::string_view s, size_t i, size_t& bad) {
  // Read as unsigned, because a signed char would make bytes from 0x80 up negative and break the
  // range checks.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  bad = 1;
  if (b < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only. E0 and F0 raise the lower one to shut out overlong forms, ED
  // lowers the upper one to shut out surrogates, and F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A cut-off sequence is invalid as a whole: for E2 82 at the end of the word `bad` is already
    // 2, giving one replacement.
    if (i + k >= s.size()) return 0;
    unsigned char c = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

// Gives one piece more than there are separators; the pieces are views into `s` and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(at, start);
    if (end == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::filesystem::path path(std::string_view word) { return std::filesystem::path(std::string(word)); }

std::string lossy(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size();) {
    size_t bad;
    size_t n = sequence(word, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop always moves on.
      i += bad;
    } else {
      out.append(word.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> strict(std::string_view word) {
  if (!kest::encoding::is_utf8(word)) return std::nullopt;
  return std::string(word);
}

std::optional<uint64_t> unsigned_number(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so `value` cannot wrap. At 1844674407370955161 a next digit of 5
    // still fits and gives the maximum, while 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::filesystem::path> path_list(std::string_view word) {
  std::vector<std::filesystem::path> paths;
  for (auto piece : split(word, ':')) paths.push_back(path(piece));
  return paths;
}

std::optional<std::vector<std::string>> host_list(std::string_view word) {
  if (!kest::encoding::is_utf8(word)) return std::nullopt;
  std::vector<std::string> hosts;
  for (auto piece : split(word, ',')) hosts.emplace_back(piece);
  return hosts;
}

}  // namespace ksd::words
