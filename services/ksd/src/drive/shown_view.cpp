// The shown view: `Drive::set`, `show`, `hold`, `stopped` (three stops in 300 s pause a volume for
// 300 s), `shown` and `share`, which publishes `SHOWN` only when it changed, one entry a Space of
// a volume in the folder runners' shape of `shown.h`; `shown_unready` marks a volume whose Spaces
// change. A live volume's words come from a status fresh for 10 s.
#include "drive/shown_view.h"

#include <algorithm>

#include "base/async/timer.h"
#include "drive/drive.h"
#include "drive/mount_table.h"
#include "drive/shown.h"
#include "log/line.h"

namespace ksd::drive {
namespace {

// Serves both as the span in which stops are counted and as the length of the pause.
constexpr std::chrono::seconds kStopWindow{300};
constexpr size_t kStopsToPause = 3;
constexpr std::string_view kNotMounted = "the drive is not mounted (";

std::string number(uint64_t n) { return std::to_string(n); }

// The first matching case wins: no status, a required update, full storage with changes pending,
// then failing uploads. Full storage with nothing pending falls through, so it can still read "No
// uploads pending."
std::string uploads(const std::optional<Reported>& status) {
  if (!status) return "Checking uploads\u2026";
  const Reported& s = *status;
  if (!s.update_required) {
    if (s.quota_held && s.pending != 0) {
      const std::string full =
          "Your organization\u2019s storage is full. Change your plan or free up space to keep uploading. ";
      if (s.pending == 1) return full + "1 change stays on this Mac until then.";
      return full + number(s.pending) + " changes stay on this Mac until then.";
    }
    if (!s.failing) {
      if (s.pending == 0) return "No uploads pending.";
      return number(s.pending) + " change" + (s.pending == 1 ? "" : "s") + " uploading.";
    }
    return "Uploads are waiting to retry.";
  }
  if (s.pending == 0) return "Update Kest to keep the drive in sync.";
  if (s.pending == 1) return "Update Kest to keep uploading. 1 change stays on this Mac until then.";
  return "Update Kest to keep uploading. " + number(s.pending) + " changes stay on this Mac until then.";
}

bool any_hold(const Reported& s, std::string_view state) {
  return std::any_of(s.holds.begin(), s.holds.end(), [&](const ReportedHold& h) { return h.state == state; });
}

}  // namespace

// Starts from the upload sentence and puts refusals, held deletions and restores in front of it,
// each before the last. With 2 changes pending and 1 held deletion the deletion sentence comes
// first, then "2 changes uploading." The exact text "No uploads pending." doubles as a marker that
// a later sentence may replace it, so it must match the one in uploads().
std::string volume_message(const std::optional<Reported>& status, const std::optional<std::string>& hold_note,
                           const std::optional<std::string>& waiting_note, const std::optional<std::string>& drive_note) {
  std::string m = uploads(status);
  if (status) {
    const Reported& s = *status;
    // The count includes the file that `refusal` tells of: 3 refused files give that text and "2
    // other files".
    if (s.refused != 0) {
      std::string f = s.refusal.value_or("A file wasn\u2019t uploaded.");
      std::string o;
      if (s.refused == 2) o = " 1 other file wasn\u2019t uploaded either.";
      if (s.refused > 2) o = " " + number(s.refused - 1) + " other files weren\u2019t uploaded either.";
      // The upload sentence stays only if something is pending or failing; otherwise the refusal
      // replaces it.
      m = s.pending != 0 || s.failing ? f + o + " " + m : f + o;
    }
    // The hold states decide whether the sentence appears and `held` only its wording, so a count
    // of 0 gets the form without a number.
    if (any_hold(s, "held")) {
      std::string d;
      if (s.held == 0) d = "Deletions wait for your answer; what they remove stays on Kest until then.";
      else if (s.held == 1) d = "1 deletion waits for your answer; the file stays on Kest until then.";
      else d = number(s.held) + " deletions wait for your answer; the files stay on Kest until then.";
      m = m == "No uploads pending." ? d : d + " " + m;
    }
    if (any_hold(s, "restoring"))
      m = m == "No uploads pending." ? std::string("Bringing back deleted files.") : "Bringing back deleted files. " + m;
  }
  // Without a status there are no rules to read, so a null pointer takes their place and is
  // skipped.
  for (const std::optional<std::string>* note : {status ? &status->rules : nullptr, &hold_note, &waiting_note, &drive_note})
    if (note && *note) m += " " + **note;
  return m;
}

std::string_view hold_text(int reason, bool per_space) {
  static constexpr std::string_view one[] = {
      "New Spaces appear once no turn works in ~/Kest.",
      "New Spaces wait: the mount at ~/Kest couldn\u2019t be checked.",
      "New Spaces wait until the drive is found at ~/Kest.",
      "New Spaces wait while another volume is mounted over ~/Kest.",
      "New Spaces appear once nothing in ~/Kest is in use.",
  };
  static constexpr std::string_view each[] = {
      "This Space\u2019s volume changes once no turn works in it.",
      "This Space\u2019s volume changes once its mount can be checked.",
      "This Space\u2019s volume changes once it is found at its folder.",
      "This Space\u2019s volume changes once nothing else is mounted over it.",
      "This Space\u2019s volume changes once nothing in it is in use.",
  };
  // Keeps the index within the five texts of either table: 7 reads as 4 and -1 as 0.
  const int r = std::clamp(reason, 0, 4);
  return per_space ? each[r] : one[r];
}

void Drive::set(std::string_view word, std::string text) {
  // Compared before the members are overwritten, so repeating the same state and text logs
  // nothing.
  if (word != state || text != message) log::line("Kest drive ", word, ": ", text);
  state = word;
  message = std::move(text);
}

// Recomposes the message of a live volume; one without a live mount keeps the state and text it
// has, such as those set by stopped().
void Drive::show(size_t index) {
  Volume& v = volumes.at(index);
  // A refusal hides the undelivered note; one of them is shown at a time.
  std::optional<std::string> drive_note = refusal ? refusal : undelivered;
  std::optional<std::string> waiting_note;
  // The note goes to a volume that the pending record parks, since that is the one the waiting
  // Spaces replace.
  if (pending && !waiting.empty() &&
      std::any_of(pending->volumes.begin(), pending->volumes.end(),
                  [&](const VolumeRecord& e) { return e.id == v.id && e.parked; })) {
    std::string names;
    // Waiting Spaces A and B give "A, B mount in its place"; A alone gives "A mounts in its
    // place".
    for (const auto& [space, name] : waiting) names += (names.empty() ? "" : ", ") + name;
    waiting_note = names + " mount" + (waiting.size() == 1 ? "s" : "") +
                   " in its place once nothing in it is uploading or in use.";
  }
  Live* live = v.live();
  if (!live) return;
  auto& clock = kest::async::current_clock();
  std::optional<Reported> status;
  // The outer optional is empty until the follower has a value, and the inner one may hold no
  // report. Either case, or a report that is too old, leaves `status` empty and the message reads
  // "Checking uploads…".
  if (auto value = live->follow.value(); value && value->second)
    status = within(std::make_pair(value->first, *value->second), kShownFresh, clock.now(), clock.system_now());
  // A note left from an earlier hold is not shown once no change is pending.
  const std::optional<std::string> hold_note = pending ? live->hold_note : std::nullopt;
  v.set("mounted", volume_message(status, hold_note, waiting_note, drive_note));
}

// Records a failed attempt in the change backoff and keeps the reason on the live mount, then
// show() puts it into the message. Without a record the one-drive wording is used.
void Drive::hold(size_t index, int reason) {
  Volume& v = volumes.at(index);
  if (Live* live = v.live()) {
    live->change_backoff.failed(kest::async::current_clock().now());
    live->hold_note = std::string(hold_text(reason, record && record->per_space));
  }
  show(index);
}

// Returns false when the volume is paused and true when it may be mounted again at once. Stops at
// 0, 100 and 299 s pause it until 599 s; with stops at 0, 100 and 300 s the first has just left
// the window, so two count and it restarts.
bool Drive::stopped(size_t index) {
  Volume& v = volumes.at(index);
  const Instant now = kest::async::current_clock().now();
  std::erase_if(v.stops, [&](Instant at) { return now - at >= kStopWindow; });
  v.stops.push_back(now);
  if (v.stops.size() >= kStopsToPause) {
    // Emptied so that the count starts afresh after the pause.
    v.stops.clear();
    v.unmounted(now + kStopWindow);
    v.set("stopped", "The drive stopped unexpectedly 3 times in 5 minutes. Kest tries again in 5 minutes.");
    return false;
  }
  v.unmounted(std::nullopt);
  v.set("restarting", "The drive stopped unexpectedly. Kest is mounting it again.");
  return true;
}

Shown Drive::shown() const {
  Shown view;
  if (record) {
    // Record entries and volumes are paired by index; the smaller size keeps the loop inside both
    // lists when they differ in length.
    const size_t n = std::min(record->volumes.size(), volumes.size());
    for (size_t i = 0; i < n; ++i) {
      const VolumeRecord& e = record->volumes[i];
      const Volume& v = volumes[i];
      ShownVolume base;
      base.id = v.id;
      base.state = std::string(v.state);
      base.message = v.state == "parked" ? v.message : std::string(kNotMounted) + v.message + ")";
      base.mount_point = v.point;
      base.point = v.point;
      base.mount_identity = v.generation;
      if (const Live* live = v.live()) {
        base.mounted = true;
        // Copied whatever its age, unlike in show(), so readers judge freshness by `updated`.
        if (auto value = live->follow.value(); value && value->second) {
          const Reported& s = *value->second;
          VolumeStatus status{s.updated, s.pending, s.failing, {}};
          for (const ReportedHold& h : s.holds) status.holds.push_back(h.state);
          base.status = std::move(status);
        }
      }
      // A volume without folders still gets one entry, with an empty repository id, so its state
      // stays visible.
      if (e.folders.empty()) view.volumes.push_back(base);
      for (const Folder& f : e.folders) {
        ShownVolume one = base;
        one.repository_id = f.repository;
        // In the per-Space form the mount point is itself the Space's folder; otherwise each Space
        // is a folder below it, so "Docs" on a volume at /m is /m/Docs.
        one.mount_point = record->per_space ? v.point : v.point / f.name;
        view.volumes.push_back(std::move(one));
      }
    }
  }
  view.message = std::string(kNotMounted) + message + ")";
  view.unmounted = unmounted;
  for (const auto& [space, name] : waiting) view.waiting.push_back(space);
  view.state = std::string(state);
  return view;
}

// Returns whether the view was published. The comparison covers `mount_identity` and the status
// time too, so a remount or a newer report counts as a change even if the words stay the same.
bool Drive::share() {
  Shown view = shown();
  if (SHOWN().get() == view) return false;
  SHOWN().set(std::move(view));
  return true;
}

// Clearing `mounted` is enough to make folder() refuse. The state word stays, so a volume at
// "mounted" gives kind 1 with `why` as its reason. Reading, editing and setting are separate
// steps, hence the need to stay on the Drive's task: a share() in between would be overwritten.
// The Drive itself is untouched, so a later share() that still finds the volume live publishes it
// as mounted again.
void shown_unready(std::string_view id, std::string_view why) {
  Shown shown = SHOWN().get();
  for (ShownVolume& v : shown.volumes)
    if (v.id == id) {
      v.mounted = false;
      v.message = std::string(why);
    }
  SHOWN().set(std::move(shown));
}

// The same for each entry. It sets the view even when there are no volumes, so readers wake in
// that case too.
void shown_unready_all(std::string_view why) {
  Shown shown = SHOWN().get();
  for (ShownVolume& v : shown.volumes) {
    v.mounted = false;
    v.message = std::string(why);
  }
  SHOWN().set(std::move(shown));
}

}  // namespace ksd::drive
