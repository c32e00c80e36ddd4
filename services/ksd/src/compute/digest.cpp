/*
 * Hashes a payload behind its domain's tag, looked up in kDomainTags, so a digest made for one
 * domain does not match in another. Checking a digest recomputes it the same way.
 */
#include "compute/digest.h"

#include <cstring>

namespace ksd::compute {

std::string_view domain_tag(Domain domain) {
  for (const auto& row : kDomainTags)
    if (row.domain == domain) return row.tag;
  return {};
}

kest::crypto::Sha256Digest domain_digest(Domain domain, std::string_view payload) {
  kest::crypto::Sha256 hash;
  hash.update(domain_tag(domain));
  // The explicit length keeps the zero byte; from the literal alone the view would be empty.
  hash.update(std::string_view("\0", 1));
  hash.update(payload);
  return hash.finish();
}

kest::crypto::Sha256Digest domain_digest(Domain domain, std::span<const uint8_t> payload) {
  return domain_digest(domain, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

bool digest_matches(Domain domain, std::string_view payload, std::string_view digest) {
  // Comes first because memcmp reads 32 bytes from the view.
  if (digest.size() != 32) return false;
  const auto expected = domain_digest(domain, payload);
  return std::memcmp(expected.data(), digest.data(), 32) == 0;
}

}  // namespace ksd::compute
