/*
 * Exercises the file helpers on real files in a temporary directory made anew for each test. The
 * cases sit on the edges of each rule: a size exactly at the limit, a link in place of a file or
 * directory, a path that is odd but harmless next to one that is refused. Coded failures are
 * compared by message, system failures by errno.
 */
#include "daemon_update/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;

class KsdUpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kest::files::TemporaryDirectory::create();
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  fs::path at(const std::string& name) const { return dir_->path() / name; }
  void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // lstat reports on a link itself instead of its target, and the mask keeps the set-id and sticky
  // bits along with the permissions.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::optional<kest::files::TemporaryDirectory> dir_;
};

TEST_F(KsdUpdateFiles, PrivateDirectoryCreatesAndChecks) {
  ASSERT_TRUE(private_directory(at("updates")));
  EXPECT_EQ(mode_of(at("updates")), 0700u);
  EXPECT_TRUE(private_directory(at("updates")));  // existing and private

  // Only the last directory is ever created, so a missing parent surfaces as ENOENT under the
  // context text.
  auto missing_parent = private_directory(at("no/such"));
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().message(), "create update directory");
  EXPECT_EQ(missing_parent.error().sys_errno(), ENOENT);

  fs::create_directory(at("open"));
  ::chmod(at("open").c_str(), 0755);
  auto open = private_directory(at("open"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), kDirectoryNotPrivate);
  // A refusal must leave the mode as it was; the helper does not tighten a directory that it did
  // not make.
  EXPECT_EQ(mode_of(at("open")), 0755u);

  // The link leads to a directory that would pass, so the refusal comes from the link alone.
  fs::create_directory_symlink(at("updates"), at("link"));
  auto link = private_directory(at("link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), kDirectoryNotPrivate);
}

TEST_F(KsdUpdateFiles, ReadBoundedRefusesOversizeAndOtherFiles) {
  // 4096 bytes against a limit of 4096 pass and 4097 do not: the limit is inclusive. By the same
  // rule an empty file passes a limit of 0.
  write(at("exact"), std::string(4096, 'a'));
  write(at("over"), std::string(4097, 'a'));
  write(at("empty"), "");
  auto exact = read_bounded(at("exact"), 4096);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 4096u);
  EXPECT_EQ(read_bounded(at("over"), 4096).error().message(), kFileLimit);
  // A directory gets the same code as an oversized file, because read_bounded folds both into
  // kFileLimit.
  EXPECT_EQ(read_bounded(dir_->path(), 4096).error().message(), kFileLimit);
  EXPECT_EQ(*read_bounded(at("empty"), 0), "");
  EXPECT_EQ(read_bounded(at("missing"), 4096).error().sys_errno(), ENOENT);
  fs::create_symlink(at("exact"), at("link"));
  // The target is readable and within the limit; ELOOP shows that the final link was not followed.
  EXPECT_EQ(read_bounded(at("link"), 4096).error().sys_errno(), ELOOP);
}

TEST_F(KsdUpdateFiles, AtomicJsonWritesCompactPrivateRecords) {
  kest::json::Json record = kest::json::Json::object();
  record["pid"] = 12;
  record["state"] = "ready";
  record["detail"] = nullptr;
  // The old record is deliberately 0644. Ending at 0600 shows that the file was replaced, since
  // writing into the old one would have kept its mode.
  write(at("status.json"), "old content");
  ::chmod(at("status.json").c_str(), 0644);
  ASSERT_TRUE(atomic_json(at("status.json"), record));
  // The members come out in the order they were set, and null is written instead of being dropped.
  EXPECT_EQ(*read_bounded(at("status.json"), 1024), R"({"pid":12,"state":"ready","detail":null})");
  EXPECT_EQ(mode_of(at("status.json")), 0600u);
  for (auto& entry : fs::directory_iterator(dir_->path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

  // The empty path and the root both lack a filename and are refused before anything is written.
  // The missing parent below fails later, in the write itself.
  EXPECT_EQ(atomic_json("", record).error().message(), kPathWithoutDirectory);
  EXPECT_EQ(atomic_json("/", record).error().message(), kPathWithoutDirectory);
  EXPECT_FALSE(atomic_json(at("no/such/file.json"), record));
}

TEST_F(KsdUpdateFiles, Sha256IsTheDigestOfTheWholeBuffer) {
  auto digest = sha256(std::string_view("abc"));
  // The published SHA-256 test value for "abc".
  EXPECT_EQ(kest::encoding::hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(KsdUpdateFiles, SourceFileWalksWithoutLeavingOrFollowingLinks) {
  fs::create_directories(at("release/bin"));
  write(at("release/bin/ksd"), "x");
  fs::create_symlink(at("release/bin"), at("release/linked"));
  fs::create_directory_symlink(at("release"), at("release-link"));

  auto plain = source_file(at("release"), "bin/ksd");
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_EQ(*plain, at("release") / "bin" / "ksd");
  // These spellings must give the same joined path as the plain one, so that callers can compare
  // results as paths.
  for (auto spelling : {"bin//ksd", "bin/ksd/", "bin/./ksd"}) {
    auto same = source_file(at("release"), spelling);
    ASSERT_TRUE(same) << spelling;
    EXPECT_EQ(*same, *plain) << spelling;
  }
  // "bin/../bin/ksd" would end up inside the release, yet any ".." is refused without working out
  // where it leads. "linked/ksd" points inside too and is refused for the link.
  struct Case {
    const char* relative;
    std::string_view code;
  } refused[] = {
      {"/bin/ksd", kPathEscape}, {"./bin/ksd", kPathEscape}, {"bin/../bin/ksd", kPathEscape},
      {"..", kPathEscape},       {"linked/ksd", kSymlink},
  };
  for (const auto& c : refused)
    EXPECT_EQ(source_file(at("release"), c.relative).error().message(), c.code) << c.relative;
  // The source is examined with lstat as well, so a link to a good release folder does not count
  // as a directory.
  EXPECT_EQ(source_file(at("release-link"), "bin/ksd").error().message(), kSourceNotDirectory);
  EXPECT_EQ(source_file(at("release/bin/ksd"), "x").error().message(), kSourceNotDirectory);
  EXPECT_EQ(source_file(at("release"), "bin/none").error().sys_errno(), ENOENT);
}

}  // namespace
}  // namespace ksd::daemon_update
