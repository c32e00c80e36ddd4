#include "log/line.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace ksd::log {
namespace {

// Length of the white space, quote, apostrophe or comma that ends a token at `i`, or 0.
size_t token_end(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  int b = byte(i);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20 || b == '"' || b == '\'' || b == ',') return 1;
  if (b == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (b == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && byte(i + 1) == 0x80) {
    int c = byte(i + 2);
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)
      return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (b == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string redact(std::string_view message) {
  static constexpr std::string_view kBearer = "Bearer ";
  std::string out;
  out.reserve(message.size());
  size_t pos = 0;
  for (;;) {
    size_t found = message.find(kBearer, pos);
    if (found == std::string_view::npos) break;
    size_t after = found + kBearer.size();
    out.append(message.substr(pos, after - pos));
    out += "[redacted]";
    size_t skip = after;
    while (skip < message.size() && token_end(message, skip) == 0) ++skip;
    pos = skip;
  }
  out.append(message.substr(pos));
  return out;
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  static constexpr const char* kEpoch = "1970-01-01T00:00:00.000Z";
  auto since = time.time_since_epoch();
  if (since.count() < 0) return kEpoch;
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm parts {};
  if (gmtime_r(&seconds, &parts) == nullptr || parts.tm_year + 1900 > 9999) return kEpoch;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis % 1000));
  return buffer;
}

std::string make_line(std::chrono::system_clock::time_point time, std::string_view message) {
  std::string text = timestamp(time);
  text += " ksd[";
  text += std::to_string(::getpid());
  text += "] ";
  text += redact(message);
  text += '\n';
  return text;
}

void write_line(std::string_view message) {
  write_stderr(make_line(std::chrono::system_clock::now(), message));
}

void write_stderr(std::string_view bytes) {
  std::lock_guard guard(stderr_lock());
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ksd::log
