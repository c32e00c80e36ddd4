// The retirement of this computer (`ksd --retire`): no work left in the desktop folder,
// every drive volume settled and ejected, the journals of retired volumes removed, and
// then the folder moved aside. Prints its one answer line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/error/error.h"

namespace ksd {

// Retires the desktop folder `support` to `aside`; `confirmation` allows discarding the
// drive's files kept only on this computer. Success once its answer line is printed.
kest::async::Task<kest::Result<>> retire(std::filesystem::path support, std::filesystem::path aside,
                                         std::optional<std::string> confirmation);

}  // namespace ksd
