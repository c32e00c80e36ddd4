#include "processes/tools/jailed.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "jail/jail.h"

namespace ksd::processes::tools {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

kest::Result<std::string> run_jailed(const JailedRun& run) {
  auto dir = TRY(kest::files::TemporaryDirectory::create("kest-probe-"));
  std::error_code ec;
  const fs::path scratch = fs::canonical(dir.path(), ec);
  if (ec) return kest::fail_errno("resolve the probe folder", ec.value());
  if (!fs::create_directory(scratch / "home", ec) || ec)
    return kest::fail_errno("create the probe home", ec ? ec.value() : EEXIST);
  shell::jail::RunProfile profile;
  profile.name = run.name;
  profile.readable = run.readable;
  profile.executable = run.executable;
  auto command = TRY(shell::jail::command_with_profile(scratch, scratch, scratch, run.words, {}, profile));
  for (const auto& [name, value] : run.env) shell::jail::set_env(command, name, value);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  kest::files::Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return kest::fail_errno("open /dev/null");
  command.fds = {{0, null.get()}, {1, writer.get()}, {2, null.get()}};
  auto child = TRY(kest::process::spawn(command));
  writer = kest::files::Fd();

  const auto deadline = Clock::now() + run.limit;
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kest::fail("the probe took too long");  // the Child kills it
    pollfd p{reader.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return kest::fail_errno("poll");
    if (ready == 0) continue;
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("read the probe output");
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > run.max_output) return kest::fail("the probe wrote too much");
    out.append(buffer, static_cast<size_t>(n));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto status = TRY(child.wait_for(std::max(left, std::chrono::milliseconds(0))));
  if (!status) return kest::fail("the probe took too long");
  if (!status->success()) return kest::fail("the probe failed: " + status->describe());
  return out;
}

}  // namespace ksd::processes::tools
