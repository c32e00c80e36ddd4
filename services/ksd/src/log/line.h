// The daemon's one way to write a diagnostic: a line on standard error with the UTC time,
// "ksd[pid]" and the message, any credential after "Bearer " redacted. Any thread.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

namespace ksd::log {

// The message with the token after every "Bearer " replaced by "[redacted]".
std::string redact(std::string_view message);

// The time as "%Y-%m-%dT%H:%M:%S.mmmZ" (milliseconds cut, not rounded); a time before
// 1970 or one the calendar cannot hold is written as 1970-01-01T00:00:00.000Z.
std::string timestamp(std::chrono::system_clock::time_point time);

// The whole line for `message` at `time`, newline included.
std::string make_line(std::chrono::system_clock::time_point time, std::string_view message);

// Writes one line with a single write-all under the process-wide standard-error lock; a
// failed write is ignored.
void write_line(std::string_view message);

// Formats the pieces (anything an ostream takes) into one message and writes its line.
template <class... Pieces>
void line(const Pieces&... pieces) {
  std::ostringstream message;
  (message << ... << pieces);
  write_line(message.str());
}

// Writes bytes to standard error under the same lock as the lines; a failure is ignored.
void write_stderr(std::string_view bytes);

}  // namespace ksd::log
