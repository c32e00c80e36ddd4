/*
 * Runs tables of written specs through MatchSpec::parse and checks the parts, the refusals and the
 * matches that come out. Each failure message carries the spec's text, which tells the rows of a
 * table apart. The matching table tests one fixed record, so a new row has to be judged against
 * that record's version, build and number.
 */
#include "match_spec.h"

#include <gtest/gtest.h>

namespace kest_conda {
namespace {

using kest::json::Json;

// Goes through from_repodata, so the record gets its file name, URL and channel the way a
// channel's entry does. The result is unwrapped without a check: pass only names and versions that
// parse.
Record record(std::string name, std::string version, std::string build, uint64_t number = 0,
              std::string subdir = "linux-64") {
  Json entry = {{"name", name}, {"version", version}, {"build", build}, {"build_number", number}};
  auto r = Record::from_repodata(entry, name + "-" + version + "-" + build + ".conda",
                                 "https://conda.example/forge", subdir);
  return *r;
}

TEST(MatchSpecTest, ParsesEveryPartOfASpec) {
  struct Case {
    std::string text;
    std::string name;
    std::string version;  // "" when none
    std::string build;    // "" when none
    std::string channel;
    std::string subdir;
    bool url;
    bool file;
  };
  // The version column holds the text given to the version parser, which can differ from what was
  // written: ">=1.24, <2" loses its space, "=6.1" keeps its "=" unless a second "=" brings a
  // build, and a file name's version gains "==".
  const Case cases[] = {
      {"numpy", "numpy", "", "", "", "", false, false},
      {"NumPy", "numpy", "", "", "", "", false, false},
      {"numpy 1.24", "numpy", "1.24", "", "", "", false, false},
      {"numpy >=1.24,<2 py311*", "numpy", ">=1.24,<2", "py311*", "", "", false, false},
      {"numpy >=1.24, <2", "numpy", ">=1.24,<2", "", "", "", false, false},
      {"numpy>=1.24", "numpy", ">=1.24", "", "", "", false, false},
      {"ffmpeg=6.1", "ffmpeg", "=6.1", "", "", "", false, false},
      {"ffmpeg=6.1=lgpl_*", "ffmpeg", "6.1", "lgpl_*", "", "", false, false},
      {"ffmpeg=6.1 lgpl_*", "ffmpeg", "=6.1", "lgpl_*", "", "", false, false},
      {"ffmpeg==6.1.1=lgpl_h1", "ffmpeg", "==6.1.1", "lgpl_h1", "", "", false, false},
      {"conda-forge::zlib", "zlib", "", "", "conda-forge", "", false, false},
      {"conda-forge/linux-64::zlib 1.3", "zlib", "1.3", "", "conda-forge", "linux-64", false, false},
      {"zlib[version='>=1.2,<2', build=h*]", "zlib", ">=1.2,<2", "h*", "", "", false, false},
      {"zlib[subdir=noarch]", "zlib", "", "", "", "noarch", false, false},
      {"zlib[channel=conda-forge]", "zlib", "", "", "conda-forge", "", false, false},
      {"https://conda.example/forge/linux-64/zlib-1.3-h0.conda", "zlib", "==1.3", "h0", "", "", true, true},
      {"zlib-1.3-h0.tar.bz2", "zlib", "==1.3", "h0", "", "", false, true},
      {"py*", "py*", "", "", "", "", false, false},
  };
  for (const Case& c : cases) {
    auto spec = MatchSpec::parse(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the spec.
    ASSERT_TRUE(spec) << c.text << ": " << spec.error().chain();
    EXPECT_EQ(spec->text, c.text);
    EXPECT_EQ(spec->name.text(), c.name) << c.text;
    EXPECT_EQ(spec->version ? spec->version->text() : "", c.version) << c.text;
    EXPECT_EQ(spec->build ? spec->build->text() : "", c.build) << c.text;
    EXPECT_EQ(spec->channel.value_or(""), c.channel) << c.text;
    EXPECT_EQ(spec->subdir.value_or(""), c.subdir) << c.text;
    EXPECT_EQ(spec->url.has_value(), c.url) << c.text;
    EXPECT_EQ(spec->file_name.has_value(), c.file) << c.text;
  }
  EXPECT_TRUE(MatchSpec::parse("numpy")->exact_name());
  EXPECT_FALSE(MatchSpec::parse("py*")->exact_name());
  EXPECT_FALSE(MatchSpec::parse("^py.*$")->exact_name());
}

TEST(MatchSpecTest, RefusesMalformedSpecsWithAReason) {
  // Each reason is a fragment of the message. "zlib.conda" is refused as a file name, since its
  // ending selects that form before any name is read.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"numpy >=", "missing version"},
      {"numpy 1 2 3", "more than a name"},
      {"numpy[version=1", "unbalanced brackets"},
      {"numpy version=1]", "']' without '['"},
      {"numpy[color=red]", "unknown key \"color\""},
      {"numpy[version='1]", "unclosed quote"},
      {"num;py", "invalid character ';'"},
      {"::numpy", "empty channel"},
      {"^(a$", "invalid expression"},
      {"numpy[build_number=x]", "invalid build number"},
      {"zlib.conda", "name-version-build"},
  };
  for (const auto& [text, reason] : cases) {
    auto spec = MatchSpec::parse(text);
    ASSERT_FALSE(spec) << text;
    // Searches the whole chain, so the reason is found even when an outer error wraps it.
    EXPECT_NE(spec.error().chain().find(reason), std::string::npos) << text << ": " << spec.error().chain();
  }
}

TEST(MatchSpecTest, MatchesRecords) {
  struct Case {
    std::string spec;
    bool hit;
  };
  Record r = record("ffmpeg", "6.1.1", "lgpl_h0_3", 3);
  // The build "lgpl_h0_3" contains "gpl_" but does not start with it, so "gpl_*" misses: a glob
  // covers the whole text. Likewise "^ff$" must match the whole name. The pair ">=3" and ">3"
  // tests both sides of the record's build number, 3.
  const Case cases[] = {
      {"ffmpeg", true},
      {"ffmpeg 6.1.*", true},
      {"ffmpeg >=7", false},
      {"ffmpeg * lgpl_*", true},
      {"ffmpeg * gpl_*", false},
      {"ffmpeg=6.1=lgpl_*", false},  // "=6.1=build" names the version exactly
      {"ffmpeg=6.1.1=lgpl_*", true},
      {"ffmpeg[build_number='>=3']", true},
      {"ffmpeg[build_number='>3']", false},
      {"ffmpeg[subdir=noarch]", false},
      {"ffmpeg[subdir=linux-64]", true},
      {"ffmpe*", true},
      {"^ff.*g$", true},
      {"^ff$", false},
      {"x264", false},
  };
  for (const Case& c : cases) {
    auto spec = MatchSpec::parse(c.spec);
    ASSERT_TRUE(spec) << c.spec << ": " << spec.error().chain();
    EXPECT_EQ(spec->matches(r), c.hit) << c.spec;
  }
}

}  // namespace
}  // namespace kest_conda
