/*
 * Retires the recorded volumes in passes: inspect every journal, stop if one has something to
 * upload, ask for confirmation if files are kept, and only then remove them one by one. Deciding
 * after all inspections is what lets the early outcomes leave every journal in place. The member
 * `record` may change or vanish while a host run is awaited, so the removal pass checks and copies
 * it afresh before each save.
 */
#include "drive/retired.h"

#include <algorithm>
#include <chrono>

#include "base/async/timer.h"
#include "drive/drive.h"
#include "log/line.h"

namespace ksd::drive {
namespace {

using kest::Result;
using kest::async::Task;

// How often a journal still mounted is looked at again, and how long apart.
constexpr int kMountedRetries = 3;
// Three retries after the first look make four looks and at most 3 s of waiting per volume.
constexpr std::chrono::seconds kMountedWait{1};

struct Inspected {
  VolumeRecord volume;
  Inspection inspection;
};

// The confirmation key: "id:count:identity" of each journal with kept files, by id.
std::string confirmation_key(const std::vector<const Inspected*>& kept) {
  // Two journals might give "A:2:id-a,B:1:id-b". A changed count or identity gives another key, so
  // an earlier confirmation stops matching.
  std::string key;
  for (const Inspected* k : kept) {
    if (!key.empty()) key += ",";
    key += k->volume.id + ":" + std::to_string(k->inspection.kept_files) + ":" + k->inspection.kept_identity.value_or("");
  }
  return key;
}

}  // namespace

std::vector<std::string> Drive::spaces_of(const VolumeRecord& volume, const Inspection& inspection) const {
  const auto name = [&](std::string_view repository) -> std::string {
    for (const Folder& f : volume.folders)
      if (f.repository == repository) return f.name;
    // A lone folder lends its name even to a repository it does not list; with several folders an
    // unknown one becomes "Kest".
    if (volume.folders.size() == 1) return volume.folders.front().name;
    return "Kest";
  };
  std::vector<std::string> names;
  if (inspection.kept_by.empty()) {
    // The empty repository matches a folder recorded without one, before the fallbacks apply.
    names.push_back(name(""));
    return names;
  }
  for (const auto& [repository, count] : inspection.kept_by) names.push_back(name(repository));
  return names;
}

Task<Result<Retirement>> Drive::remove_journals(std::optional<std::string> confirmation) {
  if (!record || tools.host.empty()) co_return Retirement{};
  // A copy, because the loop below suspends while it walks the volumes.
  const Record copy = *record;

  std::vector<Inspected> inspected;
  for (const VolumeRecord& volume : copy.volumes) {
    std::optional<Inspection> inspection;
    for (int attempt = 0; attempt <= kMountedRetries; ++attempt) {
      if (attempt > 0) {
        auto slept = co_await kest::async::sleep_for(kMountedWait);
        if (!slept) co_return kest::fail(std::move(slept).error());  // stopped meanwhile
      }
      auto read = co_await inspect(volume.id);
      if (!read) {
        log::line("Kest drive couldn't check a journal: ", read.error().chain());
        co_return Retirement{Retirement::Kind::unchecked};
      }
      inspection = std::move(*read);
      if (!inspection->mounted) break;
    }
    // The loop body runs at least once and either returns or sets `inspection`, so it holds a
    // value here.
    if (inspection->mounted) co_return Retirement{Retirement::Kind::unchecked};
    inspected.push_back({volume, std::move(*inspection)});
  }

  for (const Inspected& i : inspected)
    if (i.inspection.changes + i.inspection.recovery_files != 0) co_return Retirement{Retirement::Kind::uploads};

  // The pointers stay valid because `inspected` no longer grows.
  std::vector<const Inspected*> kept;
  for (const Inspected& i : inspected)
    if (i.inspection.kept_files != 0) kept.push_back(&i);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Inspected* a, const Inspected* b) { return a->volume.id < b->volume.id; });
  const std::string key = confirmation_key(kept);

  // An absent confirmation compares unequal to any key, so it takes this branch too.
  if (!kept.empty() && confirmation != key) {
    Retirement r{Retirement::Kind::kept};
    r.key = key;
    for (const Inspected* k : kept) {
      for (std::string& space : spaces_of(k->volume, k->inspection))
        if (std::find(r.spaces.begin(), r.spaces.end(), space) == r.spaces.end()) r.spaces.push_back(std::move(space));
      r.kept += k->inspection.kept_files;
      if (r.whereabouts.size() < 3) r.whereabouts.push_back(whereabouts(copy, k->volume, k->inspection.example));
    }
    co_return r;
  }

  for (const Inspected& i : inspected) {
    const std::string& id = i.volume.id;
    if (!record) co_return kest::fail(std::string(kRecordWent));
    Record zeroed = *record;
    // Zeroing is saved first, so a volume whose removal fails stays recorded without its sign-in
    // times.
    for (VolumeRecord& v : zeroed.volumes)
      if (v.id == id) v.expires_at = v.renew_at = 0;
    if (auto saved = save(std::move(zeroed)); !saved) co_return kest::fail(std::move(saved).error());

    std::vector<std::string> args{"--remove", id};
    if (i.inspection.kept_files != 0) {
      args.push_back("--discard-kept");
      args.push_back(i.inspection.kept_identity.value_or(""));
    }
    auto removed = co_await host(std::move(args), std::string());
    if (!removed) {
      log::line("Kest drive keeps a retired volume's journal: ", removed.error().chain());
      // Volumes handled earlier in this loop are already gone and stay dropped.
      co_return Retirement{Retirement::Kind::unchecked};
    }

    // The host run suspended this task, so the record is looked at again.
    if (!record) co_return kest::fail(std::string(kRecordWent));
    Record dropped = *record;
    std::erase_if(dropped.volumes, [&](const VolumeRecord& v) { return v.id == id; });
    if (auto saved = save(std::move(dropped)); !saved) co_return kest::fail(std::move(saved).error());
  }
  co_return Retirement{};
}

}  // namespace ksd::drive
