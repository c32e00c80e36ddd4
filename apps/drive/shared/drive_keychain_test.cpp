/*
 * Runs the mailbox against a real store in a temporary folder and checks both what it returns and
 * which files it leaves. The tests cover the file layout and exact JSON, the errors for a missing
 * or invalid configuration, removal of one drive beside another, and a group that was never
 * expanded. A fresh fixture for each test keeps the records of one from reaching the next.
 */
#include "drive_keychain.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "drive_records.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using Record = DriveKeychain::Record;

// The order of the members matters: root is built from dir and mailbox from root, and the folder
// is destroyed last.
struct DriveKeychainTest : ::testing::Test {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("mailbox-");
  fs::path root = dir.path() / "keychain";
  DriveKeychain mailbox{std::string(kKeychainGroup), root};
  kest::encoding::Uuid drive = *kest::encoding::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd");

  // Spells the path out by hand instead of asking the mailbox for its prefix, so a change to the
  // layout on disk fails the tests.
  fs::path file(std::string_view service) {
    return root / "local.com.kest.desktop.drive" / service / "0A1B2C3D-0000-4000-8000-00000000ABCD";
  }
  std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(DriveKeychainTest, RecordsLiveUnderTheirServiceAndTheUpperCaseAccount) {
  DriveMountStatus status;
  status.updated = date_from_seconds(10.5);
  status.pending = 2;
  ASSERT_TRUE(mailbox.save(status, Record::mount_status, drive));
  EXPECT_EQ(contents(file("com.kest.desktop.drive.mountStatus")), R"({"updated":10.5,"pending":2,"failing":false})");
  auto back = mailbox.read<DriveMountStatus>(Record::mount_status, drive);
  ASSERT_TRUE(back && *back) << back.error().chain();
  EXPECT_EQ(**back, status);
  // Another program's answer with keys this one does not know, and null for absent.
  ASSERT_TRUE(mailbox.save_text(Record::delete_decisions, drive,
                                R"({"later":true,"kept":null,"decisions":[{"hold":4,"repository":"r","answer":"restore","x":0}]})"));
  // The unknown keys "later" and "x" are skipped at both levels, and the null "kept" reads as
  // absent.
  auto decisions = *mailbox.read<DriveDeleteDecisions>(Record::delete_decisions, drive);
  ASSERT_TRUE(decisions);
  EXPECT_FALSE(decisions->kept);
  EXPECT_EQ(decisions->decisions.at(0).hold, 4);
  // The star unwraps the result, so this expects a read that succeeds and finds no record.
  EXPECT_FALSE(*mailbox.read<DriveRemoval>(Record::removal, drive));
}

TEST_F(DriveKeychainTest, AMountNeedsAStoredValidConfiguration) {
  auto none = mailbox.configuration(drive);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sys_errno(), EACCES);
  // Saving succeeds because save_text() does not look at the content; the configuration is refused
  // only when it is read for a mount. The text stored next differs in "api" alone, so that value
  // decides between EINVAL and success.
  ASSERT_TRUE(mailbox.save_text(Record::network, drive,
                                R"({"api":"http://files.example","bindings":[{"path":"/","workspace":"w","repository":"r"}],)"
                                R"("token":"t","readOnly":false})"));
  EXPECT_EQ(mailbox.configuration(drive).error().sys_errno(), EINVAL);
  ASSERT_TRUE(mailbox.save_text(Record::network, drive,
                                R"({"api":"http://localhost:1","bindings":[{"path":"/","workspace":"w","repository":"r"}],)"
                                R"("token":"t","readOnly":false})"));
  auto good = mailbox.configuration(drive);
  ASSERT_TRUE(good) << good.error().chain();
  EXPECT_EQ(good->api, "http://localhost:1");
}

TEST_F(DriveKeychainTest, RemovingADriveDeletesItsRecordsAndNoOther) {
  auto other = *kest::encoding::Uuid::parse("ffffffff-0000-4000-8000-000000000001");
  ASSERT_TRUE(mailbox.save_text(Record::network, drive, "{}"));
  ASSERT_TRUE(mailbox.save_text(Record::network, other, "{}"));
  ASSERT_TRUE(mailbox.remove_all(drive));
  EXPECT_FALSE(fs::exists(file("com.kest.desktop.drive.network")));
  EXPECT_EQ(**mailbox.read_text(Record::network, other), "{}");
  // By now no record of the drive is left, and removal must still succeed.
  EXPECT_TRUE(mailbox.remove_all(drive));
}

TEST_F(DriveKeychainTest, AnUnexpandedGroupFailsEveryOperationWithEacces) {
  // The group still holds a build variable in place of its value. It does contain dots, so
  // prefix() would return "kest.desktop.drive"; the EACCES has to come from opening or using the
  // store.
  DriveKeychain unset("$(AppIdentifierPrefix)com.kest.desktop.drive", root);
  EXPECT_EQ(unset.read_text(Record::network, drive).error().sys_errno(), EACCES);
  EXPECT_EQ(unset.save_text(Record::network, drive, "{}").error().sys_errno(), EACCES);
  EXPECT_EQ(unset.remove(Record::network, drive).error().sys_errno(), EACCES);
  EXPECT_EQ(DriveKeychain("nodot", root).prefix(), "");
}

}  // namespace
}  // namespace kest_drive
