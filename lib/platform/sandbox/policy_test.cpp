/*
 * Feeds profile texts through parsing and policy compilation and checks what each access class
 * ends up with: whether it is confined, which paths and ports remain, and which folders are masked
 * or made private. Most tests use a small helper that joins the two steps, so a refusal by either
 * one arrives as a failed result. Where a vector is compared whole, the order of the grants counts
 * as well as their content.
 */
#include "platform/sandbox/policy.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kest::platform::sandbox {
namespace {

Result<Policy> compile(const std::string& text) {
  auto profile = Profile::parse(text);
  if (!profile) return fail(profile.error());
  return Policy::compile(*profile);
}

TEST(PolicyTest, AgentStyleProfileHidesDeniedFoldersAndKeepsGrants) {
  auto policy = compile(
      "(version 1)\n(allow default)\n"
      "(deny file-read* (subpath \"/Users\") (subpath \"/private/tmp\"))\n"
      "(deny file-write*)\n(deny network-outbound)\n(deny process-exec)\n"
      "(allow process-exec (literal \"/Users/u/bin/agent\") (literal \"/bin/sh\"))\n"
      "(allow file-read* file-write* (subpath \"/Users/u/tree\"))\n"
      "(allow file-read-metadata (path-ancestors \"/Users/u/tree\"))\n"
      "(allow file-read* (subpath \"/Users/u/bin/agent\"))\n"
      "(allow file-write* (literal \"/dev/null\"))\n"
      "(allow network-outbound (remote unix-socket (path-literal \"/tmp/b.sock\")) (remote ip "
      "\"localhost:4100\"))\n");
  ASSERT_TRUE(policy) << policy.error().chain();
  const auto& read = policy->of(AccessClass::read);
  EXPECT_TRUE(read.confined);
  // Reading was allowed by default, so the grant is the whole tree from the root; hiding /Users
  // and /private/tmp is left to the masks checked below.
  EXPECT_NE(std::find(read.paths.begin(), read.paths.end(), PathGrant{"/", true}), read.paths.end());
  const auto& write = policy->of(AccessClass::write);
  EXPECT_EQ(write.paths, (std::vector<PathGrant>{{"/Users/u/tree", true}, {"/dev/null", false}}));
  const auto& exec = policy->of(AccessClass::execute);
  EXPECT_EQ(exec.paths, (std::vector<PathGrant>{{"/Users/u/bin/agent", false}, {"/bin/sh", false}}));
  EXPECT_EQ(policy->of(AccessClass::connect).ports, std::vector<uint16_t>{4100});
  EXPECT_FALSE(policy->of(AccessClass::bind).confined);
  EXPECT_FALSE(policy->of(AccessClass::signal).confined);
  ASSERT_EQ(policy->masks.size(), 2u);
  EXPECT_EQ(policy->masks[0].path, "/Users");
  // The agent path appears twice because two classes ask for it: the read rule as a subpath, the
  // execute rule as a literal. The execute grant comes last although its rule stands earlier in
  // the profile, and /bin/sh is missing since it lies outside /Users.
  EXPECT_EQ(policy->masks[0].keep,
            (std::vector<PathGrant>{
                {"/Users/u/tree", true}, {"/Users/u/bin/agent", true}, {"/Users/u/bin/agent", false}}));
  EXPECT_EQ(policy->masks[1].path, "/private/tmp");
}

TEST(PolicyTest, DenyDefaultConfinesEveryClass) {
  auto policy = compile("(version 1)\n(deny default)\n(allow file-read* (subpath \"/usr/\"))\n");
  ASSERT_TRUE(policy) << policy.error().chain();
  for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute, AccessClass::connect,
                        AccessClass::bind, AccessClass::signal})
    EXPECT_TRUE(policy->of(c).confined) << int(c);
  // The trailing slash written in the profile is gone: "/usr/" is stored as "/usr".
  EXPECT_EQ(policy->of(AccessClass::read).paths, (std::vector<PathGrant>{{"/usr", true}}));
  EXPECT_TRUE(policy->masks.empty());
}

TEST(PolicyTest, LaterRulesWin) {
  // A later allow of a folder lifts an earlier deny inside it; a later deny of a
  // folder removes the grants inside it.
  auto policy = compile(
      "(version 1)\n(deny default)\n"
      "(allow file-read* (subpath \"/a\"))\n(deny file-read* (subpath \"/a/secret\"))\n(allow file-read* "
      "(subpath \"/a\"))\n"
      "(allow file-write* (subpath \"/b/c\"))\n(deny file-write* (subpath \"/b\"))\n"
      "(allow file-read* (regex #\"^/opt/x$\"))\n");
  ASSERT_TRUE(policy) << policy.error().chain();
  EXPECT_TRUE(policy->masks.empty());
  // /a shows up once though two rules allow it, and the anchored regex ^/opt/x$ matches a single
  // path, so it turns into the literal grant /opt/x.
  EXPECT_EQ(policy->of(AccessClass::read).paths, (std::vector<PathGrant>{{"/a", true}, {"/opt/x", false}}));
  EXPECT_TRUE(policy->of(AccessClass::write).paths.empty());
}

