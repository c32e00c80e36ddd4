// The registered link: a connection's guard clears only its own link; and the drive's
// offer from its three conditions.
#include "drive/services.h"

#include <gtest/gtest.h>

namespace ksd::drive {
namespace {

// The generation is the one field that differs between these links, so the tests tell them apart
// by it.
Link link_of(uint64_t generation) {
  auto client = compute::NodeGatewayServiceClient::create({.gateway_url = "http://127.0.0.1:1"});
  EXPECT_TRUE(client);
  return Link{*client, "node-1", "cred", generation};
}

// Reduces the slot to the generation of its link, so an empty slot compares equal to nullopt.
std::optional<uint64_t> registered() {
  auto link = links::LINKS().get();
  if (!link) return std::nullopt;
  return link->generation;
}

TEST(DriveLinks, AGuardClearsOnlyTheLinkItRegistered) {
  auto first = connected(link_of(1));
  EXPECT_EQ(registered(), 1u);
  // Read before the second registration, so the comparison below shows that replacing a link moves
  // the version.
  const uint64_t version = links::LINKS().version();
  auto second = connected(link_of(2));
  EXPECT_GT(links::LINKS().version(), version) << "readers are woken";
  EXPECT_EQ(registered(), 2u);
  // Dropped in the order of registration: the older guard goes while the newer link is in the
  // slot, the case the serial check exists for.
  first.reset();
  EXPECT_EQ(registered(), 2u) << "a later connection's link stays";
  second.reset();
  EXPECT_EQ(registered(), std::nullopt);
}

TEST(DriveOffer, TheDriveIsOfferedOnlyWithTheHostFuseAndFusermount) {
  struct Row {
    const char* host;
    const char* device;
    const char* fusermount;
    bool offered;
  };
  // /dev/null opens for reading and writing and /bin/sh is executable, so the rows need neither
  // FUSE nor fusermount3. After the two accepted rows, each row breaks one condition.
  const Row rows[] = {
      {"/opt/KestHost", "/dev/null", "/bin/sh", true},
      {"", "/dev/null", "/bin/sh", true},  // set to any value
      {nullptr, "/dev/null", "/bin/sh", false},
      {"/opt/KestHost", "/nonexistent/fuse", "/bin/sh", false},
      {"/opt/KestHost", "/dev/null", "/nonexistent/fusermount3", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(offered(row.host, row.device, row.fusermount), row.offered)
        << (row.host ? row.host : "unset") << " " << row.device << " " << row.fusermount;
}

}  // namespace
}  // namespace ksd::drive
