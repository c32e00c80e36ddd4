// What only the drive does: it mounts as "fuse.kest" from its URL, shows another client's
// change without a remount, holds a mass delete in its status until a restore answer
// brings the files back, posts its stopping marker on SIGTERM, keeps synced bytes
// through a kill, and puts each edit of a binding's ".kestignore" in force within
// seconds. Skips while KestFileSystem is not built.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "base/encoding/base64.h"
#include "drive_keychain.h"
#include "drive_records.h"
#include "harness.h"
#include "known_gaps.h"
#include "platform/notify/notifications.h"

namespace kest::drive_mount {
namespace {

using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Drive : public ::testing::Test {
 protected:
  void start(const std::function<void(const fs::path&)>& seed, DriveOptions options = {}) {
    if (auto why = cannot_mount()) GTEST_SKIP() << *why;
    if (!drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
    auto made = World::make(Kind::drive, seed, std::move(options));
    ASSERT_TRUE(made) << made.error().chain();
    world_ = std::move(*made);
  }
  DriveMount& drive() { return static_cast<DriveMount&>(world_->mount()); }
  kest_drive::DriveKeychain keychain() const {
    return kest_drive::DriveKeychain(std::string(kest_drive::kKeychainGroup), world_->home().data / "kest" / "keychain");
  }

  std::unique_ptr<World> world_;
};

void one_file(const fs::path& source) { std::ofstream(source / "a.txt") << "first\n"; }

TEST_F(Drive, MountsAsFuseKestFromItsUrl) {
  start(one_file);
  if (!world_) return;
  auto shown = sh("findmnt -no FSTYPE,SOURCE " + shell_word(world_->root()));
  EXPECT_EQ(shown.output, "fuse.kest " + drive().url() + "\n");
  EXPECT_GT(drive().pid(), 0);
  EXPECT_EQ(read_all(world_->root() / "a.txt"), "first\n");
}

// The kernel gives a new FUSE mount 128 KiB of read-ahead whatever it asks; the drive
// raises its own device's to 1 MiB so that a sequential reader is sent 1 MiB requests.
TEST_F(Drive, ItsDeviceReadsAheadAMebibyte) {
  start(one_file);
  if (!world_) return;
  auto device = sh("findmnt -no MAJ:MIN " + shell_word(world_->root()));
  ASSERT_EQ(device.status, 0) << device.output;
  std::string id = device.output.substr(0, device.output.find('\n'));
  id.erase(0, id.find_first_not_of(' '));
  id.erase(id.find_last_not_of(' ') + 1);
  EXPECT_EQ(read_all(fs::path("/sys/class/bdi") / id / "read_ahead_kb"), "1024\n") << id << " " << world_->root();
}

TEST_F(Drive, AnotherClientsChangeShowsWithoutRemount) {
  start(one_file);
  if (!world_) return;
  const auto file = world_->root() / "a.txt";
  ASSERT_EQ(sh("cat " + shell_word(file)).output, "first\n");
  ASSERT_EQ(sh("ls -1 " + shell_word(world_->root())).output, "a.txt\n");
  auto answer = world_->fake()->control({{"write", "a.txt"}, {"text", "changed elsewhere\n"}});
  ASSERT_TRUE(answer && (*answer)["ok"] == true);
  answer = world_->fake()->control({{"write", "b.txt"}, {"text", "new elsewhere\n"}});
  ASSERT_TRUE(answer && (*answer)["ok"] == true);
  {
    EXPECT_TRUE(eventually([&] { return sh("cat " + shell_word(file)).output == "changed elsewhere\n"; }, 10s))
        << sh("cat " + shell_word(file)).output;
    EXPECT_TRUE(eventually([&] { return sh("ls -1 " + shell_word(world_->root())).output == "a.txt\nb.txt\n"; }, 5s));
    EXPECT_EQ(sh("cat " + shell_word(world_->root() / "b.txt")).output, "new elsewhere\n");
  }
}

// Another client's rewrite of a file the mount has already shown, with no new name in its
// folder: the next open reads the new bytes, buffered and direct, at the new size. A root
// file and one in a subfolder, each rewritten, truncated and extended, and a file that the
// drive itself wrote and published first; both adapters.
struct Elsewhere {
  const char* name;
  const char* path;
  bool own;  // written through the mount and published before the other client changes it
  std::string bytes;
};
void PrintTo(const Elsewhere& c, std::ostream* os) { *os << c.name; }

std::string direct_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return "<errno " + std::to_string(errno) + ">";
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, 4096, 1 << 20) != 0) {
    ::close(fd);
    return "<no memory>";
  }
  std::string out;
  ssize_t n;
  while ((n = ::read(fd, buffer, 1 << 20)) > 0) out.append(static_cast<char*>(buffer), static_cast<size_t>(n));
  if (n < 0) out = "<errno " + std::to_string(errno) + ">";
  ::free(buffer);
  ::close(fd);
  return out;
}

