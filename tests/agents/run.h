// Running the real daemon program in the agent tests: arguments, an exact environment,
// bytes on standard input; its exit status and both outputs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fd.h"
#include "base/process/child.h"

namespace agents_test {

struct Ran {
  kest::process::ExitStatus status;
  std::string out;
  std::string err;
  bool ended = false;  // both outputs reached their end within the limit
};

// Reads a descriptor to its end, failing the test (empty result) past `limit`.
inline std::string read_all(int fd, std::chrono::seconds limit, bool* in_time = nullptr) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  if (in_time) *in_time = true;
  while (true) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      if (in_time) *in_time = false;
      return data;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return data;
    data.append(buffer, size_t(n));
  }
}

inline Ran run(const std::string& program, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env, const std::string& input,
               std::chrono::seconds limit = std::chrono::seconds(90)) {
  int in[2], out[2], err[2];
  (void)!::pipe2(in, O_CLOEXEC);
  (void)!::pipe2(out, O_CLOEXEC);
  (void)!::pipe2(err, O_CLOEXEC);
  kest::files::Fd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  kest::process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.env = std::move(env);
  command.fds = {{0, in_r.get()}, {1, out_w.get()}, {2, err_w.get()}};
  command.grouping = kest::process::Grouping::new_group;
  auto child = kest::process::spawn(command);
  if (!child) return Ran{{std::nullopt, std::nullopt}, "", "spawn failed: " + child.error().chain()};
  in_r.reset();
  out_w.reset();
  err_w.reset();
  std::thread writer([&, fd = in_w.release()] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::close(fd);
  });
  Ran ran;
  bool err_ended = false, out_ended = false;
  std::thread errors([&] { ran.err = read_all(err_r.get(), limit, &err_ended); });
  ran.out = read_all(out_r.get(), limit, &out_ended);
  errors.join();
  ran.ended = err_ended && out_ended;
  writer.join();
  auto waited = child->wait_for(std::chrono::seconds(5));
  if (waited && *waited) ran.status = **waited;
  return ran;
}

// The environment entries of this process whose names are listed.
inline std::vector<std::pair<std::string, std::string>> basic_env() {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/root"}, {"LANG", "C.UTF-8"}};
}

}  // namespace agents_test
