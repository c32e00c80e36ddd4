// The repair bookkeeping of a mounted drive: which names the kernel was told are
// missing, where each folder was last seen, and the repair and refresh requests
// published for the host to act on, tied to the volume's repair epoch. It asks no
// engine: the repair pass (repair_pass.h) asks the engine between the steps here and
// hands the answers in.
//
// It works on the state of its holder `S` (the drive volume; a test may hold its own),
// which has the members named below: the key type `NegativeName` {parent, name}, sets
// `negative_names`, `fresh_negatives`, `repair_attempted`, `repair_needs_rescan` of it,
// maps `repair_requests`, `refresh_requests` (to DriveRepairRequest) and
// `refresh_wanted` (to bool, true for a size refresh) from it, `directory_parents`
// (folder -> (parent, name)), `directories_placed`, `repair_published`, `repair_scan`
// and `repair_epoch`. Not thread-safe: the volume runs it on its metadata queue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding/uuid.h"
#include "base/json/json.h"
#include "drive_repair.h"

namespace kest_drive {

// The engine's name rule: equal when, case and normalisation aside, the names match;
// false when either is not UTF-8.
bool names_equal(std::string_view a, std::string_view b);

// Open name repairs and open refreshes each stop at this many.
inline constexpr size_t kMaxOpenRepairs = 8;
// The published requests record stays within this many bytes of JSON.
inline constexpr size_t kRepairRecordBound = 60000;

template <class S>
class RepairBook {
 public:
  using Key = typename S::NegativeName;

  // `root` is the engine inode of the volume's root folder.
  RepairBook(S& state, uint64_t root) : s_(state), root_(root) {}

  // Whether a repair or refresh request is open (the completion record is worth reading).
  bool any_open() const { return !s_.repair_requests.empty() || !s_.refresh_requests.empty(); }

  // Applies the host's completion record when it carries this epoch; returns whether
  // that closed a request. Empties directories_placed either way (the pass begins).
  bool apply_completion(const std::optional<DriveRepairCompletion>& completion) {
    s_.directories_placed.clear();
    if (!completion || completion->epoch != s_.repair_epoch) return false;
    const std::set<kest::encoding::Uuid> done(completion->completed.begin(), completion->completed.end());
    const size_t before = s_.repair_requests.size() + s_.refresh_requests.size();
    std::erase_if(s_.refresh_requests, [&](const auto& entry) { return done.contains(entry.second.id); });
    std::erase_if(s_.repair_requests, [&](const auto& entry) {
      if (!done.contains(entry.second.id)) return false;
      if (s_.repair_needs_rescan.erase(entry.first) > 0) {
        s_.repair_scan = true;
      } else {
        s_.repair_attempted.insert(entry.first);
      }
      return true;
    });
    return s_.repair_requests.size() + s_.refresh_requests.size() < before;
  }

  // A folder an entry change named, as the engine now shows it.
  struct Placed {
    uint64_t parent = 0;
    uint64_t ino = 0;
    std::string name;
  };
  struct Candidates {
    std::vector<Key> names;
    size_t room = 0;
  };
  // Records where the changed folders now stand and picks the missing names worth
  // looking up again. `inos` are the inodes the batch names; `everything` is whether it
  // said that anything may have changed.
  Candidates choose(const std::vector<Placed>& folders, const std::set<uint64_t>& inos, bool everything) {
    bool moved = false;
    for (const auto& folder : folders) {
      if (s_.directories_placed.contains(folder.ino)) continue;  // a lookup placed it during this pass
      auto known = s_.directory_parents.find(folder.ino);
      if (known != s_.directory_parents.end() &&
          (known->second.first != folder.parent || known->second.second != folder.name))
        moved = true;
      s_.directory_parents[folder.ino] = {folder.parent, folder.name};
    }
    bool all = everything;
    if (moved) {
      for (const auto& entry : s_.repair_requests) s_.repair_needs_rescan.insert(entry.first);
      s_.repair_scan = true;
      all = true;
    }
    if (all) {
      s_.repair_attempted.clear();
    } else {
      std::erase_if(s_.repair_attempted, [&](const Key& key) { return inos.contains(key.parent); });
    }
    const bool scan = s_.repair_scan;
    s_.repair_scan = false;
    auto fresh = std::move(s_.fresh_negatives);
    s_.fresh_negatives.clear();

    Candidates out;
    for (const auto& name : s_.negative_names) {
      if (s_.repair_requests.contains(name) || s_.repair_attempted.contains(name)) continue;
      if (!all && !scan && !inos.contains(name.parent) && !fresh.contains(name)) continue;
      out.names.push_back(name);
    }
    if (s_.repair_requests.size() > kMaxOpenRepairs - 1) {
      if (!out.names.empty()) s_.repair_scan = true;
      out.names.clear();
      return out;
    }
    out.room = kMaxOpenRepairs - s_.repair_requests.size();
    return out;
  }

  // Up to the room left for refreshes, the wanted ones not yet requested, taken out of
  // the wanted list: (name, size refresh).
  std::vector<std::pair<Key, bool>> take_wanted() {
    const size_t open = s_.refresh_requests.size();
    const size_t room = open >= kMaxOpenRepairs ? 0 : kMaxOpenRepairs - open;
    std::vector<std::pair<Key, bool>> taken;
    for (auto it = s_.refresh_wanted.begin(); it != s_.refresh_wanted.end() && taken.size() < room;) {
      if (s_.refresh_requests.contains(it->first)) {
        ++it;
        continue;
      }
      taken.emplace_back(it->first, it->second);
      it = s_.refresh_wanted.erase(it);
    }
    return taken;
  }

