#include "file_system/program.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/async/runtime.h"
#include "drive_configuration.h"
#include "drive_log.h"
#include "file_system/stop_signal.h"
#include "platform/fskit/host.h"

namespace kest_drive {

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The one word the child hands the parent: "0" once mounted, "1" and the failure words.
void report(int& fd, std::string_view word) {
  if (fd < 0) return;
  write_all(fd, word);
  ::close(fd);
  fd = -1;
}

[[noreturn]] void fail_child(int& fd, std::string words) {
  drive_log("resource", LogLevel::error, words);
  report(fd, "1" + words);
  std::_Exit(1);
}

std::filesystem::path absolute(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::absolute(path, ec);
  return ec ? path : out.lexically_normal();
}

// Standard input from /dev/null, standard output and error to the drive's log file.
void redirect_output(const ProgramArguments& arguments) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) ::dup2(null_fd, 0);
  int log_fd = -1;
  if (auto folder = log_folder()) {
    std::string name = "KestFileSystem";
    if (arguments.fixture) {
      name += "-fixture";
    } else if (auto resource = DriveResource::identify(arguments.resource)) {
      name += "-" + upper(resource->drive);
    }
    const auto file = *folder / (name + ".log");
    log_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  const int out = log_fd >= 0 ? log_fd : null_fd;
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (log_fd >= 0) ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
}

// How long the kernel keeps the names, attributes and listings of a volume that invalidates
// them itself. The volume in the newer form has the kernel drop what changed in any way
// other than through the kernel (another client's change, the engine's own renames and
// published results), so the kernel's timeouts bound only what nothing reported.
constexpr std::chrono::milliseconds kInvalidatedTimeout = std::chrono::hours(1);

template <class V>
kest::Result<std::unique_ptr<kest::platform::fskit::Host>> serve(std::shared_ptr<V> volume, std::string source,
                                                                  const std::filesystem::path& point,
                                                                  std::function<void()> unload) {
  kest::platform::fskit::HostOptions options;
  options.source = std::move(source);
  options.subtype = std::string(kest_drive::DriveType::short_name);
  options.mount_point = point;
  options.unload = std::move(unload);
  // The older form never invalidates: the kernel asks again after the short default.
  if constexpr (std::is_same_v<V, kest::platform::fskit::ContextVolume>) {
    options.entry_timeout = kInvalidatedTimeout;
    options.attribute_timeout = kInvalidatedTimeout;
    options.keep_listings = true;
  }
  return kest::platform::fskit::Host::start(std::move(volume), std::move(options));
}

