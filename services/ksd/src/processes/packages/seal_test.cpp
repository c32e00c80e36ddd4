/*
 * Checks the environment walk, the seal, the readiness check and the atomic write against real
 * files, links and modes. The fixture works out one environment folder from a fixed lock name and
 * leaves it empty, so each test lays down just the files it needs. The walk cases use a separate
 * folder that is rebuilt for each case. The readiness test writes its manifests itself through the
 * atomic write instead of sealing, which lets it choose what is listed and then change the disk
 * behind the manifest.
 */
#include "seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;

// Two different runs of digits: the first 16 name the environment folder and its manifest, so both
// paths hold sixteen `a` and no `b`, while the manifest's text holds all 64.
const std::string kLock = std::string(16, 'a') + std::string(48, 'b');

// Reads the mode of the entry itself, not of what a link leads to. A path that is not there leaves
// the zeroed struct as it is and gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The mode is set after the text is written, so the umask has no say in it. A file that is already
// read-only must be made writable first, since a failed open is not reported here.
void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// Environments on the build tree's disk, whose files take user attributes.
class SealTest : public ::testing::Test {
 protected:
  // The variable is cleared before the first call that asks for the store, because store.cpp reads
  // it once and keeps that answer for the whole process.
  void SetUp() override {
    ::unsetenv(kStoreVariable);
    ::mkdir((dir_.path() / "state").c_str(), 0700);
    ::mkdir((dir_.path() / "state" / "packages").c_str(), 0700);
    env_ = *environment(state(), kLock);
    fs::create_directories(env_);
  }
  fs::path state() const { return dir_.path() / "state"; }

  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("seal-", fs::current_path());
  fs::path env_;
};

TEST_F(SealTest, WalkRefusesWhatLeadsOutOrIsNoFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;  // "" accepted
  };
  // The target is stored as given and counts from the link's own folder: `../lib2/libx.so` in
  // `lib` stays inside, `../../outside` in `bin` ends one level above the environment. Nothing is
  // made at the target, so the accepted case also shows that a dangling link may pass.
  auto link = [](const char* at, const char* target) {
    return [=](const fs::path& env) {
      fs::create_directories((env / at).parent_path());
      fs::create_symlink(target, env / at);
    };
  };
  const Case cases[] = {
      {"a link to a sibling folder", link("lib/libx.so", "../lib2/libx.so"), ""},
      {"a link that climbs out", link("bin/out", "../../outside"), "PACKAGE_LINK_ESCAPES"},
      {"an absolute link", link("lib/libz.so", "/usr/lib/libz.so"), "PACKAGE_LINK_ESCAPES"},
      {"a link at the top that climbs", link("up", ".."), "PACKAGE_LINK_ESCAPES"},
      // Each link looks harmless on its own; followed on disk the second leads out.
      {"a chain of links",
       [](const fs::path& env) {
         // Read as text, `d/q/../x` is `d/x`, inside. On disk `d/q` is the environment itself, so
         // the `..` after it is the folder above and `x` lies outside.
         fs::create_directories(env / "d");
         fs::create_symlink("..", env / "d/q");
         fs::create_symlink("d/q/../x", env / "p");
       },
       "PACKAGE_LINK_ESCAPES"},
      {"a named pipe", [](const fs::path& env) { ::mkfifo((env / "pipe").c_str(), 0644); },
       "PACKAGE_UNEXPECTED_FILE_TYPE"},
      {"a quarantined file",
       [](const fs::path& env) {
         write(env / "bin/tool", "x");
         std::string py = "python3 -c \"import os; os.setxattr('" + (env / "bin/tool").string() +
                          "', 'user.xdg.origin.url', b'https://example.org/tool')\"";
         // A failed assertion leaves this lambda, not the test: the loop goes on to the walk,
         // which then fails its own check.
         ASSERT_EQ(std::system(py.c_str()), 0);
       },
       "PACKAGE_QUARANTINED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path env = dir_.path() / "walk";
    // Links left by the case before are removed as links, so one that points upwards does not take
    // its target along.
    fs::remove_all(env);
    fs::create_directories(env);
    c.make(env);
    auto walked = walk(env, env);
    if (*c.error == '\0') {
      EXPECT_TRUE(walked) << walked.error().chain();
    } else {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().chain(), c.error);
    }
  }
}