  // A missing name that now exists, with its folder's file id.
  struct Found {
    Key name;
    uint64_t parent_id = 0;
  };
  // A taken refresh the engine could answer.
  struct Refresh {
    Key name;
    uint64_t parent_id = 0;
    DriveRepairRequest::Refresh refresh;
  };
  // Turns what the engine found into requests. Returns the list to publish, or nothing
  // when nothing changed and it is the list last published. `more`: candidates were left
  // unlooked at for lack of room.
  std::optional<DriveRepairRequests> build(bool completion_changed, bool more, const std::vector<Found>& found,
                                           const std::vector<Refresh>& refreshes) {
    bool changed = completion_changed;
    if (more) s_.repair_scan = true;
    for (const auto& item : found) {
      if (!s_.negative_names.contains(item.name)) continue;
      if (s_.repair_requests.size() > kMaxOpenRepairs - 1) {
        s_.repair_scan = true;
        break;
      }
      auto path = path_of(item.name);
      if (!path) {
        s_.repair_attempted.insert(item.name);
        continue;
      }
      DriveRepairRequest request{kest::encoding::Uuid::random(), item.parent_id, std::move(*path), std::nullopt};
      if (!request.valid()) {
        s_.repair_attempted.insert(item.name);
        continue;
      }
      if (!fits(request)) {
        s_.repair_scan = true;
        break;
      }
      s_.repair_requests.emplace(item.name, std::move(request));
      changed = true;
    }
    for (const auto& item : refreshes) {
      auto path = path_of(item.name);
      if (!path) continue;
      DriveRepairRequest request{kest::encoding::Uuid::random(), item.parent_id, std::move(*path), item.refresh};
      if (!request.valid()) continue;
      if (!s_.refresh_requests.contains(item.name) && fits(request)) {
        s_.refresh_requests.emplace(item.name, std::move(request));
        changed = true;
      } else {
        // Not added: wanted again, as what it is wanted as meanwhile if it is.
        const bool size = std::holds_alternative<DriveRepairRequest::Size>(item.refresh);
        s_.refresh_wanted.try_emplace(item.name, size);
      }
    }
    auto requests = list();
    if (!changed && s_.repair_published && *s_.repair_published == ids_of(requests)) return std::nullopt;
    return DriveRepairRequests{s_.repair_epoch, std::move(requests)};
  }

  // The list was saved.
  void published(const DriveRepairRequests& record) { s_.repair_published = ids_of(record.requests); }

  // Open name repairs, open refreshes and wanted refreshes together.
  size_t open_count() const {
    return s_.repair_requests.size() + s_.refresh_requests.size() + s_.refresh_wanted.size();
  }

  // Whether the published list would stay within kRepairRecordBound with `request` added.
  bool fits(const DriveRepairRequest& request) const {
    DriveRepairRequests record{s_.repair_epoch, list()};
    record.requests.push_back(request);
    auto text = kest::json::dump(record.to_json());
    return text && text->size() <= kRepairRecordBound;
  }

  // Asks for a size refresh (`size`) or a name refresh; a wanted name refresh stays one.
  void want_refresh(const Key& name, bool size) {
    if (size) {
      s_.refresh_wanted.try_emplace(name, true);
    } else {
      s_.refresh_wanted[name] = false;
    }
  }

  // The open refresh of the name in the folder (names compared without case or
  // normalisation), or nothing.
  std::optional<DriveRepairRequest> refresh_out(const std::string& name, uint64_t folder) const {
    for (const auto& entry : s_.refresh_requests)
      if (entry.first.parent == folder && names_equal(entry.first.name, name)) return entry.second;
    return std::nullopt;
  }

  // Whether a refresh request with this identifier is still open.
  bool refresh_is_out(const kest::encoding::Uuid& id) const {
    return std::any_of(s_.refresh_requests.begin(), s_.refresh_requests.end(),
                       [&](const auto& entry) { return entry.second.id == id; });
  }

 private:
  static std::set<kest::encoding::Uuid> ids_of(const std::vector<DriveRepairRequest>& list) {
    std::set<kest::encoding::Uuid> out;
    for (const auto& request : list) out.insert(request.id);
    return out;
  }

  // The components from the root down to the name, or nothing when its folders do not
  // reach the root.
  std::optional<std::vector<std::string>> path_of(const Key& name) const {
    std::vector<std::string> path{name.name};
    std::unordered_set<uint64_t> visited;
    uint64_t folder = name.parent;
    while (folder != root_) {
      if (!visited.insert(folder).second) return std::nullopt;
      auto known = s_.directory_parents.find(folder);
      if (known == s_.directory_parents.end()) return std::nullopt;
      path.insert(path.begin(), known->second.second);
      folder = known->second.first;
    }
    return path;
  }

  // Name repairs, then refreshes.
  std::vector<DriveRepairRequest> list() const {
    std::vector<DriveRepairRequest> out;
    out.reserve(s_.repair_requests.size() + s_.refresh_requests.size());
    for (const auto& entry : s_.repair_requests) out.push_back(entry.second);
    for (const auto& entry : s_.refresh_requests) out.push_back(entry.second);
    return out;
  }

  S& s_;
  const uint64_t root_;
};

}  // namespace kest_drive
