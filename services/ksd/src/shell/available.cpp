// The jail probe.
#include "shell/available.h"

#include <fcntl.h>

#include <chrono>
#include <filesystem>

#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "jail/jail.h"

namespace ksd::shell {

// Any step that fails, from making the folder to the shell's exit code, counts as no jail; the
// caller does not learn which.
bool available() {
  using namespace std::chrono_literals;
  auto dir = kest::files::TemporaryDirectory::create("kest-jail-probe-");
  if (!dir) return false;
  std::error_code ec;
  auto scratch = std::filesystem::canonical(dir->path(), ec);
  if (ec || !std::filesystem::create_directory(scratch / "home", ec)) return false;
  // The scratch folder serves as tree, working folder and scratch at once, so no real tree is
  // touched.
  auto command = jail::command_with_profile(scratch, scratch, scratch, {"/bin/sh", "-c", "exit 0"}, {},
                                            jail::RunProfile{"jail-probe", {}, {}, {}, {}});
  if (!command) return false;
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return false;
  command->fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}};
  auto child = kest::process::spawn(*command);
  if (!child) return false;
  auto status = child->wait_for(2s);
  // Covers both a failed wait and a shell still running after 2 seconds.
  if (!status || !*status) return false;  // the Child kills what still runs when it goes
  return (*status)->success();
}

}  // namespace ksd::shell
