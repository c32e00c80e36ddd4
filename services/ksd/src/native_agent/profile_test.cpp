/*
 * Pins the profile and settings texts byte for byte, so that a change in wording, order or
 * escaping shows up here. The profile tests start from one set of inputs and vary a single aspect:
 * the port, the relay socket or a path's characters. The first test also parses and compiles the
 * text, which ties the generated wording to what the sandbox code accepts.
 */
#include "native_agent/profile.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "platform/sandbox/policy.h"
#include "platform/sandbox/profile.h"

namespace ksd::native_agent {
namespace {

// The flag decides the port, 41000 or 8080, besides being stored itself. The broker socket,
// scratch folder, program and script lie under hidden roots on purpose, so the expected text shows
// them being opened again.
ClaudeProfileInputs inputs(bool networked) {
  ClaudeProfileInputs in;
  in.broker_socket = "/tmp/ksa-abc123/broker.sock";
  in.home = "/home/ada";
  in.tree = "/srv/trees/t1";
  in.state = "/var/lib/ksd/native-agents/claude-code/c1";
  in.scratch = "/tmp/op/claude";
  in.program = "/home/ada/.local/bin/claude";
  in.daemon = "/usr/bin/ksd";
  in.shell_script = "/tmp/op/agent-shell";
  in.port = networked ? 41000 : 8080;
  in.networked = networked;
  return in;
}

// The whole text, pinned: the same inputs give the same bytes.
constexpr std::string_view kExpected =
    "(version 1)\n"
    "(allow default)\n"
    "(deny file-read* (subpath \"/home\") (subpath \"/root\") (subpath \"/tmp\") (subpath \"/var/tmp\") (subpath "
    "\"/run/user\") (subpath \"/media\") (subpath \"/mnt\"))\n"
    "(deny file-write*)\n"
    "(deny network-outbound)\n"
    "(deny process-exec)\n"
    "(allow process-exec (literal \"/home/ada/.local/bin/claude\") (literal \"/usr/bin/ksd\") (literal "
    "\"/tmp/op/agent-shell\") (literal \"/bin/bash\") (literal \"/bin/sh\"))\n"
    "(allow file-read* file-write* (subpath \"/srv/trees/t1\"))\n"
    "(allow file-read-metadata (path-ancestors \"/srv/trees/t1\"))\n"
    "(allow file-read* file-write* (subpath \"/var/lib/ksd/native-agents/claude-code/c1\"))\n"
    "(allow file-read-metadata (path-ancestors \"/var/lib/ksd/native-agents/claude-code/c1\"))\n"
    "(allow file-read* file-write* (subpath \"/tmp/op/claude\"))\n"
    "(allow file-read-metadata (path-ancestors \"/tmp/op/claude\"))\n"
    "(allow file-read* (subpath \"/home/ada/.local/bin/claude\"))\n"
    "(allow file-read-metadata (path-ancestors \"/home/ada/.local/bin/claude\"))\n"
    "(allow file-read* (subpath \"/usr/bin/ksd\"))\n"
    "(allow file-read-metadata (path-ancestors \"/usr/bin/ksd\"))\n"
    "(allow file-read* (subpath \"/tmp/op/agent-shell\"))\n"
    "(allow file-read-metadata (path-ancestors \"/tmp/op/agent-shell\"))\n"
    "(allow file-write* (literal \"/dev/null\") (literal \"/dev/tty\"))\n"
    "(allow file-read-metadata (path-ancestors \"/tmp/ksa-abc123/broker.sock\"))\n"
    "(allow network-outbound (remote unix-socket (path-literal \"/tmp/ksa-abc123/broker.sock\")) (remote ip "
    "\"localhost:41000\"))\n";

// The comparison is exact, so a new rule or a changed space in the builder needs the same edit in
// kExpected. The head's length is pinned apart from its content, which catches an edit made to
// both copies of the head at once.
TEST(ClaudeProfile, PinnedText) {
  auto text = claude_profile(inputs(true));
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, kExpected);
  EXPECT_TRUE(text->starts_with(kClaudeProfileHead));
  EXPECT_EQ(kClaudeProfileHead.size(), 221u);
  // The launcher reads it and can enforce it.
  auto parsed = kest::platform::sandbox::Profile::parse(*text);
  // Asserted rather than expected, since the next step dereferences the parsed profile.
  ASSERT_TRUE(parsed) << parsed.error().chain();
  auto policy = kest::platform::sandbox::Policy::compile(*parsed);
  ASSERT_TRUE(policy) << policy.error().chain();
}

// "localhost:41000" is 15 characters, the length replaced; the rest of the text has to match
// unchanged.
TEST(ClaudeProfile, FixtureModeNamesItsPortAndIsTheSameOtherwise) {
  // Without the keychain lines there is nothing networked-only left: only the port differs.
  auto fixture = claude_profile(inputs(false));
  ASSERT_TRUE(fixture);
  std::string want(kExpected);
  want.replace(want.find("localhost:41000"), 15, "localhost:8080");
  EXPECT_EQ(*fixture, want);
}

// Covers both outcomes of the relay check. /var/lib/ksd/processes/relays/r-x is under no hidden
// root, so it must follow /mnt inside the same rule, with the write denial still on the next line.
// The second socket is under /run/user, and the text must equal the pinned one.
TEST(ClaudeProfile, TheRelayFolderIsHiddenWhenNoRootHidesIt) {
  auto in = inputs(true);
  in.relay_socket = "/var/lib/ksd/processes/relays/r-x/gateway.sock";
  auto text = claude_profile(in);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("(subpath \"/mnt\") (subpath \"/var/lib/ksd/processes/relays/r-x\"))\n(deny file-write*)"),
            std::string::npos)
      << *text;
  in.relay_socket = "/run/user/0/kest/r-y/gateway.sock";  // under a hidden root: nothing added
  EXPECT_EQ(*claude_profile(in), kExpected);
}

