// The drive over trees of a real drive's shape, on a fresh mount each: many folders, so
// that listing ahead has more folders to list than the engine has threads. A recursive
// listing ends, a first read of a fresh mount answers, and every file reads back, copies
// out and takes an rsync in. A program that outlasts its time limit (for the long
// listing: whose output stops growing) is a hang: the drive's server is then killed,
// which fails the requests it holds, so that the test ends. Skips while KestFileSystem
// is not built.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "harness.h"

namespace kest::drive_mount {
namespace {

using namespace std::chrono_literals;

std::string numbered(const std::string& prefix, int i) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", i);
  return prefix + digits;
}

// The bytes of a seeded file: its path and a few lines, different for each file.
std::string contents(const std::string& path, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += path + " line " + std::to_string(i) + "\n";
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class DriveTree : public ::testing::Test {
 protected:
  void start(const std::function<void(const fs::path&)>& seed) {
    if (auto why = cannot_mount()) GTEST_SKIP() << *why;
    if (!drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
    auto made = World::make(Kind::drive, seed);
    ASSERT_TRUE(made) << made.error().chain();
    world_ = std::move(*made);
  }
  fs::path mnt() const { return world_->root(); }
  fs::path source() const { return world_->dir() / "source"; }

  // A shell command, bounded: one still running after `limit` fails the test, and the
  // drive's server is killed so that the requests it holds fail and the command ends.
  Ran bounded(const std::string& command, std::chrono::seconds limit = 60s) {
    auto running = std::async(std::launch::async, [command] { return sh(command); });
    if (running.wait_for(limit) == std::future_status::timeout) {
      ADD_FAILURE() << "still running after " << limit.count() << " s: " << command;
      if (world_ && world_->mount().mounted()) (void)static_cast<DriveMount&>(world_->mount()).end_with(SIGKILL);
    }
    return running.get();
  }

  // A shell command that writes its output to `output`, bounded by its progress: one
  // whose output has not grown for `quiet` fails the test, as above. A long listing
  // slowed by a loaded machine or a sanitizer still ends; a hung one does not wait long.
  Ran bounded_by_output(const std::string& command, const fs::path& output, std::chrono::seconds quiet) {
    auto running = std::async(std::launch::async, [command] { return sh(command); });
    std::uintmax_t size = 0;
    auto grew = std::chrono::steady_clock::now();
    while (running.wait_for(200ms) == std::future_status::timeout) {
      std::error_code ec;
      const auto now_size = fs::file_size(output, ec);
      if (!ec && now_size != size) {
        size = now_size;
        grew = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - grew > quiet) {
        ADD_FAILURE() << "no output for " << quiet.count() << " s after " << size << " bytes: " << command;
        if (world_ && world_->mount().mounted()) (void)static_cast<DriveMount&>(world_->mount()).end_with(SIGKILL);
        break;
      }
    }
    return running.get();
  }

  // Every file of a tree, relative to it ("./a/b"), with its SHA-256, each read once by
  // one of 8 readers at a time; the drive's own volume icon is left out.
  std::map<std::string, std::string> digests(const fs::path& tree, std::chrono::seconds limit = 60s);

  std::unique_ptr<World> world_;
};

std::map<std::string, std::string> DriveTree::digests(const fs::path& tree, std::chrono::seconds limit) {
  std::map<std::string, std::string> out;
  auto ran = bounded("sh -c " + shell_word("cd " + shell_word(tree) +
                                          " && find . -path ./.VolumeIcon.icns -prune -o -type f -print0 | "
                                          "xargs -0 -r -P 16 -n 50 sha256sum"),
                     limit);
  EXPECT_EQ(ran.status, 0) << ran.output.substr(0, 2000);
  size_t at = 0;
  while (at < ran.output.size()) {
    const size_t end = ran.output.find('\n', at);
    const std::string line = ran.output.substr(at, end - at);
    at = end == std::string::npos ? ran.output.size() : end + 1;
    if (line.size() > 66) out[line.substr(66)] = line.substr(0, 64);  // "<digest>  ./<path>"
  }
  return out;
}

// "tree/d0000" ... with one file each: three folders ended before, four or more hung in
// the listing of the folders' subfolders ahead.
TEST_F(DriveTree, LsLREndsWhateverTheNumberOfFolders) {
  for (const int folders : {3, 4, 5, 9, 40}) {
    SCOPED_TRACE(std::to_string(folders) + " folders");
    start([folders](const fs::path& seed) {
      for (int i = 0; i < folders; ++i) write_file(seed / "tree" / numbered("d", i) / "f", "one file\n");
    });
    if (!world_) return;
    auto ls = bounded("ls -lR " + shell_word(mnt() / "tree"), 30s);
    ASSERT_EQ(ls.status, 0) << ls.output;
    for (int i = 0; i < folders; ++i)
      EXPECT_NE(ls.output.find("tree/" + numbered("d", i) + ":\n"), std::string::npos) << numbered("d", i);
    world_.reset();
  }
}

// The first read of a fresh mount, once a listing started its folders' list-ahead:
// before, the read never sent its OpenRead and the whole mount stopped answering.
TEST_F(DriveTree, AFirstReadOfAFreshMountAnswersBesideTheListAhead) {
  start([](const fs::path& seed) {
    write_file(seed / "a.txt", "the first file\n");
    for (int i = 1; i <= 20; ++i) write_file(seed / ("dir" + std::to_string(i)) / "f1", std::string(300, 'x'));
  });
  if (!world_) return;
  auto ls = bounded("ls " + shell_word(mnt()), 30s);
  ASSERT_EQ(ls.status, 0) << ls.output;
  auto stat = bounded("stat -c %s " + shell_word(mnt() / "dir1" / "f1"), 30s);
  EXPECT_EQ(stat.output, "300\n");
  auto cat = bounded("cat " + shell_word(mnt() / "a.txt"), 30s);
  EXPECT_EQ(cat.status, 0) << cat.output;
  EXPECT_EQ(cat.output, "the first file\n");
  // And the mount still answers after it.
  EXPECT_EQ(bounded("cat " + shell_word(mnt() / "dir20" / "f1"), 30s).output, std::string(300, 'x'));
}

// The calls the fake received so far, by method.
std::map<std::string, uint64_t> calls(FakeService& fake) {
  std::map<std::string, uint64_t> out;
  auto answer = fake.control(json::Json{{"calls", true}});
  if (!answer || !(*answer)["calls"].is_object()) return out;
  for (auto it = (*answer)["calls"].begin(); it != (*answer)["calls"].end(); ++it)
    out[it.key()] = it.value().get<uint64_t>();
  return out;
}

// A folder of files another client moved elsewhere while the drive was not mounted,
// listed before and never read: after the remount its files read as files never moved do,
// with no more calls to the service a file, whatever the method.
TEST_F(DriveTree, FilesMovedElsewhereWhileUnmountedReadAsFilesNeverMoved) {
  constexpr int kFiles = 60;
  start([](const fs::path& seed) {
    for (int i = 0; i < kFiles; ++i) {
      write_file(seed / "moving" / "batch" / numbered("f", i), contents("moving " + numbered("f", i), 3));
      write_file(seed / "still" / "batch" / numbered("f", i), contents("still " + numbered("f", i), 3));
    }
  });
  if (!world_) return;
  auto ls = bounded("ls -lR " + shell_word(mnt() / "moving") + " " + shell_word(mnt() / "still"));
  ASSERT_EQ(ls.status, 0) << ls.output;
  ASSERT_TRUE(world_->unmount());
  auto moved = world_->fake()->control(json::Json{{"rename", "moving/batch"}, {"to", "elsewhere"}});
  ASSERT_TRUE(moved && (*moved)["ok"] == true) << (moved ? moved->dump() : "");
  ASSERT_TRUE(world_->remount());

  // Reads every file of a folder once, checking its bytes; the calls it took, by method.
  auto read_all = [&](const fs::path& folder, const std::string& word) {
    const auto before = calls(*world_->fake());
    for (int i = 0; i < kFiles; ++i) {
      auto cat = bounded("cat " + shell_word(folder / numbered("f", i)), 30s);
      EXPECT_EQ(cat.output, contents(word + " " + numbered("f", i), 3)) << folder / numbered("f", i);
    }
    auto after = calls(*world_->fake());
    for (const auto& [method, count] : before) after[method] -= count;
    return after;
  };
  const auto still = read_all(mnt() / "still" / "batch", "still");
  const auto elsewhere = read_all(mnt() / "elsewhere", "moving");
  for (const auto& [method, count] : elsewhere) {
    const uint64_t expected = still.contains(method) ? still.at(method) : 0;
    // A few calls of slack: the watch's and the lease's own, which come when they will.
    EXPECT_LE(count, expected + 4) << method << ": " << count << " for the moved files, " << expected
                                   << " for the files never moved";
  }
}

// A thousand folders of a hundred files each, listed whole.
TEST_F(DriveTree, LsLROfAThousandFoldersOfAHundredFilesEnds) {
  start([](const fs::path& seed) {
    for (int d = 0; d < 1000; ++d)
      for (int f = 0; f < 100; ++f) write_file(seed / numbered("d", d) / numbered("f", f), "");
  });
  if (!world_) return;
  const fs::path listing = world_->dir() / "listing";
  auto ls = bounded_by_output("ls -lR " + shell_word(mnt()) + " > " + shell_word(listing), listing, 60s);
  EXPECT_EQ(ls.status, 0) << ls.output.substr(0, 2000);
  EXPECT_EQ(sh("grep -c '^-' " + shell_word(listing)).output, "100000\n");
}

// A drive's shape: 20 folders at the root, three levels below them, 10,000 files of
// several sizes, some empty.
void real_drive(const fs::path& seed) {
  int n = 0;
  for (int top = 0; top < 20; ++top) {
    const fs::path a = seed / numbered("project", top);
    for (int mid = 0; mid < 5; ++mid) {
      const fs::path b = a / numbered("part", mid);
      for (int low = 0; low < 5; ++low) {
        const fs::path c = b / numbered("topic", low);
        for (int f = 0; f < 20; ++f, ++n) {
          const fs::path file = c / (numbered("note", f) + ".txt");
          write_file(file, contents(fs::relative(file, seed).string(), n % 7 == 0 ? 400 : n % 3));
        }
      }
    }
  }
}

// The files of a tree with their sizes, one "size ./path" line each, sorted; the drive's
// own volume icon left out.
std::string sizes_command(const fs::path& tree) {
  return "sh -c " + shell_word("cd " + shell_word(tree) +
                               " && find . -path ./.VolumeIcon.icns -prune -o -type f -printf '%s %p\\n' | sort");
}

TEST_F(DriveTree, ARealDrivesShapeListsWholeAndReadsEveryFile) {
  start(real_drive);
  if (!world_) return;
  const auto expected = digests(source());
  ASSERT_EQ(expected.size(), 10000u);

  // A recursive listing: every file, with the sizes seeded.
  auto ls = bounded("sh -c " + shell_word("ls -lR " + shell_word(mnt()) + " | grep -c '^-'"), 240s);
  EXPECT_EQ(ls.output, "10000\n");
  auto sizes = bounded(sizes_command(mnt()));
  EXPECT_EQ(sizes.status, 0);
  EXPECT_TRUE(sizes.output == bounded(sizes_command(source())).output) << sizes.output.substr(0, 2000);

  // Every file read, on a fresh mount.
  ASSERT_TRUE(world_->remount());
  EXPECT_EQ(digests(mnt(), 240s), expected);
}

TEST_F(DriveTree, ARealDrivesShapeCopiesOutAndTakesAnRsyncIn) {
  start(real_drive);
  if (!world_) return;
  const auto expected = digests(source());
  ASSERT_EQ(expected.size(), 10000u);

  // Copied out whole, a "cp -r" for each folder of the root, 8 at a time.
  const auto out = world_->dir() / "out";
  fs::create_directories(out);
  auto cp = bounded("sh -c " + shell_word("cd " + shell_word(mnt()) + " && ls -d project* | xargs -P 8 -I{} cp -r {} " +
                                          shell_word(out)),
                    240s);
  ASSERT_EQ(cp.status, 0) << cp.output.substr(0, 2000);
  EXPECT_EQ(digests(out), expected);

  // An rsync in of one project, times and modes kept, on a fresh mount; a second run finds
  // nothing to send, and the files reach the service.
  ASSERT_TRUE(world_->remount());
  const auto project = out / numbered("project", 7);
  const std::string rsync = "rsync -a " + shell_word(project) + " " + shell_word(mnt() / "incoming");
  auto first = bounded(rsync, 240s);
  ASSERT_EQ(first.status, 0) << first.output.substr(0, 2000);
  const auto sent = digests(project);
  EXPECT_EQ(sent.size(), 500u);
  EXPECT_EQ(digests(mnt() / "incoming" / numbered("project", 7)), sent);
  auto again = bounded("rsync -a --itemize-changes " + shell_word(project) + " " + shell_word(mnt() / "incoming"));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, "");
  ASSERT_TRUE(world_->unmount());
  for (const std::string file : {numbered("part", 0) + "/" + numbered("topic", 0) + "/" + numbered("note", 0) + ".txt",
                                 numbered("part", 4) + "/" + numbered("topic", 4) + "/" + numbered("note", 19) + ".txt"})
    EXPECT_TRUE(world_->backed("incoming/" + numbered("project", 7) + "/" + file, sent.at("./" + file))) << file;
}

}  // namespace
}  // namespace kest::drive_mount
