/*
 * Exercises the record store on a real folder tree inside a temporary directory. The fixture gives
 * each test a store and the path where its record should lie, so a test can save through the
 * store, then inspect or damage the file directly and see what read makes of it. The last test
 * needs no fixture and covers the choice of group and root, changing environment variables of the
 * process and putting them back.
 */
#include "platform/keychain/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

namespace {

using namespace kest::platform::keychain;
namespace fs = std::filesystem;

constexpr const char* kGroup = "local.com.kest.desktop.drive";
constexpr const char* kService = "com.kest.desktop.drive.mountStatus";
constexpr const char* kAccount = "0A1B2C3D-0000-4000-8000-00000000ABCD";

// The members depend on declaration order: root is built from dir, and store and record from root.
struct StoreTest : ::testing::Test {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("keychain-");
  fs::path root = dir.path() / "kest" / "keychain";
  Store store = *Store::open(kGroup, root);
  fs::path record = root / kGroup / kService / kAccount;

  // Goes round the store to plant contents that save would refuse. The folders must already exist,
  // so a save comes first. The stream is a temporary closed at the end of its statement, before
  // the mode is set.
  void write_raw(const std::string& bytes, mode_t mode) {
    std::ofstream(record, std::ios::binary) << bytes;
    ::chmod(record.c_str(), mode);
  }
};

// Uses lstat so that a link would show its own mode, and masks off the file type bits to leave the
// permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

int error_of(const kest::Error& e) { return e.sys_errno(); }

// Not even the root folder exists yet, so both calls end at their first open with ENOENT.
TEST_F(StoreTest, AMissingRecordReadsAsNothingAndDeletes) {
  auto none = store.read(kService, kAccount);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store.remove(kService, kAccount));
}

TEST_F(StoreTest, SavesReplaceTheWholeRecordInPrivateFiles) {
  ASSERT_TRUE(store.save(kService, kAccount, "first"));
  ASSERT_TRUE(store.save(kService, kAccount, "second"));
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**store.read(kService, kAccount), "second");
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_EQ(mode_of(record.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root / kGroup), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  // No temporary file stays beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(record.parent_path()), fs::directory_iterator()), 1);
  // Two accounts never meet.
  ASSERT_TRUE(store.save(kService, "OTHER", "other"));
  EXPECT_EQ(**store.read(kService, kAccount), "second");
  ASSERT_TRUE(store.remove(kService, kAccount));
  EXPECT_FALSE(*store.read(kService, kAccount));
  EXPECT_EQ(**store.read(kService, "OTHER"), "other");
}

// Tries both sides of the limit: 65536 bytes are accepted, 65537 refused.
TEST_F(StoreTest, SizesAreCheckedBeforeWritingAndBeforeReading) {
  ASSERT_TRUE(store.save(kService, kAccount, std::string(kRecordLimit, 'a')));
  auto big = store.save(kService, kAccount, std::string(kRecordLimit + 1, 'b'));
  ASSERT_FALSE(big);
  EXPECT_EQ(error_of(big.error()), E2BIG);
  // The refused save must have left the earlier record whole.
  EXPECT_EQ(**store.read(kService, kAccount), std::string(kRecordLimit, 'a'));
  // Written directly, since save would stop it, to reach the size check in read.
  write_raw(std::string(kRecordLimit + 1, 'c'), 0600);
  auto read = store.read(kService, kAccount);
  ASSERT_FALSE(read);
  EXPECT_EQ(error_of(read.error()), E2BIG);
}

TEST_F(StoreTest, RecordsAndFoldersThatAreNotPrivateOrAreLinksAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(StoreTest&);
    int error;
  };
  // Each case spoils one thing in an otherwise valid tree. Giving the record to another owner
  // needs the right to chown, so that case fails for an ordinary user.
  const Case cases[] = {
      {"group-readable record", [](StoreTest& t) { ::chmod(t.record.c_str(), 0640); }, EACCES},
      {"record of another owner", [](StoreTest& t) { ASSERT_EQ(::chown(t.record.c_str(), 4321, 4321), 0); }, EACCES},
      {"record is a link",
       [](StoreTest& t) {
         // The link points at the intact private record, so being a link is the sole reason left
         // to refuse it.
         fs::rename(t.record, t.dir.path() / "elsewhere");
         fs::create_symlink(t.dir.path() / "elsewhere", t.record);
       },
       ELOOP},
      {"record is a folder", [](StoreTest& t) {
         fs::remove(t.record);
         fs::create_directory(t.record);
       }, EACCES},
      {"open service folder", [](StoreTest& t) { ::chmod(t.record.parent_path().c_str(), 0755); }, EACCES},
      {"open root folder", [](StoreTest& t) { ::chmod(t.root.c_str(), 0711); }, EACCES},
      {"group folder is a link",
       [](StoreTest& t) {
         // ENOTDIR here and ELOOP for the record: folders are opened with O_DIRECTORY as well as
         // O_NOFOLLOW, which changes the code Linux gives for a link.
         fs::rename(t.root / kGroup, t.dir.path() / "group");
         fs::create_directory_symlink(t.dir.path() / "group", t.root / kGroup);
       },
       ENOTDIR},
  };
  for (const auto& c : cases) {
    // Starts over, so damage from the previous case cannot cause this one's refusal.
    fs::remove_all(root);
    ASSERT_TRUE(store.save(kService, kAccount, "{}"));
    c.spoil(*this);
    auto read = store.read(kService, kAccount);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(error_of(read.error()), c.error) << c.what << ": " << read.error().chain();
  }
}

TEST(Store, AnUnsetGroupIsRefusedAndTheRootFollowsXdgDataHome) {
  for (const char* group : {"", "$(AppIdPrefix)com.kest.desktop.drive"}) {
    auto store = Store::open(group, "/tmp/x");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().sys_errno(), EACCES);
  }
  EXPECT_EQ(Store::open("a/b", "/tmp/x").error().sys_errno(), EINVAL);
  // Copied into strings because setenv and unsetenv may invalidate the pointers getenv returned.
  // The checks in between are EXPECT, so a mismatch still reaches the restoring lines.
  std::string saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  bool had_data = std::getenv("XDG_DATA_HOME") != nullptr;
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(*default_root(), fs::path("/data/home/kest/keychain"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*default_root(), fs::path("/home/someone/.local/share/kest/keychain"));
  if (had_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