// The path /srv/a"b\c must come out with a backslash before the quote and before the backslash.
// The byte 0xff cannot occur in UTF-8, so the state path makes the whole build fail, although the
// other paths are fine.
TEST(ClaudeProfile, QuotingAndUnrepresentablePaths) {
  auto in = inputs(true);
  in.tree = "/srv/a\"b\\c";
  auto text = claude_profile(in);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("(subpath \"/srv/a\\\"b\\\\c\")"), std::string::npos);
  in.state = std::string("/srv/\xff");
  auto bad = claude_profile(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "PATH_NOT_REPRESENTABLE");
}

// Name number i, counted from 0, owns rules 4i to 4i+3: id_ed25519 is number 13 and ends at 55,
// and the appended .env.* fills 56 to 59. The checks on the raw text also fix "deny" before "ask"
// and output without spaces.
TEST(ProtectedSettings, SixtyRulesInOrder) {
  std::string text = protected_settings();
  auto value = kest::json::parse(text);
  ASSERT_TRUE(value);
  const auto& deny = (*value)["permissions"]["deny"];
  ASSERT_EQ(deny.size(), 60u);
  EXPECT_EQ(deny[0], "Read(**/.ksfs)");
  EXPECT_EQ(deny[1], "Read(**/.ksfs/**)");
  EXPECT_EQ(deny[2], "Edit(**/.ksfs)");
  EXPECT_EQ(deny[3], "Edit(**/.ksfs/**)");
  EXPECT_EQ(deny[4], "Read(**/.kest)");
  EXPECT_EQ(deny[55], "Edit(**/id_ed25519/**)");
  EXPECT_EQ(deny[56], "Read(**/.env.*)");
  EXPECT_EQ(deny[59], "Edit(**/.env.*/**)");
  EXPECT_TRUE(text.starts_with(R"x({"permissions":{"deny":["Read(**/.ksfs)","Read(**/.ksfs/**)",)x"));
  EXPECT_TRUE(text.ends_with(R"x("Edit(**/.env.*/**)"],"ask":["Read","Glob","Grep","LS","NotebookRead"]}})x"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text, protected_settings());
}

}  // namespace
}  // namespace ksd::native_agent
