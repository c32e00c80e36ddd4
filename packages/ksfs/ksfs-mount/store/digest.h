// Chunk digests as the store names files and rows by them: the record formats' SHA-256
// digest, read only from exactly 64 lower-case hexadecimal digits, so that a chunk
// path built from one always stays inside its folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ksfs-format/hash/digest.h"

namespace ksfs_mount::store {

using Digest = ksfs_format::hash::Digest;

// The digest of its 64 lower-case hexadecimal digits; none for any other text.
std::optional<Digest> parse_digest(std::string_view text);
inline std::string digest_text(const Digest& digest) { return digest.to_hex(); }

}  // namespace ksfs_mount::store
