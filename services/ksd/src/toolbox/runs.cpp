#include "toolbox/runs.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "guard/guard.h"

namespace ksd::toolbox {
namespace fs = std::filesystem;
using kest::files::Fd;

namespace {

// The next scalar value of valid UTF-8 text at `i`, and its length.
utf8proc_int32_t next(std::string_view text, size_t i, size_t& length) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &c);
  length = n > 0 ? static_cast<size_t>(n) : 1;
  return n > 0 ? c : -1;
}

bool space(utf8proc_int32_t c) {
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85) return true;
  if (c < 0x80) return false;
  auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

bool alphabetic(utf8proc_int32_t c) {
  if (c < 0) return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

// The lines of a text without their endings ("\n" or "\r\n").
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

bool has_letter(std::string_view line) {
  for (size_t i = 0, n = 0; i < line.size(); i += n)
    if (alphabetic(next(line, i, n))) return true;
  return false;
}

// "NameError: ..." or "pkg.SomeException: ...": a name without spaces before the colon.
bool reason_line(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (name.find(' ') != std::string_view::npos || name.find('\t') != std::string_view::npos) return false;
  return name.ends_with("Error") || name.ends_with("Exception");
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = 0;
    if (!space(next(text, start, n))) break;
    start += n;
  }
  text.remove_prefix(start);
  // From the end: find the last scalar that is not a space.
  size_t end = 0;
  for (size_t i = 0, n = 0; i < text.size(); i += n)
    if (!space(next(text, i, n))) end = i + n;
  return text.substr(0, end);
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
      text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

std::string read_log(const fs::path& log, const std::vector<std::string>& secrets) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  // The secrets are removed from the bytes first, so that no replacement character can
  // split one.
  return kest::encoding::lossy_utf8(redact(std::move(bytes), secrets));
}

kest::Result<kest::process::ExitStatus> ended(kest::process::Command command, const fs::path& log,
                                              std::chrono::seconds limit, kest::async::Clock& clock) {
  // The limit counts from before the log is opened, so whoever sees the log (or the
  // tool) knows the deadline is set.
  const auto deadline = clock.now() + limit;
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return kest::fail_errno("open " + log.string());
  Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
  if (!err) return kest::fail_errno("duplicate the log descriptor");
  std::erase_if(command.fds, [](const kest::process::FdMapping& m) { return m.child_fd == 1 || m.child_fd == 2; });
  command.fds.push_back({1, out.get()});
  command.fds.push_back({2, err.get()});
  auto guard = TRY(guard::spawn(std::move(command)));
  out = Fd();
  err = Fd();
  for (;;) {
    auto exited = TRY(guard.helper().wait_for(std::chrono::nanoseconds(0)));
    if (exited) return *exited;
    if (clock.now() >= deadline) {
      TRY(guard.helper().kill(SIGKILL));
      TRY(guard.helper().wait());
      return kest::fail("it took over " + std::to_string(limit.count() / 60) + " minutes");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

kest::Result<> finish(kest::process::Command command, const fs::path& log, std::chrono::seconds limit,
                      kest::async::Clock& clock, const std::vector<std::string>& secrets) {
  auto status = TRY(ended(std::move(command), log, limit, clock));
  if (status.success()) return {};
  const std::string text = read_log(log, secrets);
  std::string last = "no output";
  auto all = lines(text);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string_view line = trim(*it);
    if (!line.empty()) {
      last = std::string(line);
      break;
    }
  }
  return kest::fail(last + " (" + status.describe() + ")");
}

std::string why(std::string_view log) {
  std::vector<std::string_view> kept;
  for (std::string_view line : lines(log)) {
    line = trim(line);
    if (has_letter(line)) kept.push_back(line);
  }
  if (kept.empty()) return "no output";
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (reason_line(*it)) return std::string(*it);
  if (kept.size() == 1) return std::string(kept[0]);
  if (kept[0].ends_with(':')) return std::string(kept[0]) + " " + std::string(kept[1]);
  return std::string(kept[0]);
}

std::string brief(std::string_view text) {
  text = trim(text);
  while (text.ends_with('.')) text.remove_suffix(1);
  size_t count = 0, i = 0;
  for (size_t n = 0; i < text.size(); i += n) {
    if (count == 300) return std::string(text.substr(0, i)) + "…";
    next(text, i, n);
    ++count;
  }
  return std::string(text);
}

}  // namespace ksd::toolbox
