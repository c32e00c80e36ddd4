// The crash report's event: how a panic becomes an event, and the scrubbing step that
// builds the event actually sent from the listed fields only. Pure values; any thread.
//
// The event: `event_id`, `timestamp`, `level` "fatal", `platform`, `release` "ksd@0.1.0+401",
// `environment`, `sdk` (name and version, empty lists), `contexts` (`os`, `device`, `runtime`),
// `tags` ("panic.location", and "thread" for "main", "process-deadline" and "runtime-worker"), and
// one exception of type and value "panic" whose frames, oldest call first, keep only function,
// module (a file name), file (repository-relative, the standard library's header folder unchanged,
// any other absolute path "[path]" and its extension), line, column, the in-application flag and
// the address. It is built new from these fields, so no message, path outside the repository or
// credential reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace ksd::crash {

using Json = kest::json::Json;

inline constexpr std::string_view kRelease = "ksd@0.1.0+401";
inline constexpr std::string_view kClientName = "kest.crash";
inline constexpr std::string_view kClientVersion = "0.1.0";
// The names a "thread" tag may carry besides the runtime's worker name.
inline constexpr std::string_view kReportedThreads[] = {"main", "process-deadline"};

// One resolved stack frame as the symboliser finds it.
struct RawFrame {
  uintptr_t address = 0;
  std::string function;     // demangled
  std::string symbol;       // as in the symbol table
  std::string module_path;  // the loaded file that holds it
  std::string file;         // the source file, absolute when the debug data says so
  uint32_t line = 0, column = 0;
  uintptr_t image_address = 0, symbol_address = 0;
};

// The text a source path may be reported as: empty stays empty; the C++ standard
// library's header folder and relative paths stay as they are; a path inside this
// repository loses the repository prefix (bytes that are not UTF-8 replaced); any
// other path becomes "[path]" or "[path]." and its extension.
std::string source(std::string_view path);

// Whether a path lies in this repository.
bool in_repository(std::string_view path);

// "production", "staging" or "development" from the configured gateway URL.
std::string environment_of(std::string_view gateway_url);

// Whether a thread name may be reported in the "thread" tag.
bool reported_thread(std::string_view name);

// A frame of the client's stack trace, with everything the client knows.
Json frame_json(const RawFrame& frame);

// "panic.location" of a stack, innermost first: the first frame in this repository
// outside the crash reporter itself, as its cleaned file, a colon and its line.
std::optional<std::string> panic_location(const std::vector<RawFrame>& frames);

// The panic integration's event: level fatal, the "panic.location" tag, the "thread"
// tag for a reported name, one exception of type "panic" (mechanism "panic", not
// handled) with the frames, oldest call first.
Json panic_event(std::optional<std::string> location, std::string_view thread, const std::vector<RawFrame>& frames);

// The before-send step: a new event made of the listed fields of `event` only.
Json options(const Json& event);

// One frame reduced to what may be sent.
Json allowed_frame(const Json& frame);

}  // namespace ksd::crash
