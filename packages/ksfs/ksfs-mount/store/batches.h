// Values of frozen upload batches: the stored request, the members of an ApplyEdits
// batch, a begun upload, the generations the write-back still owes and the unsent
// summary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/namespace/intent.h"
#include "store/snapshot.h"

namespace ksfs_mount::store {

// One request stored before its first send, resent unchanged until it settles.
struct FrozenBatch {
  int64_t id = 0;
  std::string scope;
  std::string request_id;
  std::vector<uint8_t> body;
  friend bool operator==(const FrozenBatch&, const FrozenBatch&) = default;
};

// A member of an ApplyEdits batch: an intent by its sequence, or a generation.
struct Member {
  struct IntentSeq {
    uint64_t seq = 0;
  };
  struct Generation {
    uint64_t ino = 0;
    uint64_t generation = 0;
    uint64_t length = 0;
  };
  std::variant<IntentSeq, Generation> value;
};

// The op the write-back planned for each intent member, by sequence.
using PlannedOps = std::map<uint64_t, Op>;

// One element of a BeginUploads answer.
struct BegunUpload {
  uint64_t ino = 0;
  uint64_t generation = 0;
  std::string admission_id;
  uint64_t session_epoch = 0;
};

// A generation the write-back still has work for, with its inode's unlink state.
struct Outstanding {
  GenerationRow generation;
  std::optional<uint64_t> unlinked_seq;
  bool released = false;
};

// What a state folder still owes the service, and what it keeps for the person.
struct Unsent {
  uint64_t changes = 0;
  uint64_t unsent_bytes = 0;
  uint64_t kept_files = 0;
  uint64_t kept_bytes = 0;
  friend bool operator==(const Unsent&, const Unsent&) = default;
};

// The size every sent part counts for.
inline constexpr uint64_t kPartBytes = 8'388'608;

}  // namespace ksfs_mount::store
