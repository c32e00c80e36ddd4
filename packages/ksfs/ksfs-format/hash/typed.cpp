/*
 * Hashes data behind a frame that names its domain, version and length.
 */
#include "ksfs-format/hash/typed.h"

#include "base/crypto/sha256.h"

namespace ksfs_format::hash {

namespace {

// For N = 4 and n = 21 the shifts are 24, 16, 8 and 0, giving 00 00 00 15. Bits above N bytes are
// dropped.
template <size_t N>
std::array<uint8_t, N> big_endian(uint64_t n) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(n >> (8 * (N - 1 - i)));
  return out;
}

}  // namespace

std::string_view domain_tag(HashDomain domain) {
  for (const auto& row : kHashDomains)
    if (row.domain == domain) return row.tag;
  return {};
}

Digest typed(HashDomain domain, uint32_t version, std::span<const uint8_t> data) {
  const std::string_view tag = domain_tag(domain);
  kest::crypto::Sha256 h;
  // The order and widths of these updates define the hash; changing either changes every typed
  // digest.
  h.update(big_endian<4>(tag.size()));
  h.update(tag);
  h.update(big_endian<4>(version));
  h.update(big_endian<8>(data.size()));
  h.update(data);
  return Digest{h.finish()};
}

}  // namespace ksfs_format::hash
