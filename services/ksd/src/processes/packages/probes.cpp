/*
 * Starts one program inside the command jail, polls until it ends, and hands back what it wrote to
 * standard output. The output goes to a file in a private temporary folder, not to a pipe, so no
 * reader is needed while the program runs and it cannot block on a full pipe. One loop decides
 * between three ends: the program's own exit, a stop, and the time limit.
 */
#include "probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "guard/guard.h"
#include "jail/jail.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;

// The path is usable only while the owner beside it lives, so the two travel together.
struct Folder {
  kest::files::TemporaryDirectory owned;
  fs::path path;  // canonical
};

kest::Result<Folder> private_folder(std::string_view prefix) {
  auto dir = TRY(kest::files::TemporaryDirectory::create(prefix));
  std::error_code ec;
  fs::path path = fs::canonical(dir.path(), ec);
  if (ec) return kest::fail_errno("resolve the probe folder " + dir.path().string(), ec.value());
  return Folder{std::move(dir), std::move(path)};
}

// The program's standard output shares its file offset with this descriptor, so the offset stands
// behind the last byte written and must go back to 0 first.
kest::Result<std::string> read_output(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return kest::fail_errno("rewind the probe output");
  std::string out;
  char buffer[8192];
  while (out.size() < kMaxProbeOutput) {
    // Asking for no more than what is left keeps the cap exact: of 100,000 bytes, 65,536 are
    // returned and the rest is dropped without an error.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kMaxProbeOutput - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("read the probe output");
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

kest::Result<ProbeOutcome> jailed(const profiles::PackagesGrant& grant, const fs::path& program,
                                  const std::vector<std::string>& args, const StopCheck& stop,
                                  const ProbeSettings& settings) {
  kest::async::Clock& clock = settings.clock ? *settings.clock : kest::async::real_clock();
  // The probe's root and working directory, then its temporary folder with its home.
  auto root = TRY(private_folder("kest-probe-root-"));
  auto scratch = TRY(private_folder("kest-probe-tmp-"));
  if (::mkdir((scratch.path / "home").c_str(), 0777) != 0) return kest::fail_errno("create the probe home");

  if (!kest::encoding::is_utf8(program.native())) return kest::fail(std::string(kPathNotRepresentable));
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());

  profiles::Profile profile;
  profile.packages = grant;
  auto run = profiles::run_profile("package-probe", profile);
  auto command = TRY(shell::jail::command_with_profile(root.path, root.path, scratch.path, words, {}, run));

  kest::files::Fd output(::open((scratch.path / "output").c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!output) return kest::fail_errno("create the probe output");
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return kest::fail_errno("open /dev/null");
  // Input is empty and the error stream is discarded, so only standard output can reach the
  // caller.
  command.fds = {{0, null.get()}, {1, output.get()}, {2, null.get()}};
  // The limit and the stop checks count from before the program starts.
  const auto deadline = clock.now() + settings.limit;
  auto last_check = clock.now();
  auto guard = TRY(guard::spawn(std::move(command)));
  auto& child = guard.helper();

  // Waiting after the kill makes sure the program is gone before the temporary folders are removed
  // on return.
  auto kill_and_reap = [&] {
    (void)child.kill(SIGKILL);
    (void)child.wait();
  };
  for (;;) {
    // The exit is looked at before the stop and the limit, so a program that has already ended is
    // judged by its status even if the deadline has passed since the last pass.
    auto status = TRY(child.wait_for(std::chrono::milliseconds(0)));
    if (status) {
      if (!status->success()) return kest::fail(std::string(kProbeFailed));
      return ProbeOutcome(TRY(read_output(output.get())));
    }
    // With the defaults the loop turns about every 20 ms but asks the stop check only every 200
    // ms, roughly each tenth pass.
    if (clock.now() - last_check >= settings.stop_every) {
      last_check = clock.now();
      auto said = stop();
      if (!said) return kest::fail(std::move(said).error());
      if (*said) {
        kill_and_reap();
        return ProbeOutcome(Stopped{});
      }
    }
    if (clock.now() >= deadline) {
      kill_and_reap();
      return kest::fail(std::string(kProbeFailed));
    }
    // This sleep is in real time even when the settings bring another clock, so the loop keeps
    // looking at a clock that stands still.
    std::this_thread::sleep_for(settings.poll);
  }
}

}  // namespace ksd::processes::packages
