// What the mount tests stand on: the stateful fake file service as a program, a drive of it
// mounted by the real KestFileSystem through the mount channel, and the project's
// passthrough file system over a local folder, on which the tests prove themselves. Every
// mount is unmounted lazily when its object goes, and the process serving it is waited for
// (and killed by its id when it outstays). Needs root and /dev/fuse.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"

namespace kest::drive_mount {

namespace fs = std::filesystem;

// Why mount tests cannot run here ("needs root and /dev/fuse"), or nothing.
std::optional<std::string> cannot_mount();
// The built KestFileSystem ($KEST_FILE_SYSTEM, else $KEST_BINARY_DIR/bin/KestFileSystem),
// or nothing when it is not built.
std::optional<fs::path> drive_program();
// A program of this build's bin folder.
fs::path built(const std::string& name);

// A shell command's exit code and its output with standard error folded in.
struct Ran {
  int status = -1;
  std::string output;
};
Ran sh(const std::string& command);
// A path quoted for the shell.
std::string shell_word(const fs::path& path);
// Waits, bounded (about `limit`), for a condition brought about by another process.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The SHA-256 of a file's bytes in hexadecimal, or "" when it cannot be read.
std::string sha256_of(const fs::path& file);
// The processor time a process has used so far, all its threads, in clock ticks; 0 once
// it is gone.
uint64_t cpu_ticks(pid_t pid);

// The fake file service, seeded from a folder, with its control lines on standard input.
class FakeService {
 public:
  static Result<FakeService> start(const fs::path& dir, const fs::path& seed);
  FakeService(FakeService&&) = default;
  FakeService& operator=(FakeService&&) = default;
  ~FakeService();

  const std::string& origin() const { return origin_; }
  const std::string& token() const { return token_; }
  // Sends one control line and answers the service's reply.
  Result<json::Json> control(const json::Json& line);
  // The default branch's tree: path to {kind, mode, sha256, length}.
  json::Json tree() const;
  // Whether the tree holds `path` with these bytes' SHA-256, waiting up to `limit`.
  bool holds(const std::string& path, const std::string& sha256,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The files the service rewrites or extends whenever a client's edit or upload lands
  // (its tree and its record of stored parts): while their marks change, a client is
  // still at work.
  std::vector<fs::path> records() const { return {dir_ / "tree.json", dir_ / "puts.jsonl"}; }

 private:
  FakeService() = default;
  fs::path dir_;
  std::optional<process::Child> child_;
  files::Fd to_, from_;
  std::string origin_, token_;
};

// A mounted file system under test.
class Mounted {
 public:
  virtual ~Mounted() = default;
  // The mounted folder.
  const fs::path& root() const { return point_; }
  // True for the drive, where the drive's own rules apply (names compared without case,
  // hard links refused, only `user.` attributes, ...).
  virtual bool drive() const = 0;
  // Unmounts (normally, or lazily with `forced`) and waits for the serving process to end.
  virtual Result<void> unmount(bool forced = false) = 0;
  // Whether the mount still stands.
  bool mounted() const;

 protected:
  fs::path point_;
};

// The project's passthrough file system over `source`; with `kernel_keeps`, the kernel
// keeps entries, attributes and pages as the drive's mount lets it.
class PassthroughMount : public Mounted {
 public:
  static Result<std::unique_ptr<PassthroughMount>> start(const fs::path& source, const fs::path& point,
                                                         bool read_only = false, bool kernel_keeps = false);
  ~PassthroughMount() override;
  bool drive() const override { return false; }
  Result<void> unmount(bool forced = false) override;

 private:
  std::optional<process::Child> child_;
};

// The profiling command of KEST_BENCH_PROFILE (its "%p" the pid, its "%n" the measurement's
// `name`), started on `pid` for the object's life and stopped with SIGINT; nothing when the
// variable is not set.
class Profile {
 public:
  explicit Profile(pid_t pid, const std::string& name = "run");
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

 private:
  pid_t child_ = -1;
};

// The peer a benchmark measures the drive beside: Debian's rclone serving `source` over its
// own `rclone serve http` on loopback (read-only) and mounting that URL with `rclone mount`
// (its default caches; `mount_args` adds to them).
class PeerMount : public Mounted {
 public:
  // Why the peer cannot run here ("rclone is not installed"), or nothing.
  static std::optional<std::string> missing();
  static Result<std::unique_ptr<PeerMount>> start(const fs::path& source, const fs::path& point,
                                                  const std::vector<std::string>& mount_args = {});
  ~PeerMount() override;
  bool drive() const override { return false; }
  Result<void> unmount(bool forced = false) override;
  // The URL `rclone serve http` answers on, ending in "/".
  const std::string& url() const { return url_; }
  // The process serving the mount.
  pid_t pid() const { return mounter_ ? mounter_->pid() : 0; }

