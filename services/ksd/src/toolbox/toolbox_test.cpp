// The toolbox folder: version, sizes, status files, readiness, refusal, switch, seal and
// atomic writes, and the shipped texts.
#include "toolbox/toolbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "toolbox/test_support.h"

namespace ksd::toolbox {
namespace {
namespace fs = std::filesystem;
using kest::json::Json;
using namespace testing;

TEST(Digest, LengthPrefixedTextsGiveTheVersion) {
  Toolbox toolbox("/x/state", small_texts());
  EXPECT_EQ(toolbox.version(), "2aa6741bc9c8a02f");
  EXPECT_EQ(toolbox.folder(), fs::path("/x/state-toolbox"));
  EXPECT_EQ(toolbox.processes(), fs::path("/x/state/processes"));
  // Moving one byte from one text to the next changes the version.
  Texts moved = small_texts();
  moved.requirements = "a==1";
  moved.build_constraints = "\nb==2\n";
  EXPECT_NE(digest(moved), toolbox.version());
  EXPECT_EQ(digest(moved).size(), 16u);
}

TEST(Shipped, TextsHoldNoUnlearntValuesAndMatchTheirSizes) {
  const Texts& t = shipped();
  EXPECT_EQ(t.format, "1");
  EXPECT_EQ(t.python, "3.11.17\n");
  auto records = uv_records(t.uv_lock);
  ASSERT_TRUE(records) << records.error().chain();
  ASSERT_EQ(records->size(), 4u);
  const char* names[] = {"libcxx", "libzlib", "uv", "zstd"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*records)[i].name(), names[i]);
    EXPECT_FALSE((*records)[i].field("sha256"));
  }
  EXPECT_EQ((*records)[2].version().text(), "0.13.1");
  for (const std::string* text : {&t.requirements, &t.build_constraints}) {
    EXPECT_EQ(text->find("--hash"), std::string::npos);
    EXPECT_NE(text->find("# "), std::string::npos);
  }
  EXPECT_NE(t.requirements.find("\nopencv-python-headless==4.10.0.84\n"), std::string::npos);
  EXPECT_NE(t.build_constraints.find("\nsetuptools==84.0.0\n"), std::string::npos);
  Toolbox toolbox("/x/state");
  auto sizes = toolbox.bytes();
  ASSERT_TRUE(sizes) << sizes.error().chain();
  EXPECT_EQ(*sizes, (std::array<uint64_t, 4>{0, 0, 0, 0}));
  auto json = kest::json::parse(t.installed_size);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)[std::string(platform_key())]["digest"], toolbox.version());
}

TEST(Bytes, MeasuredSizesOnlyForThisVersion) {
  struct Case {
    std::string text;
    bool ok;
    std::array<uint64_t, 4> sizes;
    std::string error;
  };
  const std::string key(platform_key());
  const Case cases[] = {
      {small_texts().installed_size, true, {10, 20, 30, 0}, ""},
      {"{\"" + key + "\":{\"digest\":\"0000000000000000\",\"steps\":[10,20,30]}}", true, {0, 0, 0, 0}, ""},
      {"{\"macos-arm64\":{\"digest\":\"2aa6741bc9c8a02f\",\"steps\":[1,2,3]}}", false, {}, "installed-size.json has no " + key},
      {"{\"" + key + "\":{\"digest\":\"2aa6741bc9c8a02f\",\"steps\":[1,2]}}", false, {}, ""},
      {"{\"" + key + "\":{\"digest\":\"2aa6741bc9c8a02f\",\"steps\":[1,-2,3]}}", false, {}, ""},
      {"not json", false, {}, ""},
  };
  for (const auto& c : cases) {
    Texts t = small_texts();
    t.installed_size = c.text;
    auto sizes = Toolbox("/x/state", t).bytes();
    ASSERT_EQ(sizes.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*sizes, c.sizes);
    } else if (!c.error.empty()) {
      EXPECT_EQ(sizes.error().chain(), c.error);
    }
  }
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(toolbox.folder(), ec); }
  StateDir dir;
  Toolbox toolbox{dir.state(), small_texts()};
  std::error_code ec;
  fs::path at(const std::string& name) const { return toolbox.folder() / name; }
};

