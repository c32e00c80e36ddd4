// The driver's reader of rule files: the first bytes of a store file through a handle of
// the engine's reader, as the mount reads them (its local bytes while the store keeps
// some, else its published version), for the rules the session applies.
#pragma once

#include <memory>

#include "base/async/runtime.h"
#include "fs/fs.h"
#include "read/reader.h"

namespace engine_driver {

// Reads block a helper thread on `runtime`, so the reader may be called from the
// runtime's blocking pool.
ksfs_mount::fs::Fs::RuleReader rule_file_reader(kest::async::Runtime& runtime,
                                                 std::shared_ptr<ksfs_mount::read::Reader> reader);

}  // namespace engine_driver
