/*
 * Builds a snapshot of the drive and its volumes, turns it into JSON and replaces status.json with
 * it. Drive::status pairs recorded volumes with running ones, fills their counts and derives the
 * drive's summary from them. Drive::publish compares that snapshot with the last one written, kept
 * in `published`, to decide whether to write. Drive::went_unejected reads the same path, so it has
 * to run before a new process first publishes over the old content.
 */
#include "drive/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/async/timer.h"
#include "base/encoding/utf8.h"
#include "base/files/atomic.h"
#include "base/files/read.h"
#include "drive/drive.h"
#include "drive/tool.h"
#include "main/release.h"

namespace ksd::drive {
namespace fs = std::filesystem;
using kest::Result;
using kest::json::Json;

namespace status_file {
namespace {

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Keys are added in the order they appear in the file; the test compares the written bytes, so
// moving an assignment changes the output.
Json Status::to_json() const {
  Json out = Json::object();
  out["pid"] = pid;
  out["version"] = version;
  out["state"] = state;
  out["point"] = point;
  out["pending"] = pending;
  out["failing"] = failing;
  out["held"] = held;
  out["update_required"] = update_required;
  out["quota_held"] = quota_held;
  out["message"] = message;
  out["updated"] = updated;
  Json list = Json::array();
  for (const VolumeStatus& v : volumes) {
    Json o = Json::object();
    o["repository"] = nullable(v.repository);
    o["name"] = v.name;
    o["point"] = v.point;
    o["state"] = v.state;
    o["pending"] = v.pending;
    o["failing"] = v.failing;
    o["message"] = v.message;
    o["kept"] = v.kept;
    o["size"] = v.size;
    o["held"] = v.held;
    o["held_changes"] = v.held_changes;
    Json holds = Json::array();
    for (const HoldStatus& h : v.holds) {
      Json j = Json::object();
      j["id"] = h.id;
      j["repository"] = h.repository;
      j["name"] = h.name;
      j["files"] = h.files;
      j["bytes"] = h.bytes;
      j["state"] = h.state;
      holds.push_back(std::move(j));
    }
    o["holds"] = std::move(holds);
    o["recovery"] = v.recovery;
    Json kept = Json::array();
    for (const KeptStatus& k : v.recovery_files) {
      Json j = Json::object();
      j["key"] = k.key;
      j["kind"] = k.kind;
      j["path"] = nullable(k.path);
      j["length"] = k.length;
      j["kept"] = k.kept;
      j["detail"] = nullable(k.detail);
      kept.push_back(std::move(j));
    }
    o["recovery_files"] = std::move(kept);
    o["update_required"] = v.update_required;
    o["quota_held"] = v.quota_held;
    o["repairs_blocked"] = v.repairs_blocked;
    list.push_back(std::move(o));
  }
  out["volumes"] = std::move(list);
  return out;
}

// Top-level fields are listed by hand: one left out here could change and still wait up to 5 s for
// a write. Volumes compare through their defaulted operator==, which picks up new fields by
// itself.
bool Status::same_content(const Status& o) const {
  return pid == o.pid && version == o.version && state == o.state && point == o.point && pending == o.pending &&
         failing == o.failing && held == o.held && update_required == o.update_required &&
         quota_held == o.quota_held && message == o.message && volumes == o.volumes;
}

}  // namespace status_file

Json Left::to_json() const {
  Json out = Json::object();
  out["pending"] = pending;
  out["failing"] = failing;
  out["ejecting"] = ejecting;
  out["kept"] = kept;
  out["storage_full"] = storage_full;
  out["busy"] = busy;
  return out;
}

// `last_` is stored before the dump, so a value that fails to dump gives a bare newline once, then
// nothing while it repeats.
std::string LeftLines::line(const Left& left) {
  if (last_ && *last_ == left) return {};
  last_ = left;
  auto text = kest::json::dump(left.to_json());
  return (text ? *text : std::string()) + "\n";
}

namespace {

using status_file::HoldStatus;
using status_file::KeptStatus;
using status_file::Status;
using FileVolume = status_file::VolumeStatus;

// How long an unchanged status stays without a rewrite.
constexpr std::chrono::seconds kRewrite{5};
constexpr std::string_view kOneDrive = "Kest";
// Compared word for word with volume messages in Drive::status; a mounted volume with any other
// wording counts as having something to say.
constexpr std::string_view kQuiet = "No uploads pending.";

std::string text_of(const fs::path& path) { return kest::encoding::lossy_utf8(path.native()); }

int64_t milliseconds(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Writes `text` to `target` through a new temporary file beside it and one rename.
Result<> replace(const fs::path& target, std::string_view text) {
  // Creating the temporary file in the target's directory keeps both on one filesystem, which a
  // rename needs. Commit comes last, so a failed create or write returns with the old target in
  // place.
  auto file = TRY(kest::files::TemporaryFile::create(target.parent_path(), 0644));
  TRY(file.write(text));
  return file.commit(target);
}

}  // namespace

Status Drive::status() const {
  const std::string secret = token.value_or("");
  Status s;
  s.pid = static_cast<uint32_t>(::getpid());
  s.version = std::string(kVersion);
  s.point = text_of(point);
  if (record) {
    // Record and volumes are matched by index and the shorter list sets the limit: two recorded
    // volumes with one running give one entry.
    const size_t n = std::min(record->volumes.size(), volumes.size());
    for (size_t i = 0; i < n; ++i) {
      const VolumeRecord& e = record->volumes[i];
      const Volume& v = volumes[i];
      std::optional<Reported> reported = v.reported;
      if (const Live* live = v.live()) {
        // A live volume drops the stored report even when its follower has no value, so its counts
        // then stay zero instead of showing old numbers.
        reported.reset();
        if (auto value = live->follow.value(); value && value->second) reported = value->second;
      }
      FileVolume out;
      // An unset `repository` is also how the summary below recognises the single-drive form.
      if (record->per_space && !e.folders.empty()) {
        out.repository = e.folders.front().repository;
        out.name = e.folders.front().name;
      } else {
        out.name = std::string(kOneDrive);
      }
      out.point = text_of(v.point);
      out.state = std::string(v.state);
      out.message = redact(v.message, secret);
      out.kept = e.kept;
      out.size = e.size;
      // A nonzero `refused` in the record counts as failing even without a report; the report can
      // add to this but not clear it.
      out.failing = e.refused != 0;
      out.update_required = v.update;
      if (reported) {
        const Reported& r = *reported;
        out.pending = r.pending;
        out.failing = out.failing || r.failing || r.refused != 0;
        out.held = r.held;
        out.held_changes = r.held_changes;
        for (const ReportedHold& h : r.holds) {
          std::string name = h.repository;
          for (const Folder& f : e.folders)
            if (f.repository == h.repository) {
              name = f.name;
              break;
            }
          out.holds.push_back({h.id, h.repository, std::move(name), h.files, h.bytes, h.state});
        }
        out.recovery = r.recovery;
        // The key carries the full nanoseconds while `kept` is divided down: 1700000000123456789
        // becomes 1700000000, and -1500000000 becomes -1.
        for (const ReportedKept& k : r.recovery_files)
          out.recovery_files.push_back({std::to_string(k.id) + "." + std::to_string(k.kept_ns), k.kind, k.path, k.length,
                                        k.kept_ns / 1'000'000'000, k.detail});
        out.update_required = out.update_required || r.update_required;
        out.quota_held = r.quota_held && r.pending != 0;
        out.repairs_blocked = r.repair_blocked;
      }
      s.volumes.push_back(std::move(out));
    }
  }

  // With no volume to speak for it, or when unavailable, the drive shows its own state and
  // message; the volumes' counts are still added below.
  if (state == "unavailable" || s.volumes.empty()) {
    s.state = std::string(state);
    s.message = redact(message, secret);
  } else if (s.volumes.size() == 1 && !s.volumes.front().repository) {
    s.state = s.volumes.front().state;
    s.message = s.volumes.front().message;
  } else {
    s.state = "mounted";
    s.message = std::string(kQuiet);
    for (const FileVolume& v : s.volumes) {
      // The first volume that is neither parked nor quietly mounted supplies the summary, so
      // record order decides between several. Design in needs_enable ahead of Notes uploading
      // gives "Design: Turn it on."
      if (v.state == "parked" || (v.state == "mounted" && v.message == kQuiet)) continue;
      s.state = v.state;
      s.message = v.name + ": " + v.message;
      break;
    }
  }
  for (const FileVolume& v : s.volumes) {
    s.pending += v.pending;
    s.held += v.held;
    s.failing = s.failing || v.failing;
    s.update_required = s.update_required || v.update_required;
    s.quota_held = s.quota_held || v.quota_held;
  }
  return s;
}

Result<> Drive::publish() {
  Status next = status();
  auto& clock = kest::async::current_clock();
  const Instant now = clock.now();
  // `next.updated` is still 0 here, which is why same_content leaves that field out. The test is
  // strict, so at exactly 5 s an unchanged status is written again.
  if (published && now - published->second < kRewrite && published->first.same_content(next)) return {};
  next.updated = milliseconds(clock.system_now());
  const std::string text = TRY(kest::json::dump(next.to_json()));
  TRY(replace(folder / "status.json", text));
  // Reached only after the rename succeeded; a failed write leaves `published` as it was, so the
  // next call is not held back by it.
  published.emplace(std::move(next), now);
  return {};
}

// A file that is missing, does not parse, is not an object or has no string `state` gives false,
// the same answer as a state outside the three below.
bool Drive::went_unejected() const {
  auto text = kest::files::read_bounded(folder / "status.json", kRecordLimitBytes);
  if (!text) return false;
  auto value = kest::json::parse(*text);
  if (!value) return false;
  auto reader = kest::json::Strict::object(*value);
  if (!reader) return false;
  auto state = reader->required<std::string>("state");
  return state && (*state == "mounted" || *state == "stopped" || *state == "restarting");
}

}  // namespace ksd::drive
