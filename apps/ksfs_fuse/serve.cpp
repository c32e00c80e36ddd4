#include "serve.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/encoding/uuid.h"
#include "control.h"
#include "drive_configuration.h"
#include "drive_keychain.h"
#include "engine_mount/engine_mount.h"
#include "handler_volume.h"
#include "platform/fskit/host.h"
#include "tree_folder.h"

namespace ksfs_tree {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a stop waits for what is captured to be published.
constexpr auto kStopWait = 300s;
constexpr auto kPoll = 100ms;

void say(const std::string& line) { std::fprintf(stderr, "ksfs-fuse: %s\n", line.c_str()); }

// A private folder of the user's, removed with its files when dropped: the drive
// volume's mailbox, which holds the tree's sign-in while it serves. One name a tree, so
// that the next serving process of the tree removes what a killed one left.
class Mailbox {
 public:
  static kest::Result<Mailbox> make(const std::string& tree_id) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    const std::filesystem::path path = base / ("ksfs-fuse-" + tree_id);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Only a folder of this user's is taken for a leftover; anything else stays.
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return kest::fail("not this tree's private folder, left in place: " + path.string());
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) return kest::fail("remove the private folder a former process left: " + path.string());
    }
    if (::mkdir(path.c_str(), 0700) != 0) return kest::fail_errno("make the tree's private folder " + path.string());
    return Mailbox(path);
  }
  Mailbox(Mailbox&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~Mailbox() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Mailbox(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

std::string counts_line(const KsfsJournalCounts& c) {
  return std::to_string(c.changes) + " " + std::to_string(c.bytes) + " " + std::to_string(c.recovery_files) + " " +
         std::to_string(c.recovery_bytes);
}

// The engine's sync answer for the whole tree, within `seconds`.
int sync_answer(kest_drive::EngineMount& engine, uint64_t seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(std::min<uint64_t>(seconds, 4294967295ull));
  // Every write is captured first, again until a capture goes through: a capture that
  // did not run leaves nothing counted as pending, which must not read as published. A
  // refused save (EIO) was captured; it and a quota show in the engine's counts below.
  for (;;) {
    auto captured = engine.sync();
    if (captured || captured.error() == EIO) break;
    auto pending = engine.pending();
    auto refusals = engine.refusals();
    if (!pending || pending->quota_held || pending->update_required || (refusals && refusals->count > 0)) break;
    const auto now = Clock::now();
    if (now >= deadline) return 3;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
  for (;;) {
    auto pending = engine.pending();
    if (!pending || pending->update_required) return 1;
    if (pending->quota_held) return 4;
    if (pending->count == 0) {
      auto refusals = engine.refusals();
      KsfsJournalCounts counts{};
      if (!refusals || ksfs_unsent(engine.pointer(), &counts) != 0) return 1;
      return refusals->count > 0 || counts.recovery_files > 0 ? 5 : 0;
    }
    const auto now = Clock::now();
    if (now >= deadline) return 3;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
}

// What SIGTERM ends with: publishing is waited for (within kStopWait, not past a quota
// hold); then 0 when nothing is left unsent, 5 when the service did not take files.
int stop_answer(kest_drive::EngineMount& engine) {
  const auto deadline = Clock::now() + kStopWait;
  (void)engine.sync();
  bool held = false;
  for (;;) {
    auto pending = engine.pending();
    if (!pending) return 1;
    if (pending->quota_held) {
      held = true;
      break;
    }
    if (pending->count == 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  KsfsJournalCounts counts{};
  if (ksfs_unsent(engine.pointer(), &counts) != 0) return 1;
  if (counts.recovery_files > 0 || held) return 5;
  return counts.changes == 0 && counts.bytes == 0 ? 0 : 3;
}

std::string control_answer(kest_drive::EngineMount& engine, const std::string& line) {
  if (line.starts_with("budget")) {
    auto budget = parse_budget(line);
    if (!budget) return "error: " + budget.error().message();
    // A share too small to name still leaves the engine the least one.
    const uint64_t per_mille = std::max<uint64_t>(budget->disk_per_mille, 1);
    const int32_t set = ksfs_set_limits(engine.pointer(), budget->cache_bytes, budget->backlog_bytes, per_mille);
    if (set != 0) return "error: the budgets were not applied: " + std::string(std::strerror(set));
    return "ok";
  }
  if (line.starts_with("sync ") && line.ends_with('\n')) {
    auto seconds = decimal(std::string_view(line).substr(5, line.size() - 6));
    if (!seconds) return "error: not a sync line";
    return std::to_string(sync_answer(engine, *seconds));
  }
  if (line == "unsent\n") {
    KsfsJournalCounts counts{};
    const int32_t got = ksfs_unsent(engine.pointer(), &counts);
    if (got != 0) return "error: " + std::string(std::strerror(got));
    return counts_line(counts);
  }
  return "error: unknown request";
}

}  // namespace

int serve(const std::filesystem::path& mount_point, int service_fd) {
  auto paths = tree_paths(mount_point);
  if (!paths) {
    say(paths.error().chain());
    return kUsage;
  }
  struct stat st {};
  if (::stat(paths->folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    say("the tree folder " + paths->folder.string() + " is missing");
    return kBadInput;
  }
  auto repository = bound_repository(paths->folder);
  if (!repository) {
    say(repository.error().chain());
    return kBadInput;
  }
  if (auto empty = empty_folder(paths->mount); !empty) {
    say(empty.error().chain());
    return kBadMountPoint;
  }
  auto service = read_service(service_fd);
  ::close(service_fd);
  if (!service) {
    say(service.error().message());
    return kBadInput;
  }

  // SIGTERM and SIGINT are read below: blocked before any thread, so every thread inherits it.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  kest_drive::DriveConfiguration configuration;
  configuration.api = service->origin;
  kest_drive::DriveBinding binding;
  binding.path = "/";
  binding.workspace = service->workspace;
  binding.repository = *repository;
  binding.branch = service->branch;
  configuration.bindings = {binding};
  configuration.token = service->token;
  configuration.client_key = service->client_key;
  // The engine first: it holds the tree's store, so a second process of the same tree
  // stops here before touching the first one's private folder.
  auto engine = kest_drive::EngineMount::open_now(paths->folder.string(), false, false, configuration);
  if (!engine) {
    say("the engine did not open the tree: " + std::string(std::strerror(engine.error())));
    return kEngineFailed;
  }
  std::shared_ptr<kest_drive::EngineMount> mount = std::move(*engine);
  auto mailbox = Mailbox::make(paths->mount.filename().string());
  if (!mailbox) {
    say(mailbox.error().chain());
    return kEngineFailed;
  }
  const auto id = kest::encoding::Uuid::random();
  kest_drive::DriveKeychain keychain(std::string(kest_drive::kKeychainGroup), mailbox->path());
  if (auto saved = keychain.save(configuration, kest_drive::DriveKeychain::Record::network, id); !saved) {
    say("the tree's sign-in could not be kept: " + saved.error().without_causes().message());
    return kEngineFailed;
  }
  kest_drive::DriveVolume::Setup setup;
  setup.backend = mount;
  setup.configuration_id = id;
  setup.name = *repository;
  setup.keychain = keychain;
  setup.icon_shown = false;
  auto volume = std::make_shared<kest_drive::HandlerVolume>(std::move(setup));
  kest::platform::fskit::HostOptions options;
  options.source = "ksfs-tree:" + *repository;
  options.mount_point = paths->mount;
  options.subtype = "ksfs";
  auto host = kest::platform::fskit::Host::start(volume, std::move(options));
  if (!host) {
    say("the tree was not mounted: " + host.error().chain());
    return kEngineFailed;
  }
  auto control = ControlSocket::open(control_socket(paths->folder),
                                     [mount](const std::string& line) { return control_answer(*mount, line); });
  if (!control) {
    say(control.error().chain());
    (*host)->unmount();
    return kEngineFailed;
  }

  for (;;) {
    const timespec wait{0, 250'000'000};
    const int got = ::sigtimedwait(&stops, nullptr, &wait);
    if (got == SIGTERM || got == SIGINT) break;
    if ((*host)->ended()) break;
  }
  const int code = stop_answer(*mount);
  control->reset();
  // Without its sign-in the volume's own flush at the unmount stays local: what could be
  // published was waited for above.
  (void)keychain.remove(kest_drive::DriveKeychain::Record::network, id);
  (*host)->unmount();
  host->reset();
  volume.reset();
  mount.reset();
  return code;
}

int sync(const std::filesystem::path& mount_point, uint64_t timeout_seconds) {
  auto paths = tree_paths(mount_point);
  if (!paths) {
    say(paths.error().chain());
    return 2;
  }
  const auto limit = std::chrono::seconds(std::min<uint64_t>(timeout_seconds, 4294967295ull) + 30);
  auto answer = ask(control_socket(paths->folder), "sync " + std::to_string(timeout_seconds) + "\n",
                    std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!answer) {
    say(answer.error().chain());
    return 2;
  }
  std::string word = *answer;
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  auto code = decimal(word);
  if (!code || *code > 5) {
    say("the serving process answered: " + word);
    return 1;
  }
  return static_cast<int>(*code);
}

int unsent(const std::filesystem::path& state_dir, const std::filesystem::path& cache_dir) {
  std::error_code ec;
  const auto state = std::filesystem::absolute(state_dir, ec).lexically_normal();
  const auto cache = std::filesystem::absolute(cache_dir, ec).lexically_normal();
  if (state.filename() != "state" || cache.filename() != "cache" || state.parent_path() != cache.parent_path()) {
    say("--state-dir and --cache-dir must be the state and cache folders of one tree folder");
    return kUsage;
  }
  const auto folder = state.parent_path();
  // A serving process holds the store: it answers from it. Without one the store is
  // opened here, which waits only briefly for a process starting meanwhile.
  const auto socket = control_socket(folder);
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) == 0) {
      if (auto answer = ask(socket, "unsent\n", 10s); answer && !answer->starts_with("error")) {
        std::string line = *answer;
        if (!line.ends_with('\n')) line += '\n';
        std::fputs(line.c_str(), stdout);
        return 0;
      }
    }
    if (attempt == 1) break;
    const std::string path = folder.string();
    KsfsJournalCounts counts{};
    uint64_t size = 0;
    uint32_t mounted = 0;
    uint8_t example[4096], kept_by[4096];
    size_t example_len = 0, kept_len = 0;
    const int32_t inspected =
        ksfs_journal_inspect(reinterpret_cast<const uint8_t*>(path.data()), path.size(), &counts, &size, &mounted,
                             example, sizeof example, &example_len, kept_by, sizeof kept_by, &kept_len);
    if (inspected == 0 && mounted == 0) {
      std::printf("%s\n", counts_line(counts).c_str());
      return 0;
    }
    if (inspected != 0 && inspected != EBUSY) {
      say("the tree's store could not be read: " + std::string(std::strerror(inspected)));
      return 1;
    }
  }
  say("the tree's store is held by a process that does not answer");
  return 1;
}

}  // namespace ksfs_tree
