// `describe` and `install_once` on toolbox folders in each state.
#include <gtest/gtest.h>
#include <sys/file.h>

#include "egress/egress.h"
#include "toolbox/runs.h"
#include "toolbox/test_support.h"
#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace {
namespace fs = std::filesystem;
using kest::json::Json;
using namespace testing;

// Without a texts argument describe() uses the shipped ones, so this list has to change along with
// the pins.
TEST(Describe, NeverInstalledIsMissingWithTheShippedContents) {
  StateDir dir;
  auto described = describe(dir.state());
  ASSERT_TRUE(described) << described.error().chain();
  auto text = kest::json::dump(*described);
  ASSERT_TRUE(text);
  // Comparing the dumped text up to "packages" checks the order of the keys as well as their
  // values.
  EXPECT_EQ(text->substr(0, text->find(",\"packages\"")),
            R"({"state":"missing","message":null,"done":null,"total":null,"size":0)");
  const Json& packages = (*described)["packages"];
  // Four records of the uv lock, then Python, then the 15 pins of requirements.txt make 20, in
  // that order.
  ASSERT_EQ(packages.size(), 20u);
  const std::pair<const char*, const char*> expected[] = {
      {"libcxx", "23.1.3"},      {"libzlib", "1.3.2"},   {"uv", "0.13.1"},
      {"zstd", "1.5.7"},         {"Python", "3.11.17"},  {"cffi", "2.1.1"},
      {"imageio", "2.38.1"},     {"lazy-loader", "0.6"}, {"networkx", "3.6.1"},
      {"numpy", "2.4.6"},        {"opencv-python-headless", "4.10.0.84"},
      {"packaging", "26.3"},     {"pillow", "13.0.0"},   {"pillow-heif", "1.8.1"},
      {"pycparser", "3.11"},     {"pyvips", "3.2.0"},    {"pyvips-binary", "8.18.7"},
      {"scikit-image", "0.26.0"}, {"scipy", "1.17.1"},   {"tifffile", "2026.3.3"},
  };
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(packages[i]["name"], expected[i].first) << i;
    EXPECT_EQ(packages[i]["version"], expected[i].second) << i;
  }
  const fs::path folder = dir.root() / "state-toolbox";
  // Describing is not purely a read: it leaves behind a private folder and the lock file it needed
  // for its check.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fs::is_regular_file(folder / "lock"));
}

// One toolbox is taken through failed, installing, missing and ready, with describe() called
// afresh after each change on disk.
TEST(Describe, StatesFromTheLockAndTheLastStatus) {
  StateDir dir;
  Texts texts = small_texts();
  // Three shapes of pin: a continued line, one with blanks and trailing words, and "c==" with no
  // version, which must not be listed.
  texts.requirements = "# pins\na==1 \\\n  --hash=sha256:00\n b == 2.0 extra\nc==\n";
  // The digest ties the sizes to these texts, so it is taken after the requirements have been
  // changed.
  texts.installed_size =
      "{\"" + std::string(platform_key()) + "\":{\"digest\":\"" + digest(texts) + "\",\"steps\":[10,20,30]}}";
  Toolbox toolbox(dir.state(), texts);
  fs::create_directories(toolbox.folder());
  fs::permissions(toolbox.folder(), fs::perms(0700));
  auto state = [&] { return (*describe(dir.state(), texts)); };

  // A failure with no installer running.
  toolbox.tell("failed", "uv didn't install. Kest tries again in a minute.", "d");
  Json failed = state();
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["message"], "uv didn't install. Kest tries again in a minute.");
  EXPECT_TRUE(failed["done"].is_null());
  // The sum of the three step sizes, 10 + 20 + 30.
  EXPECT_EQ(failed["size"], 60);
  EXPECT_EQ(failed["packages"].dump(), R"([{"name":"Python","version":"3.11.17"},{"name":"a","version":"1"},)"
                                       R"({"name":"b","version":"2.0"}])");

  // An installer holds the lock during step 2.
  auto lock = toolbox.lock_file();
  ASSERT_TRUE(lock);
  // describe() opens the lock file for itself, and flock conflicts between separate openings even
  // in one process, so the test can play the installer.
  ASSERT_EQ(::flock(lock->get(), LOCK_EX), 0);
  toolbox.step(2, "Downloading Python 3.11.17");
  Json installing = state();
  EXPECT_EQ(installing["state"], "installing");
  EXPECT_EQ(installing["message"], "Downloading Python 3.11.17 (step 2 of 4)…");
  // During step 2 only step 1 counts as done, hence 10 of 60.
  EXPECT_EQ(installing["done"], 10);
  EXPECT_EQ(installing["total"], 60);
  // Replacing the descriptor closes it, which frees the lock while status.json still says an
  // installation is under way.
  lock = kest::Result<kest::files::Fd>(kest::files::Fd());

  // The status of an installer that is gone, or a status that cannot be read.
  EXPECT_EQ(state()["state"], "missing");
  EXPECT_TRUE(state()["message"].is_null());
  // The closing brace is missing, so the text doesn't parse and the failure it names is ignored.
  // The complete object below is believed, and its absent message comes out as null.
  put(toolbox.folder() / "status.json", "{\"state\":\"failed\"");
  EXPECT_EQ(state()["state"], "missing");
  put(toolbox.folder() / "status.json", "{\"state\":\"failed\"}");
  EXPECT_EQ(state()["state"], "failed");
  EXPECT_TRUE(state()["message"].is_null());

  // Ready: the status is not looked at.
  fs::create_directories(toolbox.version_folder());
  // Ready takes both the `sealed` file in the version folder and the `current` link. The failed
  // status written above is still on disk and must not show.
  put(toolbox.version_folder() / "sealed", "");
  ASSERT_TRUE(toolbox.switch_current());
  Json ready = state();
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_TRUE(ready["message"].is_null());
}

