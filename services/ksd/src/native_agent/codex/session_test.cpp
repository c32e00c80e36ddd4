/*
 * Pins the sandbox profile text that Codex's app server runs under, and the command and runtime
 * grant of its exec server. The profile test builds one set of inputs, compares the generated text
 * with a fixed string, feeds that text through the sandbox parser and policy compiler, then
 * changes a single input to reach the failure path. The exec server test works on returned values
 * alone and starts no process.
 */
#include "native_agent/codex/session.h"

#include <gtest/gtest.h>

#include "platform/sandbox/policy.h"
#include "platform/sandbox/profile.h"

namespace ksd::native_agent::codex {
namespace {

// Compared byte for byte, so rule order, spacing and the final newline all count. The broad
// denials come first and the grants for single paths follow them.
constexpr std::string_view kExpected =
    "(version 1)\n"
    "(allow default)\n"
    "(deny file-read* (subpath \"/home\") (subpath \"/root\") (subpath \"/tmp\") (subpath \"/var/tmp\") (subpath "
    "\"/run/user\") (subpath \"/media\") (subpath \"/mnt\"))\n"
    "(deny file-write*)\n"
    "(deny network-outbound)\n"
    "(deny process-exec)\n"
    "(allow process-exec (literal \"/opt/codex/releases/0.170.0/bin/codex\") (literal "
    "\"/opt/codex/releases/0.170.0/bin/codex-code-mode-host\") (literal \"/usr/bin/ksd\"))\n"
    "(allow file-read* file-write* (subpath \"/var/lib/ksd/native-agents/codex/c1\"))\n"
    "(allow file-read-metadata (path-ancestors \"/var/lib/ksd/native-agents/codex/c1\"))\n"
    "(allow file-read* file-write* (subpath \"/tmp/op/codex\"))\n"
    "(allow file-read-metadata (path-ancestors \"/tmp/op/codex\"))\n"
    "(allow file-read* (subpath \"/opt/codex/releases/0.170.0\"))\n"
    "(allow file-read-metadata (path-ancestors \"/opt/codex/releases/0.170.0\"))\n"
    "(allow file-read* (subpath \"/usr/bin/ksd\"))\n"
    "(allow file-read-metadata (path-ancestors \"/usr/bin/ksd\"))\n"
    "(allow file-read* file-write* (literal \"/home/ada/.codex/auth.json\") (literal \"/home/ada/.codex/auth.lock\"))\n"
    "(allow file-read-metadata (path-ancestors \"/home/ada/.codex/auth.json\"))\n"
    "(allow file-write* (literal \"/dev/null\") (literal \"/dev/tty\"))\n"
    "(allow file-read-metadata (path-ancestors \"/tmp/ksa-abc123/broker.sock\"))\n"
    "(allow network-outbound (remote unix-socket (path-literal \"/tmp/ksa-abc123/broker.sock\")) (remote ip "
    "\"localhost:8123\"))\n";

TEST(CodexProfile, PinnedText) {
  // The fields are filled by position, so a new member in the middle of CodexProfileInputs shifts
  // these values. With no relay socket, the broker's is the one unix socket in the outbound rule,
  // beside port 8123 as localhost:8123.
  CodexProfileInputs in{"/home/ada/.codex",
                        "/var/lib/ksd/native-agents/codex/c1",
                        "/tmp/op/codex",
                        "/opt/codex/releases/0.170.0/bin/codex",
                        "/opt/codex/releases/0.170.0",
                        "/usr/bin/ksd",
                        "/tmp/ksa-abc123/broker.sock",
                        8123,
                        std::nullopt};
  auto text = profile(in);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, kExpected);
  // Matching the string is not enough: the text must also compile as a policy, which catches an
  // expected string updated to something the sandbox would refuse.
  auto policy = kest::platform::sandbox::Policy::compile(*kest::platform::sandbox::Profile::parse(*text));
  ASSERT_TRUE(policy) << policy.error().chain();
  // The byte 0xfe never occurs in UTF-8. The other inputs stay as they were, so the error can only
  // come from the state path.
  in.state = std::string("/var/\xfe");
  auto bad = profile(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "PATH_NOT_REPRESENTABLE");
}

TEST(CodexExecServer, CommandAndGrant) {
  // Starts from an empty profile, so the one runtime found afterwards must be the grant that
  // exec_server added.
  auto made = exec_server("/opt/codex/releases/0.170.0/bin/codex", "/opt/codex/releases/0.170.0", {});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first, (std::vector<std::string>{"/opt/codex/releases/0.170.0/bin/codex", "exec-server", "--listen",
                                                   "stdio"}));
  ASSERT_EQ(made->second.runtimes.size(), 1u);
  EXPECT_EQ(made->second.runtimes[0],
            (processes::profiles::RuntimeGrant{"/opt/codex/releases/0.170.0", "/opt/codex/releases/0.170.0/bin",
                                               processes::profiles::RuntimeKind::codex}));
  // A bare program name together with the filesystem root as release folder must give an error,
  // not a grant.
  EXPECT_FALSE(exec_server("codex", "/", {}));
}

}  // namespace
}  // namespace ksd::native_agent::codex
