/*
 * Makes digests from bytes or hexadecimal text and writes them back as text.
 */
#include "ksfs-format/hash/digest.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"

namespace ksfs_format::hash {

Digest Digest::of_bytes(std::span<const uint8_t> data) { return Digest{kest::crypto::sha256(data)}; }

Digest Digest::of_bytes(std::string_view data) { return Digest{kest::crypto::sha256(data)}; }

Result<Digest> Digest::from_hex(std::string_view text) {
  // The length is checked first because 64 digits give exactly the 32 bytes that the copy below
  // writes into the fixed array.
  if (text.size() != 64) return fail(Error::invalid("digest hex"));
  auto bytes = kest::encoding::unhex(text);
  if (!bytes) return fail(Error::invalid("digest hex"));
  Digest d;
  std::copy(bytes->begin(), bytes->end(), d.bytes.begin());
  return d;
}

std::string Digest::to_hex() const { return kest::encoding::hex(bytes); }

// 16 digits show the first 8 bytes, enough to recognise a digest but not to parse it back with
// from_hex().
std::string Digest::debug() const { return "Digest(" + to_hex().substr(0, 16) + ")"; }

std::ostream& operator<<(std::ostream& out, const Digest& digest) { return out << digest.to_hex(); }

}  // namespace ksfs_format::hash