TEST(Describe, ABadUvLockOrSizeFileIsAnError) {
  StateDir dir;
  Texts texts = small_texts();
  // A record with only a name is not accepted, and describe() then fails as a whole and doesn't
  // return a shorter package list.
  texts.uv_lock = "[{\"name\":\"uv\"}]";
  EXPECT_FALSE(describe(dir.state(), texts));
  texts = small_texts();
  texts.installed_size = "{}";
  auto sized = describe(dir.state(), texts);
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().chain(), "installed-size.json has no " + std::string(platform_key()));
}

TEST(InstallOnce, ARefusedVersionFailsAgainWithoutAnAttempt) {
  StateDir dir;
  Toolbox toolbox(dir.state(), small_texts());
  fs::create_directories(toolbox.folder());
  fs::permissions(toolbox.folder(), fs::perms(0700));
  fs::permissions(dir.state(), fs::perms(0700));
  // The file holds the version, a newline and the reason. The version must equal the one
  // install_once works out, so both sides use small_texts().
  put(toolbox.folder() / "unloadable", toolbox.version() + "\nits Python couldn't import NumPy: x");
  auto once = install_once(dir.state(), {"pypi.org"}, small_texts());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().chain(), "Kest's Python can't run on this Mac: its Python couldn't import NumPy: x");
  EXPECT_EQ(json_of(toolbox.folder() / "status.json")["message"],
            "Kest's Python can't run on this Mac: its Python couldn't import NumPy: x.");
  // No lock file shows that no attempt was begun, while the python3 shim is there because wrap()
  // runs before the refusal is looked up.
  EXPECT_FALSE(fs::exists(toolbox.folder() / "lock"));
  EXPECT_TRUE(fs::exists(toolbox.folder() / "bin/python3"));
}

// Checks that one failure reaches three places: the returned error, status.json and the `message`
// file.
TEST(InstallOnce, AFailedAttemptWritesItsReasonWithoutARetry) {
  StateDir dir;
  fs::permissions(dir.state(), fs::perms(0700));
  ASSERT_TRUE(egress::serve());
  auto once = install_once(dir.state(), {"pypi.org"});
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().chain().starts_with("uv didn't install: ")) << once.error().chain();
  Toolbox toolbox(dir.state());
  auto status = json_of(toolbox.folder() / "status.json");
  EXPECT_EQ(status["state"], "failed");
  // The message ends right after the reason, with no time for another try, unlike the background
  // task's.
  EXPECT_EQ(status["message"], brief(once.error().chain()) + ".");
  EXPECT_EQ(slurp(toolbox.folder() / "message"),
            "Kest couldn't set up Python on this Mac: " + brief(once.error().chain()) + ".\n");
  EXPECT_TRUE(fs::exists(toolbox.folder() / "failed"));
  EXPECT_FALSE(fs::exists(toolbox.version_folder() / "uv"));
  // prepare_directory refuses the relative path, so its own error comes back without the "uv
  // didn't install" prefix of an attempt.
  auto relative = install_once("relative", {"pypi.org"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().chain(), "desktop directory must be absolute");
}

}  // namespace
}  // namespace ksd::toolbox
