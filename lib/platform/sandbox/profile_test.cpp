/*
 * Holds Profile::parse to its contract from both sides. One profile text using a range of accepted
 * forms is parsed once and the resulting rules are compared by index, so the order of the forms in
 * that text matters to the checks. A table of small texts, each with one thing wrong, must then
 * fail with a message that contains a given part.
 */
#include "platform/sandbox/profile.h"

#include <gtest/gtest.h>

namespace kest::platform::sandbox {
namespace {

TEST(ProfileTest, ReadsTheFormsOfGeneratedProfiles) {
  auto profile = Profile::parse(
      "(version 1)\n"
      "; a comment\n"
      "(allow default)\n"
      "(deny file-read* (subpath \"/Users\") (subpath \"/Volumes\"))\n"
      "(allow file-read* file-write* (subpath \"/w/a \\\"q\\\" \\\\ b\"))\n"
      "(allow file-read-metadata (path-ancestors \"/w\"))\n"
      "(allow process-exec (literal \"/bin/sh\"))\n"
      "(allow file-read* (regex #\"^/opt/x(/.*)?$\"))\n"
      "(allow network-outbound (remote unix-socket (path-literal \"/s/b.sock\")) (remote ip "
      "\"localhost:8123\"))\n"
      "(allow file-write* (literal \"/dev/\\u00e9\"))\n");
  // An assert, not an expect: the lines below read through the result, which holds no profile
  // after a failure.
  ASSERT_TRUE(profile) << profile.error().chain();
  EXPECT_EQ(profile->version, 1);
  // The version form and the comment make no rule, so rules[0] is the allow default form and
  // rules[7] the one for /dev.
  ASSERT_EQ(profile->rules.size(), 8u);
  // The word default is kept as an ordinary operation name in a rule without filters.
  EXPECT_EQ(profile->rules[0].operations, std::vector<std::string>{"default"});
  EXPECT_EQ(profile->rules[1].action, Action::deny);
  ASSERT_EQ(profile->rules[1].filters.size(), 2u);
  EXPECT_EQ(profile->rules[1].filters[1].value, "/Volumes");
  EXPECT_EQ(profile->rules[2].operations, (std::vector<std::string>{"file-read*", "file-write*"}));
  EXPECT_EQ(profile->rules[2].filters[0].value, "/w/a \"q\" \\ b");
  EXPECT_EQ(profile->rules[3].filters[0].kind, FilterKind::path_ancestors);
  EXPECT_EQ(profile->rules[5].filters[0].kind, FilterKind::regex);
  // The value is the bare pattern: the # and the quotes around it are gone.
  EXPECT_EQ(profile->rules[5].filters[0].value, "^/opt/x(/.*)?$");
  // The kind comes from the enclosing remote unix-socket form; the path-literal inside it does not
  // make a literal filter.
  EXPECT_EQ(profile->rules[6].filters[0].kind, FilterKind::remote_unix);
  EXPECT_EQ(profile->rules[6].filters[0].value, "/s/b.sock");
  EXPECT_EQ(profile->rules[6].filters[1].kind, FilterKind::remote_ip);
  EXPECT_EQ(profile->rules[6].filters[1].value, "localhost:8123");
  EXPECT_EQ(profile->rules[7].filters[0].value, "/dev/\xc3\xa9");
}

TEST(ProfileTest, RefusesWhatIsOutsideTheSubset) {
  struct Case {
    // A C string ends at its first NUL, so the NUL case spells it as an escape for the parser to
    // decode.
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {"", "no (version 1)"},
      {"(allow default)", "must begin with (version 1)"},
      {"(version 2)", "(version 1)"},
      {"(version 1)(version 1)", "once"},
      {"(version 1)(allow file-read* (subpath \"/a\")", "unclosed parenthesis"},
      {"(version 1))", "unexpected closing"},
      {"(version 1)(allow file-read* (subpath \"/a))", "unclosed string"},
      {"(version 1)(allow file-read* (subpath \"relative\"))", "absolute path"},
      {"(version 1)(allow file-read* (subpath /a))", "takes a string"},
      {"(version 1)(import \"bsd.sb\")", "unsupported form"},
      {"(version 1)(allow file-read* (prefix \"/a\"))", "unsupported filter"},
      {"(version 1)(allow (subpath \"/a\"))", "names no operation"},
      {"(version 1)(allow default (subpath \"/a\"))", "takes nothing else"},
      {"(version 1)(allow network-outbound (remote udp \"x:1\"))", "unsupported network filter"},
      {"(version 1)(allow file-read* (literal \"/a\\u0000\"))", "not allowed"},
      {"(version 1)\n\n(allow file-read* (subpath \"/a\") file-write*)", "line 3"},
  };
  for (const Case& c : cases) {
    auto profile = Profile::parse(c.text);
    // Ends the whole test at the first text that is wrongly accepted, since there would be no
    // error to read; a wrong message below lets the later cases run.
    ASSERT_FALSE(profile) << c.text;
    EXPECT_NE(profile.error().chain().find(c.message_part), std::string::npos)
        << c.text << " -> " << profile.error().chain();
  }
}

}  // namespace
}  // namespace kest::platform::sandbox
