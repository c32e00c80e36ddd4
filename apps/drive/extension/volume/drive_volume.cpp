// The volume's construction, volume-wide answers and lifecycle.
#include "drive_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "drive_configuration.h"
#include "drive_resource.h"
#include "platform/notify/notifications.h"
#include "stopping.h"

namespace kest_drive {

namespace {

// The purge mode of missing names: always off for the "kest" short name; otherwise the
// exact value of the user's setting.
DriveVolume::MissingNamePurge purge_mode(std::string_view short_name, const std::optional<std::string>& setting) {
  // An absent setting and an unrecognised one both end as off. The match is exact, so "Revoke"
  // with a capital also gives off.
  if (short_name == "kest" || !setting) return DriveVolume::MissingNamePurge::off;
  if (*setting == "revoke") return DriveVolume::MissingNamePurge::revoke;
  if (*setting == "invalidate") return DriveVolume::MissingNamePurge::invalidate;
  return DriveVolume::MissingNamePurge::off;
}

// The user's settings of the drive file system: a JSON object in
// $XDG_CONFIG_HOME/kest/KestFileSystem.json (~/.config without an absolute
// XDG_CONFIG_HOME). The string value of `key`; none when the file, the key or a string
// value is missing, or the file is not a JSON object of at most 64 KiB.
std::optional<std::string> user_setting(std::string_view key) {
  std::filesystem::path folder;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative or empty XDG_CONFIG_HOME falls through to HOME, which must be absolute too. With
  // HOME=/home/a the file read is /home/a/.config/kest/KestFileSystem.json.
  if (xdg != nullptr && xdg[0] == '/') folder = xdg;
  else if (home != nullptr && home[0] == '/') folder = std::filesystem::path(home) / ".config";
  else return std::nullopt;
  std::ifstream in(folder / "kest" / "KestFileSystem.json", std::ios::binary);
  if (!in) return std::nullopt;
  constexpr size_t kMost = 64 * 1024;
  // One byte more than the limit is asked for, so that an oversized file can be told from one that
  // just fits: 65536 bytes read pass, 65537 are refused without being parsed.
  std::string text(kMost + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMost) return std::nullopt;
  auto parsed = kest::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto found = parsed->find(std::string(key));
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A keychain or record failure as the POSIX error a reply carries.
int error_number(const kest::Error& error) { return error.sys_errno() ? error.sys_errno() : EIO; }

}  // namespace

// Monotonic, so setting the wall clock cannot make a measured span negative. The value is only
// good for differences: 2 s and 5 ns give 2000000005.
uint64_t uptime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void took(std::string_view operation, uint64_t since_ns) {
  // Checked before the clock is read or the text is built, so a timed call costs almost nothing
  // while debug lines are off.
  if (!drive_log_enabled(LogLevel::debug)) return;
  uint64_t us = (uptime_ns() - since_ns) / 1000;
  // The view need not end in a NUL, so its length is passed along with "%.*s".
  drive_log("perf", LogLevel::debug,
            log_text("perf op=%.*s total_us=%llu", static_cast<int>(operation.size()), operation.data(),
                     static_cast<unsigned long long>(us)));
}

// Hashes the exact name, in step with the key's equality. The odd multiplier spreads neighbouring
// parent numbers over the high bits before the two hashes are combined, so the same name in many
// folders does not cluster.
size_t DriveVolume::NegativeNameHash::operator()(const NegativeName& n) const noexcept {
  return std::hash<std::string>()(n.name) ^ (std::hash<uint64_t>()(n.parent) * 0x9e3779b97f4a7c15ull);
}

kest::Result<std::string> DriveVolume::icon_bytes(const std::string& resources) {
  auto path = std::filesystem::path(resources) / "KestDrive.icns";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kest::fail_errno("Drive icon " + path.string());
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return kest::fail_errno("Drive icon " + path.string(), err);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The root is built from the member `backend`, since `setup.backend` has been moved from by then.
// This relies on `backend` being declared before `root` in the class, as members are initialised
// in declaration order. The settings file is not read at all for the "kest" short name.
DriveVolume::DriveVolume(Setup setup)
    : icon(std::move(setup.icon)),
      icon_shown(setup.icon_shown),
      backend(std::move(setup.backend)),
      read_only(setup.read_only),
      metadata(kest::platform::dispatch::serial("com.kest.desktop.drive.metadata")),
      configuration_id(setup.configuration_id),
      name(std::move(setup.name)),
      share(setup.share),
      guarded(setup.guarded),
      keychain(std::move(setup.keychain)),
      root(std::make_shared<DriveItem>(backend->root(), 2)),
      repair_epoch(kest::encoding::Uuid::random()),
      missing_name_purge(purge_mode(DriveType::short_name, DriveType::short_name == "kest"
                                                               ? std::nullopt
                                                               : user_setting("MissingNamePurge"))) {
  // The root is in the table from the start, so a table of size 1 means that no other item is
  // left; deactivate counts on this.
  items.emplace(root->ino, root);
}

// The queue goes first, while the collections its blocks work on still exist.
DriveVolume::~DriveVolume() {
  metadata.reset();
}

void DriveVolume::log(LogLevel level, const std::string& line) const { drive_log("volume", level, line); }

// The captured `self` keeps the volume alive until the block has run, which is why callers may
// capture a bare `this`.
void DriveVolume::on_engine(std::function<void()> block) {
  EngineMount::queue().async([self = shared_from_this(), block = std::move(block)] { block(); });
}

void DriveVolume::on_engine_here(std::function<void()> block) {
  if (kest::async::Runtime::current() != nullptr) return on_engine(std::move(block));
  // Holds the volume for the length of the block, which might otherwise drop the last reference to
  // it while still running.
  auto self = shared_from_this();
  block();
}

void DriveVolume::on_metadata_queue(std::function<void()> block) {
  {
    std::lock_guard g(metadata_hold_lock);
    // Only the step from 0 to 1 takes the hold. With two blocks queued the count goes 1, 2, then
    // 1, 0 as they end, and the hold is given up at the second end.
    if (metadata_pending++ == 0) metadata_hold = shared_from_this();
  }
  metadata->async([this, block = std::move(block)]() mutable {
    block();
    // Destroys the block's captures while the volume is still held, before the count goes down.
    block = nullptr;
    std::shared_ptr<DriveVolume> last;
    {
      std::lock_guard g(metadata_hold_lock);
      if (--metadata_pending == 0) last = std::move(metadata_hold);
    }
    // Dropping the last reference here would run the destructor, which drains this very queue and
    // would wait for itself. The empty block carries the reference to the engine queue and lets it
    // go there.
    if (last) EngineMount::queue().async([last = std::move(last)] {});
  });
}

void DriveVolume::on_metadata_here(std::function<void()> block) {
  // The block is passed without a move, so it is still whole for the queue when it could not run
  // here.
  if (metadata->run_here(block)) return;
  on_metadata_queue(std::move(block));
}

// Exactly one of `failed` and `then` runs. On success the step to the metadata work may happen on
// the engine thread itself, when that queue is idle.
void DriveVolume::prepared(std::function<EngineResult<>(EngineMount&)> call, std::function<void(int)> failed,
                           std::function<void()> then) {
  on_engine([this, call = std::move(call), failed = std::move(failed), then = std::move(then)]() mutable {
    auto done = call(*backend);
    if (!done) return failed(done.error());
    on_metadata_here(std::move(then));
  });
}

uint64_t DriveVolume::maximum_file_size() const { return ksfs_max_file_bytes(); }

fskit::Capabilities DriveVolume::supported_volume_capabilities() const {
  fskit::Capabilities c;
  c.case_format = fskit::CaseFormat::insensitive_preserving;
  c.supports_64bit_object_ids = true;
  c.supports_2tb_files = true;
  c.supports_fast_statfs = true;
  c.does_not_support_setting_file_permissions = read_only;
  return c;
}

fskit::Statistics DriveVolume::volume_statistics() const {
  fskit::Statistics s;
  s.type_name = std::string(DriveType::short_name);
  if (auto stats = backend->statistics()) {
    s.total_bytes = stats->total_bytes;
    s.free_bytes = stats->free_bytes;
    s.available_bytes = stats->available_bytes;
    // Counted from the free bytes, not the available ones: with 100 total, 30 free and 20
    // available, 70 are used.
    s.used_bytes = stats->total_bytes - stats->free_bytes;
    s.total_files = stats->total_files;
    s.free_files = stats->free_files;
  }
  s.io_size = 4096;
  return s;
}

// Nothing is left to do at this point; the volume's tasks are started by activate.
void DriveVolume::mount(ErrorReply reply) { reply(0); }

void DriveVolume::unmount(std::function<void()> reply) {
  {
    std::lock_guard g(lock);
    // Set before the work is queued, so other threads see it even while the engine queue is busy.
    ending = true;
  }
  uint64_t start = uptime_ns();
  std::string id = upper(configuration_id);
  log(LogLevel::normal, "Drive unmount id=" + id);
  on_engine([this, start, id, reply = std::move(reply)] {
    // The reply has no way to carry an error, so a failure is only logged and the unmount still
    // completes.
    if (!save_end(configuration_id)) {
      log(LogLevel::error, "Drive could not record the drive's eject; the host may remount it");
    }
    log(LogLevel::normal, log_text("Drive unmount replied id=%s ms=%llu", id.c_str(),
                                   static_cast<unsigned long long>((uptime_ns() - start) / 1'000'000)));
    reply();
  });
}

void DriveVolume::synchronize(uint32_t, ErrorReply reply) {
  auto answer = timed<int>("sync", std::move(reply));
  {
    std::lock_guard g(lock);
    ++syncs;
  }
  on_engine([this, answer = std::move(answer)] {
    auto synced = engine_status(ksfs_sync_writes(backend->pointer()));
    // Returns before the kept close error is taken, so that error stays for a later synchronize.
    if (!synced) return answer(synced.error());
    std::optional<int> taken;
    {
      std::lock_guard g(lock);
      // Taken and cleared in one step under the lock, so one failed close is reported by one
      // synchronize only.
      taken = std::exchange(close_error, std::nullopt);
    }
    answer(taken.value_or(0));
  });
}

void DriveVolume::deactivate(fskit::DeactivateOptions options, ErrorReply reply) {
  bool was_stopping;
  {
    std::lock_guard g(lock);
    // Sampled when the call arrives; a stop that comes while the block waits does not change the
    // kind of flush.
    was_stopping = stopping;
  }
  std::string id = upper(configuration_id);
  log(LogLevel::normal, log_text("Drive deactivate id=%s force=%s stopping=%s", id.c_str(),
                                 options.force ? "true" : "false", was_stopping ? "true" : "false"));
  on_engine([this, force = options.force, was_stopping, id, reply = std::move(reply)] {
    if (!read_only) {
      // Flush: locally only after SIGTERM; else until published, or locally while a
      // quota holds the publishing back.
      auto flushed = [&]() -> EngineResult<> {
        auto configuration = keychain.read<DriveConfiguration>(DriveKeychain::Record::network, configuration_id);
        // An unreadable record is an error, unlike an absent one. error_number turns a missing
        // errno into EIO, because 0 would be answered as success.
        if (!configuration) return kest::unexpected(error_number(configuration.error()));
        if (!*configuration) {
          // The drive is no longer configured: clear its token, then flush. An engine
          // without a file service (the test fixture) has no token to clear.
          if (auto cleared = backend->refresh(""); !cleared && cleared.error() != EINVAL) return cleared;
          return backend->sync();
        }
        if (auto valid = (*configuration)->validate(); !valid) return kest::unexpected(error_number(valid.error()));
        if (was_stopping) return engine_status(ksfs_sync(backend->pointer()));
        auto pending = backend->pending();
        if (!pending) return kest::unexpected(pending.error());
        if (pending->quota_held) return backend->sync();
        auto remote = backend->sync_remote();
        // The quota can also be hit during the publishing itself, after the check above; the local
        // flush then decides the result.
        if (!remote && remote.error() == EDQUOT) return backend->sync();
        return remote;
      }();
      // A failed flush answers before the tasks are cancelled or the volume is marked closed.
      if (!flushed) {
        if (!force) {
          std::lock_guard g(lock);
          ending = false;
        }
        return reply(flushed.error());
      }
    }
    Stopping::clear();
    std::unique_ptr<VolumeTask> refresh, polling;
    size_t count;
    bool close_failed;
    {
      std::lock_guard g(lock);
      // Moved out under the lock but cancelled after it is released, so that no task code is
      // called with the lock held.
      refresh = std::move(credential_refresh);
      polling = std::move(invalidation_task);
      count = items.size();
      close_failed = close_error.has_value();
    }
    if (refresh) refresh->cancel();
    if (polling) polling->cancel();
    // The closed state is recorded only for a clean end: not forced, only the root left in the
    // table, and no close error still unreported.
    if (!force && count == 1 && !close_failed) {
      {
        std::lock_guard g(lock);
        // Set before the end is recorded, since status writes of the polling pass are skipped once
        // the volume is closed.
        closed = true;
      }
      if (!save_end(configuration_id)) {
        log(LogLevel::error, "Drive could not record that it closed; ksd keeps it marked as mounted");
      }
    }
    uint64_t c[7];
    {
      std::lock_guard g(lock);
      active = false;
      // Copied as one consistent set under the lock and logged after it. The order must match the
      // format string below, which also subtracts the root from the item count.
      uint64_t values[7] = {lookups, misses, sidecar_misses, syncs, writes, written_bytes, write_nanoseconds};
      std::copy(values, values + 7, c);
    }
    log(LogLevel::normal,
        log_text("Drive callbacks id=%s lookups=%llu misses=%llu sidecarMisses=%llu syncs=%llu writes=%llu "
                 "writeBytes=%llu writeNanoseconds=%llu unreclaimed=%ld",
                 id.c_str(), static_cast<unsigned long long>(c[0]), static_cast<unsigned long long>(c[1]),
                 static_cast<unsigned long long>(c[2]), static_cast<unsigned long long>(c[3]),
                 static_cast<unsigned long long>(c[4]), static_cast<unsigned long long>(c[5]),
                 static_cast<unsigned long long>(c[6]), static_cast<long>(count) - 1));
    reply(0);
  });
}

void DriveVolume::stop() {
  {
    std::lock_guard g(lock);
    // Set before the notification goes out, so whoever reacts to it by deactivating finds the flag
    // in place. Without a prefix nothing is posted.
    stopping = true;
  }
  std::string id = upper(configuration_id);
  std::string prefix = keychain.prefix();
  if (!prefix.empty()) (void)kest::platform::notify::post(prefix + ".stopping." + id);
  log(LogLevel::normal, "Drive stopping id=" + id);
}

}  // namespace kest_drive
