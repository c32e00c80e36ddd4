#include "processes/tools/tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "processes/tools/jailed.h"
#include "shell/available.h"
#include "toolbox/toolbox.h"

namespace ksd::processes::tools {
namespace {
namespace fs = std::filesystem;

TEST(ToolsParse, Table) {
  struct Case {
    std::string output;
    bool ok;
    std::vector<std::string> commands;
    std::string python;
  } cases[] = {
      {"", true, {}, ""},
      {"command ffmpeg\ncommand python3\npython 3.11.2\n", true, {"ffmpeg", "python3"}, "3.11.2"},
      {"command uvx\n", true, {"uvx"}, ""},
      {"command bash\n", false, {}, ""},
      {"command ffmpeg\ncommand ffmpeg\n", false, {}, ""},
      {"python 3.11\npython 3.12\n", false, {}, ""},
      {"python 3.11 beta\n", false, {}, ""},
      {"python \n", false, {}, ""},
      {"command ffmpeg", false, {}, ""},
      {"hello\n", false, {}, ""},
      {"command \xff\n", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto tools = parse(c.output);
    ASSERT_EQ(tools.has_value(), c.ok) << c.output;
    if (!c.ok) continue;
    EXPECT_EQ(tools->commands, c.commands);
    EXPECT_EQ(tools->python_version, c.python);
    EXPECT_TRUE(tools->modules.empty());
    EXPECT_FALSE(tools->modules_unreadable);
  }
}

TEST(ToolsMessage, CarriesTheRecord) {
  Tools tools{{"python3", "ffmpeg"}, {{"numpy", "1.26"}}, true, "3.11.2"};
  auto message = to_message(tools);
  ASSERT_EQ(message.commands_size(), 2);
  EXPECT_EQ(message.commands(1), "ffmpeg");
  EXPECT_EQ(message.python_modules().at("numpy"), "1.26");
  EXPECT_TRUE(message.toolbox_unreadable());
  EXPECT_EQ(message.python_version(), "3.11.2");
}

class JailedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shell::available()) GTEST_SKIP() << "the command jail does not work here";
    dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-tools-"));
    bin_ = fs::canonical(dir_.path()) / "bin";
    fs::create_directory(bin_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void script(const std::string& name, const std::string& body) {
    std::ofstream(bin_ / name) << "#!/bin/sh\n" << body;
    ::chmod((bin_ / name).c_str(), 0755);
  }
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-unused-"));
  fs::path bin_;
  std::string old_path_;
};

TEST_F(JailedTest, ProbeFindsAFakeFfmpegOnThePath) {
  script("ffmpeg", "exit 0\n");
  // A fake python3 first on the PATH, so the version is known.
  script("python3", "echo 3.99.1\n");
  ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  auto tools = run_probe();
  ASSERT_TRUE(tools) << tools.error().chain();
  EXPECT_NE(std::find(tools->commands.begin(), tools->commands.end(), "ffmpeg"), tools->commands.end());
  EXPECT_EQ(tools->commands.front(), "python3");
  EXPECT_EQ(tools->python_version, "3.99.1");
  EXPECT_EQ(to_message(probe()).python_version(), "3.99.1");
}

TEST_F(JailedTest, BadPythonOutputGivesTheDefaultRecord) {
  script("python3", "printf '\\377\\n'\n");
  ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_FALSE(run_probe());
  EXPECT_EQ(probe(), Tools{});
}

// A python3 found on the PATH that cannot run in the jail (a shim reaching outside
// the granted folders, say) is still listed, without a version.
TEST_F(JailedTest, APythonThatCannotRunLeavesOnlyTheVersionOut) {
  script("python3", "exit 126\n");
  ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  auto tools = run_probe();
  ASSERT_TRUE(tools) << tools.error().chain();
  EXPECT_EQ(tools->commands.front(), "python3");
  EXPECT_EQ(tools->python_version, "");
}

TEST_F(JailedTest, RunsAreBounded) {
  JailedRun slow{"slow", {"/bin/sleep", "5"}, {}, {}, {}, std::chrono::milliseconds(300), 4096};
  const auto start = std::chrono::steady_clock::now();
  auto out = run_jailed(slow);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the probe took too long");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  JailedRun chatty{"chatty", {"/bin/sh", "-c", "yes | head -c 10000"}, {}, {}, {}, std::chrono::seconds(5), 100};
  auto big = run_jailed(chatty);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "the probe wrote too much");
  JailedRun failing{"failing", {"/bin/sh", "-c", "echo x; exit 3"}, {}, {}, {}, std::chrono::seconds(5), 100};
  EXPECT_FALSE(run_jailed(failing));
}

}  // namespace
}  // namespace ksd::processes::tools

namespace ksd::processes::tools {
namespace {

// The started toolbox's recorded imports become the modules; an installed toolbox whose
// record cannot be read is reported as unreadable.
TEST_F(JailedTest, ProbeReportsTheStartedToolboxModules) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const fs::path state = fs::canonical(dir_.path()) / "state";
  fs::create_directory(state);
  toolbox::Toolbox box(state);
  toolbox::start(box);  // no runtime here: the shims and the record only
  ASSERT_EQ(toolbox::started_folder(), box.folder());
  Tools nothing = probe();
  EXPECT_TRUE(nothing.modules.empty());
  EXPECT_FALSE(nothing.modules_unreadable);

  fs::create_directories(box.version_folder());
  fs::create_directory_symlink(box.version(), box.folder() / "current");
  EXPECT_EQ(toolbox::installed(), fs::path(box.version()));
  EXPECT_TRUE(probe().modules_unreadable);
  std::ofstream(box.version_folder() / "imports.json") << "{\"python\":\"3.11.17\",\"modules\":{}}";
  EXPECT_TRUE(probe().modules_unreadable);

  std::ofstream(box.version_folder() / "imports.json")
      << R"({"python":"3.11.17","modules":{"PIL":"13.0.0","numpy":"2.4.6"},"missing":{"cv2":"no"}})";
  Tools tools = probe();
  EXPECT_FALSE(tools.modules_unreadable);
  EXPECT_EQ(tools.modules, (std::map<std::string, std::string>{{"PIL", "13.0.0"}, {"numpy", "2.4.6"}}));
  EXPECT_EQ(to_message(tools).python_modules().at("numpy"), "2.4.6");
}

}  // namespace
}  // namespace ksd::processes::tools