std::string size_of(const fs::path& path) { return sh("stat -c %s " + shell_word(path)).output; }

// A drive over the tree `seed` writes, served through the older adapter when `legacy`.
Result<std::unique_ptr<World>> drive_over(bool legacy, const std::function<void(const fs::path&)>& seed) {
  DriveOptions options;
  if (legacy) options.env.emplace_back("KEST_FSKIT_LEGACY", "1");
  return World::make(Kind::drive, seed, options);
}

class ChangedElsewhere : public ::testing::TestWithParam<std::tuple<bool, Elsewhere>> {};

TEST_P(ChangedElsewhere, TheNextOpenReadsTheNewBytes) {
  const auto& [legacy, c] = GetParam();
  if (auto why = cannot_mount()) GTEST_SKIP() << *why;
  if (!drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
  auto made = drive_over(legacy, [](const fs::path& source) {
    std::ofstream(source / "a") << "hello\n";
    for (const char* dir : {"d", "docs/notes", "src"}) fs::create_directories(source / dir);
    std::ofstream(source / "d" / "f") << "in d\n";
    std::ofstream(source / "docs" / "readme.txt") << "read me\n";
    std::ofstream(source / "docs" / "notes" / "n.md") << "# notes\n";
    std::ofstream(source / "src" / "main.c") << "int main(void) { return 0; }\n";
  });
  ASSERT_TRUE(made) << made.error().chain();
  auto& world = **made;
  const auto file = world.root() / c.path;
  std::string before = std::string(c.path) == "a" ? "hello\n" : "in d\n";
  if (c.own) {
    before = "written here\n";
    ASSERT_EQ(sh("printf 'written here\\n' > " + shell_word(file)).status, 0);
    ASSERT_TRUE(world.fake()->holds(c.path, sha256_of(file), std::chrono::seconds(20)));
  }
  ASSERT_EQ(sh("cat " + shell_word(file)).output, before);
  ASSERT_EQ(size_of(file), std::to_string(before.size()) + "\n");
  auto answer = world.fake()->control(
      {{"write", c.path}, {"base64", encoding::base64_encode(std::string_view(c.bytes))}});
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : answer.error().chain());
  ASSERT_EQ(world.fake()->tree()[c.path]["length"], c.bytes.size());
  const bool shown = eventually([&] { return sh("cat " + shell_word(file)).output == c.bytes; }, 15s);
  EXPECT_TRUE(shown) << "cat shows " << sh("cat " + shell_word(file) + " | head -c 64").output;
  EXPECT_EQ(size_of(file), std::to_string(c.bytes.size()) + "\n");
  EXPECT_TRUE(direct_read(file) == c.bytes) << "direct read of " << direct_read(file).size() << " bytes";
  EXPECT_EQ(sha256_of(file), world.fake()->tree()[c.path]["sha256"].get<std::string>());
  // Nothing else in the drive moved.
  EXPECT_EQ(sh("cat " + shell_word(world.root() / "docs" / "readme.txt")).output, "read me\n");
}

std::string big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 13) % 26);
  return s;
}

const Elsewhere kElsewhere[] = {
    {"RootRewritten", "a", false, "changed elsewhere\n"},
    {"RootTruncated", "a", false, "he"},
    {"RootEmptied", "a", false, ""},
    {"RootExtended", "a", false, big(3 << 20)},
    {"SubfolderRewritten", "d/f", false, "changed elsewhere\n"},
    {"SubfolderTruncated", "d/f", false, "in"},
    {"SubfolderExtended", "d/f", false, big(3 << 20)},
    {"OwnRootRewritten", "a", true, "changed elsewhere\n"},
    {"OwnSubfolderTruncated", "d/f", true, "w"},
};

INSTANTIATE_TEST_SUITE_P(Drive, ChangedElsewhere, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kElsewhere)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Elsewhere>>& info) {
                           return std::string(std::get<0>(info.param) ? "Legacy" : "Handler") + "_" +
                                  std::get<1>(info.param).name;
                         });

