// Ordinary programs on the mount: ls, cat, cp -r, rsync -rt, git clone and fsck, sed -i, a
// save through a temporary file and rename, and another user kept out. After unmount the
// backing store (the fake's tree for the drive, the local folder for the passthrough) holds
// the bytes written. Each runs on the passthrough first, then on the drive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "known_gaps.h"

namespace kest::drive_mount {
namespace {

// Missing parent folders are made first, and an existing file is cut to nothing and rewritten. The
// stream is a temporary, so it is closed and flushed when the statement ends, before a shell
// command or a hash reads the file.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The same `n` and `seed` give the same bytes on every run, since the standard fixes the
// generator's output. Each byte is the low eight bits of one draw.
std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

// The tests spell out these names, sizes and texts, such as the listing "data.bin\ndocs\n", the
// size 300000 and the word "alpha" that sed replaces, so a change here must be made there too.
void seed(const fs::path& source) {
  write_file(source / "docs" / "readme.txt", "alpha beta\nsecond line\n");
  write_file(source / "docs" / "notes" / "a.md", "# notes\n");
  write_file(source / "data.bin", random_bytes(300000, 1));
}

// A local tree to copy in: nested folders, an empty file, a 2 MiB file.
fs::path local_tree(const fs::path& dir) {
  const auto t = dir / "local";
  write_file(t / "top.txt", "top\n");
  write_file(t / "a" / "b" / "c" / "deep.txt", "deep\n");
  write_file(t / "a" / "empty", "");
  write_file(t / "big.bin", random_bytes(2 << 20, 2));
  return t;
}

// Every file of a local tree, relative to it.
std::vector<std::string> files_of(const fs::path& tree) {
  std::vector<std::string> out;
  // Folders are passed over, so an empty folder would go unchecked, while an empty file is listed.
  // The order is whatever the iterator gives.
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), tree).string());
  return out;
}

// Every test gets a freshly seeded world for its parameter. A skip or fatal failure in SetUp keeps
// the body from running, which is why the bodies use `world_` without a null check.
class Programs : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (auto why = cannot_mount()) GTEST_SKIP() << *why;
    if (GetParam() == Kind::drive && !drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
    auto made = World::make(GetParam(), seed);
    ASSERT_TRUE(made) << made.error().chain();
    world_ = std::move(*made);
  }
  void TearDown() override { world_.reset(); }

  fs::path mnt() const { return world_->root(); }
  // After unmount, the backing store holds each local file at its path: one bounded wait
  // for all of them, then each checked.
  void expect_backed(const std::vector<std::pair<std::string, fs::path>>& files) {
    // Unmounting first makes the checks look at what reached the store. The mount is gone
    // afterwards, so tests call this last, and the local files to compare with must lie outside
    // the mount.
    ASSERT_TRUE(world_->unmount());
    {
      // The result is dropped on purpose, as the loop below names each path still missing. A zero
      // limit per file lets all of them share the ten seconds; waiting on each in turn could take
      // forty for the four files of `local_tree`.
      eventually([&] {
        for (const auto& [path, local] : files)
          if (!world_->backed(path, sha256_of(local), std::chrono::milliseconds(0))) return false;
        return true;
      }, std::chrono::seconds(10));
      for (const auto& [path, local] : files)
        EXPECT_TRUE(world_->backed(path, sha256_of(local), std::chrono::milliseconds(0))) << path;
    }
  }
  // Every file of a local tree, as it should stand under `under`.
  static std::vector<std::pair<std::string, fs::path>> under(const fs::path& tree, const std::string& at) {
    std::vector<std::pair<std::string, fs::path>> out;
    // With `at` "copy", the file "a/empty" becomes the pair of "copy/a/empty" and its local path
    // in `tree`.
    for (const auto& file : files_of(tree)) out.emplace_back(at + "/" + file, tree / file);
    return out;
  }

  std::unique_ptr<World> world_;
};

TEST_P(Programs, LsAndCatShowTheServedTree) {
  auto ls = sh("ls -1 " + shell_word(mnt()));
  EXPECT_EQ(ls.status, 0) << ls.output;
  EXPECT_EQ(ls.output, "data.bin\ndocs\n");
  EXPECT_EQ(sh("ls -1R " + shell_word(mnt() / "docs")).output.find("a.md") != std::string::npos, true);
  auto cat = sh("cat " + shell_word(mnt() / "docs" / "readme.txt"));
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.output, "alpha beta\nsecond line\n");
  EXPECT_EQ(sha256_of(mnt() / "data.bin"), sha256_of(world_->dir() / "source" / "data.bin"));
  EXPECT_EQ(sh("stat -c '%s %F' " + shell_word(mnt() / "data.bin")).output, "300000 regular file\n");
  EXPECT_EQ(sh("stat -c '%F' " + shell_word(mnt() / "docs")).output, "directory\n");
}

TEST_P(Programs, CpRecursiveCopiesATreeIn) {
  const auto tree = local_tree(world_->dir());
  // "copy" must not exist yet: cp then makes it the copy itself, whereas in an existing folder the
  // tree would land at "copy/local".
  auto cp = sh("cp -r " + shell_word(tree) + " " + shell_word(mnt() / "copy"));
  ASSERT_EQ(cp.status, 0) << cp.output;
  auto diff = sh("diff -r " + shell_word(tree) + " " + shell_word(mnt() / "copy"));
  EXPECT_EQ(diff.status, 0) << diff.output;
  expect_backed(under(tree, "copy"));
}

