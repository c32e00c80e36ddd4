// The mass-delete guard's answers: a hold being restored as the write-back reads it,
// and the transaction steps of Restore and of bringing nodes back that the store's
// methods (`Store::decide`, `Store::recovered`, ...) and the namespace share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.h"
#include "store/error.h"
#include "store/namespace/repository.h"

namespace ksfs_mount::store {

// A hold in state restoring, with the published nodes still to bring back and the
// Recover in flight (retry scope, request id), if one is recorded.
struct Restoring {
  Repository repository;
  std::vector<std::string> nodes;  // ascending
  std::optional<std::pair<std::string, std::string>> request;
  int64_t id = 0;
  friend bool operator==(const Restoring&, const Restoring&) = default;
};

namespace delete_guard {

// A delete intent is undone: the node it unlinked leaves every hold, and restoring holds
// left without nodes end. Inside the caller's transaction.
Result<void> unapplied(Connection& state, uint64_t seq);
// The inodes that intents after `seq` gave the name (by comparison key) in the folder,
// when every one of them is an unsent file that may be forgotten; none otherwise.
Result<std::optional<std::vector<uint64_t>>> unpublished_since(Connection& state, uint64_t folder,
                                                               std::string_view fold, uint64_t seq);
// Records a restore_refused incident, which is listed but fails no fsync or syncfs.
Result<void> restore_incident(Connection& state, std::string_view detail);

// What the folder's unsettled intents outside one hold left each name as, read once per
// folder and answered per comparison key and sequence.
class Earlier {
 public:
  struct Element {
    std::string name;
    uint64_t seq = 0;
    bool shows = false;  // the name shows the inode after that intent
    uint64_t ino = 0;
  };
  explicit Earlier(int64_t hold) : hold_(hold) {}
  // The latest element of the folder under the key with a sequence before `seq`.
  Result<std::optional<Element>> before(Connection& state, uint64_t folder, std::string_view fold, uint64_t seq);

 private:
  int64_t hold_;
  std::map<uint64_t, std::map<std::string, std::vector<Element>, std::less<>>> folders_;
};

}  // namespace delete_guard
}  // namespace ksfs_mount::store