// Another client's change to what the kernel already holds of the drive: a file's
// attributes, a name, a folder's listing (kept from one open to the next), each looked at
// twice before the change; a folder held open through the change and the look after it,
// and a file held open through the change, then closed (an open file keeps showing what it
// was opened at). The newer form lets the kernel keep these for long, so only the drive's
// invalidation brings the change, within the seconds the other tests allow; both adapters.
struct Held {
  const char* name;
  const char* look;  // a shell command run in the mount's root
  std::string before;
  kest::json::Json edit;
  std::string after;
  const char* open = nullptr;  // held open through the change
  bool closed = false;         // and closed before the look after it
};
void PrintTo(const Held& c, std::ostream* os) { *os << c.name; }

class HeldByTheKernel : public ::testing::TestWithParam<std::tuple<bool, Held>> {};

TEST_P(HeldByTheKernel, AnotherClientsChangeShows) {
  const auto& [legacy, c] = GetParam();
  if (auto why = cannot_mount()) GTEST_SKIP() << *why;
  if (!drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
  auto made = drive_over(legacy, [](const fs::path& source) {
    std::ofstream(source / "a.txt") << "first\n";
    fs::create_directories(source / "d");
    std::ofstream(source / "d" / "f") << "in d\n";
    fs::create_directories(source / "sub");
    std::ofstream(source / "sub" / "x") << "x\n";
    fs::create_directories(source / "z");
    std::ofstream(source / "z" / "keep") << "kept\n";
    fs::create_directories(source / "empty");
  });
  ASSERT_TRUE(made) << made.error().chain();
  auto& world = **made;
  auto look = [&] { return sh("cd " + shell_word(world.root()) + " && { " + c.look + "; } 2>&1").output; };
  ASSERT_EQ(look(), c.before);
  ASSERT_EQ(look(), c.before);
  int held = -1;
  if (c.open) {
    held = ::open((world.root() / c.open).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << c.open << ": " << std::strerror(errno);
    ASSERT_EQ(look(), c.before);
  }
  auto answer = world.fake()->control(c.edit);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : answer.error().chain());
  if (c.closed) {
    // A later change seen first: the drive has the held file's change before the close.
    answer = world.fake()->control({{"write", "z/later"}, {"text", "later\n"}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true);
    ASSERT_TRUE(eventually([&] { return sh("cat " + shell_word(world.root() / "z" / "later")).output == "later\n"; }, 10s));
    ::close(held);
    held = -1;
  }
  EXPECT_TRUE(eventually([&] { return look() == c.after; }, 10s)) << "shows " << look();
  if (held >= 0) ::close(held);
  // Nothing else moved.
  EXPECT_EQ(sh("cat " + shell_word(world.root() / "z" / "keep")).output, "kept\n");
}

const Held kHeld[] = {
    {"AFilesSize", "stat -c %s a.txt", "6\n", {{"write", "a.txt"}, {"text", "changed elsewhere\n"}}, "18\n"},
    {"AFilesSizeOnceItsReaderClosed", "stat -c %s a.txt", "6\n",
     {{"write", "a.txt"}, {"text", "changed elsewhere\n"}}, "18\n", "a.txt", true},
    {"AFilesContentsOnceItsReaderClosed", "cat a.txt", "first\n", {{"write", "a.txt"}, {"text", "second\n"}},
     "second\n", "a.txt", true},
    {"ANameRemoved", "test -e d/f && echo here || echo gone", "here\n", {{"remove", "d/f"}}, "gone\n"},
    {"ANameRenamed", "for n in d/f d/g; do test -e $n && echo $n; done", "d/f\n", {{"rename", "d/f"}, {"to", "d/g"}},
     "d/g\n"},
    {"AListing", "ls -1 d", "f\n", {{"write", "d/new"}, {"text", "new\n"}}, "f\nnew\n"},
    {"AnEmptyListing", "ls -1 empty", "", {{"write", "empty/new"}, {"text", "new\n"}}, "new\n"},
    {"AListingWhileOpen", "ls -1 d", "f\n", {{"write", "d/new"}, {"text", "new\n"}}, "f\nnew\n", "d"},
    {"AListingWithAttributes", "ls -l d | awk 'NR > 1 { print $5, $9 }'", "5 f\n",
     {{"write", "d/f"}, {"text", "longer in d\n"}}, "12 f\n"},
    {"AFolderRenamed", "ls -1; for n in sub/x moved/x; do test -e $n && echo $n; done", "a.txt\nd\nempty\nsub\nz\nsub/x\n",
     {{"rename", "sub"}, {"to", "moved"}}, "a.txt\nd\nempty\nmoved\nz\nmoved/x\n"},
};

INSTANTIATE_TEST_SUITE_P(Drive, HeldByTheKernel, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kHeld)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Held>>& info) {
                           return std::string(std::get<0>(info.param) ? "Legacy" : "Handler") + "_" +
                                  std::get<1>(info.param).name;
                         });