TEST(PolicyTest, RefusesWhatCannotBeEnforced) {
  // For ports, localhost:4100 passes in the first test, while another host, a wildcard host, a
  // wildcard port, or a deny of one port under (allow default) does not. The signal entry is
  // already turned down by the parser, which knows no (target ...) filter.
  const char* cases[] = {
      "(version 1)(allow default)(deny mach-lookup)",
      "(version 1)(deny default)(allow mach-register)",
      "(version 1)(allow default)(deny network-outbound (remote ip \"localhost:80\"))",
      "(version 1)(deny default)(allow network-outbound (remote ip \"example.com:443\"))",
      "(version 1)(deny default)(allow network-outbound (remote ip \"*:443\"))",
      "(version 1)(deny default)(allow network-outbound (remote ip \"localhost:*\"))",
      "(version 1)(deny default)(allow file-read* (regex #\"^/a/.*\\.txt$\"))",
      "(version 1)(deny default)(allow file-read* (path-ancestors \"/a\"))",
      "(version 1)(allow default)(deny file-read* (literal \"/etc/passwd\"))",
      "(version 1)(deny default)(allow file-write-xattr (subpath \"/a\"))",
      "(version 1)(allow default)(deny file-read-metadata (subpath \"/a\"))",
      "(version 1)(deny default)(allow signal (target self))",
      // A write grant inside a folder the read rules hide would come back readable.
      "(version 1)(allow default)(deny file-read* (subpath \"/home\"))(deny file-write*)(allow file-write* "
      "(subpath \"/home/x\"))",
      // Metadata alone cannot be denied where data writes stay allowed.
      "(version 1)(deny default)(allow file-write* (subpath \"/a\"))(deny file-write-mode (subpath "
      "\"/a/b\"))",
      "(version 1)(deny default)(allow file-write* (subpath \"/a/b\"))(deny file-write-times (subpath "
      "\"/a\"))",
      "(version 1)(deny default)(allow file-write* (literal \"/a/f\"))(deny file-write-xattr)",
      "(version 1)(deny default)(allow file-write* (literal \"/a/f\"))(deny file-write-owner (literal "
      "\"/a/f\"))",
      "(version 1)(allow default)(deny file-write-mode (subpath \"/a\"))",
  };
  for (const char* text : cases) {
    auto policy = compile(text);
    EXPECT_FALSE(policy) << text;
  }
}

TEST(PolicyTest, MetadataDeniesOutsideTheWriteGrantsAreKept) {
  // Outside every write grant, or lifted by a later allow, a metadata deny says
  // nothing the read-only mounts do not already do.
  auto policy = compile(
      "(version 1)(deny default)(deny file-write-mode file-write-xattr)"
      "(deny file-write-times (subpath \"/etc\"))(allow file-write* (subpath \"/a\"))"
      "(deny file-write-xattr (subpath \"/b\"))(allow file-write* (subpath \"/c\"))");
  ASSERT_TRUE(policy) << policy.error().chain();
  // Order decides here: the bare deny of mode and xattr comes before the write grants and is
  // lifted by them, whereas a bare deny after the grant of /a/f is refused in the test above.
  EXPECT_EQ(policy->of(AccessClass::write).paths, (std::vector<PathGrant>{{"/a", true}, {"/c", true}}));
  EXPECT_TRUE(policy->masks.empty());
}

TEST(PolicyTest, PathWithinComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b", "/a"));
  EXPECT_TRUE(path_within("/a", "/a"));
  EXPECT_FALSE(path_within("/ab", "/a"));
  // The root already ends in a slash, so a check for outer plus a slash would look for "//" and
  // miss /x.
  EXPECT_TRUE(path_within("/x", "/"));
}

TEST(PolicyTest, LiteralTerminalAndSharedMemoryFoldersBecomePrivate) {
  auto policy = compile(
      "(version 1)(deny default)(allow file-read* file-write* (literal \"/dev/pts\") (literal \"/dev/null\"))"
      "(allow file-read* (subpath \"/dev/shm\"))");
  ASSERT_TRUE(policy) << policy.error().chain();
  // /dev/shm stays out because it was granted as a subpath; a literal grant is what makes a folder
  // private.
  EXPECT_EQ(policy->private_folders, std::vector<std::string>{"/dev/pts"});
  for (AccessClass c : {AccessClass::read, AccessClass::write}) {
    const auto& paths = policy->of(c).paths;
    // The literal /dev/pts comes back with beneath = true, since what lies under it belongs to the
    // run's own file system; /dev/null is no such folder and stays literal.
    EXPECT_NE(std::find(paths.begin(), paths.end(), PathGrant{"/dev/pts", true}), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), PathGrant{"/dev/null", false}), paths.end());
  }
}

}  // namespace
}  // namespace kest::platform::sandbox

namespace kest::platform::sandbox {
namespace {

TEST(PolicyTest, AnAllowedSocketInAHiddenFolderComesBackWithItsFolder) {
  auto policy = Policy::compile(*Profile::parse(
      "(version 1)\n(allow default)\n"
      "(deny file-read* (subpath \"/tmp\") (subpath \"/home\"))\n"
      "(deny network-outbound)\n"
      "(allow network-outbound (remote unix-socket (path-literal \"/tmp/ksa-x/broker.sock\")))\n"
      "(allow network-outbound (remote unix-socket (path-literal \"/home/b.sock\")))\n"));
  ASSERT_TRUE(policy) << policy.error().chain();
  ASSERT_EQ(policy->masks.size(), 2u);
  // The masks come out as /home, then /tmp, though the rule names /tmp first.
  EXPECT_EQ(policy->masks[0].path, "/home");
  // This socket sits directly in the hidden folder, so bringing back its folder would undo the
  // mask; the socket alone is kept.
  EXPECT_EQ(policy->masks[0].keep, (std::vector<PathGrant>{{"/home/b.sock", false}}));
  EXPECT_EQ(policy->masks[1].path, "/tmp");
  // Here the socket has a folder of its own below the mask, and that whole folder /tmp/ksa-x is
  // kept instead of broker.sock alone.
  EXPECT_EQ(policy->masks[1].keep, (std::vector<PathGrant>{{"/tmp/ksa-x", true}}));
}

}  // namespace
}  // namespace kest::platform::sandbox
