// The drive file system's log: one line a call, with a category ("resource", "volume",
// "perf") and a level. Lines go to standard error (which KestFileSystem sends to its log
// file) unless a sink is installed; debug lines are written only when KEST_DRIVE_DEBUG=1
// is set or a sink asks for them. Never pass a secret. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kest_drive {

enum class LogLevel { debug, normal, error };

// Receives every line that is written; `debug` says whether debug lines are wanted.
struct LogSink {
  std::function<void(std::string_view category, LogLevel level, const std::string& line)> write;
  bool debug = false;
};

// Writes one line.
void drive_log(std::string_view category, LogLevel level, const std::string& line);
// Whether lines of this level are written at all (callers skip building debug lines).
bool drive_log_enabled(LogLevel level);
// printf-style text of one line.
std::string log_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Installs a sink in place of standard error (an empty sink restores it); for tests.
void set_drive_log_sink(LogSink sink);

}  // namespace kest_drive
