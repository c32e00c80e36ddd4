// The driver's reader of rule files: the published bytes of a store file through the
// engine's reader (OpenRead, then verified chunks), for the rules the session applies.
// A stand-in until the engine reads files through its own open handles.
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