TEST_P(Programs, RsyncKeepsTimesSoASecondRunSendsNothing) {
  const auto tree = local_tree(world_->dir());
  // The slash ending the source makes rsync copy the folder's contents, giving "synced/top.txt"
  // and not "synced/local/top.txt".
  const std::string from = shell_word(tree.string() + "/"), to = shell_word(mnt().string() + "/synced/");
  auto first = sh("rsync -rt " + from + " " + to);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(sh("diff -r " + shell_word(tree) + " " + shell_word(mnt() / "synced")).status, 0);
  // rsync skips a file whose size and modification time both match, and itemizes whatever it would
  // change, so empty output shows that the mount kept the times set by the first run.
  auto second = sh("rsync -rt --itemize-changes " + from + " " + to);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, "");
  expect_backed(under(tree, "synced"));
}

TEST_P(Programs, GitClonesALocalRepositoryThatPassesFsck) {
  const auto work = world_->dir() / "work";
  write_file(work / "README", "a repository\n");
  write_file(work / "src" / "main.c", "int main(void) { return 0; }\n");
  write_file(work / "bin.dat", random_bytes(100000, 3));
  // Identity and branch name are given on each command, so commits don't depend on the git
  // configuration of whoever runs the test.
  const std::string git = "git -c user.email=test@example.invalid -c user.name=Test -c init.defaultBranch=main ";
  ASSERT_EQ(sh(git + "-C " + shell_word(work) + " init -q").status, 0);
  ASSERT_EQ(sh(git + "-C " + shell_word(work) + " add -A").status, 0);
  ASSERT_EQ(sh(git + "-C " + shell_word(work) + " commit -qm first").status, 0);
  // The text grows from 13 to 22 bytes, so git sees the change by size even when both writes fall
  // within one timestamp.
  write_file(work / "README", "a repository, changed\n");
  ASSERT_EQ(sh(git + "-C " + shell_word(work) + " commit -qam second").status, 0);
  ASSERT_EQ(sh(git + "clone -q --bare " + shell_word(work) + " " + shell_word(world_->dir() / "bare.git")).status, 0);

  const auto clone = mnt() / "clone";
  auto cloned = sh(git + "clone -q file://" + shell_word(world_->dir() / "bare.git") + " " + shell_word(clone));
  ASSERT_EQ(cloned.status, 0) << cloned.output;
  auto fsck = sh(git + "-C " + shell_word(clone) + " fsck --full --strict");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  auto status = sh(git + "-C " + shell_word(clone) + " status --porcelain");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(status.output, "");
  EXPECT_EQ(sh(git + "-C " + shell_word(clone) + " log --format=%s").output, "second\nfirst\n");
  EXPECT_EQ(sha256_of(clone / "bin.dat"), sha256_of(work / "bin.dat"));
  expect_backed({{"clone/README", work / "README"}, {"clone/bin.dat", work / "bin.dat"}});
}

TEST_P(Programs, SedInPlaceRewritesAFile) {
  const auto file = mnt() / "docs" / "readme.txt";
  auto sed = sh("sed -i 's/alpha/omega/' " + shell_word(file));
  ASSERT_EQ(sed.status, 0) << sed.output;
  EXPECT_EQ(sh("cat " + shell_word(file)).output, "omega beta\nsecond line\n");
  // sed -i writes a temporary file beside the original and renames it over; -A lists dotfiles too,
  // so a leftover would show.
  EXPECT_EQ(sh("ls -1A " + shell_word(mnt() / "docs")).output, "notes\nreadme.txt\n");
  write_file(world_->dir() / "expected", "omega beta\nsecond line\n");
  expect_backed({{"docs/readme.txt", world_->dir() / "expected"}});
}

TEST_P(Programs, ASaveThroughATemporaryFileAndRename) {
  const auto file = mnt() / "docs" / "readme.txt";
  // The folder is passed as an argument, so its path needs no quoting inside the Python text. The
  // shell leaves the backslash and n alone within double quotes, and Python turns them into the
  // newline.
  const std::string save =
      "python3 -c \"import os, sys; d = sys.argv[1]; t = os.path.join(d, '.readme.txt.tmp'); "
      "f = open(t, 'wb'); f.write(b'saved by an editor\\n'); f.flush(); os.fsync(f.fileno()); f.close(); "
      "os.replace(t, os.path.join(d, 'readme.txt'))\" " +
      shell_word(mnt() / "docs");
  auto saved = sh(save);
  ASSERT_EQ(saved.status, 0) << saved.output;
  EXPECT_EQ(sh("cat " + shell_word(file)).output, "saved by an editor\n");
  EXPECT_EQ(sh("ls -1A " + shell_word(mnt() / "docs")).output, "notes\nreadme.txt\n");
  write_file(world_->dir() / "expected", "saved by an editor\n");
  expect_backed({{"docs/readme.txt", world_->dir() / "expected"}});
}

TEST_P(Programs, AnotherUserIsKeptOut) {
  const std::string as_nobody = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  for (const std::string command : {"cat " + shell_word(mnt() / "docs" / "readme.txt"), "ls " + shell_word(mnt()),
                                    "stat " + shell_word(mnt() / "data.bin"), "touch " + shell_word(mnt() / "new")}) {
    // The message is checked besides the status, because a command can also fail for other
    // reasons, such as a missing path.
    auto ran = sh(as_nobody + command);
    EXPECT_NE(ran.status, 0) << command;
    EXPECT_NE(ran.output.find("Permission denied"), std::string::npos) << command << ": " << ran.output;
  }
  EXPECT_FALSE(fs::exists(mnt() / "new"));
}

// The text from `name_of` ends each test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mounts, Programs, ::testing::Values(Kind::passthrough, Kind::drive),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace kest::drive_mount
