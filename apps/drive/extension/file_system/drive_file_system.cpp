/*
 * Splits each drive URL with DriveResource::identify and acts on the job found in it. load hands
 * the URL on to network, answer or remove_journal, and these coroutines share data_home and
 * journal_path, so a mount and a journal job for one drive reach the same folder. Failures travel
 * as errno values inside EngineResult, and a journal job ends in an error even when it succeeds,
 * since it has no volume to return. The one member changed after construction is
 * container_status_, guarded by mutex_.
 */
#include "file_system/drive_file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/async/task.h"
#include "drive_configuration.h"
#include "drive_log.h"

namespace kest_drive {

namespace {

// Falls back to EIO when the error carries no errno, so that a failure is never passed on as 0,
// which would read as success.
int error_number(const kest::Error& error) { return error.sys_errno() != 0 ? error.sys_errno() : EIO; }

EngineResult<LoadedVolume> refused(int error) { return kest::unexpected(error); }

// Matches whole words only: "--rdonly=1" does not count as "--rdonly".
bool has(const std::vector<std::string>& options, std::string_view word) {
  return std::find(options.begin(), options.end(), word) != options.end();
}

void resource_log(const std::string& line) { drive_log("resource", LogLevel::normal, line); }

}  // namespace

// Only the exact value "1" selects the legacy form; unset, empty, "0" and "true" all give true.
bool platform_modern() {
  const char* legacy = std::getenv("KEST_FSKIT_LEGACY");
  return !(legacy != nullptr && std::string_view(legacy) == "1");
}

std::string load_failure_words(int error) {
  if (error == EPROTO) return "Program version wrong";
  return std::strerror(error);
}

DriveFileSystem::DriveFileSystem(FileSystemOptions options) : options_(std::move(options)) {}

// Relative values are skipped, not resolved against the working directory: with XDG_DATA_HOME=data
// and HOME=/home/u the result is /home/u/.local/share. ENOENT means neither variable held an
// absolute path.
EngineResult<std::filesystem::path> DriveFileSystem::default_data_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::filesystem::path(data);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
  return kest::unexpected(ENOENT);
}

std::filesystem::path DriveFileSystem::journal_path(const std::filesystem::path& data_home,
                                                    const kest::encoding::Uuid& drive) {
  return data_home / "KsFSNetwork" / upper(drive);
}

// A configured folder wins over the environment. With `create` false nothing on disk is touched or
// checked, so the returned folder may not exist.
EngineResult<std::filesystem::path> DriveFileSystem::data_home(bool create) const {
  std::filesystem::path home = options_.data_home;
  if (home.empty()) {
    auto found = default_data_home();
    if (!found) return found;
    home = std::move(*found);
  }
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return kest::unexpected(ec.value());
    // The engine folders are the user's alone.
    const std::filesystem::path engines = home / "KsFSNetwork";
    // mkdir takes the mode at creation, so the folder is never briefly open to others. A folder
    // that already exists is accepted and keeps the mode it has.
    if (::mkdir(engines.c_str(), 0700) != 0 && errno != EEXIST) return kest::unexpected(errno);
  }
  return home;
}

std::optional<int> DriveFileSystem::container_status() const {
  std::lock_guard lock(mutex_);
  return container_status_;
}

void DriveFileSystem::set_container_status(int status) {
  std::lock_guard lock(mutex_);
  container_status_ = status;
}

