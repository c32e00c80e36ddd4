// The process entry of `ksd`: builds the runtime, reads the command words, runs the
// selected mode and turns its result into output and an exit status.
#pragma once

#include <string_view>

#include "base/async/runtime.h"
#include "base/error/error.h"
#include "main/bodies.h"
#include "main/modes.h"

namespace ksd {

// Statuses of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitInternal = 101;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, ignores SIGPIPE, and
// makes std::terminate write its redacted internal-failure line before it aborts.
void prepare_process();

// Builds the runtime and runs the main task on it with `bodies`; returns its result. A
// runtime that cannot be built, or a failure escaping the main task, ends the process
// with status 101. Tests pass a runtime clock of their own.
kest::Result<> main(const modes::Words& words, const Bodies& bodies,
                    kest::async::RuntimeOptions options = {});

// The main task: selects the mode from the words and runs it.
kest::async::Task<kest::Result<>> run(modes::Words words, const Bodies& bodies);

// The whole process: prepare_process, main, then "Error: " and the report on failure.
// Never returns.
[[noreturn]] void run_process(int argc, char** argv, const Bodies& bodies);

// Ends the process with `status` after at most 2 seconds for pending crash reports;
// nothing else is flushed and no destructor runs.
[[noreturn]] void end_process(int status);

// An internal failure that ends the process: writes "ksd: internal failure: " and `what`,
// any credential after "Bearer " redacted, then ends with status 101. The panic itself
// has been reported where it was caught.
[[noreturn]] void internal_failure(std::string_view what);

// Writes `text` and a newline to standard output; a failure is ignored.
void print_line(std::string_view text);

}  // namespace ksd
