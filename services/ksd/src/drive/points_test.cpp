// ~/Kest and its Space folders on real folders: made, swept, given back, removed and
// renamed with ~/Kest kept at 0555 and the folders at 0755; paths shown with "~/Kest";
// mark files; and Space folder names made safe and unique.
#include "drive/points.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "drive/drive.h"
#include "drive/mount_table.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;

// The mode comes from lstat, so a symbolic link reports its own mode and not its target's. When
// lstat fails the answer is 01000000, a bit outside the 07777 mask, which no expected mode can
// equal; a missing path therefore fails the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

TEST(DrivePoint, IsKestInTheCanonicalHome) {
  auto dir = *kest::files::TemporaryDirectory::create("drive-home-");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const char* saved = std::getenv("HOME");
  // The value is copied before the first setenv, because the text getenv points to may change or
  // go once the variable is set again. Later `saved` is only tested for null, which tells an unset
  // HOME from an empty one.
  const std::string home = saved ? saved : "";
  ::setenv("HOME", (dir.path() / "link" / ".." / "link").c_str(), 1);
  // HOME is now "link/../link". The kernel follows the link before it applies "..", so the path
  // leads from real back to its parent and through the link again, ending in real. The expected
  // path canonicalises the temporary folder too, since that may itself lie behind a link.
  auto p = point();
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_EQ(*p, fs::canonical(dir.path()) / "real" / "Kest");
  ::setenv("HOME", (dir.path() / "missing").c_str(), 1);
  EXPECT_FALSE(point());
  ::unsetenv("HOME");
  auto unknown = point();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "the home directory is unknown");
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

TEST(DrivePoint, FolderNamesAreSafeAndUnique) {
  const std::string long_name(300, 'x');
  std::string accented_long(253, 'a');
  // Each é takes two bytes in UTF-8: 253 + 2 = 255, so the first one just fits the limit and the
  // second is dropped whole.
  accented_long += "\u00e9\u00e9";  // bytes 254..257: the cut falls inside the second é
  struct Row {
    std::string name;
    std::vector<std::string> taken;
    std::string folder;
  };
  // The rows also pin the order of the steps. White space is trimmed before the full stops go, so
  // ". notes" keeps its inner space. 250 letters, five spaces and "b" are 256 bytes; the cut at
  // 255 leaves trailing spaces, which are trimmed again. A suffix counts towards the limit: 255
  // x's that are taken become 253 and " 2". The NUL row passes its length, 8, because a plain
  // literal would end at the NUL, and "bell\x07" is a separate literal so that the "e" of "esc" is
  // not read as a hex digit.
  const std::vector<Row> rows = {
      {".hidden", {}, "hidden"},
      {". notes", {}, " notes"},
      {"   ", {}, "Space"},
      {"...", {}, "Space"},
      {"", {}, "Space"},
      {"a/b:c", {}, "a-b-c"},
      {"line\nfeed\rreturn\vtab\tform\f", {}, "line-feed-return-tab-form-"},
      {std::string("nul\0byte", 8), {}, "nul-byte"},
      {"bell\x07" "esc\x1b" "us\x1f", {}, "bell-esc-us-"},
      {"next\u0085line\u2028sep\u2029para", {}, "next-line-sep-para"},
      {"\u00a0 Design \u3000", {}, "Design"},
      {"Cafe\u0301", {}, "Caf\u00e9"},
      {"Design", {"design"}, "Design 2"},
      {"Design", {"DESIGN", "Design 2", "design 3"}, "Design 4"},
      {"Caf\u00e9", {"CAFE\u0301"}, "Caf\u00e9 2"},
      {long_name, {}, std::string(255, 'x')},
      {long_name, {std::string(255, 'x')}, std::string(253, 'x') + " 2"},
      {accented_long, {}, std::string(253, 'a') + "\u00e9"},
      {std::string(250, 'a') + "     b", {}, std::string(250, 'a')},  // cut, then trimmed
      {std::string(250, 'a') + "     b", {std::string(250, 'a')}, std::string(250, 'a') + " 2"},
      {"bad\xff", {}, "bad\ufffd"},
  };
  for (const Row& row : rows) EXPECT_EQ(folder_name(row.name, row.taken), row.folder) << row.name;
}

