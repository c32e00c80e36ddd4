// confinement-ksd: runs the bodies of `ksd --check` and `ksd jail-command --root T`
// the way the daemon's mode dispatch does, plus a driver of shell::execute, so
// that tests start them as real processes.
//   confinement-ksd --check [-- COMMAND ARG...]
//   confinement-ksd jail-command --root TREE
//   confinement-ksd execute TREE TIMEOUT_MS CWD STOP_AFTER_MS -- ARG...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "check/check.h"
#include "shell/shell.h"

namespace {

int report_error(const kest::Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.chain().c_str());
  return 1;
}

int execute(const std::vector<std::string>& words) {
  if (words.size() < 7 || words[5] != "--") return 2;
  kest::files::Fd root(::open(words[1].c_str(), O_DIRECTORY | O_CLOEXEC));
  kest::files::Fd lease(::open(words[1].c_str(), O_DIRECTORY | O_CLOEXEC));
  ksd::shell::ExecuteWorkingTree request;
  request.set_timeout_ms(std::stoi(words[2]));
  request.set_cwd(words[3] == "." ? "" : words[3]);
  for (size_t i = 6; i < words.size(); ++i) request.add_argv(words[i]);
  ksd::shell::Stop stop;
  int stop_after = std::stoi(words[4]);
  std::thread stopper;
  if (stop_after > 0) {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(stop_after));
      stop.stop();
    });
  }
  auto result = ksd::shell::execute(words[1], root.get(), request, lease.get(), stop);
  if (stopper.joinable()) stopper.join();
  if (!result) return report_error(result.error());
  std::printf("exit=%d timed_out=%d truncated=%d reason=%s stdout_bytes=%zu stderr_bytes=%zu\n%s",
              result->exit_code(), int(result->timed_out()), int(result->output_truncated()),
              result->interruption_reason().c_str(), result->stdout().size(), result->stderr().size(),
              result->stdout().substr(0, 4096).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (!words.empty() && words[0] == "--check") {
    words.erase(words.begin());
    auto status = ksd::check::run(words);
    if (!status) return report_error(status.error());
    std::fflush(stdout);
    return *status;
  }
  if (words.size() == 3 && words[0] == "jail-command" && words[1] == "--root") {
    auto done = ksd::shell::jail_command(words[2]);
    return done ? 0 : report_error(done.error());
  }
  if (!words.empty() && words[0] == "execute") return execute(words);
  std::fprintf(stderr, "usage: confinement-ksd --check [-- <command> <argument>...]\n");
  return 2;
}
