/*
 * Exchanges small JSON files in one update directory. create checks the instance and prepares the
 * directory; the status and request files then carry the instance in their names and are parsed
 * strictly when read. Both publishing paths remember the last value written and skip an equal one,
 * and that memory changes only after a successful write, so a failed write is tried again by the
 * next call. Copies of a WorkerControl, including the one inside a ConnectionStatus, share the
 * memory and its mutex.
 */
#include "daemon_update/control.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/encoding/uuid.h"
#include "daemon_update/files.h"
#include "main/release.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

// These keys must stay in step with parse_worker_status, which requires all eight and accepts no
// others.
Json status_json(const WorkerStatus& s) {
  Json out = Json::object();
  out["instance"] = s.instance;
  out["generation"] = s.generation;
  out["healthy"] = s.healthy;
  out["draining"] = s.draining;
  out["drained"] = s.drained;
  out["version"] = s.version;
  out["protocol"] = s.protocol;
  out["journal"] = s.journal;
  return out;
}

}  // namespace

kest::Result<WorkerStatus> parse_worker_status(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  auto reader = TRY(kest::json::Strict::object(value));
  WorkerStatus s;
  s.instance = TRY(reader.required<std::string>("instance"));
  s.generation = TRY(reader.required<int64_t>("generation"));
  s.healthy = TRY(reader.required<bool>("healthy"));
  s.draining = TRY(reader.required<bool>("draining"));
  s.drained = TRY(reader.required<bool>("drained"));
  s.version = TRY(reader.required<std::string>("version"));
  s.protocol = TRY(reader.required<uint32_t>("protocol"));
  s.journal = TRY(reader.required<uint32_t>("journal"));
  // Fails on a member that was not asked for above, so a field added to the file must also be read
  // here.
  TRY(reader.finish());
  return s;
}

kest::Result<WorkerControl> WorkerControl::create(const fs::path& update_dir, std::string instance) {
  auto uuid = kest::encoding::Uuid::parse(instance);
  if (!uuid) return kest::fail("invalid instance \"" + instance + "\": not a UUID");
  // A default Uuid is the nil one; it parses, so it needs its own test and code.
  if (*uuid == kest::encoding::Uuid()) return coded(kInstanceInvalid);
  TRY(private_directory(update_dir));
  return WorkerControl(update_dir, std::move(instance));
}

fs::path WorkerControl::status_path() const { return update_dir_ / ("worker-" + instance_ + ".json"); }
fs::path WorkerControl::request_path() const { return update_dir_ / ("request-" + instance_ + ".json"); }

// Hands over a copy that shares slot_, so a status published through either handle counts as the
// last one for both.
ConnectionStatus WorkerControl::connection_status() const { return ConnectionStatus(*this); }

kest::Result<bool> WorkerControl::draining() const {
  auto text = TRY(read_bounded(request_path(), 1024));
  auto value = TRY(kest::json::parse(text));
  auto reader = TRY(kest::json::Strict::object(value));
  auto draining = TRY(reader.required<bool>("draining"));
  TRY(reader.finish());
  return draining;
}

kest::Result<> WorkerControl::request(bool draining) const {
  // An error from draining() also leads to the write, so a missing or damaged request file is
  // replaced instead of blocking the request.
  if (auto current = this->draining(); current && *current == draining) return {};
  return atomic_json(request_path(), Json{{"draining", draining}});
}

kest::Result<> WorkerControl::publish(int64_t generation, bool healthy, bool draining, bool drained) const {
  WorkerStatus status{instance_, generation, healthy, draining, drained, std::string(kVersion),
                      static_cast<uint32_t>(kProtocolMax), static_cast<uint32_t>(kJournalWrite)};
  // Held across the comparison, the write and the slot update. Otherwise two publishers could
  // leave the slot holding one status and the file another, and a needed write would later be
  // skipped.
  std::lock_guard lock(slot_->mutex);
  if (slot_->last == status) return {};
  TRY(atomic_json(status_path(), status_json(status)));
  slot_->last = std::move(status);
  return {};
}

kest::Result<> WorkerControl::refused(bool refused) const {
  const auto path = update_dir_ / "refused.json";
  if (!refused) {
    // A file that is already gone counts as removed, so clearing twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kest::fail_errno("remove " + path.string());
    return {};
  }
  // An existing record is left alone, which keeps "since" at the first refusal when later ones
  // follow.
  if (::access(path.c_str(), F_OK) == 0) return {};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return atomic_json(path, Json{{"since", since}});
}

kest::Result<std::optional<WorkerStatus>> WorkerControl::read() const {
  auto text = read_bounded(status_path(), 4096);
  if (!text) {
    // Only a missing file means that nothing was published yet; other read failures are returned
    // as errors.
    if (text.error().sys_errno() == ENOENT) return std::optional<WorkerStatus>();
    return kest::fail(std::move(text).error());
  }
  auto status = TRY(parse_worker_status(*text));
  // The file name already holds the instance, so this catches content that came from another
  // worker's file.
  if (status.instance != instance_) return coded(kInstanceChanged);
  return std::optional<WorkerStatus>(std::move(status));
}

ConnectionStatus::~ConnectionStatus() {
  // Moving empties the source's control_, so a moved-from object publishes nothing when it ends. A
  // destructor cannot return the error, so the result is dropped.
  if (control_) (void)control_->publish(0, false, false, false);
}

kest::Result<> ConnectionStatus::publish(int64_t generation, bool healthy, bool draining, bool drained) const {
  return control_->publish(generation, healthy, draining, drained);
}

kest::Result<> publish_status(const fs::path& update_dir, StatusSlot& slot, std::string_view state,
                              int64_t generation, std::string_view detail) {
  // The pid and version are left out of the comparison, so they alone never cause a write. There
  // is no lock here: the caller must not share the slot between concurrent calls.
  auto triple = std::make_tuple(std::string(state), generation, std::string(detail));
  if (slot == triple) return {};
  Json record = Json::object();
  record["pid"] = static_cast<uint32_t>(::getpid());
  record["version"] = std::string(kStatusVersion);
  record["state"] = std::string(state);
  record["generation"] = generation;
  record["detail"] = std::string(detail);
  TRY(atomic_json(update_dir / "status.json", record));
  slot = std::move(triple);
  return {};
}

}  // namespace ksd::daemon_update