TEST_F(FolderTest, StatusFilesAndTheFailedMark) {
  toolbox.tell("failed", "it broke.", "Kest couldn't: it broke.");
  EXPECT_EQ(slurp(at("message")), "Kest couldn't: it broke.\n");
  EXPECT_TRUE(fs::exists(at("failed")));
  EXPECT_EQ(mode_of(at("failed")), 0644u);
  EXPECT_EQ(mode_of(at("status.json")), 0644u);
  EXPECT_EQ(mode_of(at("message")), 0644u);
  const std::string text = slurp(at("status.json"));
  auto json = kest::json::parse(text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "state", "message", "updated"}));
  EXPECT_EQ((*json)["pid"], ::getpid());
  EXPECT_EQ((*json)["state"], "failed");
  EXPECT_GT((*json)["updated"].get<uint64_t>(), 1'700'000'000'000u);

  toolbox.step(2, "Downloading Python 3.11.17");
  EXPECT_FALSE(fs::exists(at("failed")));
  auto step = json_of(at("status.json"));
  EXPECT_EQ(step["state"], "installing");
  EXPECT_EQ(step["message"], "Downloading Python 3.11.17 (step 2 of 4)…");
  EXPECT_EQ(step["done"], 10);
  EXPECT_EQ(step["total"], 60);
  EXPECT_EQ(slurp(at("message")),
            "Kest is still setting up Python on this Mac: Downloading Python 3.11.17, step 2 of 4. This command "
            "goes on once it is ready.\n");
  toolbox.step(4, "Checking it");
  step = json_of(at("status.json"));
  EXPECT_EQ(step["done"], step["total"]);
  toolbox.step(1, "Downloading uv");
  EXPECT_EQ(json_of(at("status.json"))["done"], 0);
}

TEST_F(FolderTest, AReasonWithBytesThatAreNotUtf8IsStillWritten) {
  toolbox.tell("failed", "create /x/\xff: denied.", "Kest couldn't: create /x/\xff: denied.");
  EXPECT_EQ(json_of(at("status.json"))["message"], "create /x/\xef\xbf\xbd: denied.");
  EXPECT_EQ(slurp(at("message")), "Kest couldn't: create /x/\xef\xbf\xbd: denied.\n");
}

TEST_F(FolderTest, UnmeasuredStepsHaveNoProgress) {
  Texts t = small_texts();
  t.installed_size = "{}";
  Toolbox other(dir.state(), t);
  other.step(3, "Installing x");
  auto step = json_of(at("status.json"));
  EXPECT_FALSE(step.contains("done"));
  EXPECT_FALSE(step.contains("total"));
}

TEST_F(FolderTest, AStatusThatCannotBeWrittenFailsNobody) {
  fs::remove_all(toolbox.folder());
  toolbox.tell("installing", "Starting…", "detail");  // logged only
  EXPECT_FALSE(fs::exists(toolbox.folder()));
}

TEST_F(FolderTest, ReadyStatusNamesTheModulesThatCannotLoad) {
  fs::create_directories(toolbox.version_folder());
  toolbox.ready_now();
  auto status = json_of(at("status.json"));
  EXPECT_EQ(status["message"], "Python 3.11.17 with " + std::string(kModuleList) + ".");
  EXPECT_FALSE(status.contains("imports"));
  EXPECT_EQ(slurp(at("message")), "\n");
  put(toolbox.version_folder() / "imports.json",
      R"({"python":"3.11.17","modules":{"numpy":"2.4.6"},"missing":{"pyvips":"no","cv2":"Illegal instruction"},"x":1})");
  toolbox.ready_now();
  status = json_of(at("status.json"));
  EXPECT_EQ(status["message"],
            "Python 3.11.17 with " + std::string(kModuleList) + ", except OpenCV, pyvips, which can't load on this Mac.");
  EXPECT_EQ(status["imports"]["missing"]["cv2"], "Illegal instruction");
  EXPECT_EQ(status["imports"]["modules"]["numpy"], "2.4.6");
  // A record without "missing" is refused and the status says nothing of modules.
  put(toolbox.version_folder() / "imports.json", R"({"python":"3.11.17","modules":{}})");
  toolbox.ready_now();
  EXPECT_FALSE(json_of(at("status.json")).contains("imports"));
}

TEST_F(FolderTest, UnloadableAndRefused) {
  EXPECT_FALSE(toolbox.refused());
  put(at("unloadable"), "0123456789abcdef\nother version\n");
  EXPECT_FALSE(toolbox.refused());
  put(at("unloadable"), toolbox.version() + "\nits Python couldn't import NumPy: x");
  EXPECT_EQ(toolbox.refused(), "its Python couldn't import NumPy: x");
  put(at("unloadable"), toolbox.version());
  EXPECT_FALSE(toolbox.refused());
  toolbox.unloadable("r");
  auto status = json_of(at("status.json"));
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["message"], "Kest's Python can't run on this Mac: r.");
  EXPECT_EQ(slurp(at("message")),
            "Kest's Python can't run on this Mac: r. An update of Kest may fix it; until then, bash's packages can "
            "install python from conda-forge for a command.\n");
  EXPECT_TRUE(fs::exists(at("failed")));
}

TEST_F(FolderTest, ReadyNeedsTheLinkAndTheSealedFile) {
  EXPECT_FALSE(toolbox.ready());
  fs::create_directories(toolbox.version_folder());
  fs::create_directory_symlink(toolbox.version(), at("current"));
  EXPECT_FALSE(toolbox.ready());
  fs::create_directory(toolbox.version_folder() / "sealed");
  EXPECT_FALSE(toolbox.ready());
  fs::remove(toolbox.version_folder() / "sealed");
  put(toolbox.version_folder() / "sealed", "");
  EXPECT_TRUE(toolbox.ready());
  fs::remove(at("current"));
  fs::create_directory_symlink("0123456789abcdef", at("current"));
  EXPECT_FALSE(toolbox.ready());
}

