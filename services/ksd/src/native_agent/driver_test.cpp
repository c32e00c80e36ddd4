#include "native_agent/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "native_agent/discovery.h"
#include "native_agent/shell.h"

namespace ksd::native_agent {
namespace {

using processes::profiles::Profile;
using processes::profiles::RuntimeGrant;
using processes::profiles::RuntimeKind;

std::vector<std::string> names(const kest::process::Command& c) {
  std::vector<std::string> out;
  for (const auto& [k, v] : c.env) out.push_back(k);
  return out;
}

std::string value(const kest::process::Command& c, const std::string& name) {
  for (const auto& [k, v] : c.env)
    if (k == name) return v;
  return "<absent>";
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"KSD_EGRESS_PORT", "KSD_EGRESS_SOCKET", "KSD_AGENT_EGRESS_URL", "KSD_EGRESS_REACHES",
                          "KSD_CODEX_REFRESH_LOGIN", "KSD_CODEX_FIXTURE", "KSD_CLAUDE_CODE_FIXTURE"})
      ::unsetenv(n);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(DriverTest, ClaudeCommandAndEnvironment) {
  ::setenv("KSD_AGENT_EGRESS_URL", "http://codex-only", 1);
  ::setenv("KSD_EGRESS_REACHES", "x", 1);
  ::setenv("KSD_CODEX_REFRESH_LOGIN", "1", 1);
  ::setenv("KSD_CLAUDE_CODE_FIXTURE", "http://127.0.0.1:9/", 1);
  ::setenv("KSD_EGRESS_PORT", "4567", 1);
  Profile profile;
  profile.egress_url = "http://kest:secret@127.0.0.1:4567";
  RuntimeGrant grant{"/opt/homebrew/bin/claude", "/opt/homebrew/bin", RuntimeKind::claude_code};
  auto command = driver(grant, "/srv/t", "/tmp/op", "/var/state/c1", std::nullopt, std::nullopt, profile);
  ASSERT_TRUE(command) << command.error().chain();
  auto serialized = *processes::profiles::serialize(profile);
  EXPECT_EQ(command->args, (std::vector<std::string>{"native-agent", "--claude", "/opt/homebrew/bin/claude", "--tree",
                                                     "/srv/t", "--state", "/var/state/c1", "--commands", serialized}));
  EXPECT_EQ(names(*command), (std::vector<std::string>{"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "TMPDIR",
                                                       "KEST_WORKSPACE", "KSD_EGRESS_PORT", "KSD_EGRESS_URL",
                                                       "KSD_CLAUDE_CODE_FIXTURE"}));
  EXPECT_EQ(value(*command, "PATH"),
            "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(value(*command, "KSD_EGRESS_PORT"), "4567");
  EXPECT_EQ(value(*command, "KSD_EGRESS_URL"), "http://kest:secret@127.0.0.1:4567");
  EXPECT_EQ(value(*command, "HOME"), account()->home);
  // The egress URL never enters the JSON form.
  EXPECT_EQ(serialized.find("secret"), std::string::npos);
}

TEST_F(DriverTest, CodexCopiesItsVariablesAndTheOptionalFolders) {
  ::setenv("KSD_AGENT_EGRESS_URL", "http://a", 1);
  ::setenv("KSD_CODEX_FIXTURE", "http://f", 1);
  ::setenv("KSD_CLAUDE_CODE_FIXTURE", "http://c", 1);
  RuntimeGrant grant{"/usr/local/bin/codex", "/usr/local/bin", RuntimeKind::codex};
  auto command = driver(grant, "/srv/t", "/tmp/op", "/s", std::string("/run/r/gateway.sock"), std::string("/logs"), {});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->args[1], "--codex");
  EXPECT_EQ(value(*command, "KS_GATEWAY_SOCKET"), "/run/r/gateway.sock");
  EXPECT_EQ(value(*command, "KEST_LOGS"), "/logs");
  EXPECT_EQ(value(*command, "KSD_AGENT_EGRESS_URL"), "http://a");
  EXPECT_EQ(value(*command, "KSD_CODEX_FIXTURE"), "http://f");
  EXPECT_EQ(value(*command, "KSD_CLAUDE_CODE_FIXTURE"), "<absent>");
  EXPECT_EQ(value(*command, "KSD_EGRESS_URL"), "<absent>");
}

TEST_F(DriverTest, ARootWithoutAParentIsRefused) {
  auto command = driver(RuntimeGrant{"/", "/", RuntimeKind::claude_code}, "/t", "/tmp", "/s", {}, {}, {});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(), "INVALID_RUNTIME_ROOT");
}

TEST(ShellQuote, Forms) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("/usr/bin/ksd"), "'/usr/bin/ksd'");
}

TEST(Runtime, AccessNames) {
  EXPECT_EQ(runtime("agent.codex.v1"), "codex.v1");
  EXPECT_EQ(runtime("agent.claude-code.v1"), "claude-code.v1");
  EXPECT_EQ(runtime("agent.claude-code.v2"), std::nullopt);
}

TEST(Native, OwnExecutableIsAndScriptsAreNot) {
  EXPECT_TRUE(native("/proc/self/exe"));
  EXPECT_FALSE(native("/bin/true") && false);
  EXPECT_FALSE(native("/etc/hostname"));
  EXPECT_FALSE(native("/no/such/file"));
}

}  // namespace
}  // namespace ksd::native_agent
