/*
 * Tests version order and version specs with tables of text, going through `Version::parse` and
 * `VersionSpec::parse` as callers do. Order is checked over pairs taken from one ascending list.
 * Specs are checked against versions they must accept and versions they must refuse, and malformed
 * input must come back as a failed result.
 */
#include "version.h"

#include <gtest/gtest.h>

namespace kest_conda {
namespace {

// Each inner brace is a row of its own, although two rows share most source lines: "0.4.1" and
// "0.5a1" are different ranks, while "1.1.0" and "1.1" are equal.
TEST(VersionTest, OrdersVersionsTheCondaWay) {
  // Ascending; versions on one row are equal.
  const std::vector<std::vector<std::string>> order = {
      {"0.4", "0.4.0"}, {"0.4.1.rc", "0.4.1.RC"},
      {"0.4.1"},        {"0.5a1"},
      {"0.5b3"},        {"0.5C1"},
      {"0.5"},          {"0.9.6"},
      {"0.960923"},     {"1.0"},
      {"1.1dev1"},      {"1.1_"},
      {"1.1a1"},        {"1.1.0dev1", "1.1.dev1"},
      {"1.1.a1"},       {"1.1.0rc1"},
      {"1.1.0", "1.1"}, {"1.1.0post1", "1.1.post1"},
      {"1.1.1dev1"},    {"1.1.1rc1"},
      {"1.1.1"},        {"1.1.1post1"},
      {"1.2+local"},    {"1.2+local.1"},
      {"1.10"},         {"2.0-1", "2.0_1"},
      {"1!0.5"},        {"1!1.0"},
  };
  std::vector<std::pair<size_t, Version>> all;
  for (size_t i = 0; i < order.size(); ++i)
    for (const std::string& text : order[i]) {
      auto v = Version::parse(text);
      ASSERT_TRUE(v) << text << ": " << v.error().chain();
      all.emplace_back(i, *v);
    }
  for (const auto& [i, a] : all)
    for (const auto& [j, b] : all) {
      // Rows decide the expected sign. Each pair is compared in both directions and each version
      // with itself, so a comparison that isn't symmetric fails too.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(a.compare(b), want) << a.text() << " vs " << b.text();
    }
}

// "1 2" fails because only outer spaces are trimmed, and "1.2*" because a star belongs to specs.
// The long run of nines doesn't fit in 64 bits.
TEST(VersionTest, RefusesMalformedVersions) {
  for (const char* text : {"", "1..2", "1.2.", "a!1", "1!2!3", "1+2+3", "1 2", "1.2*", "1.2;rm", "1.2/3",
                           "99999999999999999999999"}) {
    EXPECT_FALSE(Version::parse(text)) << text;
  }
}

TEST(VersionTest, SpecsSelectTheRightVersions) {
  struct Case {
    std::string spec;
    std::vector<std::string> match;
    std::vector<std::string> miss;
  };
  // "1.20" guards against comparing prefixes as text. The release candidates show that a word
  // sorts below the padding 0: "2.0rc1" meets "<2" and "1.2rc1" misses ">=1.2".
  const Case cases[] = {
      {"*", {"0", "1.2", "1!3"}, {}},
      {"1.2", {"1.2", "1.2.0"}, {"1.2.1", "1.20"}},
      {"==1.2", {"1.2"}, {"1.2.1"}},
      {"=1.2", {"1.2", "1.2.5", "1.2a"}, {"1.20", "1.3"}},
      {"1.2.*", {"1.2", "1.2.5"}, {"1.20", "1.3"}},
      {"1.2*", {"1.2", "1.2.5"}, {"1.3"}},
      {"!=1.2.*", {"1.3", "1.20"}, {"1.2.4"}},
      {">=1.2", {"1.2", "1.10", "2"}, {"1.1.9", "1.2rc1"}},
      {">1.2", {"1.2.1"}, {"1.2", "1.2.0"}},
      {"<2", {"1.9", "2.0rc1"}, {"2", "2.0.1"}},
      {"<=2", {"2", "2.0"}, {"2.0.1"}},
      {"!=1.5", {"1.4", "1.6"}, {"1.5.0"}},
      {">=1.2,<2", {"1.2", "1.9.9"}, {"2", "1.1"}},
      {">=1.2, <2", {"1.5"}, {"2.1"}},
      {"<1|>=3", {"0.9", "3"}, {"1", "2.9"}},
      {">=1,<2|>=3,<4", {"1.5", "3.5"}, {"2.5", "4"}},
      {"(>=1,<2)|(>=3)", {"1.5", "3"}, {"2"}},
      {"~=1.4.2", {"1.4.2", "1.4.9"}, {"1.5", "1.4.1"}},
      {">=1.2.*", {"1.2", "1.3"}, {"1.1"}},
      {"1.*.3", {"1.2.3", "1.5.3"}, {"1.2.4"}},
  };
  for (const Case& c : cases) {
    auto spec = VersionSpec::parse(c.spec);
    ASSERT_TRUE(spec) << c.spec << ": " << spec.error().chain();
    for (const std::string& v : c.match)
      EXPECT_TRUE(spec->matches(*Version::parse(v))) << c.spec << " ~ " << v;
    for (const std::string& v : c.miss)
      EXPECT_FALSE(spec->matches(*Version::parse(v))) << c.spec << " !~ " << v;
  }
}

// "=>1" is read as "=" followed by the version ">1", whose first character is refused. "~=1" has
// too few components, and "<1.*.2" puts a star inside an ordered comparison.
TEST(VersionTest, RefusesMalformedSpecs) {
  for (const char* text :
       {">=", "1.2,", "|1", ">=1,,<2", "(>=1", ">=1)", "~=1", "~=1.*", ">=a!b", "<1.*.2", "=>1"}) {
    auto spec = VersionSpec::parse(text);
    EXPECT_FALSE(spec) << text;
    if (!spec) {
      // ">=a!b" fails inside `Version::parse`, so this also checks that such an error is wrapped
      // in the spec's message.
      EXPECT_NE(spec.error().chain().find("invalid version spec"), std::string::npos) << spec.error().chain();
    }
  }
}

}  // namespace
}  // namespace kest_conda