// A reader part way through a listing the kernel kept, when another client's change drops
// it: the listing goes on from where it was, every name there before the change listed.
TEST_F(Drive, AKeptListingReadAcrossAnotherClientsChangeGoesOn) {
  constexpr int kFiles = 1500;
  start([](const fs::path& source) {
    fs::create_directories(source / "big");
    for (int i = 0; i < kFiles; ++i) std::ofstream(source / "big" / ("file-" + std::to_string(i) + ".txt")) << i;
  });
  if (!world_) return;
  const auto big = world_->root() / "big";
  ASSERT_EQ(sh("ls -1 " + shell_word(big) + " | wc -l").output, std::to_string(kFiles) + "\n");
  ASSERT_EQ(sh("ls -1 " + shell_word(big) + " | wc -l").output, std::to_string(kFiles) + "\n");
  DIR* listing = ::opendir(big.c_str());
  ASSERT_NE(listing, nullptr);
  std::set<std::string> seen;
  errno = 0;
  for (int i = 0; i < 100; ++i) {
    const dirent* e = ::readdir(listing);
    ASSERT_NE(e, nullptr) << std::strerror(errno);
    seen.insert(e->d_name);
  }
  auto answer = world_->fake()->control({{"write", "big/added"}, {"text", "added\n"}});
  ASSERT_TRUE(answer && (*answer)["ok"] == true);
  EXPECT_TRUE(eventually([&] { return fs::exists(big / "added"); }, 10s));
  errno = 0;
  while (const dirent* e = ::readdir(listing)) seen.insert(e->d_name);
  EXPECT_EQ(errno, 0) << std::strerror(errno);
  ::closedir(listing);
  int missing = 0;
  for (int i = 0; i < kFiles; ++i) missing += seen.contains("file-" + std::to_string(i) + ".txt") ? 0 : 1;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(sh("ls -1 " + shell_word(big) + " | wc -l").output, std::to_string(kFiles + 1) + "\n");
}

TEST_F(Drive, AMassDeleteIsHeldUntilARestoreAnswer) {
  DriveOptions options;
  options.delete_guard = true;
  start(
      [](const fs::path& source) {
        fs::create_directories(source / "bulk");
        for (int i = 0; i < 80; ++i) std::ofstream(source / "bulk" / ("f" + std::to_string(i))) << "file " << i;
        std::ofstream(source / "other.txt") << "other";
      },
      options);
  if (!world_) return;
  const auto bulk = world_->root() / "bulk";
  ASSERT_EQ(sh("ls -1 " + shell_word(bulk) + " | wc -l").output, "80\n");
  auto removed = sh("rm -f " + shell_word(bulk) + "/f*");
  ASSERT_EQ(removed.status, 0) << removed.output;

  {
    // The status the drive keeps in the mailbox shows the hold; the fake still has the files.
    std::optional<kest_drive::DriveDeleteHold> hold;
    EXPECT_TRUE(eventually(
        [&] {
          auto status = keychain().read<kest_drive::DriveMountStatus>(kest_drive::DriveKeychain::Record::mount_status,
                                                                      drive().uuid());
          if (!status || !*status || !(*status)->holds || (*status)->holds->empty()) return false;
          hold = (*status)->holds->front();
          return (*status)->held.value_or(0) >= 80;
        },
        10s));
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->files, 80u);
    const auto tree = world_->fake()->tree();  // none written: the service has seen no change
    EXPECT_TRUE(tree.empty() || tree.contains("bulk/f0"));

    kest_drive::DriveDeleteDecisions decisions;
    decisions.decisions.push_back({hold->id, hold->repository, kest_drive::DriveDeleteDecision::Answer::restore});
    ASSERT_TRUE(keychain().save(decisions, kest_drive::DriveKeychain::Record::delete_decisions, drive().uuid()));
    EXPECT_TRUE(eventually([&] { return sh("ls -1 " + shell_word(bulk) + " | wc -l").output == "80\n"; }, 30s))
        << sh("ls -1 " + shell_word(bulk)).output;
    EXPECT_EQ(read_all(bulk / "f7"), "file 7");
    const auto after = world_->fake()->tree();  // the held deletes never reached the service
    EXPECT_TRUE(after.empty() || after.contains("bulk/f79")) << after.dump();
  }
}

