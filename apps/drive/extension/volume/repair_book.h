// The volume's repair bookkeeping: which names the kernel was told are missing, where
// each folder was last seen, and the repair and refresh requests it publishes for the
// host to act on, tied to the volume's repair epoch. Holds no engine: the repair pass
// (repair_pass.h) asks the engine between the steps here and hands the answers in.
// Not thread-safe: the volume touches it only on its metadata queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/encoding/uuid.h"
#include "drive_repair.h"

namespace kest_drive {

// A name in a folder (engine inode), compared as exact bytes.
struct NameKey {
  uint64_t parent = 0;
  std::string name;
  friend bool operator==(const NameKey&, const NameKey&) = default;
};

struct NameKeyHash {
  size_t operator()(const NameKey& key) const noexcept {
    return std::hash<std::string>()(key.name) ^ (std::hash<uint64_t>()(key.parent) * 0x9e3779b97f4a7c15ULL);
  }
};

using NameSet = std::unordered_set<NameKey, NameKeyHash>;
template <class V>
using NameMap = std::unordered_map<NameKey, V, NameKeyHash>;

class RepairBook {
 public:
  // Open name repairs and open refreshes each stop at this many.
  static constexpr size_t kMaxOpen = 8;
  // The published record stays within this many bytes of JSON.
  static constexpr size_t kRecordBound = 60000;

  // `root` is the engine inode of the volume's root folder.
  RepairBook(kest::encoding::Uuid epoch, uint64_t root);

  const kest::encoding::Uuid& epoch() const { return epoch_; }

  // ---- what lookups record (filled by the item table) ----
  NameSet negative_names;                                          // names answered missing
  NameSet fresh_negatives;                                         // added since the last pass
  std::unordered_map<uint64_t, std::pair<uint64_t, std::string>> directory_parents;  // folder -> (parent, name)
  std::set<uint64_t> directories_placed;                           // placed by lookups during a pass

  // ---- the pass, step by step ----

  // Whether a repair or refresh request is open (the completion record is worth reading).
  bool any_open() const { return !repair_requests.empty() || !refresh_requests.empty(); }

  // Applies the host's completion record when it carries this epoch; returns whether
  // that closed a request. Empties directories_placed either way (the pass begins).
  bool apply_completion(const std::optional<DriveRepairCompletion>& completion);

  // A folder an entry change named, as the engine now shows it.
  struct Placed {
    uint64_t parent = 0;
    uint64_t ino = 0;
    std::string name;
  };
  struct Candidates {
    std::vector<NameKey> names;
    size_t room = 0;
  };
  // Records where the changed folders now stand and picks the missing names worth
  // looking up again. `inos` are the inodes the batch names; `everything` is whether it
  // said that anything may have changed.
  Candidates choose(const std::vector<Placed>& folders, const std::set<uint64_t>& inos, bool everything);

  // Up to the room left for refreshes, the wanted ones not yet requested, taken out of
  // the wanted list: (name, size refresh).
  std::vector<std::pair<NameKey, bool>> take_wanted();

  // A missing name that now exists, with its folder's file id.
  struct Found {
    NameKey name;
    uint64_t parent_id = 0;
  };
  // A taken refresh the engine could answer.
  struct Refresh {
    NameKey name;
    uint64_t parent_id = 0;
    DriveRepairRequest::Refresh refresh;
  };
  // Turns what the engine found into requests. Returns the list to publish, or nothing
  // when it equals what was last published and nothing changed. `more`: candidates
  // were left unlooked at for lack of room.
  std::optional<DriveRepairRequests> build(bool completion_changed, bool more, const std::vector<Found>& found,
                                           const std::vector<Refresh>& refreshes);
  // The list was saved.
  void published(const DriveRepairRequests& list);

  // Open name repairs, open refreshes and wanted refreshes together.
  size_t open_count() const { return repair_requests.size() + refresh_requests.size() + refresh_wanted.size(); }

  // ---- for the adapter without context ----

  // Whether the published list would stay within kRecordBound with `request` added.
  bool fits(const DriveRepairRequest& request) const;
  // Asks for a size refresh (`size`) or a name refresh; a wanted name refresh stays one.
  void want_refresh(const NameKey& name, bool size);
  // The open refresh of the name in the folder (names compared without case or
  // normalisation), or nothing.
  std::optional<DriveRepairRequest> refresh_out(const std::string& name, uint64_t folder) const;
  // Whether a refresh request with this identifier is still open.
  bool refresh_is_out(const kest::encoding::Uuid& id) const;

  // ---- for lookups ----

  // A lookup answered the name missing (names of "._" sidecars are not kept; at most
  // kMaxNegative names are).
  void missed(const NameKey& name);
  // A lookup found the name: it is no longer missing (it stays fresh for the pass).
  void found(const NameKey& name);
  // The folder `ino` is shown as `name` in `parent`.
  void place(uint64_t ino, uint64_t parent, const std::string& name);
  // This volume made `name` appear in `parent` (a folder when `directory` is given).
  void made_here(const std::string& name, uint64_t parent, std::optional<uint64_t> directory);

  static constexpr size_t kMaxNegative = 4096;

  // ---- the state; the volume keeps it on its metadata queue ----
  NameMap<DriveRepairRequest> repair_requests;   // open name repairs
  std::optional<std::set<kest::encoding::Uuid>> repair_published;  // ids of the list last saved
  NameSet repair_attempted;                      // asked about already; again once the folder changes
  NameSet repair_needs_rescan;                   // open repairs whose path may have moved
  bool repair_scan = false;                      // the next pass looks at every missing name
  NameMap<bool> refresh_wanted;                  // true: a size refresh; false: a name refresh
  NameMap<DriveRepairRequest> refresh_requests;  // open refreshes

 private:
  // The components from the root down to the name, or nothing when its folders do not
  // reach the root.
  std::optional<std::vector<std::string>> path_of(const NameKey& name) const;
  std::vector<DriveRepairRequest> list() const;

  kest::encoding::Uuid epoch_;
  uint64_t root_;
};

}  // namespace kest_drive
