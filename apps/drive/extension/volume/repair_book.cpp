#include "repair_book.h"

#include <algorithm>
#include <unordered_set>

#include "base/json/json.h"
#include "ksfs.h"

namespace kest_drive {
namespace {

// The engine's name rule: equal when case and normalisation aside the names match.
bool same_name(const std::string& a, const std::string& b) {
  int32_t equal = 0;
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  return ksfs_names_equal(pa, a.size(), pb, b.size(), &equal) == 0 && equal == 1;
}

std::set<kest::encoding::Uuid> ids_of(const std::vector<DriveRepairRequest>& list) {
  std::set<kest::encoding::Uuid> out;
  for (const auto& request : list) out.insert(request.id);
  return out;
}

}  // namespace

RepairBook::RepairBook(kest::encoding::Uuid epoch, uint64_t root) : epoch_(epoch), root_(root) {}

bool RepairBook::apply_completion(const std::optional<DriveRepairCompletion>& completion) {
  directories_placed.clear();
  if (!completion || completion->epoch != epoch_) return false;
  const std::set<kest::encoding::Uuid> done(completion->completed.begin(), completion->completed.end());
  const size_t before = repair_requests.size() + refresh_requests.size();
  std::erase_if(refresh_requests, [&](const auto& entry) { return done.contains(entry.second.id); });
  std::erase_if(repair_requests, [&](const auto& entry) {
    if (!done.contains(entry.second.id)) return false;
    if (repair_needs_rescan.erase(entry.first) > 0) {
      repair_scan = true;
    } else {
      repair_attempted.insert(entry.first);
    }
    return true;
  });
  return repair_requests.size() + refresh_requests.size() < before;
}

RepairBook::Candidates RepairBook::choose(const std::vector<Placed>& folders, const std::set<uint64_t>& inos,
                                          bool everything) {
  bool moved = false;
  for (const auto& folder : folders) {
    if (directories_placed.contains(folder.ino)) continue;  // a lookup placed it during this pass
    auto known = directory_parents.find(folder.ino);
    if (known != directory_parents.end() &&
        (known->second.first != folder.parent || known->second.second != folder.name))
      moved = true;
    directory_parents[folder.ino] = {folder.parent, folder.name};
  }
  bool all = everything;
  if (moved) {
    for (const auto& entry : repair_requests) repair_needs_rescan.insert(entry.first);
    repair_scan = true;
    all = true;
  }
  if (all) {
    repair_attempted.clear();
  } else {
    std::erase_if(repair_attempted, [&](const NameKey& key) { return inos.contains(key.parent); });
  }
  const bool scan = repair_scan;
  repair_scan = false;
  NameSet fresh;
  fresh.swap(fresh_negatives);

  Candidates out;
  for (const auto& name : negative_names) {
    if (repair_requests.contains(name) || repair_attempted.contains(name)) continue;
    if (!all && !scan && !inos.contains(name.parent) && !fresh.contains(name)) continue;
    out.names.push_back(name);
  }
  if (repair_requests.size() > kMaxOpen - 1) {
    if (!out.names.empty()) repair_scan = true;
    out.names.clear();
    return out;
  }
  out.room = kMaxOpen - repair_requests.size();
  return out;
}

std::vector<std::pair<NameKey, bool>> RepairBook::take_wanted() {
  const size_t room = refresh_requests.size() >= kMaxOpen ? 0 : kMaxOpen - refresh_requests.size();
  std::vector<std::pair<NameKey, bool>> taken;
  for (auto it = refresh_wanted.begin(); it != refresh_wanted.end() && taken.size() < room;) {
    if (refresh_requests.contains(it->first)) {
      ++it;
      continue;
    }
    taken.emplace_back(it->first, it->second);
    it = refresh_wanted.erase(it);
  }
  return taken;
}

std::optional<std::vector<std::string>> RepairBook::path_of(const NameKey& name) const {
  std::vector<std::string> path{name.name};
  std::unordered_set<uint64_t> visited;
  uint64_t folder = name.parent;
  while (folder != root_) {
    if (!visited.insert(folder).second) return std::nullopt;
    auto known = directory_parents.find(folder);
    if (known == directory_parents.end()) return std::nullopt;
    path.insert(path.begin(), known->second.second);
    folder = known->second.first;
  }
  return path;
}

std::vector<DriveRepairRequest> RepairBook::list() const {
  std::vector<DriveRepairRequest> out;
  out.reserve(repair_requests.size() + refresh_requests.size());
  for (const auto& entry : repair_requests) out.push_back(entry.second);
  for (const auto& entry : refresh_requests) out.push_back(entry.second);
  return out;
}

bool RepairBook::fits(const DriveRepairRequest& request) const {
  DriveRepairRequests record{epoch_, list()};
  record.requests.push_back(request);
  auto text = kest::json::dump(record.to_json());
  return text && text->size() <= kRecordBound;
}

std::optional<DriveRepairRequests> RepairBook::build(bool completion_changed, bool more,
                                                     const std::vector<Found>& found,
                                                     const std::vector<Refresh>& refreshes) {
  bool changed = completion_changed;
  if (more) repair_scan = true;
  for (const auto& item : found) {
    if (!negative_names.contains(item.name)) continue;
    if (repair_requests.size() > kMaxOpen - 1) {
      repair_scan = true;
      break;
    }
    auto path = path_of(item.name);
    if (!path) {
      repair_attempted.insert(item.name);
      continue;
    }
    DriveRepairRequest request{kest::encoding::Uuid::random(), item.parent_id, std::move(*path), std::nullopt};
    if (!request.valid()) {
      repair_attempted.insert(item.name);
      continue;
    }
    if (!fits(request)) {
      repair_scan = true;
      break;
    }
    repair_requests.emplace(item.name, std::move(request));
    changed = true;
  }
  for (const auto& item : refreshes) {
    auto path = path_of(item.name);
    if (!path) continue;
    DriveRepairRequest request{kest::encoding::Uuid::random(), item.parent_id, std::move(*path), item.refresh};
    if (!request.valid()) continue;
    if (!refresh_requests.contains(item.name) && fits(request)) {
      refresh_requests.emplace(item.name, std::move(request));
      changed = true;
    } else {
      // Not added: wanted again, as a name refresh when it was wanted as one meanwhile.
      const bool size = std::holds_alternative<DriveRepairRequest::Size>(item.refresh);
      refresh_wanted.try_emplace(item.name, size);
    }
  }
  auto requests = list();
  if (!changed && repair_published && *repair_published == ids_of(requests)) return std::nullopt;
  return DriveRepairRequests{epoch_, std::move(requests)};
}

void RepairBook::published(const DriveRepairRequests& record) { repair_published = ids_of(record.requests); }

void RepairBook::want_refresh(const NameKey& name, bool size) {
  if (size) {
    refresh_wanted.try_emplace(name, true);
  } else {
    refresh_wanted[name] = false;
  }
}

std::optional<DriveRepairRequest> RepairBook::refresh_out(const std::string& name, uint64_t folder) const {
  for (const auto& entry : refresh_requests)
    if (entry.first.parent == folder && same_name(entry.first.name, name)) return entry.second;
  return std::nullopt;
}

bool RepairBook::refresh_is_out(const kest::encoding::Uuid& id) const {
  return std::any_of(refresh_requests.begin(), refresh_requests.end(),
                     [&](const auto& entry) { return entry.second.id == id; });
}

void RepairBook::missed(const NameKey& name) {
  if (name.name.starts_with("._")) return;
  if (negative_names.size() >= kMaxNegative) return;
  negative_names.insert(name);
  repair_attempted.erase(name);
  fresh_negatives.insert(name);
}

void RepairBook::found(const NameKey& name) {
  negative_names.erase(name);
  repair_attempted.erase(name);
}

void RepairBook::place(uint64_t ino, uint64_t parent, const std::string& name) {
  auto known = directory_parents.find(ino);
  if (known != directory_parents.end() && (known->second.first != parent || known->second.second != name))
    for (const auto& entry : repair_requests) repair_needs_rescan.insert(entry.first);
  directory_parents[ino] = {parent, name};
  directories_placed.insert(ino);
}

void RepairBook::made_here(const std::string& name, uint64_t parent, std::optional<uint64_t> directory) {
  if (directory) place(*directory, parent, name);
  const bool any = std::any_of(negative_names.begin(), negative_names.end(),
                               [&](const NameKey& key) { return key.parent == parent; });
  if (!any) return;
  const NameKey made{parent, name};
  negative_names.erase(made);
  repair_attempted.erase(made);
  fresh_negatives.erase(made);
  for (const auto& key : negative_names)
    if (key.parent == parent && same_name(key.name, name)) fresh_negatives.insert(key);
}

}  // namespace kest_drive
