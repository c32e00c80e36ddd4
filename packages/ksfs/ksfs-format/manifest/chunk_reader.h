// Hashes a byte stream into its content manifest in 8 MiB chunks, with one buffer for
// the whole stream whatever its length.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "ksfs-format/manifest/manifest.h"

namespace ksfs_format::manifest {

// Reads into the span and returns the number of bytes read (fewer than asked is fine);
// 0 means the end of the input.
using ByteReader = std::function<kest::Result<size_t>(std::span<uint8_t>)>;

// The manifest of everything `reader` yields. Reader errors come back unchanged; a
// policy refusal comes back as an "invalid data" (EINVAL) error showing its text.
// `reader` is called on the caller's thread only; from 1 MiB of content on, hashing
// runs beside the reads on a helper thread that ends before this returns.
kest::Result<Manifest> chunk_reader(const ByteReader& reader);

// A ByteReader over a descriptor (which must outlive it), retrying interrupted reads; reads at most 256 KiB at a
// time, so that each read is hashed while it is still in the cache.
ByteReader fd_reader(const kest::files::Fd& fd);

}  // namespace ksfs_format::manifest