// The mount's allocator. By default the many threads (the FUSE host's, the blocking pool's,
// gRPC's) each get an arena of their own, and a freed large buffer raises the mapping
// threshold so that later ones stay in those arenas: both keep freed pages resident. Eight
// arenas: with fewer, many small reads at once kept the runtime's workers, the metadata queue
// and the FUSE threads waiting on the arenas' locks; a buffer larger than a 1 MiB read reply
// (a chunk's) mapped alone, so that freeing it gives its pages back, while the transfers'
// recycled buffers keep the ones in use again soon; up to 4 MiB free kept at an arena's top,
// so that the replies of a sequential read do not fault fresh pages in each time.
void bound_allocator() {
  ::mallopt(M_ARENA_MAX, 8);
  ::mallopt(M_MMAP_THRESHOLD, (1 << 20) + (64 << 10));
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

[[noreturn]] void run_child(const ProgramArguments& arguments, VolumeMaker make_volume,
                            std::function<bool()> stop_active, int word_fd) {
  ::setsid();
  bound_allocator();
  redirect_output(arguments);
  if (auto trapped = StopSignal::trap(std::move(stop_active)); !trapped)
    fail_child(word_fd, std::string(kLoadingWords) + trapped.error().chain());
  auto made = kest::async::Runtime::create({.workers = 2, .blocking_threads = 2});
  if (!made) fail_child(word_fd, std::string(kLoadingWords) + made.error().chain());
  std::unique_ptr<kest::async::Runtime> runtime = std::move(*made);

  const bool modern = platform_modern();
  FileSystemOptions options;
  options.modern = modern;
  options.make_volume = make_volume;
  DriveFileSystem file_system(std::move(options));

  std::string source;
  EngineResult<LoadedVolume> loaded = kest::unexpected(EIO);
  std::function<void()> unload;
  if (arguments.fixture) {
    source = arguments.resource;
    auto opened = EngineMount::open_fixture(arguments.resource, has_read_only(arguments.options));
    if (!opened) {
      loaded = kest::unexpected(opened.error());
    } else {
      VolumeArguments volume;
      volume.backend = std::move(*opened);
      volume.read_only = has_read_only(arguments.options);
      volume.configuration_id = kest::encoding::Uuid::random();
      volume.name = std::string(kDefaultDriveName);
      loaded = make_volume ? make_volume(modern, std::move(volume)) : kest::unexpected(ENOTSUP);
    }
    unload = [] { StopSignal::unloaded(); };
  } else {
    source = arguments.resource;
    auto loading = file_system.load(arguments.resource, arguments.options);
    auto result = runtime->block_on(std::move(loading));
    loaded = result ? std::move(*result) : kest::unexpected(EIO);
    unload = [&file_system, url = arguments.resource] {
      if (file_system.unload(url) == 0) StopSignal::unloaded();
    };
  }
  if (!loaded) fail_child(word_fd, std::string(kLoadingWords) + load_failure_words(loaded.error()));

  auto host = loaded->context ? serve(loaded->context, source, arguments.mount_point, unload)
                              : serve(loaded->plain, source, arguments.mount_point, unload);
  if (!host) {
    drive_log("resource", LogLevel::error, "mount: " + host.error().chain());
    fail_child(word_fd, std::string(kFinalStepWords));
  }
  report(word_fd, "0");
  (*host)->wait();
  host->reset();
  loaded = kest::unexpected(ECANCELED);
  runtime.reset();
  std::_Exit(0);
}

// Waits for the child's word; a SIGTERM meanwhile goes on to the child and then ends
// this process by the same signal.
int run_parent(pid_t child, int word_fd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  std::string word;
  for (;;) {
    pollfd fds[2] = {{word_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int ready = ::poll(fds, signal_fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (signal_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      ::kill(child, SIGTERM);
      std::signal(SIGTERM, SIG_DFL);
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(SIGTERM);
      return 1;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(word_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      word.append(buffer, static_cast<size_t>(n));
    }
  }
  if (word == "0") return 0;
  const std::string words = word.size() > 1 ? word.substr(1) : std::string(kFinalStepWords);
  write_all(2, words + "\n");
  return 1;
}

}  // namespace

bool has_read_only(const std::vector<std::string>& options) {
  for (const auto& option : options)
    if (option == "--rdonly") return true;
  return false;
}

std::string usage() {
  return "usage: KestFileSystem URL MOUNTPOINT [-o ro]\n"
         "       KestFileSystem --fixture DIR MOUNTPOINT [-o ro]\n";
}

kest::Result<ProgramArguments> parse_arguments(const std::vector<std::string>& args) {
  ProgramArguments out;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--fixture") {
      out.fixture = true;
    } else if (arg == "-f") {
      out.options.push_back("-f");
    } else if (arg == "-o" || (arg.starts_with("-o") && arg.size() > 2)) {
      std::string list = arg.size() > 2 ? arg.substr(2) : (i + 1 < args.size() ? args[++i] : "");
      if (list.empty()) return kest::fail(usage());
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string word = list.substr(start, comma - start);
        if (word == "ro" || word == "rdonly") {
          if (!has_read_only(out.options)) out.options.push_back("--rdonly");
        } else if (word != "rw" && !word.empty()) {
          return kest::fail("unknown mount option \"" + word + "\"\n" + usage());
        }
        start = comma + 1;
      }
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return kest::fail(usage());
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return kest::fail(usage());
  out.resource = out.fixture ? absolute(positional[0]).string() : positional[0];
  out.mount_point = absolute(positional[1]);
  return out;
}

kest::Result<std::filesystem::path> log_folder() {
  std::filesystem::path state;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') state = xdg;
  else if (home != nullptr && home[0] == '/') state = std::filesystem::path(home) / ".local" / "state";
  else return kest::fail(kest::Error::from_errno("find the log folder: no absolute XDG_STATE_HOME or HOME", ENOENT));
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  if (ec) return kest::fail(kest::Error::from_errno("create " + state.string(), ec.value()));
  std::filesystem::path folder = state;
  for (const char* part : {"kest", "logs"}) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return kest::fail(kest::Error::from_errno("create " + folder.string()));
  }
  return folder;
}

int run_program(const ProgramArguments& arguments, VolumeMaker make_volume, std::function<bool()> stop_active) {
  // SIGTERM is read from a signalfd in both processes: blocked before the fork, before
  // any thread, so that every thread inherits the mask.
  if (auto blocked = StopSignal::block(); !blocked) {
    write_all(2, blocked.error().chain() + "\n");
    return 1;
  }
  int words[2];
  if (::pipe2(words, O_CLOEXEC) != 0) {
    write_all(2, std::string("pipe: ") + std::strerror(errno) + "\n");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    write_all(2, std::string("fork: ") + std::strerror(errno) + "\n");
    return 1;
  }
  if (child == 0) {
    ::close(words[0]);
    run_child(arguments, std::move(make_volume), std::move(stop_active), words[1]);
  }
  ::close(words[1]);
  return run_parent(child, words[0]);
}

}  // namespace kest_drive
