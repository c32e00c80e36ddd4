// The output log of one operation: an append-only file under the process manager's
// `logs` folder, with running totals and the tail kept for the excerpt that closes the
// output. Written by the operation's supervisor only; one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/json/json.h"

namespace ksd::processes::logs {

// The end of an operation's output as the closing fact reports it.
struct Excerpt {
  std::string text;                // the last bytes, cut to whole UTF-8 characters
  uint64_t bytes = 0;              // all bytes written
  uint64_t lines = 0;              // line feeds written, plus one for an unfinished last line
  uint64_t omitted_bytes = 0;      // bytes before the excerpt's text
  std::optional<std::string> log;  // the log file's path
  friend bool operator==(const Excerpt&, const Excerpt&) = default;
};

kest::json::Json to_json(const Excerpt& excerpt);
kest::Result<Excerpt> excerpt_from_json(const kest::json::Json& value, std::string name);

// The log file of an operation in `folder` ("<operation>.log").
std::filesystem::path log_file(const std::filesystem::path& folder, std::string_view operation_id);

class Log {
 public:
  // Opens (creating 0600) the operation's log for appending; `tail_bytes` is how much
  // of the end the excerpt keeps.
  static kest::Result<Log> open(const std::filesystem::path& path, uint64_t tail_bytes);

  // Appends the bytes and counts them; an empty write does nothing.
  kest::Result<void> write(std::string_view bytes);
  // The excerpt of everything written so far.
  Excerpt excerpt() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Log(kest::files::Fd fd, std::filesystem::path path, uint64_t tail_bytes)
      : fd_(std::move(fd)), path_(std::move(path)), tail_bytes_(tail_bytes) {}
  kest::files::Fd fd_;
  std::filesystem::path path_;
  uint64_t tail_bytes_;
  std::string tail_;
  uint64_t bytes_ = 0;
  uint64_t line_feeds_ = 0;
  bool open_line_ = false;
};

}  // namespace ksd::processes::logs