ProbeResult DriveFileSystem::probe(std::string_view url) const {
  resource_log("probe resource");
  ProbeResult out;
  auto resource = DriveResource::identify(url);
  if (!resource) return out;
  out.recognised = true;
  out.name = std::string(kDefaultDriveName);
  if (resource->job == "network") {
    // Any failure here leaves the name unset.
    auto configuration = options_.keychain.read<DriveConfiguration>(DriveKeychain::Record::network, resource->drive);
    // The checks run from the outside in: the read succeeded, a record exists, it is valid, it has
    // a name. Each one guards the dereference or use after it.
    if (configuration && *configuration && (*configuration)->validate() && (*configuration)->name)
      out.name = *(*configuration)->name;
  }
  out.container = resource->drive.bytes();
  // The complement is computed as an int, so the cast keeps just the low byte: 0x2a becomes 0xd5.
  if (resource->job == "inspect") out.container[15] = static_cast<uint8_t>(~out.container[15]);
  return out;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions.
kest::async::Task<EngineResult<LoadedVolume>> DriveFileSystem::load(std::string url,
                                                                  std::vector<std::string> options) {
  resource_log("load resource");
  auto resource = DriveResource::identify(url);
  if (!resource) co_return refused(EINVAL);
  // Tested after the URL, so a bad URL with "-f" gives EINVAL, not ENOTSUP.
  if (has(options, "-f")) co_return refused(ENOTSUP);
  const bool rdonly = has(options, "--rdonly");
  const std::string job = resource->job;
  if (job == "remove") co_return co_await remove_journal(std::move(*resource), DriveRemovalForce::none, std::nullopt);
  if (job == "remove-kept") {
    auto kept = resource->kept_bytes();
    if (!kept) co_return refused(EINVAL);
    co_return co_await remove_journal(std::move(*resource), DriveRemovalForce::kept, kept);
  }
  if (job == "remove-force")
    co_return co_await remove_journal(std::move(*resource), DriveRemovalForce::all, std::nullopt);
  if (job == "trim" || job == "inspect") co_return co_await answer(std::move(*resource));
  // Every job not matched above is treated as a mount.
  co_return co_await network(std::move(*resource), rdonly);
}

kest::async::Task<EngineResult<LoadedVolume>> DriveFileSystem::network(DriveResource resource, bool rdonly) {
  auto home = data_home(true);
  if (!home) co_return refused(home.error());
  auto read = options_.keychain.read<DriveConfiguration>(DriveKeychain::Record::network, resource.drive);
  if (!read) co_return refused(error_number(read.error()));
  // A successful read may still find no record; that is reported as EACCES, apart from a failed
  // read.
  if (!*read) co_return refused(EACCES);
  DriveConfiguration configuration = std::move(**read);
  if (auto valid = configuration.validate(); !valid) co_return refused(error_number(valid.error()));
  // Either side can make the mount read-only; neither can lift the other's choice.
  const bool read_only = configuration.read_only || rdonly;
  const bool modern = options_.modern;
  const std::string path = journal_path(*home, resource.drive).string();

  // Filled before the open below, because the configuration is moved into the engine there and
  // must not be read afterwards.
  VolumeArguments arguments;
  arguments.read_only = read_only;
  arguments.configuration_id = resource.drive;
  arguments.name = configuration.name.value_or(std::string(kDefaultDriveName));
  arguments.share = configuration.share.value_or(1.0);
  // The delete guard is dropped on a read-only mount.
  arguments.guarded = configuration.delete_guard.value_or(false) && !read_only;

  auto opening = EngineMount::open(path, read_only, !modern, std::move(configuration));
  auto opened = co_await std::move(opening);
  if (!opened) co_return refused(opened.error());
  arguments.backend = std::move(*opened);
  if (!options_.make_volume) co_return refused(ENOTSUP);
  auto made = options_.make_volume(modern, std::move(arguments));
  if (!made) co_return made;
  // Set only once the volume exists; a load that fails earlier leaves the previous status
  // standing.
  set_container_status(0);
  co_return made;
}

kest::async::Task<EngineResult<LoadedVolume>> DriveFileSystem::answer(DriveResource resource) {
  // A journal job must not create the data folder as a side effect, unlike a mount.
  auto home = data_home(false);
  if (!home) co_return refused(home.error());
  const std::string path = journal_path(*home, resource.drive).string();
  DriveRemoval removal;
  if (resource.job == "trim") {
    // Trimming yields only a status; the other fields of the record keep their defaults.
    auto trimming = EngineMount::trim_journal(path);
    removal.status = co_await std::move(trimming);
  } else {
    auto inspecting = EngineMount::inspect_journal(path);
    removal = co_await std::move(inspecting);
  }
  // The record is saved before returning, so ECANCELED tells the requester there is a result to
  // read, while a failed save returns its own error instead.
  if (auto saved = options_.keychain.save(removal, DriveKeychain::Record::removal, resource.drive); !saved)
    co_return refused(error_number(saved.error()));
  co_return refused(ECANCELED);
}

kest::async::Task<EngineResult<LoadedVolume>> DriveFileSystem::remove_journal(
    DriveResource resource, DriveRemovalForce force, std::optional<std::array<uint8_t, 32>> kept) {
  auto home = data_home(false);
  if (!home) co_return refused(home.error());
  // A provisional answer first: the removal runs only once the requester can tell it began.
  DriveRemoval provisional;
  provisional.status = EINPROGRESS;
  // If this save fails, the journal is left untouched.
  if (auto saved = options_.keychain.save(provisional, DriveKeychain::Record::removal, resource.drive); !saved)
    co_return refused(error_number(saved.error()));
  const std::string path = journal_path(*home, resource.drive).string();
  auto removing = EngineMount::remove_journal(path, force, kept);
  DriveRemoval removal = co_await std::move(removing);
  // Replaces the provisional record. The removal has already run by now, so an error from here
  // does not mean that the journal is still intact.
  if (auto saved = options_.keychain.save(removal, DriveKeychain::Record::removal, resource.drive); !saved)
    co_return refused(error_number(saved.error()));
  resource_log("Drive journal removal id=" + upper(resource.drive) + " force=" +
               std::to_string(static_cast<int>(force)) + " status=" + std::to_string(removal.status) +
               " changes=" + std::to_string(removal.changes) + " bytes=" + std::to_string(removal.bytes) +
               " recoveryFiles=" + std::to_string(removal.recovery_files));
  co_return refused(ECANCELED);
}

// Changes the status alone and does not check that the drive was loaded; an unrecognised URL
// leaves the status as it was.
int DriveFileSystem::unload(std::string_view url) {
  resource_log("unload resource");
  if (!DriveResource::identify(url)) return EINVAL;
  set_container_status(ENXIO);
  return 0;
}

}  // namespace kest_drive
