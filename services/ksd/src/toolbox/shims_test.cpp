// The shims and stubs: their exact bytes, and their behaviour under the real /bin/sh.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files/fd.h"
#include "base/process/child.h"
#include "toolbox/test_support.h"
#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

const char* const kStub =
    "#!/bin/sh\n"
    "echo \"pip isn't part of Kest's Python on this Mac, which has Pillow, pillow-heif, NumPy, SciPy, "
    "scikit-image, OpenCV and pyvips. For another package, run uv run --with <package> python3 \xe2\x80\xa6, or "
    "uvx <tool> for a command-line tool; neither changes Kest's Python.\" >&2\n"
    "exit 1\n";

std::string expected_shim(const std::string& quoted, const std::string& program) {
  return "#!/bin/sh\n"
         "toolbox=" + quoted + "\n"
         "waited=0\n"
         "while :; do\n"
         "  if current=$(/usr/bin/readlink \"$toolbox/current\") && [ -x \"$toolbox/$current/" + program +
         "\" ]; then\n"
         "    export UV_PYTHON=\"$toolbox/$current/env/bin/python3\" UV_PYTHON_DOWNLOADS=never "
         "UV_CACHE_DIR=\"$HOME/.cache/uv\"\n"
         "    exec \"$toolbox/$current/" + program + "\" \"$@\"\n"
         "  fi\n"
         "  if [ -e \"$toolbox/failed\" ] || [ \"$waited\" -ge 900 ]; then\n"
         "    /bin/cat \"$toolbox/message\" >&2\n"
         "    exit 1\n"
         "  fi\n"
         "  [ \"$waited\" = 0 ] && /bin/cat \"$toolbox/message\" >&2\n"
         "  waited=$((waited + 1))\n"
         "  /bin/sleep 1\n"
         "done\n";
}

// A state directory whose name holds a single quote, so the toolbox folder does too.
class ShimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = dir.root() / "it's state";
    fs::create_directory(state);
    toolbox.emplace(state, small_texts());
    auto wrapped = toolbox->wrap();
    ASSERT_TRUE(wrapped) << wrapped.error().chain();
  }
  fs::path bin(const std::string& name) const { return toolbox->folder() / "bin" / name; }

  // Starts a program with its output and error in files.
  kest::process::Child start(const fs::path& program, std::vector<std::string> args) {
    out = kest::files::Fd(::open((dir.root() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    err = kest::files::Fd(::open((dir.root() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    null = kest::files::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    kest::process::Command command;
    command.program = program.string();
    command.args = std::move(args);
    command.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.root().string()}};
    command.fds = {{0, null.get()}, {1, out.get()}, {2, err.get()}};
    auto child = kest::process::spawn(command);
    EXPECT_TRUE(child) << child.error().chain();
    return std::move(*child);
  }
  std::string output() const { return slurp(dir.root() / "out"); }
  std::string errors() const { return slurp(dir.root() / "err"); }
  bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  StateDir dir;
  fs::path state;
  std::optional<Toolbox> toolbox;
  kest::files::Fd out, err, null;
};

TEST_F(ShimsTest, EightFilesByteForByte) {
  const std::string quoted = "'" + dir.root().string() + "/it'\\''s state-toolbox'";
  const std::pair<const char*, const char*> shims[] = {{"python3", "env/bin/python3"},
                                                       {"python", "env/bin/python3"},
                                                       {"python3.11", "env/bin/python3"},
                                                       {"uv", "uv/bin/uv"},
                                                       {"uvx", "uv/bin/uvx"}};
  for (const auto& [name, program] : shims) {
    EXPECT_EQ(slurp(bin(name)), expected_shim(quoted, program)) << name;
    EXPECT_EQ(mode_of(bin(name)), 0555u);
  }
  for (const char* name : {"pip", "pip3", "pip3.11"}) {
    EXPECT_EQ(slurp(bin(name)), kStub) << name;
    EXPECT_EQ(mode_of(bin(name)), 0555u);
  }
  EXPECT_EQ(mode_of(toolbox->folder()), 0700u);
  // Written again at every start, in place.
  ASSERT_TRUE(toolbox->wrap());
  EXPECT_EQ(slurp(bin("pip")), kStub);
}

TEST_F(ShimsTest, WaitsThenRunsTheCurrentProgramWithItsArgumentsIntact) {
  put(toolbox->folder() / "message", "Kest is starting to set up Python.\n");
  auto child = start(bin("python3"), {"a b", "c'd", "", "$HOME"});
  ASSERT_TRUE(wait_until([&] { return !errors().empty(); }));
  std::this_thread::sleep_for(1500ms);  // another poll or two: the message is not repeated
  EXPECT_EQ(errors(), "Kest is starting to set up Python.\n");
  const fs::path python = toolbox->version_folder() / "env/bin/python3";
  put(python, "#!/bin/sh\nprintf '<%s>\\n' \"$@\"\necho \"$UV_PYTHON $UV_PYTHON_DOWNLOADS $UV_CACHE_DIR\"\n");
  fs::permissions(python, fs::perms(0755));
  fs::create_directory_symlink(toolbox->version(), toolbox->folder() / "current");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(output(), "<a b>\n<c'd>\n<>\n<$HOME>\n" + toolbox->folder().string() + "/" + toolbox->version() +
                          "/env/bin/python3 never " + dir.root().string() + "/.cache/uv\n");
}

TEST_F(ShimsTest, GivesUpOnceTheInstallerFails) {
  put(toolbox->folder() / "message", "waiting\n");
  auto child = start(bin("uv"), {"pip", "list"});
  ASSERT_TRUE(wait_until([&] { return !errors().empty(); }));
  toolbox->tell("failed", "broken.", "Kest couldn't set up Python on this Mac: broken.");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(errors(), "waiting\nKest couldn't set up Python on this Mac: broken.\n");
}

TEST_F(ShimsTest, PipStubsRefuseWhateverTheState) {
  fs::create_directories(toolbox->version_folder() / "env/bin");
  fs::create_directory_symlink(toolbox->version(), toolbox->folder() / "current");
  for (const char* name : {"pip", "pip3", "pip3.11"}) {
    auto child = start(bin(name), {"install", "requests"});
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << name;
    EXPECT_NE(errors().find("pip isn't part of Kest's Python on this Mac"), std::string::npos);
    EXPECT_EQ(output(), "");
  }
}

TEST(Wrap, RefusesAFolderThatIsNotUtf8) {
  StateDir dir;
  const fs::path state = dir.root() / "st\xff";
  fs::create_directory(state);
  auto wrapped = Toolbox(state, small_texts()).wrap();
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), kPathNotRepresentable);
}

TEST(Installed, NothingInAProcessThatNeverStartedTheToolbox) {
  EXPECT_FALSE(installed());
  EXPECT_FALSE(imports());
}

}  // namespace
}  // namespace ksd::toolbox
