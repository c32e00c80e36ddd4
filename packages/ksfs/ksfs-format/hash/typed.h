// Typed hashes: SHA-256 over a domain tag, a format version and the data length in
// front of the data, so equal bytes of different kinds or versions never share a hash.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ksfs-format/hash/digest.h"

namespace ksfs_format::hash {

enum class HashDomain { ContentManifest, ContentSegment, TreePage, MetadataFrame, Binding, Derivation, Request };

struct HashDomainRow {
  HashDomain domain;
  std::string_view tag;
};

inline constexpr HashDomainRow kHashDomains[] = {
    {HashDomain::ContentManifest, "ksfs.content-manifest"},
    {HashDomain::ContentSegment, "ksfs.content-segment"},
    {HashDomain::TreePage, "ksfs.tree-page"},
    {HashDomain::MetadataFrame, "ksfs.metadata-frame"},
    {HashDomain::Binding, "ksfs.binding"},
    {HashDomain::Derivation, "ksfs.derivation"},
    {HashDomain::Request, "ksfs.request"},
};

std::string_view domain_tag(HashDomain domain);

// SHA-256 of: tag length (4 bytes), tag, version (4 bytes), data length (8 bytes), data;
// numbers big-endian.
Digest typed(HashDomain domain, uint32_t version, std::span<const uint8_t> data);

}  // namespace ksfs_format::hash
