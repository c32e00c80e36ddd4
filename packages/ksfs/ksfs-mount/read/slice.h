// Reading a slice of a cached chunk straight from its file: the warm read's fast way,
// which needs no index look-up. Every case it cannot serve is left to the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ksfs_mount::read {

// Appends bytes [offset, offset + count) of the file at `path` to `out`. False, with
// `out` as it was, when the file is missing, shorter than the range or cannot be read.
bool append_slice(const std::filesystem::path& path, uint64_t offset, uint64_t count, std::vector<uint8_t>& out);
// The same bytes read into `into`, which has room for `count`; false, with `into`
// undefined, where append_slice gives false.
bool read_slice(const std::filesystem::path& path, uint64_t offset, uint64_t count, uint8_t* into);

}  // namespace ksfs_mount::read