 private:
  std::optional<process::Child> server_, mounter_;
  std::string url_;
};

// Where one drive's programs keep their files.
struct DriveHome {
  fs::path data;     // XDG_DATA_HOME: the mailbox and the engine folders
  fs::path state;    // XDG_STATE_HOME: the logs
  fs::path runtime;  // XDG_RUNTIME_DIR: the notifications
  std::vector<std::pair<std::string, std::string>> env() const;
  static DriveHome in(const fs::path& dir);
};

struct DriveOptions {
  bool read_only = false;
  bool delete_guard = false;
  // Extra environment for KestFileSystem (for example KEST_FSKIT_LEGACY=1).
  std::vector<std::pair<std::string, std::string>> env;
  // Another program in KestFileSystem's place (the harness's own test).
  std::optional<fs::path> program;
  // The drive's configuration is in the mailbox already (stored by KestHost): mount it as
  // it stands.
  bool configured = false;
  // Run on the fake before the drive first mounts, for what the service must answer
  // from the first listing on.
  std::function<Result<void>(FakeService&)> before_mount;
};

// A network drive of the fake mounted with KestFileSystem through the mount channel.
class DriveMount : public Mounted {
 public:
  // Saves the drive's configuration in the mailbox (`uuid`, or a new one) and mounts it.
  static Result<std::unique_ptr<DriveMount>> start(const FakeService& fake, const DriveHome& home,
                                                   const fs::path& point, DriveOptions options = {},
                                                   std::optional<encoding::Uuid> uuid = {});
  ~DriveMount() override;
  bool drive() const override { return true; }
  Result<void> unmount(bool forced = false) override;

  const encoding::Uuid& uuid() const { return uuid_; }
  std::string url() const;
  // The process serving the mount, found by its command line, or 0.
  pid_t pid() const { return pid_; }
  // Sends a signal to the serving process.
  Result<void> signal(int signal);
  // Sends a signal to the serving process and waits (bounded) for it to end.
  Result<void> end_with(int signal);

 private:
  encoding::Uuid uuid_;
  pid_t pid_ = 0;
  std::vector<fs::path> records_;  // the fake's, see FakeService::records
};

// A mount of either kind for a table that runs on both.
enum class Kind { passthrough, drive };
const char* name_of(Kind kind);
inline void PrintTo(Kind kind, std::ostream* os) { *os << name_of(kind); }

// One test's world: its folder, the fake service (for the drive) and the mount.
class World {
 public:
  // Mounts `kind` over a seed folder that `seed` fills; the reason when it cannot run.
  static Result<std::unique_ptr<World>> make(Kind kind, const std::function<void(const fs::path&)>& seed,
                                             DriveOptions options = {});
  ~World();

  Mounted& mount() { return *mount_; }
  const fs::path& root() const { return mount_->root(); }
  const fs::path& dir() const { return dir_.path(); }
  FakeService* fake() { return fake_ ? &*fake_ : nullptr; }
  const DriveHome& home() const { return home_; }
  const DriveOptions& options() const { return options_; }
  // Unmounts and mounts again (the same drive), for what must outlive a mount.
  Result<void> remount(bool read_only = false);
  // Unmounts, for checks on what the mount left behind.
  Result<void> unmount();
  // Whether the backing store holds these bytes at `path` (the local folder for the
  // passthrough, the fake's tree by digest for the drive), waiting up to `limit`.
  bool backed(const std::string& path, const std::string& sha256,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  World(files::TemporaryDirectory dir) : dir_(std::move(dir)) {}
  Kind kind_ = Kind::passthrough;
  files::TemporaryDirectory dir_;
  std::optional<FakeService> fake_;
  DriveHome home_;
  DriveOptions options_;
  std::optional<encoding::Uuid> uuid_;
  std::unique_ptr<Mounted> mount_;
};

// Unmounts what earlier runs of these tests left when they were killed, then removes their
// folders.
void unmount_leftovers();

}  // namespace kest::drive_mount