// Members are initialised in the order declared, and each needs the ones above it: `kest` is built
// from `dir`, and `drive` from both. The member `kest` does not get in the way of `kest::` in the
// tests, since a name before "::" is looked up among namespaces and types.
struct Points : ::testing::Test {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-points-");
  fs::path kest = dir.path() / "Kest";
  Drive drive = std::move(*Drive::open(dir.path(), "/no/KestHost", kest));
  // A fixed umask keeps the modes of new folders from depending on the shell that runs the tests.
  // It holds for the whole process.
  void SetUp() override { ::umask(022); }
  // An ordinary user cannot remove entries from a folder at 0555, so ~/Kest is made writable
  // before the members, the temporary folder among them, are destroyed.
  void TearDown() override {
    if (fs::exists(kest)) ::chmod(kest.c_str(), 0755);
  }
  // Builds a per-Space record with one single-folder volume for each pair of name and parked flag.
  // The ids count from one: {"Design", false}, {"Notes", false} gives "id-1" and "id-2".
  static Record record(std::vector<std::pair<std::string, bool>> names) {
    Record r{.workspace = "ws", .api = "a", .client_key = "", .volumes = {}, .per_space = true};
    int i = 0;
    for (auto& [name, parked] : names)
      r.volumes.push_back(VolumeRecord{.id = "id-" + std::to_string(++i), .folders = {{"r", name}}, .parked = parked});
    return r;
  }
};

// `points` has three outcomes: a failed result, false when it leaves the folder alone, and true
// when the folders stand as the record asks. The tests therefore check the result first and its
// value second. A parked volume gets no folder.
TEST_F(Points, MadeWhenMissingWithTheDrivesModes) {
  auto ready = drive.points(record({{"Design", false}, {"Notes", false}, {"Parked", true}}));
  ASSERT_TRUE(ready) << ready.error().chain();
  EXPECT_TRUE(*ready);
  EXPECT_EQ(mode_of(kest), 0555u);
  EXPECT_EQ(mode_of(kest / "Design"), 0755u);
  EXPECT_EQ(mode_of(kest / "Notes"), 0755u);
  EXPECT_FALSE(fs::exists(kest / "Parked"));
  EXPECT_TRUE(own_point(kest / "Design"));
  // Nothing to change: still true, modes kept.
  ASSERT_TRUE(*drive.points(record({{"Design", false}, {"Notes", false}})));
  EXPECT_EQ(mode_of(kest), 0555u);
}