TEST_F(Drive, SigtermPostsTheStoppingMarker) {
  start(one_file);
  if (!world_) return;
  const auto folder = world_->home().runtime / "kest" / "notifications";
  auto watcher = platform::notify::Watcher::open(folder);
  ASSERT_TRUE(watcher) << watcher.error().chain();
  const pid_t server = drive().pid();
  ASSERT_TRUE(drive().signal(SIGTERM));
  std::string id = drive().uuid().to_string();  // written in upper case
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string marker = keychain().prefix() + ".stopping." + id;
  std::vector<std::string> posted;
  for (int i = 0; i < 10 && std::find(posted.begin(), posted.end(), marker) == posted.end(); ++i) {
    auto names = watcher->wait(500ms);
    ASSERT_TRUE(names);
    posted.insert(posted.end(), names->begin(), names->end());
  }
  EXPECT_NE(std::find(posted.begin(), posted.end(), marker), posted.end())
      << marker << " among " << testing::PrintToString(posted);
  // The mount stands until it is unmounted; then the server ends.
  EXPECT_TRUE(world_->mount().mounted());
  EXPECT_EQ(sh("cat " + shell_word(world_->root() / "a.txt")).output, "first\n");
  ASSERT_TRUE(world_->unmount());
  EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0 || sh("ps -o stat= -p " + std::to_string(server)).output.starts_with("Z"); }));
}

TEST_F(Drive, SyncedBytesOutliveAKillAndARemount) {
  start(one_file);
  if (!world_) return;
  const auto file = world_->root() / "synced.bin";
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ASSERT_TRUE(drive().end_with(SIGKILL));
  ::close(fd);  // the kernel's mount is gone; the close goes nowhere
  ASSERT_TRUE(world_->remount());
  EXPECT_EQ(read_all(world_->root() / "synced.bin"), bytes);
  EXPECT_EQ(read_all(world_->root() / "a.txt"), "first\n");
  const auto local = world_->dir() / "synced.bin";
  std::ofstream(local, std::ios::binary) << bytes;
  ASSERT_TRUE(world_->unmount());
  EXPECT_TRUE(world_->backed("synced.bin", sha256_of(local)));
}

// A drive root of a user's shape: a few project folders with files, and a file beside them.
void projects(const fs::path& source) {
  for (const char* project : {"app", "docs"}) {
    fs::create_directories(source / project / "src");
    std::ofstream(source / project / "README.md") << project << "\n";
    std::ofstream(source / project / "src" / "main.c") << "int main(void) { return 0; }\n";
  }
  std::ofstream(source / "notes.txt") << "notes\n";
}

