/*
 * Builds, wraps and prints errors. Wrapping puts the new message on top and moves the old one to
 * the front of causes_, while the code and errno describe the whole error and travel along
 * unchanged.
 */
#include "base/error/error.h"

#include <cstdio>
#include <cstring>

namespace kest {

Error Error::from_errno(std::string_view what, int err) {
  Error e(std::string(what) + ": " + std::strerror(err));
  e.errno_ = err;
  return e;
}

Error Error::with_code(std::string code) {
  // The code is copied into the message first, because the next line moves it away.
  Error e(code);
  e.code_ = std::move(code);
  return e;
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  // The move selects the && overload; on a plain lvalue this call would pick this same function
  // and never end.
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  Error e(std::move(message));
  e.causes_.reserve(causes_.size() + 1);
  // Wrapping "mid" (cause "deep") in "top" gives the causes "mid", "deep".
  e.causes_.push_back(std::move(message_));
  for (auto& c : causes_) e.causes_.push_back(std::move(c));
  e.code_ = std::move(code_);
  e.errno_ = errno_;
  return e;
}

Error Error::without_causes() const {
  Error e(message_);
  e.code_ = code_;
  e.errno_ = errno_;
  return e;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

namespace {
// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out.append(indent, ' ');
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    append_indented(out, causes_[0], 4);
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) {
    char num[32];
    // Five columns for the number plus ": " make seven, the indent given to later lines; a number
    // of six digits would break the alignment.
    std::snprintf(num, sizeof num, "%5zu: ", i);
    out += '\n';
    out += num;
    append_indented(out, causes_[i], 7);
  }
  return out;
}

}  // namespace kest