// An empty folder at 0755 counts as one the drive made and is swept when no volume names it;
// .DS_Store neither stops the sweep nor is removed.
TEST_F(Points, StaleFoldersOfTheDrivesMakingGoOthersStopIt) {
  fs::create_directory(kest);
  fs::create_directory(kest / "Old");
  ::chmod((kest / "Old").c_str(), 0755);
  std::ofstream(kest / ".DS_Store") << "x";
  ::chmod(kest.c_str(), 0700);
  ASSERT_TRUE(*drive.points(record({{"Design", false}})));
  EXPECT_FALSE(fs::exists(kest / "Old"));
  EXPECT_TRUE(fs::exists(kest / ".DS_Store"));
  EXPECT_TRUE(fs::exists(kest / "Design"));
  EXPECT_EQ(mode_of(kest), 0555u);

  struct Row {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Row> rows = {
      {"a user file", [&] { std::ofstream(kest / "notes") << "mine"; }},
      {"a folder of another mode", [&] {
         fs::create_directory(kest / "Mine");
         ::chmod((kest / "Mine").c_str(), 0700);
       }},
      {"a folder with something in it", [&] {
         fs::create_directory(kest / "Full");
         ::chmod((kest / "Full").c_str(), 0755);
         std::ofstream(kest / "Full" / "x") << "x";
       }},
  };
  // Each row puts one foreign entry beside a drive that is already set up, then asks for one more
  // Space. ~/Kest is opened for the test's own writing and closed again, so that `points` meets it
  // at its usual 0555. That Notes is missing afterwards shows that the entries are judged before
  // anything is made.
  for (const Row& row : rows) {
    ::chmod(kest.c_str(), 0755);
    row.make();
    ::chmod(kest.c_str(), 0555);
    auto ready = drive.points(record({{"Design", false}, {"Notes", false}}));
    ASSERT_TRUE(ready) << row.what;
    EXPECT_FALSE(*ready) << row.what;
    EXPECT_FALSE(fs::exists(kest / "Notes")) << row.what;  // nothing changed
    ::chmod(kest.c_str(), 0755);
    // All three are removed whichever row ran; remove_all accepts a path that does not exist.
    fs::remove_all(kest / "notes");
    fs::remove_all(kest / "Mine");
    fs::remove_all(kest / "Full");
  }
}

TEST_F(Points, AFolderWithSomethingMountedOnItIsNotTheDrivesToSweep) {
  fs::create_directory(kest);
  fs::create_directory(kest / "Other");
  ::chmod((kest / "Other").c_str(), 0755);
  const fs::path other = kest / "Other";
  // The mount lookup is replaced, so nothing has to be mounted for real. The folder is empty and
  // at 0755 like the one swept in the test before; the answer of the lookup is what saves it.
  drive.tools.mounted_on = [other](const fs::path& p) -> kest::Result<std::optional<std::string>> {
    if (p == other) return std::optional<std::string>("ext4 (/dev/sdb1)");
    return std::optional<std::string>();
  };
  EXPECT_FALSE(*drive.points(record({{"Design", false}})));
  EXPECT_TRUE(fs::exists(other));
  drive.tools.mounted_on = [](const fs::path&) -> kest::Result<std::optional<std::string>> {
    return kest::fail("mount table unreadable");
  };
  // The result itself is tested here, not its value: an unreadable mount table is an error, while
  // a foreign mount is a successful false.
  EXPECT_FALSE(drive.points(record({{"Design", false}})));
}

TEST_F(Points, AKestThatIsNoFolderIsNotTheDrives) {
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", kest);
  EXPECT_FALSE(*drive.points(record({{"Design", false}})));
  // The link must not be followed, or folders would be made in a place that is not ~/Kest.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "Design"));
  EXPECT_TRUE(drive.release_points());  // nothing to give back
  fs::remove(kest);
  std::ofstream(kest) << "file";
  EXPECT_FALSE(*drive.points(record({{"Design", false}})));
}

TEST_F(Points, GivenBackToTheUser) {
  ASSERT_TRUE(*drive.points(record({{"Design", false}, {"Notes", false}})));
  ::chmod(kest.c_str(), 0755);
  std::ofstream(kest / "mine.txt") << "x";
  ::chmod(kest.c_str(), 0555);
  const fs::path notes = kest / "Notes";
  // Notes is reported as still mounted, so it has to stay while the empty, unmounted Design goes.
  drive.tools.mounted_on = [notes](const fs::path& p) -> kest::Result<std::optional<std::string>> {
    if (p == notes) return std::optional<std::string>("kest-drive://network/X");
    return std::optional<std::string>();
  };
  ASSERT_TRUE(drive.release_points());
  EXPECT_EQ(mode_of(kest), 0755u);
  EXPECT_FALSE(fs::exists(kest / "Design"));
  EXPECT_TRUE(fs::exists(kest / "Notes"));  // still mounted
  EXPECT_TRUE(fs::exists(kest / "mine.txt"));
}

TEST_F(Points, RemovedAndRenamedWithKestClosedAgain) {
  ASSERT_TRUE(*drive.points(record({{"Design", false}})));
  ASSERT_TRUE(drive.rename_point(kest / "Design", kest / "Design 2"));
  EXPECT_TRUE(fs::exists(kest / "Design 2"));
  EXPECT_EQ(mode_of(kest), 0555u);
  // A rename that fails must still close ~/Kest again, which the mode check after it shows.
  EXPECT_FALSE(drive.rename_point(kest / "Missing", kest / "Other"));
  EXPECT_EQ(mode_of(kest), 0555u);
  ASSERT_TRUE(drive.remove_point(kest / "Design 2"));
  EXPECT_FALSE(fs::exists(kest / "Design 2"));
  EXPECT_EQ(mode_of(kest), 0555u);
  EXPECT_TRUE(drive.remove_point(kest / "Design 2"));  // already gone
  EXPECT_EQ(mode_of(kest), 0555u);
}

TEST_F(Points, PathsShownUnderKest) {
  EXPECT_EQ(drive.tilde(kest), "~/Kest");
  EXPECT_EQ(drive.tilde(kest / ""), "~/Kest");
  EXPECT_EQ(drive.tilde(kest / "Design"), "~/Kest/Design");
  EXPECT_EQ(drive.tilde(kest / "Design" / "a.txt"), "~/Kest/Design/a.txt");
  // "Kesting" begins with the same letters as the drive's folder but is a different one, so
  // comparing the texts by prefix would be wrong.
  EXPECT_EQ(drive.tilde(dir.path() / "Kesting"), (dir.path() / "Kesting").string());
  EXPECT_EQ(drive.tilde("/etc/x\xff"), "/etc/x\ufffd");
}

TEST_F(Points, MarksRecordLiveVolumes) {
  const std::string id = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
  EXPECT_FALSE(drive.marked(id));
  ASSERT_TRUE(drive.mark(id));
  EXPECT_TRUE(fs::is_regular_file(drive.folder / "mounted" / id));
  EXPECT_EQ(fs::file_size(drive.folder / "mounted" / id), 0u);
  EXPECT_TRUE(drive.marked(id));
  ASSERT_TRUE(drive.mark(id));  // kept
  drive.unmark(id);
  EXPECT_FALSE(drive.marked(id));
  drive.unmark(id);  // nothing there: no error
  // An id becomes a file name under "mounted", so it must not lead elsewhere: "../owner.lock"
  // would reach the file checked at the end, and "" would name the folder itself.
  for (const char* bad : {"../owner.lock", "a/b", "..", ""}) {
    EXPECT_FALSE(drive.mark(bad)) << bad;
    EXPECT_FALSE(drive.marked(bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(drive.folder / "owner.lock"));
}

}  // namespace
}  // namespace ksd::drive
