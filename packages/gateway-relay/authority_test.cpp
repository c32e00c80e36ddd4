#include "authority.h"

#include <gtest/gtest.h>

namespace kest_gateway {
namespace {

RelayCredential credential(std::string secret, uint64_t generation) {
  return RelayCredential{"https://gateway.example.com", "node-1", std::move(secret), generation};
}

TEST(AuthorityTest, LeaseOwnsTheCredentialUntilReplaced) {
  Authority authority;
  auto first = authority.connect(credential("one", 1));
  ASSERT_TRUE(first);
  authority.bind("op-1", 3, "ws-1");
  auto found = authority.lookup("op-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.credential, "one");
  EXPECT_EQ(found->second.attempt_epoch, 3);
  EXPECT_EQ(found->second.workspace_id, "ws-1");
  EXPECT_FALSE(authority.lookup("op-2"));

  // A new connection forgets the bindings and replaces the credential; the old
  // lease then releases nothing.
  auto second = authority.connect(credential("two", 2));
  ASSERT_TRUE(second);
  EXPECT_FALSE(authority.lookup("op-1"));
  authority.bind("op-1", 4, "ws-1");
  { auto gone = std::move(*first); }
  found = authority.lookup("op-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.credential, "two");

  { auto gone = std::move(*second); }
  EXPECT_FALSE(authority.lookup("op-1"));
}

TEST(AuthorityTest, BadEndpointIsRefusedAndChangesNothing) {
  Authority authority;
  auto lease = authority.connect(credential("one", 1));
  ASSERT_TRUE(lease);
  authority.bind("op", 1, "ws");
  RelayCredential bad = credential("two", 2);
  bad.endpoint = "http://gateway.example.com/";
  auto refused = authority.connect(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "inference requires HTTPS except on loopback or the Docker development API");
  auto found = authority.lookup("op");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.credential, "one");
}

}  // namespace
}  // namespace kest_gateway
