// Publishing results: the answer of one ApplyEdits batch as the write-back sorts it,
// and the in-transaction steps that publish a generation and sweep what it supersedes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/batches.h"
#include "store/database.h"
#include "store/error.h"
#include "store/pending.h"

namespace ksfs_mount::store {

struct Settled {
  struct Announced {
    uint64_t ino = 0;
    uint64_t generation = 0;
    uint64_t length = 0;
    std::optional<std::string> admission;
    std::optional<uint64_t> epoch;  // only with an admission
  };
  struct Rewrite {
    uint64_t ino = 0;
    uint64_t generation = 0;
    uint64_t length = 0;
    std::string admission;
  };
  uint64_t accepted_seq = 0;
  // (intent sequence, remote node id): the node a created item got.
  std::vector<std::pair<uint64_t, std::string>> node_ids;
  std::vector<Announced> announced;
  std::vector<Captured> written;
  std::vector<Member> conflicted;
  std::vector<Member> overtaken;
  std::vector<Rewrite> rewrites;
  std::vector<Member> deferred;
};

// Ready or refused generations of the inode that nothing needs any more become
// reclaimable: external ones, those older than the newest ready one, and all of a
// released file whose delete is neither settling nor held.
Result<void> reclaim_sweep(Connection& state, uint64_t ino);
// One generation becomes ready with the item, incident and intent updates that go with it.
Result<void> published_in(Connection& state, uint64_t ino, uint64_t generation, std::string_view admission,
                          std::optional<uint64_t> projected_length, uint64_t accepted_seq, bool conflicted,
                          std::optional<uint64_t> dir, int64_t ready_ns);

}  // namespace ksfs_mount::store
