/*
 * Checks parse on a fixed table and filesystem on the running system's own mounts.
 */
#include "platform/mount/mountinfo.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace {

using namespace kest::platform::mount;

TEST(Mountinfo, ParsesFieldsEscapesAndTheDriveSubtype) {
  // The lines carry one, two and no optional fields before the dash; the last has too few fields
  // and is left out, hence three mounts.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:45 / /home/a/Kest/My\\040Space rw,nosuid master:3 shared:9 - fuse.kest kest://x rw\n"
      "41 22 0:46 / /mnt/other rw - fuse.sshfs host:/ rw\n"
      "short line\n";
  auto all = parse(text);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 22);
  EXPECT_EQ(all[1].id, 40);
  EXPECT_EQ(all[0].type, "ext4");
  EXPECT_EQ(all[0].device, makedev(8, 1));
  EXPECT_EQ(all[1].point, "/home/a/Kest/My Space");
  EXPECT_EQ(all[1].type, "kest");
  EXPECT_EQ(all[1].source, "kest://x");
  EXPECT_EQ(all[2].type, "fuse.sshfs");
}

TEST(Mountinfo, FilesystemOfProcAndOfAMissingPath) {
  auto proc = filesystem("/proc/self");
  ASSERT_TRUE(proc.has_value()) << proc.error().chain();
  EXPECT_EQ(*proc, "proc");
  // stat fails first, so its errno reaches the caller.
  EXPECT_EQ(filesystem("/nonexistent/x").error().sys_errno(), ENOENT);
}

}  // namespace
