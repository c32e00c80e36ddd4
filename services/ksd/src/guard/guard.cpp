/*
 * Starts a helper program together with a second process, this same executable in another mode,
 * that sits in the helper's group and blocks on a pipe. The pipe's write end lives in the Guard
 * object, so both the object's destruction and the death of the process holding it give the reader
 * an end of file, on which it kills the group. The helper has to start first, because its pid
 * becomes the id of the group that the guard joins.
 */
#include "guard/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

extern char** environ;

namespace ksd::guard {
namespace {

kest::Result<std::string> own_executable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return kest::fail_errno("find the own executable");
  return std::string(buffer, static_cast<size_t>(n));
}

// Starts `ksd helper-guard` in process group `group` with the pipe's read end on its
// standard input; returns its pid.
kest::Result<pid_t> start_guard(const std::string& program, pid_t group, int read_end) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int err = posix_spawn_file_actions_init(&actions))
    return kest::fail_errno("start the helper guard", err);
  if (int err = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return kest::fail_errno("start the helper guard", err);
  }
  int err = posix_spawn_file_actions_adddup2(&actions, read_end, STDIN_FILENO);
  if (!err) err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!err) err = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Comes after the dup2, so the pipe stays on descriptor 0 while the inherited descriptors from 3
  // up are closed.
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!err)
    err = posix_spawnattr_setflags(&attributes,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!err) err = posix_spawnattr_setpgroup(&attributes, group);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask survive an exec, so both are reset here.
  if (!err) err = posix_spawnattr_setsigdefault(&attributes, &all);
  if (!err) err = posix_spawnattr_setsigmask(&attributes, &none);
  pid_t pid = -1;
  std::string word = "helper-guard";
  char* argv[] = {const_cast<char*>(program.c_str()), word.data(), nullptr};
  if (!err) err = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The posix_spawn family returns its error number instead of setting errno, hence the explicit
  // argument.
  if (err) return kest::fail_errno("start the helper guard " + program, err);
  return pid;
}

kest::Result<std::pair<pid_t, kest::files::Fd>> guard_for(pid_t group) {
  auto program = TRY(own_executable());
  int fds[2];
  // Without close-on-exec a started program could inherit the write end and hold off the end of
  // file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return kest::fail_errno("make the helper guard's pipe");
  kest::files::Fd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = TRY(start_guard(program, group, read_end.get()));
  return std::pair{pid, std::move(write_end)};
}

}  // namespace

Guard::Guard(Guard&& other) noexcept
    : helper_(std::move(other.helper_)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      pipe_(std::move(other.pipe_)) {}

Guard::~Guard() {
  if (guard_pid_ <= 0) return;
  // Must come before the wait: the guard ends only after its read returns.
  pipe_.reset();
  int status;
  while (::waitpid(guard_pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

kest::Result<Guard> spawn(kest::process::Command command) {
  command.grouping = kest::process::Grouping::new_group;
  auto helper = TRY(kest::process::spawn(command));
  auto guard = guard_for(helper.pid());
  if (guard) return Guard(std::move(helper), guard->first, std::move(guard->second));

  // If the helper has already exited, a failed guard start is no error, and the caller still gets
  // the helper with its exit status.
  auto exited = helper.wait_for(std::chrono::nanoseconds(0));
  if (exited && exited->has_value()) return Guard(std::move(helper), -1, kest::files::Fd());
  ::kill(-helper.pid(), SIGKILL);
  (void)helper.signal(SIGKILL);
  (void)helper.wait();
  return kest::fail(std::move(guard).error());
}

kest::Result<> run() {
  pid_t own_group = ::getpgrp();
  pid_t parent_group = ::getpgid(::getppid());
  if (own_group == parent_group || own_group == ::getpid()) return kest::fail(std::string(kRefusal));
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
  ::kill(0, SIGKILL);
  return {};
}

}  // namespace ksd::guard
