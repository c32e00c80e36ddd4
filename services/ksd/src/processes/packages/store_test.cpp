/*
 * Checks where the package store lands and how paths inside it are built. The checks run in child
 * processes through EXPECT_EXIT, since the store's place and the inherited variable are fixed once
 * per process. A child reports through its exit code: must ends it with 1 at the first failed
 * check, and reaching std::exit(0) means the checks held. KSD_PACKAGES is set or cleared before a
 * store is asked for, so the caller's environment does not decide the result.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files/temporary_directory.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;

// The store's values are set once a process: each case runs in a child of its own.
class StoreTest : public ::testing::Test {
 protected:
  // This style starts the test program again for the child, so the child begins with no store kept
  // and runs the case from its top.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // The case's folder, one a process: a case's child ends with exit(), which destroys
  // statics but never the fixture, so only a static folder goes with the child.
  static const kest::files::TemporaryDirectory& dir() {
    static const kest::files::TemporaryDirectory made = *kest::files::TemporaryDirectory::create("store-");
    return made;
  }
};

// A gtest expectation that fails inside the child would not reach the parent, so a failed check
// becomes the exit code.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    // _Exit skips the destructors of statics, so a failed case leaves its folder in place.
    std::_Exit(1);
  }
}

TEST_F(StoreTest, KeepsTheStoreBesideTheStateDirectory) {
  fs::path base = dir().path();
  // The link makes the passed and the canonical spelling differ, and both must find
  // real/state-packages. state2 begins with the text of state but is no child of it, so it gets
  // its own packages folder. The second keep_beside succeeds without replacing the first store.
  EXPECT_EXIT(
      {
        ::unsetenv(kStoreVariable);
        fs::create_directories(base / "real" / "state");
        fs::create_directory_symlink(base / "real", base / "via");
        fs::path state = base / "via" / "state";
        must(bool(keep_beside(state)), "keep_beside");
        fs::path expected = fs::canonical(base / "via" / "state-packages");
        struct stat st {};
        must(::stat(expected.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700, "mode 0700");
        must(store(state) == expected, "store of the folder as passed");
        must(store(fs::canonical(state)) == expected, "store of the canonical folder");
        must(store(state / "processes" / "x") == expected, "store of a folder beneath");
        must(store("/b/other") == fs::path("/b/other/packages"), "store elsewhere");
        must(store(base / "via" / "state2") == base / "via" / "state2" / "packages",
             "a shared prefix is not inside");
        must(kept(state) == expected, "kept");
        must(!kept("/b/other"), "kept elsewhere");
        fs::create_directories(base / "second");
        must(bool(keep_beside(base / "second")), "second keep_beside");
        must(store(state) == expected && store(base / "second") == base / "second" / "packages",
             "the store does not move");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, RefusesAStoreThatIsNotPrivate) {
  fs::path base = dir().path();
  // The chmod sets 0755 whatever the umask did to the new folder. A refused keep_beside records
  // nothing, so with the variable cleared store goes on to the state's own folder.
  EXPECT_EXIT(
      {
        fs::create_directories(base / "state");
        fs::create_directories(base / "state-packages");
        ::chmod((base / "state-packages").c_str(), 0755);
        auto placed = keep_beside(base / "state");
        must(!placed && placed.error().code() == "UPDATE_DIRECTORY_NOT_PRIVATE", "not private");
        ::unsetenv(kStoreVariable);
        must(store(base / "state") == base / "state" / "packages", "falls back to the state's own folder");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, ASupervisorUsesTheInheritedStore) {
  EXPECT_EXIT(
      {
        ::setenv(kStoreVariable, "/srv/kept-packages", 1);
        must(store("/any/state") == fs::path("/srv/kept-packages"), "inherited");
        must(kept("/other") == fs::path("/srv/kept-packages"), "kept inherited");
        // Read once: a later change has no effect.
        ::setenv(kStoreVariable, "/elsewhere", 1);
        must(store("/any/state") == fs::path("/srv/kept-packages"), "read once");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The first child has already read the variable, so the unset case needs a new process.
  EXPECT_EXIT(
      {
        ::unsetenv(kStoreVariable);
        must(store("/any/state") == fs::path("/any/state/packages"), "own folder");
        must(!kept("/any/state"), "nothing kept");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, NamesEnvironmentsByTheFirstSixteenDigitsAndChecksTheName) {
  // The good name is 16 + 48 = 64 digits. Three bad ones have the right length and fail on their
  // characters: the upper-case one, the path (22 + 42 = 64) and the one ending in a slash (63 + 1
  // = 64).
  EXPECT_EXIT(
      {
        ::setenv(kStoreVariable, "/s", 1);
        const std::string lock = "0123456789abcdef" + std::string(48, 'a');
        must(*environment("/state", lock) == fs::path("/s/envs/0123456789abcdef"), "environment");
        must(*manifest("/state", lock) == fs::path("/s/envs/0123456789abcdef.json"), "manifest");
        must(*lock_file("/state", lock) == fs::path("/s/locks/" + lock + ".json"), "lock file");
        for (const std::string& bad :
             {std::string(), std::string("0123456789abcdef"), std::string(63, 'a'), std::string(65, 'a'),
              std::string(64, 'A'), "../../../../etc/passwd" + std::string(42, 'a'),
              std::string(63, 'a') + "/"}) {
          for (auto f : {&environment, &manifest, &lock_file}) {
            auto path = f("/state", bad);
            must(!path && path.error().code() == kBadLockName, "a malformed name is refused");
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ksd::processes::packages
