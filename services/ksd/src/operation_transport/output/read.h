// The output read step: the next chunk of an operation's log after a cursor, at most
// the last 16 KiB, starting and ending on whole UTF-8 characters. Reads the file while
// its supervisor appends to it. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace ksd::operation_transport::output {

inline constexpr uint64_t kChunkLimit = 16384;

struct Chunk {
  uint64_t offset = 0;  // of the chunk's first byte in the log
  std::string bytes;
};

// None when the file does not exist or holds nothing new after `cursor`.
kest::Result<std::optional<Chunk>> read_chunk(const std::filesystem::path& log, uint64_t cursor);

}  // namespace ksd::operation_transport::output
