// The wait of a change in a folder until the rules of its binding are known: at most
// 30 s from the first change that waited for that binding, on the runtime's clock. Runs
// on the mount's runtime; engine calls go to the blocking pool.
#pragma once

#include <cstdint>
#include <memory>

#include "base/async/task.h"
#include "fs/fs.h"

namespace ksfs_mount::fs {

// Succeeds once the rules are known or the wait ran out (the space is then unknown and
// the change goes on synced); fails only with a store error finding the binding.
kest::async::Task<Answer<>> known_rules(std::shared_ptr<Fs> engine, uint64_t ino);

}  // namespace ksfs_mount::fs
