/*
 * Checks which encodings yield a declared version, and that the digest hashes under that version
 * and the given domain.
 */
#include "ksfs-format/version/versions.h"

#include <gtest/gtest.h>

#include "ksfs-format/testing/hex_bytes.h"

namespace ksfs_format::version {
namespace {

using testing::bytes_of;

TEST(Versions, DeclaredVersionOrCurrent) {
  const Versions versions{5};
  // Only shortest forms count: `18 07` spells 7 in two bytes and falls back to 5, as does the
  // indefinite-length map `bf`. The nine-byte integer is 2^32, one past the largest version
  // accepted.
  const std::pair<const char*, uint32_t> cases[] = {
      {"a1 00 07", 7},
      {"a2 00 07 01 61 61", 7},
      {"a2 00 07 01", 7},  // nothing after field 0 is examined
      {"a1 01 07", 5},
      {"a0", 5},
      {"81 07", 5},
      {"", 5},
      {"a1 00 61 61", 5},
      {"a1 00 1a ff ff ff ff", 0xffffffffu},
      {"a1 00 1b 00 00 00 01 00 00 00 00", 5},
      {"a1 00 18 07", 5},
      {"bf 00 07 ff", 5},
      {"a9 00 07", 5},  // more pairs claimed than bytes left
  };
  for (const auto& [bytes, version] : cases) EXPECT_EQ(versions.declared(bytes_of(bytes)), version) << bytes;
}

TEST(Versions, DigestUsesTheDeclaredVersion) {
  const Versions versions{1};
  const auto record = bytes_of("a1 00 07");
  EXPECT_EQ(versions.digest(hash::HashDomain::TreePage, record), hash::typed(hash::HashDomain::TreePage, 7, record));
  EXPECT_NE(versions.digest(hash::HashDomain::TreePage, record), versions.digest(hash::HashDomain::Binding, record));
  // 80 is an empty array, not a map, so `current` (1) is hashed.
  const auto plain = bytes_of("80");
  EXPECT_EQ(versions.digest(hash::HashDomain::Request, plain), hash::typed(hash::HashDomain::Request, 1, plain));
}

}  // namespace
}  // namespace ksfs_format::version