TEST_F(SealTest, FilesBecomeReadOnlyAndTheManifestListsNoProgramsWithoutFfmpeg) {
  write(env_ / "share/a.txt", "a", 0644);
  // Execute for the owner alone is enough: 0744 and 0700 both become 0555, while the folder's 0750
  // must come out unchanged.
  write(env_ / "bin/tool", "#!/bin/sh\n", 0744);
  write(env_ / "bin/own", "x", 0700);
  ::chmod((env_ / "share").c_str(), 0750);
  auto log = *logs::Log::open(dir_.path() / "out.log", 4096);
  profiles::PackagesGrant grant{kLock, {(env_ / "bin").string()}, {env_.string()}, false};
  auto sealed = seal(state(), grant, log, [] { return false; });
  ASSERT_TRUE(sealed) << sealed.error().chain();
  EXPECT_EQ(mode_of(env_ / "share/a.txt"), 0444u);
  EXPECT_EQ(mode_of(env_ / "bin/tool"), 0555u);
  EXPECT_EQ(mode_of(env_ / "bin/own"), 0555u);
  EXPECT_EQ(mode_of(env_ / "share"), 0750u);
  EXPECT_EQ(kest::files::read_bounded(dir_.path() / "out.log", 4096).value_or(""), "Verifying the packages\n");
  fs::path m = *manifest(state(), kLock);
  // Compared byte for byte, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(kest::files::read_bounded(m, 4096).value_or(""), "{\"lock\":\"" + kLock + "\",\"executables\":[]}");
  EXPECT_EQ(mode_of(m), 0600u);
  auto is_ready = ready(state(), kLock);
  ASSERT_TRUE(is_ready);
  EXPECT_TRUE(*is_ready);
}

TEST_F(SealTest, ReadyComparesTheListedProgramsWithoutFollowingLinks) {
  fs::path m = *manifest(state(), kLock);
  auto listed = [&] {
    // Stays zeroed when the file is missing, so the manifest then lists size 0 and time 0.
    struct stat st {};
    ::stat((env_ / "bin/ffmpeg").c_str(), &st);
    Manifest manifest{kLock, {{"bin/ffmpeg", static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec}}};
    ASSERT_TRUE(write_atomically(m, *kest::json::dump(manifest.to_json())));
  };
  write(env_ / "bin/ffmpeg", "1234", 0555);
  listed();
  EXPECT_TRUE(*ready(state(), kLock));

  // Same size, another modification time: stale, and the manifest goes.
  ::chmod((env_ / "bin/ffmpeg").c_str(), 0755);
  write(env_ / "bin/ffmpeg", "abcd", 0555);
  // The manifest keeps whole seconds, and a rewrite within the same second would look unchanged; a
  // time far in the past makes the difference certain.
  timeval times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ::utimes((env_ / "bin/ffmpeg").c_str(), times);
  EXPECT_FALSE(*ready(state(), kLock));
  EXPECT_FALSE(fs::exists(m));

  // A link where the sealed file was: stale although the file it leads to matches.
  fs::rename(env_ / "bin/ffmpeg", env_ / "bin/real");
  listed();  // not found: listed with size 0
  fs::create_symlink("real", env_ / "bin/ffmpeg");
  {
    struct stat st {};
    ::stat((env_ / "bin/real").c_str(), &st);
    Manifest manifest{kLock, {{"bin/ffmpeg", static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec}}};
    ASSERT_TRUE(write_atomically(m, *kest::json::dump(manifest.to_json())));
  }
  EXPECT_FALSE(*ready(state(), kLock));
  EXPECT_FALSE(fs::exists(m));

  // No manifest: not ready, nothing removed; a manifest that is not JSON: an error.
  EXPECT_FALSE(*ready(state(), kLock));
  EXPECT_TRUE(fs::exists(env_));
  write(m, "{not json");
  EXPECT_FALSE(ready(state(), kLock));
}

TEST(WriteAtomicallyTest, MakesPrivateParentsAndRefusesAPathWithoutOne) {
  auto dir = *kest::files::TemporaryDirectory::create("atomic-");
  ASSERT_TRUE(write_atomically(dir.path() / "a/b/file.json", "{}"));
  EXPECT_EQ(kest::files::read_bounded(dir.path() / "a/b/file.json", 10).value_or(""), "{}");
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a/b/file.json"), 0600u);
  // A bare file name has an empty parent path, so there is no folder to put the temporary file in.
  auto refused = write_atomically("file.json", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "INVALID_PACKAGE_PATH");
}

}  // namespace
}  // namespace ksd::processes::packages
