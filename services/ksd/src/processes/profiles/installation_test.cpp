/*
 * Builds small runtime folders on disk and checks what grant() accepts, which paths it returns and
 * which installations offered_runtimes lists. The fixture gives a test its temporary base and a
 * helper that writes a file with a given mode. Two tests run tables of entries with the expected
 * error code, where an empty code means the grant must pass. The last test changes the folders
 * between calls, because the list is worked out from disk again at each call.
 */
#include "processes/profiles/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "processes/chromium/chromium.h"

namespace ksd::processes::profiles {
namespace {
namespace fs = std::filesystem;

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-grant-"));
    // grant() returns resolved paths, so the base is resolved too; if the temporary folder lay
    // behind a link, the string comparisons below would fail otherwise.
    base_ = fs::canonical(dir_.path());
  }
  // A file at `relative` below the base, with `mode`.
  fs::path file(const std::string& relative, mode_t mode) {
    const fs::path path = base_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement. The mode is set afterwards because
    // a new file's mode depends on the umask.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-unused-"));
  fs::path base_;
};

// A kind without a row in kRuntimePrograms gets an empty program name, which fails the prefix
// check, so the two tables must grow together.
TEST(Installation, EveryKindHasOneProgramInItsBin) {
  for (const auto& row : kRuntimeKinds) {
    const std::string_view program = program_of(row.kind);
    EXPECT_TRUE(program.starts_with(std::string(kRuntimeBin) + "/")) << row.word;
  }
  EXPECT_EQ(wire_number(RuntimeKind::chromium), 4);
  EXPECT_EQ(wire_number(RuntimeKind::ks), 3);
}

// Each entry with the code its grant fails with ("" when it passes).
TEST_F(InstallationTest, GrantRules) {
  file("node/bin/node", 0755);
  file("plain/bin/node", 0644);
  // Makes bin/node a directory, which resolves inside the root but is not a regular file.
  file("dir/bin/node/keep", 0755);
  file("outside/node", 0755);
  fs::create_directories(base_ / "linked/bin");
  // The link resolves to outside/node, beyond linked, so the root is invalid even though the
  // target is executable.
  fs::create_symlink(base_ / "outside/node", base_ / "linked/bin/node");
  fs::create_directories(base_ / "inner/bin");
  file("inner/real-node", 0755);
  // A relative link starts from its own folder: inner/bin/../real-node is inner/real-node, still
  // inside the root, so this one passes.
  fs::create_symlink("../real-node", base_ / "inner/bin/node");
  fs::create_symlink(base_ / "node", base_ / "root-link");
  const std::string b = base_.string();
  struct Case {
    RuntimeInstallation entry;
    std::string code;
  } cases[] = {
      {{"node.v1", RuntimeKind::node, b + "/node"}, ""},
      {{"node.v1", RuntimeKind::node, b + "/root-link"}, ""},
      {{"node.v1", RuntimeKind::node, b + "/inner"}, ""},
      {{"node.v1", RuntimeKind::node, b + "/outside/../node"}, ""},
      {{"node.v2", RuntimeKind::node, b + "/node"}, "UNSUPPORTED_RUNTIME"},
      {{"blender.v1", RuntimeKind::node, b + "/node"}, "UNSUPPORTED_RUNTIME"},
      {{"node.v1", RuntimeKind::node, "node"}, "INVALID_RUNTIME_ROOT"},
      {{"node.v1", RuntimeKind::node, ""}, "INVALID_RUNTIME_ROOT"},
      {{"node.v1", RuntimeKind::node, b + "/plain"}, "RUNTIME_NOT_EXECUTABLE"},
      {{"node.v1", RuntimeKind::node, b + "/dir"}, "INVALID_RUNTIME_ROOT"},
      {{"node.v1", RuntimeKind::node, b + "/linked"}, "INVALID_RUNTIME_ROOT"},
      {{"node.v1", RuntimeKind::node, b + "/outside"}, "INVALID_RUNTIME_ROOT"},
      {{"node.v1", RuntimeKind::node, b + "/inner/../outside"}, "INVALID_RUNTIME_ROOT"},
  };
  for (const auto& c : cases) {
    auto grant = c.entry.grant();
    if (c.code.empty()) {
      ASSERT_TRUE(grant) << c.entry.root << ": " << grant.error().chain();
      EXPECT_EQ(grant->kind, RuntimeKind::node);
      EXPECT_EQ(grant->root, (base_ / (c.entry.root.find("inner") != std::string::npos ? "inner" : "node")).string());
      EXPECT_EQ(grant->bin, grant->root + "/bin");
    } else {
      ASSERT_FALSE(grant) << c.entry.root;
      EXPECT_EQ(grant.error().message(), c.code) << c.entry.id << " " << c.entry.root;
    }
  }
  // A root that does not resolve is a system error.
  auto missing = RuntimeInstallation{"node.v1", RuntimeKind::node, b + "/nothing"}.grant();
  ASSERT_FALSE(missing);
  // ENOENT comes from resolving the root itself. A root that exists without its program, such as
  // outside in the table, gives INVALID_RUNTIME_ROOT instead.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

// An agent's grant is its program and the program's folder, whether the root names the
// program or a folder holding it in "bin".
TEST_F(InstallationTest, AnAgentsGrantIsItsProgram) {
  const fs::path in_bin = file("claude/bin/claude", 0755);
  const fs::path program = file("tools/codex", 0755);
  file("plain/codex", 0644);
  // The grant names the target tools/codex, so its bin is tools and not the folder of the link.
  fs::create_symlink(program, base_ / "codex-link");
  // The root tools is a directory, so bin/codex is looked for below it and tools/codex does not
  // count. The id is compared with the kind before the root is touched, so claude-code.v1 with the
  // kind codex fails on that alone.
  struct Case {
    RuntimeInstallation entry;
    std::string root, code;
  } cases[] = {
      {{"claude-code.v1", RuntimeKind::claude_code, (base_ / "claude").string()}, in_bin.string(), ""},
      {{"claude-code.v1", RuntimeKind::claude_code, in_bin.string()}, in_bin.string(), ""},
      {{"codex.v1", RuntimeKind::codex, program.string()}, program.string(), ""},
      {{"codex.v1", RuntimeKind::codex, (base_ / "codex-link").string()}, program.string(), ""},
      {{"codex.v1", RuntimeKind::codex, (base_ / "plain/codex").string()}, "", "RUNTIME_NOT_EXECUTABLE"},
      {{"codex.v1", RuntimeKind::codex, (base_ / "tools").string()}, "", "INVALID_RUNTIME_ROOT"},
      {{"claude-code.v1", RuntimeKind::codex, program.string()}, "", "UNSUPPORTED_RUNTIME"},
      // Other kinds never take a program for their root.
      {{"node.v1", RuntimeKind::node, program.string()}, "", "INVALID_RUNTIME_ROOT"},
  };
  for (const auto& c : cases) {
    auto grant = c.entry.grant();
    if (c.code.empty()) {
      ASSERT_TRUE(grant) << c.entry.root << ": " << grant.error().chain();
      EXPECT_EQ(grant->kind, c.entry.kind);
      EXPECT_EQ(grant->root, c.root);
      EXPECT_EQ(grant->bin, fs::path(c.root).parent_path().string());
    } else {
      ASSERT_FALSE(grant) << c.entry.root;
      EXPECT_EQ(grant.error().message(), c.code) << c.entry.root;
    }
  }
}

TEST_F(InstallationTest, OfferedAreTheConfiguredThatPassThenTheInstalledChromium) {
  // The agent search probes programs under the daemon's helper guard, which this test
  // program is not: the agents are skipped here (and tried through the real daemon).
  ::setenv("KSD_SKIP_CLAUDE_CODE", "1", 1);
  ::setenv("KSD_SKIP_CODEX", "1", 1);
  file("node/bin/node", 0755);
  file("blender/bin/blender", 0755);
  // This program passes grant(), so the empty list below comes from the agent search's rules, here
  // the skip variable.
  file("codex/bin/codex", 0755);
  const fs::path processes = base_ / "processes";
  fs::create_directories(processes);
  // The folder gone is never created, so the grant of ks fails and its entry is dropped while the
  // others keep their order.
  std::vector<RuntimeInstallation> configured = {
      {"node.v1", RuntimeKind::node, (base_ / "node").string()},
      {"ks.v1", RuntimeKind::ks, (base_ / "gone").string()},
      {"blender.v1", RuntimeKind::blender, (base_ / "blender").string()},
  };
  EXPECT_EQ(offered_runtimes(processes, configured), (std::vector{configured[0], configured[2]}));
  // A configured agent is held to the agent rules: skipped, it is not offered.
  EXPECT_EQ(offered_runtimes(processes, {{"codex.v1", RuntimeKind::codex, (base_ / "codex").string()}}),
            std::vector<RuntimeInstallation>{});
  // A runtime removed after the configuration loaded is no longer offered.
  fs::remove(base_ / "node/bin/node");
  EXPECT_EQ(offered_runtimes(processes, configured), (std::vector{configured[2]}));

  // The installed Chromium runtime comes last, only with its marker.
  file("processes/chromium/bin/chromium", 0700);
  // Chromium's program is there but the marker is not, so blender stays the one entry.
  EXPECT_EQ(offered_runtimes(processes, configured).size(), 1u);
  std::ofstream(processes / "chromium/.installed") << "Chromium 1\n";
  auto offered = offered_runtimes(processes, configured);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1], chromium::installation(processes));
  // installable is false while the marker exists, when a Chromium is configured (nothing here
  // creates /opt/c) and when KSD_SKIP_CHROMIUM is set.
  EXPECT_FALSE(chromium::installable(processes, {}));
  fs::remove(processes / "chromium/.installed");
  EXPECT_TRUE(chromium::installable(processes, {}));
  EXPECT_FALSE(chromium::installable(processes, {{"chromium.v1", RuntimeKind::chromium, "/opt/c"}}));
  ::setenv("KSD_SKIP_CHROMIUM", "1", 1);
  EXPECT_FALSE(chromium::installable(processes, {}));
  ::unsetenv("KSD_SKIP_CHROMIUM");
  ::unsetenv("KSD_SKIP_CLAUDE_CODE");
  ::unsetenv("KSD_SKIP_CODEX");
}

}  // namespace
}  // namespace ksd::processes::profiles
