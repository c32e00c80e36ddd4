/*
 * Turns text into a digest, turning down everything but 64 lower-case hex digits before the digest
 * is parsed.
 */
#include "store/digest.h"

#include "base/encoding/hex.h"

namespace ksfs_mount::store {

std::optional<Digest> parse_digest(std::string_view text) {
  if (!kest::encoding::is_lower_hex(text, 64)) return std::nullopt;
  auto digest = Digest::from_hex(text);
  if (!digest) return std::nullopt;
  return *digest;
}

}  // namespace ksfs_mount::store
