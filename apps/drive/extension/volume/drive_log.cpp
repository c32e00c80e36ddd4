/*
 * Sends log lines to one process-wide sink, or to stderr while none is set. Debug lines pass only
 * if the sink asks for them or, without a sink, if the environment turns them on;
 * drive_log_enabled() applies the same test, so a caller can avoid building a line. One mutex
 * guards the sink.
 */
#include "drive_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kest_drive {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
bool debug_from_environment() {
  // Read once and kept, so later changes to the environment have no effect; only exactly "1"
  // counts.
  static const bool on = [] {
    const char* v = std::getenv("KEST_DRIVE_DEBUG");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}
const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::normal: return "info";
    case LogLevel::error: return "error";
  }
  return "info";
}

}  // namespace

bool drive_log_enabled(LogLevel level) {
  if (level != LogLevel::debug) return true;
  std::lock_guard g(sink_mutex());
  return sink().write ? sink().debug : debug_from_environment();
}

void drive_log(std::string_view category, LogLevel level, const std::string& line) {
  std::unique_lock g(sink_mutex());
  if (sink().write) {
    if (level == LogLevel::debug && !sink().debug) return;
    // Copied, then called without the mutex, so a sink that logs in turn does not deadlock.
    auto write = sink().write;
    g.unlock();
    write(category, level, line);
    return;
  }
  g.unlock();
  if (level == LogLevel::debug && !debug_from_environment()) return;
  std::fprintf(stderr, "com.kest.desktop.drive %.*s %s: %s\n", static_cast<int>(category.size()), category.data(),
               level_word(level), line.c_str());
}

std::string log_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up `args`, so the writing pass needs its own copy. "ino=%llu" with 42
  // measures 6, and the write is bounded at 7 to fit the terminator. A format error yields an
  // empty string.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

void set_drive_log_sink(LogSink s) {
  std::lock_guard g(sink_mutex());
  sink() = std::move(s);
}

}  // namespace kest_drive
