// The real daemon run as a child of a test: `PROGRAM --config CONFIG --state-dir STATE` with
// the environment given, standard input from /dev/null and its output appended to one file;
// killed or stopped and waited for (10 s at most), and stopped with SIGTERM when dropped.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/fd.h"
#include "base/process/child.h"

namespace kest::testing {

class Daemon {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }

  Result<void> start(const std::string& program, const std::filesystem::path& config,
                     const std::filesystem::path& state, Environment env, const std::filesystem::path& output) {
    files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    files::Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!null || !out) return fail_errno("open the daemon's standard files");
    process::Command command;
    command.program = program;
    command.args = {"--config", config.string(), "--state-dir", state.string()};
    command.env = std::move(env);
    command.fds = {{0, null.get()}, {1, out.get()}, {2, out.get()}};
    child_.emplace(TRY(process::spawn(command)));
    return {};
  }
  // SIGKILL to the daemon alone, or with `group` to its whole process group.
  void kill(bool group = false) {
    if (!child_) return;
    (void)(group ? child_->kill(SIGKILL) : child_->signal(SIGKILL));
    end();
  }
  void stop() {
    if (!child_) return;
    (void)child_->signal(SIGTERM);
    end();
  }

 private:
  void end() {
    (void)child_->wait_for(std::chrono::seconds(10));
    child_.reset();
  }
  std::optional<process::Child> child_;
};

}  // namespace kest::testing