TEST_F(FolderTest, SwitchKeepsThisAndThePreviousVersionOnly) {
  for (const char* name : {"1111111111111111", "aaaaaaaaaaaaaaaa", "BBBBBBBBBBBBBBBB", "work", "bin",
                           "ccccccccccccccc", "ddddddddddddddddd", "gggggggggggggggg"})
    fs::create_directories(at(name) / "inside");
  put(at("status.json"), "{}");
  fs::create_directories(toolbox.version_folder());
  fs::create_directory_symlink("1111111111111111", at("current"));
  put(at("current.next"), "stale");
  ASSERT_TRUE(toolbox.switch_current());
  EXPECT_EQ(fs::read_symlink(at("current")), fs::path(toolbox.version()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("current.next"))));
  for (const char* gone : {"aaaaaaaaaaaaaaaa", "BBBBBBBBBBBBBBBB"}) EXPECT_FALSE(fs::exists(at(gone))) << gone;
  for (const char* kept : {"1111111111111111", "work", "bin", "ccccccccccccccc", "ddddddddddddddddd",
                           "gggggggggggggggg", "status.json"})
    EXPECT_TRUE(fs::exists(at(kept))) << kept;
  EXPECT_TRUE(fs::exists(toolbox.version_folder()));
  // An unreadable "current" keeps no previous version.
  fs::remove(at("current"));
  ASSERT_TRUE(toolbox.switch_current());
  EXPECT_FALSE(fs::exists(at("1111111111111111")));
}

TEST_F(FolderTest, SealMakesFilesReadOnlyAndLeavesLinksAndFolders) {
  const fs::path v = toolbox.version_folder();
  put(v / "env/bin/tool", "#!/bin/sh\n");
  fs::permissions(v / "env/bin/tool", fs::perms(0700));
  put(v / "env/lib/data", "x");
  fs::permissions(v / "env/lib/data", fs::perms(0640));
  fs::permissions(v / "env/lib", fs::perms(0750));
  put(dir.root() / "outside", "o");
  fs::permissions(dir.root() / "outside", fs::perms(0600));
  fs::create_symlink(dir.root() / "outside", v / "env/link");
  ASSERT_TRUE(seal(v));
  EXPECT_EQ(mode_of(v / "env/bin/tool"), 0555u);
  EXPECT_EQ(mode_of(v / "env/lib/data"), 0444u);
  EXPECT_EQ(mode_of(v / "env/lib"), 0750u);
  EXPECT_EQ(mode_of(dir.root() / "outside"), 0600u);
  EXPECT_FALSE(seal(v / "missing"));
}

TEST_F(FolderTest, WriteReplacesWithTheModeAndNeedsAParent) {
  ASSERT_TRUE(write(at("file"), "one", 0444));
  ASSERT_TRUE(write(at("file"), "two", 0644));
  EXPECT_EQ(slurp(at("file")), "two");
  EXPECT_EQ(mode_of(at("file")), 0644u);
  auto bare = write("file", "x", 0644);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().chain(), kInvalidPath);
  EXPECT_FALSE(write(at("missing/file"), "x", 0644));
  for (const auto& entry : fs::directory_iterator(toolbox.folder()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

TEST_F(FolderTest, LockFileIsMadePrivateAndKeptOpen) {
  fs::permissions(toolbox.folder(), fs::perms(0700));
  auto lock = toolbox.lock_file();
  ASSERT_TRUE(lock) << lock.error().chain();
  EXPECT_TRUE(fs::is_regular_file(at("lock")));
  fs::permissions(toolbox.folder(), fs::perms(0755));
  EXPECT_FALSE(toolbox.lock_file());
}

TEST(Interpreter, TheFirstMatchingPythonOfThatVersion) {
  StateDir dir;
  const fs::path python = dir.root() / "python";
  put(python / "cpython-3.11.1-linux/bin/python3", "");
  put(python / "cpython-3.11.17/bin/python3", "");
  fs::create_directories(python / "cpython-3.11.17-dir/bin/python3");
  auto none = interpreter(python, "3.11.17");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "uv installed no Python 3.11.17");
  put(python / "cpython-3.11.17-x86_64-linux-gnu/bin/python3.11", "");
  fs::create_symlink("python3.11", python / "cpython-3.11.17-x86_64-linux-gnu/bin/python3");
  auto found = interpreter(python, "3.11.17");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, python / "cpython-3.11.17-x86_64-linux-gnu/bin/python3");
  EXPECT_FALSE(interpreter(dir.root() / "nowhere", "3.11.17"));
  put(python / "\xff", "");
  EXPECT_TRUE(interpreter(python, "3.11.17"));
}

}  // namespace
}  // namespace ksd::toolbox
