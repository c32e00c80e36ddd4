// Domain-tagged digests of the compute protocol: SHA-256 over a domain tag, one 0x00
// byte, then the payload exactly as stored or received. Pure; safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/crypto/sha256.h"

namespace ksd::compute {

enum class Domain {
  NodeCommand,
  Bash,
  NodeReceipt,
  NodeInputCommand,
  NodeInputReceipt,
  NodeResourceCommand,
  NodeResourceReceipt,
};

struct DomainTag {
  Domain domain;
  std::string_view tag;
};

// Every domain with its tag.
inline constexpr std::array<DomainTag, 7> kDomainTags = {{
    {Domain::NodeCommand, "kest.node-command.v1"},
    {Domain::Bash, "kest.bash.v1"},
    {Domain::NodeReceipt, "kest.node-receipt.v1"},
    {Domain::NodeInputCommand, "kest.node-input-command.v1"},
    {Domain::NodeInputReceipt, "kest.node-input-receipt.v1"},
    {Domain::NodeResourceCommand, "kest.node-resource-command.v1"},
    {Domain::NodeResourceReceipt, "kest.node-resource-receipt.v1"},
}};

std::string_view domain_tag(Domain domain);

kest::crypto::Sha256Digest domain_digest(Domain domain, std::string_view payload);
kest::crypto::Sha256Digest domain_digest(Domain domain, std::span<const uint8_t> payload);

// True iff `digest` is exactly the 32-byte domain digest of `payload`.
bool digest_matches(Domain domain, std::string_view payload, std::string_view digest);

}  // namespace ksd::compute
