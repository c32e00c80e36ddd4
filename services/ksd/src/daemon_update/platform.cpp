/*
 * Checks the files of an unpacked release against its manifest and runs its programs under a
 * deadline. verify_platform inspects without running anything, while check_runtime starts the
 * runtime through run_release_program and reads its answer. There the caller polls for the exit
 * while a detached thread drains the pipe, and a promise carries the bytes or the read error back.
 */
#include "daemon_update/platform.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/files/fd.h"
#include "base/json/json.h"
#include "base/process/child.h"

namespace ksd::daemon_update {
namespace {

using namespace std::chrono_literals;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

// The label and suffix form the whole code: "RELEASE_KS_RUNTIME" and "_TIMEOUT" give
// "RELEASE_KS_RUNTIME_TIMEOUT".
kest::unexpected<kest::Error> labelled(std::string_view label, std::string_view suffix) {
  return coded(std::string(label) + std::string(suffix));
}

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#endif

// True when the first bytes of the file are a 64-bit little-endian ELF header of this
// machine for a program or a shared object.
bool elf_for_this_machine(int fd) {
  Elf64_Ehdr header{};
  // A file shorter than the header, such as an empty one or a tiny script, is simply not ELF. A
  // read error gives the same answer.
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) return false;
  // ET_DYN has to be accepted for programs too, because position-independent executables carry
  // that type.
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return false;
  return header.e_machine == kMachine;
}

}  // namespace

kest::Result<> verify_platform(const std::filesystem::path& payload, const Release& release) {
  for (const auto& file : release.files) {
    const auto path = TRY(source_file(payload, file.path));
    // source_file has already refused links; O_NOFOLLOW repeats that for the last name at the
    // moment of opening. Mode and header are then both read through this descriptor, so they
    // describe the same file.
    kest::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return kest::fail_errno("open " + path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return kest::fail_errno("fstat " + path.string());
    if (!S_ISREG(st.st_mode)) return coded(kModeChanged);
    const mode_t mode = st.st_mode & 07777;
    if (file.executable) {
      // The mask 0222 covers the owner too: 0555 passes, while 0755 is refused for its owner write
      // bit.
      if ((mode & S_IXUSR) == 0 || (mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0 || (mode & 0222) != 0)
        return coded(kModeChanged);
      if (!elf_for_this_machine(fd.get())) return coded(kPlatformMismatch);
    } else if ((mode & 0111) != 0) {
      return coded(kModeChanged);
    }
  }
  return {};
}

kest::Result<std::string> run_release_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, std::string_view label,
                                              std::chrono::milliseconds deadline) {
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return kest::fail_errno("open /dev/null");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  kest::files::Fd read_end(ends[0]), write_end(ends[1]);

  kest::process::Command command{.program = program.string(), .args = args};
  command.fds = {{0, null.get()}, {1, write_end.get()}, {2, null.get()}};
  // With a group of its own, the program and the children that stay in the group can be killed
  // together through the negative pid.
  command.grouping = kest::process::Grouping::new_group;

  // The two seconds for ETXTBSY are counted apart from the deadline, which starts only once the
  // program has been spawned.
  const auto first_attempt = std::chrono::steady_clock::now();
  std::optional<kest::process::Child> child;
  for (;;) {
    auto started = kest::process::spawn(command);
    if (started) {
      child.emplace(std::move(*started));
      break;
    }
    if (started.error().sys_errno() == ETXTBSY && std::chrono::steady_clock::now() - first_attempt < 2s) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    return kest::fail(started.error().context(std::string(label) + "_UNRUNNABLE").set_code(std::string(label) + "_UNRUNNABLE"));
  }
  // The reader sees end of input only when every write end is closed. This copy would keep the
  // pipe open after the program exits and turn each run into a timeout.
  write_end.reset();
  const auto until = std::chrono::steady_clock::now() + deadline;

  // One message from the reader: the bytes, or the read error.
  std::promise<kest::Result<std::string>> promise;
  auto output = promise.get_future();
  // The read end stays open here as well, so that a program past the output limit blocks on
  // the full pipe rather than dying of a broken one.
  auto reader = std::make_shared<kest::files::Fd>(std::move(read_end));
  // The thread is detached and may outlive this call, so it owns the promise and shares the
  // descriptor, and uses no local of the caller.
  std::thread([fd = reader, promise = std::move(promise)]() mutable {
    std::string bytes;
    char buffer[8192];
    while (bytes.size() < kRuntimeOutputLimit) {
      // The last read shrinks to what is left, so the total cannot pass the limit: with 60000
      // bytes held, at most 5536 more are asked for.
      const size_t want = std::min(sizeof buffer, kRuntimeOutputLimit - bytes.size());
      const ssize_t n = ::read(fd->get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        promise.set_value(kest::fail_errno("read release program output"));
        return;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    promise.set_value(std::move(bytes));
  }).detach();

  for (;;) {
    // A zero wait only polls. The deadline is looked at just when the program is still running, so
    // an exit seen in this round counts even if the time is up.
    auto exited = TRY(child->wait_for(0ns));
    if (!exited) {
      if (std::chrono::steady_clock::now() >= until) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return labelled(label, "_TIMEOUT");
      }
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (!exited->success()) return labelled(label, "_UNRUNNABLE");
    break;
  }
  // The exit does not prove that the pipe has ended, so the output is awaited separately, up to
  // the same moment and not for a fresh deadline.
  if (output.wait_until(until) != std::future_status::ready) {
    // The program left a child holding the pipe open: end its whole group.
    ::kill(-child->pid(), SIGKILL);
    return labelled(label, "_TIMEOUT");
  }
  return output.get();
}

kest::Result<> check_runtime(const std::filesystem::path& payload, std::chrono::milliseconds deadline) {
  const auto program = TRY(source_file(payload, std::string(kRuntimeFile)));
  auto text = TRY(run_release_program(program, {"--json", "--version"}, kRuntimeLabel, deadline));
  const std::string unrunnable = std::string(kRuntimeLabel) + "_UNRUNNABLE";
  // The lambda gathers its failures in one place: text that is not JSON, a value that is not an
  // object and a missing status all become the same code. It does not call finish(), so further
  // keys in the answer are allowed.
  auto version = [&]() -> kest::Result<std::string> {
    auto value = TRY(kest::json::parse(text));
    auto reader = TRY(kest::json::Strict::object(value));
    return reader.required<std::string>("status");
  }();
  if (!version) return kest::fail(std::move(version).error().context(unrunnable).set_code(unrunnable));
  if (*version != "ok") return coded(unrunnable);
  return {};
}

}  // namespace ksd::daemon_update
