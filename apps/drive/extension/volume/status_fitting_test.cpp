/*
 * Checks how a mount status is cut down to the record limit: kept files go first, from the tail,
 * then holds, while the counts stay as they were. Sizes are measured by encoding the status again,
 * independently of the arithmetic that fitting uses, and the last case passes the result through a
 * real mailbox.
 */
#include "status_fitting.h"

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "drive_keychain.h"

namespace kest_drive {
namespace {

size_t size_of(const DriveMountStatus& status) { return kest::json::dump(status.to_json())->size(); }

// The detail length sets the encoded size of the entry, so a test can choose how many bytes
// dropping it frees.
DriveKeptFile kept(int64_t id, size_t detail) {
  return {id, "unsaved_writes", "/a/file-" + std::to_string(id), 10, id * 1000, std::string(detail, 'd')};
}

// Both lists are present but empty, and the counts deliberately differ from any list length used
// here, so a count recomputed from a shortened list would show up.
DriveMountStatus base() {
  DriveMountStatus s;
  s.updated = date_from_seconds(800'000'000.25);
  s.pending = 3;
  s.refused = 0;
  s.held = 9000;
  s.held_changes = 12;
  s.holds.emplace();
  s.recovery = 25;
  s.recovery_files.emplace();
  return s;
}

TEST(StatusFitting, KeptFilesGoFromTheTailOneAtATimeUntilTheRecordFits) {
  DriveMountStatus s = base();
  for (int64_t id = 1; id <= 20; ++id) s.recovery_files->push_back(kept(id, 3000));
  // The bytes that dropping the last file frees: its own JSON plus the comma before it. The lambda
  // works on a copy, so s keeps its 20 files.
  const size_t one = size_of(s) - size_of([&] {
                       auto shorter = s;
                       shorter.recovery_files->pop_back();
                       return shorter;
                     }());
  // Pad the first file until the whole status is exactly one byte over the limit.
  (*s.recovery_files)[0].detail->append(kStatusLimit + 1 - size_of(s), 'x');
  ASSERT_EQ(size_of(s), kStatusLimit + 1);

  auto fitted = fitting(s);
  ASSERT_TRUE(fitted) << fitted.error().chain();
  ASSERT_EQ(fitted->recovery_files->size(), 19u);  // one file of ~3 KB was enough
  // The status was 65,537 bytes, so losing one entry and its comma must give exactly 65,537 minus
  // that amount.
  EXPECT_EQ(size_of(*fitted), kStatusLimit + 1 - one);
  EXPECT_EQ(fitted->recovery, 25u);
  EXPECT_EQ(std::vector(s.recovery_files->begin(), s.recovery_files->end() - 1), *fitted->recovery_files);

  // A status that fits is left as it is.
  auto small = base();
  small.recovery_files->push_back(kept(1, 10));
  EXPECT_EQ(*fitting(small), small);
}

TEST(StatusFitting, HoldsGoFromTheTailWhenNoKeptFileIsLeftAndTheRecordIsSaved) {
  DriveMountStatus s = base();
  s.recovery_files->push_back(kept(1, 2000));
  // Each repository string has 72 to 75 characters, so 1000 holds take over 72,000 bytes and
  // exceed 65,536 even with the kept file gone.
  for (int64_t id = 1; id <= 1000; ++id)
    s.holds->push_back({id, "repository-" + std::string(60, 'r') + std::to_string(id), 9, 900, "held"});
  ASSERT_GT(size_of(s), kStatusLimit);

  auto fitted = fitting(s);
  ASSERT_TRUE(fitted) << fitted.error().chain();
  EXPECT_LE(size_of(*fitted), kStatusLimit);
  EXPECT_TRUE(fitted->recovery_files->empty());
  ASSERT_FALSE(fitted->holds->empty());
  EXPECT_LT(fitted->holds->size(), 1000u);
  EXPECT_EQ(std::vector(s.holds->begin(), s.holds->begin() + fitted->holds->size()), *fitted->holds);
  // One more hold would not have fitted.
  auto more = *fitted;
  // Puts back the first hold that was cut, to show that the longest possible head was kept.
  more.holds->push_back((*s.holds)[fitted->holds->size()]);
  EXPECT_GT(size_of(more), kStatusLimit);
  EXPECT_EQ(fitted->held, 9000u);
  EXPECT_EQ(fitted->held_changes, 12u);
  EXPECT_EQ(fitted->recovery, 25u);

  // The mailbox takes it, and what it holds reads back as the fitted status.
  auto dir = *kest::files::TemporaryDirectory::create("fitting-");
  DriveKeychain mailbox(std::string(kKeychainGroup), dir.path() / "keychain");
  const auto drive = *kest::encoding::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd");
  // The mailbox refuses the uncut status, so the cut is what makes the save succeed.
  ASSERT_FALSE(mailbox.save(s, DriveKeychain::Record::mount_status, drive));
  ASSERT_TRUE(mailbox.save(*fitted, DriveKeychain::Record::mount_status, drive));
  auto back = mailbox.read<DriveMountStatus>(DriveKeychain::Record::mount_status, drive);
  // The first test is for a failed read, the second for a record that is absent.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *fitted);
}

}  // namespace
}  // namespace kest_drive
