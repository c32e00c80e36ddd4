/*
 * Tests local-only rules from the bottom up: how errors print, how a pattern parses, how it
 * matches a path, and how LocalRules combines many rules. A set is an ordered list, searched so
 * that the earlier rule wins: the binding's own rules, then those of the rule file, the machine's
 * and the built-in ones. Kept paths stand beside that list and match by comparison key. The last
 * tests swap the rule-file part and ask what that changes for a given path.
 */
#include "layout/rule.h"

#include <gtest/gtest.h>

#include "ksfs-format/name/name.h"
#include "layout/error.h"
#include "layout/local_rules.h"

namespace ksfs_mount::layout {
namespace {

// Rule::matches takes comparison keys and not names, so its caller has to fold each component
// first. LocalRules takes plain names.
std::vector<std::string> keys(const Path& path) {
  std::vector<std::string> out;
  for (const auto& n : path) out.push_back(ksfs_format::name::comparison_key(n));
  return out;
}

TEST(LayoutError, DisplayAndDebugForms) {
  struct Case {
    Error error;
    std::string display, debug;
  };
  // The display form quotes and escapes the text for Pattern, MountPath and Overlap but prints it
  // bare for MachineRules, Applied and Bindings. The debug form quotes it for all six.
  const Case cases[] = {
      {{Error::Pattern, "a\"b\\c"}, "invalid local-only rule \"a\\\"b\\\\c\"", "Pattern(\"a\\\"b\\\\c\")"},
      {{Error::MountPath, "/x\ny"}, "invalid mount path \"/x\\ny\"", "MountPath(\"/x\\ny\")"},
      {{Error::Overlap, "/a\tb"}, "mount paths overlap: \"/a\\tb\"", "Overlap(\"/a\\tb\")"},
      {{Error::MachineRules, "bad"}, "local-only.toml: bad", "MachineRules(\"bad\")"},
      {{Error::Applied, "x"}, "kestignore.json: x", "Applied(\"x\")"},
      {{Error::Bindings, "not an array"}, "invalid bindings: not an array", "Bindings(\"not an array\")"},
      {{Error::Pattern, std::string("\x01", 1)}, "invalid local-only rule \"\\u{1}\"", "Pattern(\"\\u{1}\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // A seventh kind makes this fail, and the table above then needs a row for it.
  EXPECT_EQ(Error::table().size(), 6u);
}

TEST(Rule, ParseRefusesAndAccepts) {
  struct Case {
    std::string text;
    bool ok;
    bool anchored = false, dir_only = false;
    size_t segments = 0;
  };
  const Case cases[] = {
      {"", false}, {"!build", false}, {"/", false}, {"//", false}, {"a//b", false}, {"a/./b", false},
      {"../x", false}, {"**", false}, {"**/**", false}, {"a**b", false}, {"x/a**", false}, {".", false},
      {"**/", false},
      {"**/a", true, true, false, 2}, {"a/**", true, true, false, 2}, {"build/", true, false, true, 1},
      {"/build", true, true, false, 1}, {"build", true, false, false, 1}, {"docs/*.tmp", true, true, false, 2},
      {"/a/", true, true, true, 1}, {"[x]\\", true, false, false, 1}, {"a/**/b", true, true, false, 3},
  };
  for (const auto& c : cases) {
    auto rule = Rule::parse(c.text, Origin::Machine);
    ASSERT_EQ(rule.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // The error carries the pattern as it was written.
      EXPECT_EQ(rule.error(), Error(Error::Pattern, c.text));
      continue;
    }
    EXPECT_EQ(rule->text, c.text);
    EXPECT_EQ(rule->origin, Origin::Machine);
    EXPECT_EQ(rule->anchored, c.anchored) << c.text;
    EXPECT_EQ(rule->dir_only, c.dir_only) << c.text;
    EXPECT_EQ(rule->segments.size(), c.segments) << c.text;
  }
}

TEST(Rule, Matches) {
  struct Case {
    std::string rule;
    Path path;
    bool is_dir;
    bool matches;
  };
  const Case cases[] = {
      {"build/", {"build"}, true, true},
      {"build/", {"x", "y", "build"}, true, true},
      {"build/", {"build"}, false, false},
      {"build", {"build"}, false, true},
      {"build", {"a", "build"}, true, true},
      {"/build", {"build"}, false, true},
      {"/build", {"a", "build"}, true, false},
      {"docs/*.tmp", {"docs", "a.tmp"}, false, true},
      {"docs/*.tmp", {"x", "docs", "a.tmp"}, false, false},
      {"**/logs", {"logs"}, true, true},
      {"**/logs", {"a", "b", "logs"}, true, true},
      {"logs/**", {"logs"}, true, false},
      {"logs/**", {"logs", "a"}, false, true},
      {"logs/**", {"logs", "a", "b"}, false, true},
      {"a/**/b", {"a", "b"}, true, true},
      {"a/**/b", {"a", "x", "b"}, true, true},
      {"a/**/b", {"a", "x", "y", "b"}, true, true},
      {"a/**/b", {"a", "x", "y"}, true, false},
      {"a/**", {"a"}, true, false},
      {"*.log", {"x", "y", "z.log"}, false, true},
      {"/*.log", {"z.log"}, false, true},
      {"/*.log", {"x", "z.log"}, false, false},
      {"?", {"q"}, false, true},
      {"?", {"qq"}, false, false},
      {"?", {"\xc3\xa9"}, false, true},  // one character of two bytes
      {"*", {"anything", "at", "all"}, false, true},
      {"Node_Modules/", {"node_modules"}, true, true},
      {"caf\xc3\xa9", {"CAFE\xcc\x81"}, false, true},  // NFC rule, NFD upper-case name
      {"a*b*c", {"axxbyyc"}, false, true},
      {"a*b*c", {"axxbyy"}, false, false},
      {"*.tar.gz", {"x.tar.gz"}, false, true},
      {"[x]", {"[x]"}, false, true},
      {"[x]", {"x"}, false, false},
      {"x", {}, true, false},
  };
  for (const auto& c : cases) {
    auto rule = Rule::parse(c.rule, Origin::Binding);
    ASSERT_TRUE(rule) << c.rule;
    const auto k = keys(c.path);
    EXPECT_EQ(rule->matches(k, c.is_dir), c.matches) << c.rule << " on " << c.path.size() << " components";
  }
}

TEST(Rule, GlobMatches) {
  struct Case {
    // UTF-32 makes one element one code point, which is what "?" has to consume.
    std::u32string pattern, component;
    bool matches;
  };
  // Within one component "**" is just two stars, so "**x" matches "x". "*ab" on "aab" needs
  // backtracking: the first "a" is followed by another "a", so the star has to give up that match
  // and take one character more.
  const Case cases[] = {
      {U"", U"", true},     {U"*", U"", true},      {U"**x", U"x", true},   {U"a?c", U"abc", true},
      {U"a?c", U"ac", false}, {U"*a*", U"bab", true}, {U"ab*", U"a", false},  {U"*ab", U"aab", true},
      {U"a*", U"a", true},  {U"x", U"y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.component), c.matches);
}

TEST(Rule, RuleFileNames) {
  EXPECT_TRUE(is_kestignore(".kestignore"));
  EXPECT_TRUE(is_kestignore(".KestIgnore"));
  EXPECT_FALSE(is_kestignore("kestignore"));
  EXPECT_TRUE(holds_rules(".kestignore", 1));
  // The name alone isn't enough: with 2 or 3 as the second argument the same name is refused.
  EXPECT_FALSE(holds_rules(".kestignore", 2));
  EXPECT_FALSE(holds_rules(".kestignore", 3));
  EXPECT_EQ(kRuleFileName.size(), 11u);
}

TEST(LocalRules, OrderAndBuiltins) {
  auto machine = Rule::parse("*.iso", Origin::Machine);
  ASSERT_TRUE(machine);
  // "*.iso" is also the machine's rule. Duplicates are not merged, so the set has 2 + 1 + 11 = 14
  // rules.
  const std::vector<std::string> own{"/own", "*.iso"};
  auto set = LocalRules::make(own, std::span(&*machine, 1));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->rules().size(), 14u);
  EXPECT_EQ(set->rules()[0].origin, Origin::Binding);
  EXPECT_EQ(set->rules()[2].origin, Origin::Machine);
  const char* builtins[] = {"node_modules/", "target/", ".venv/", "__pycache__/", ".tmp/", ".cache/",
                            ".DS_Store", "._*", ".Spotlight-V100", ".Trashes", ".fseventsd"};
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(set->rules()[3 + i].text, builtins[i]);
    EXPECT_EQ(set->rules()[3 + i].origin, Origin::BuiltIn);
  }
  // Due to "/own" alone; the built-in rules are unanchored, as a set made of nothing else shows in
  // a later test.
  EXPECT_TRUE(set->any_anchored());
  // The binding's rule wins over the machine's.
  EXPECT_EQ(set->matching({"a.iso"}, false)->origin, Origin::Binding);
  // Matches at any depth but only as a folder: a plain file named node_modules stays unmatched two
  // lines below.
  EXPECT_EQ(set->matching({"x", "node_modules"}, true)->text, "node_modules/");
  EXPECT_EQ(set->matching({"._foo"}, false)->text, "._*");
  EXPECT_FALSE(set->matching({"node_modules"}, false));
  EXPECT_FALSE(set->matching({"src"}, true));

  const std::vector<std::string> bad{"ok", "!no"};
  // One pattern that doesn't parse refuses the whole set, and the error names it.
  auto refused = LocalRules::make(bad, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid local-only rule \"!no\"");
}

TEST(LocalRules, RootRuleFileIsNeverLocalOnly) {
  // "*" matches any last component, so only the exemption can spare the rule file at the binding's
  // root. It holds in any letter case but not for a rule file in a subfolder.
  const std::vector<std::string> own{"*"};
  auto set = *LocalRules::make(own, {});
  EXPECT_FALSE(set.ruled({".kestignore"}, false));
  EXPECT_FALSE(set.matching({".KESTIGNORE"}, false));
  EXPECT_EQ(set.after_removal({}, {".kestignore"}, false), 2);
  EXPECT_TRUE(set.ruled({"sub", ".kestignore"}, false));
  // No rule here is anchored, yet the path is needed: the name alone can't tell the exempt root
  // file from one in a subfolder.
  EXPECT_TRUE(set.needs_path(".kestignore"));
}

TEST(LocalRules, KeptPathsAndCopies) {
  auto set = *LocalRules::make({}, {});
  EXPECT_FALSE(set.any_anchored());
  EXPECT_FALSE(set.needs_path("notes.md"));
  set.keep({"a", "Notes.md"});
  set.keep({"a", "notes.md"});  // the same path by key
  set.keep({"b", "NOTES.md"});
  // The empty path is ignored, so four calls leave two kept paths.
  set.keep({});
  EXPECT_TRUE(set.keeps({"A", "notes.MD"}));
  // Goes by the last name alone and so can only say that some kept path ends in it; keeps() needs
  // the full path.
  EXPECT_TRUE(set.may_keep("notes.md"));
  EXPECT_TRUE(set.needs_path("notes.md"));
  ASSERT_EQ(set.kept().size(), 2u);
  EXPECT_EQ(set.kept()[0], (Path{"a", "notes.md"}));
  const auto kept = set.matching({"a", "notes.md"}, false);
  ASSERT_TRUE(kept);
  // A kept path is reported like an anchored rule with origin Kept and no text. ruled() looks at
  // the rules only and therefore says no.
  EXPECT_EQ(kept->origin, Origin::Kept);
  EXPECT_TRUE(kept->text.empty());
  EXPECT_TRUE(kept->anchored);
  EXPECT_FALSE(set.ruled({"a", "notes.md"}, false));

  LocalRules copy = set;
  EXPECT_TRUE(copy.forget({"a", "notes.md"}));
  // The second call returns false because the path is already gone.
  EXPECT_FALSE(copy.forget({"a", "notes.md"}));
  EXPECT_TRUE(copy.may_keep("notes.md"));  // b/NOTES.md still ends in it
  EXPECT_TRUE(copy.forget({"b", "notes.md"}));
  EXPECT_FALSE(copy.may_keep("notes.md"));
  EXPECT_TRUE(set.keeps({"a", "notes.md"}));  // the original is untouched

  auto other = *LocalRules::make({}, {});
  other.kept_from(set);
  EXPECT_EQ(other.kept(), set.kept());
}

TEST(LocalRules, WithSpaceReplacesRuleFileRulesAndKeptPaths) {
  auto machine = *Rule::parse("*.iso", Origin::Machine);
  const std::vector<std::string> own{"own"};
  auto set = *LocalRules::make(own, std::span(&machine, 1));
  set.keep({"old"});
  std::vector<Rule> file{*Rule::parse("/build/", Origin::RuleFile)};
  const std::vector<Path> kept{{"build"}, {"x", "y"}};
  auto spaced = set.with_space(file, kept);
  // Order is binding, rule file, machine, built-in: 1 + 1 + 1 + 11 = 14. The kept paths are
  // replaced as well, not merged, so "old" is lost in the new set but stays in the original.
  ASSERT_EQ(spaced.rules().size(), 14u);
  EXPECT_EQ(spaced.rules()[0].text, "own");
  EXPECT_EQ(spaced.rules()[1].text, "/build/");
  EXPECT_EQ(spaced.rules()[2].text, "*.iso");
  EXPECT_TRUE(spaced.any_anchored());
  EXPECT_EQ(spaced.kept(), kept);
  EXPECT_FALSE(spaced.keeps({"old"}));
  EXPECT_TRUE(set.keeps({"old"}));

  std::vector<Rule> next{*Rule::parse("tmp", Origin::RuleFile)};
  // Replaces the earlier rule-file rules and does not add to them, so the size stays 14. "/build/"
  // was the only anchored rule, and any_anchored falls back with it.
  auto again = spaced.with_space(next, {});
  ASSERT_EQ(again.rules().size(), 14u);
  EXPECT_EQ(again.rules()[1].text, "tmp");
  EXPECT_FALSE(again.any_anchored());

  // After removing /build/: a build folder only that rule matched stops being local-only.
  EXPECT_EQ(again.after_removal(file, {"build"}, true), 1);
  // 0 means the path is still local-only, by a remaining rule as here or by a kept entry as below;
  // 2 means that neither the removed nor the present rules match it.
  EXPECT_EQ(again.after_removal(file, {"tmp"}, false), 0);
  EXPECT_EQ(again.after_removal(file, {"src"}, true), 2);
  auto kept_again = again;
  kept_again.keep({"build"});
  EXPECT_EQ(kept_again.after_removal(file, {"build"}, true), 0);
}

}  // namespace
}  // namespace ksfs_mount::layout