TEST_F(Drive, EachEditOfTheRuleFileThroughTheMountIsInForceWithinSeconds) {
  start(projects);
  if (!world_) return;
  const fs::path mnt = world_->root();
  const std::string at = shell_word(mnt);
  const std::string space = "%2F@repo@branch-main";
  // The drive's saved rules, found below its data folder.
  auto saved = [&] {
    auto found = sh("find " + shell_word(world_->home().data) + " -name kestignore.json -print -quit");
    std::string path = found.output.substr(0, found.output.find('\n'));
    return path.empty() ? std::string() : read_all(path);
  };
  auto record = [&](const std::string& kept, const std::string& rules) {
    return R"({")" + space + R"(":{"kept":)" + kept + R"(,"rules":)" + rules + "}}";
  };
  auto in_force = [&](const std::string& want) {
    const bool seen = eventually([&] { return saved() == want; }, 5s);
    EXPECT_TRUE(seen) << saved() << " is not " << want;
    return seen;
  };

  // Written before anything lists the root.
  ASSERT_EQ(sh("printf 'build/\\n' > " + at + "/.kestignore").status, 0);
  ASSERT_TRUE(in_force(record("[]", R"(["build/"])")));
  ASSERT_EQ(sh("mkdir " + at + "/build && echo z > " + at + "/build/x").status, 0);
  const auto kept = [&] {
    auto found = sh("find " + shell_word(world_->home().data) + " -path '*/local/*/build/x' -print -quit");
    return fs::path(found.output.substr(0, found.output.find('\n')));
  }();
  EXPECT_EQ(sha256_of(kept), sha256_of(mnt / "build" / "x"));

  ASSERT_EQ(sh("printf 'other/\\n' > " + at + "/.kestignore").status, 0);
  in_force(record(R"([["build"]])", R"(["other/"])"));
  ASSERT_EQ(sh(": > " + at + "/.kestignore").status, 0);
  in_force(record(R"([["build"]])", "[]"));
  ASSERT_EQ(sh("printf 'build/\\n' > " + at + "/next && mv " + at + "/next " + at + "/.kestignore").status, 0);
  in_force(record("[]", R"(["build/"])"));
  ASSERT_EQ(sh("rm " + at + "/.kestignore").status, 0);
  in_force(record(R"([["build"]])", "[]"));

  // The kept folder outlived its rule with its bytes, and the service never held it.
  EXPECT_EQ(read_all(mnt / "build" / "x"), "z\n");
  EXPECT_EQ(read_all(kept), "z\n");
  // The rule file's removal is published after everything made before it. The service
  // writes its tree once a first change lands; until then it reads as empty.
  EXPECT_TRUE(eventually([&] {
    const auto landed = world_->fake()->tree();
    return landed.contains("notes.txt") && !landed.contains(".kestignore");
  }, 30s));
  const auto tree = world_->fake()->tree();
  EXPECT_FALSE(tree.contains("build") || tree.contains("build/x")) << tree.dump();
  EXPECT_TRUE(tree.contains("notes.txt")) << tree.dump();
}

// The service holds the rule file; its first read is slow, so that the changes below come
// while the space's rules are still unread: they wait for them, and the folder the rules
// keep is never published.
TEST_F(Drive, ACreateOnAFreshMountWaitsForTheRulesTheServiceHolds) {
  DriveOptions options;
  options.before_mount = [](FakeService& fake) -> Result<void> {
    auto slow = TRY(fake.control({{"fault", {{"method", "OpenRead"}, {"delay_ms", 2000}, {"times", 1}}}}));
    if (slow["ok"] != true) return fail(Error("the fake took no fault: " + slow.dump()));
    return {};
  };
  start(
      [](const fs::path& source) {
        std::ofstream(source / ".kestignore") << "build/\n";
        std::ofstream(source / "notes.txt") << "notes\n";
      },
      std::move(options));
  if (!world_) return;
  const std::string at = shell_word(world_->root());
  ASSERT_EQ(sh("mkdir " + at + "/build && echo z > " + at + "/build/x && echo y > " + at + "/later.txt").status, 0);
  EXPECT_TRUE(eventually([&] { return world_->fake()->tree().contains("later.txt"); }, 30s));
  const auto tree = world_->fake()->tree();
  EXPECT_FALSE(tree.contains("build") || tree.contains("build/x")) << tree.dump();
  auto found = sh("find " + shell_word(world_->home().data) + " -path '*/local/*/build/x' -print -quit");
  EXPECT_NE(found.output, "") << "build/x is not a kept file";
  EXPECT_EQ(read_all(world_->root() / "build" / "x"), "z\n");
}

// With the short name "kest" the missing-name purge is off whatever the user set.
TEST_F(Drive, TheMissingNamePurgeStaysOffWhateverTheUserSet) {
  auto config = files::TemporaryDirectory::create("kest-drive-config-");
  ASSERT_TRUE(config);
  fs::create_directories(config->path() / "kest");
  std::ofstream(config->path() / "kest" / "KestFileSystem.json") << R"({"MissingNamePurge": "invalidate"})";
  DriveOptions options;
  options.env = {{"XDG_CONFIG_HOME", config->path().string()}};
  start(one_file, std::move(options));
  if (!world_) return;
  std::string lines;
  eventually([&] {
    lines.clear();
    for (const auto& e : fs::recursive_directory_iterator(world_->home().state))
      if (e.path().extension() == ".log") lines += read_all(e.path());
    return lines.find("Drive activate") != std::string::npos;
  }, 5s);
  EXPECT_NE(lines.find("Drive activate"), std::string::npos) << lines;
  EXPECT_NE(lines.find("missingNamePurge=off"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("missingNamePurge=invalidate"), std::string::npos) << lines;
}

}  // namespace
}  // namespace kest::drive_mount
