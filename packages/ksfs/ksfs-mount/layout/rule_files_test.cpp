/*
 * Checks the rule-file readers and the writer first on in-memory text, then through files in a
 * temporary state directory, and last by laying a stored record onto a LocalRules set. The tables
 * pin exact note and error wording as well as the accepted rules, so a reworded message fails
 * here. Saved JSON is compared byte for byte, once with a literal and once with what Python's json
 * module prints, so python3 has to be on the path.
 */
#include "layout/rule_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/files/temporary_directory.h"

namespace ksfs_mount::layout {
namespace {

std::vector<std::string> texts(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.text);
  return out;
}

// Truncating matters in the damage loop, where one file is rewritten for each case and leftovers
// of a longer text would change the input.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RuleFile, SpaceRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> rules, notes;
  };
  std::string many;
  // Gives r0 to r511, exactly kRuleFileMaxRules rules; the last row adds r512 and goes over.
  for (int i = 0; i < 512; ++i) many += "r" + std::to_string(i) + "\n";
  // One rule of exactly kRuleFileMaxBytes without a newline. A single further byte makes the whole
  // file refused.
  const std::string exact(65536, 'a');
  const Case cases[] = {
      {"", {}, {}},
      {"build/\n*.log\n", {"build/", "*.log"}, {}},
      {"foo  \r\n", {"foo"}, {}},
      {"  # x\n#x\n\n   \n", {"  # x"}, {}},
      {"a\nb\n!x\n", {"a", "b"}, {"line 3 isn't a rule: !x"}},
      {"a//b \t\n", {}, {"line 1 isn't a rule: a//b"}},
      {"tail\xe3\x80\x80\n", {"tail"}, {}},  // an ideographic space is white space too
      {"ok\n\xff\n", {}, {"isn't text, so none of its rules apply"}},
      {exact, {exact}, {}},
      {exact + "b", {}, {"is over 64 KiB, so none of its rules apply"}},
      {many + "!x\n", {}, {}},  // filled in below
      {many + "r512\n!x\n", {}, {"has over 512 rules, so none of them apply"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto got = space_rules(c.bytes);
    // Row 10 is the 512 rules followed by "!x". The refused line is number 513 but does not count
    // towards the limit, so all 512 rules stay. A row inserted above it shifts this index.
    if (i == 10) {
      EXPECT_EQ(got.rules.size(), 512u);
      EXPECT_EQ(got.notes, std::vector<std::string>{"line 513 isn't a rule: !x"});
      continue;
    }
    EXPECT_EQ(texts(got.rules), c.rules) << i;
    EXPECT_EQ(got.notes, c.notes) << i;
    for (const auto& r : got.rules) EXPECT_EQ(r.origin, Origin::RuleFile);
  }
}

TEST(RuleFile, MachineRules) {
  const std::string shape = "expected `local_only = [\"rule\", …]`";
  // Counts bytes: the 35 characters come to 37 because the ellipsis takes three bytes in UTF-8.
  ASSERT_EQ(shape.size(), 37u);
  struct Case {
    std::string text;
    std::vector<std::string> rules;
    std::string error;  // display form; empty when accepted
  };
  // Accepted is one local_only key with an array of strings in either quote style; comments, line
  // breaks and a trailing comma may appear, and a "#" inside quotes belongs to the rule, as in
  // 'b#c'. A wrong shape gives one fixed message whatever the cause. In a well-shaped file one bad
  // rule fails the whole read, so "ok" before "!bad" is lost too.
  const Case cases[] = {
      {"", {}, ""},
      {"  \n# only a comment\n\t# another\n", {}, ""},
      {"local_only = []", {}, ""},
      {"local_only = [\"*.iso\", \"scratch/\"]\n", {"*.iso", "scratch/"}, ""},
      {"local_only = [\"a\",]", {"a"}, ""},
      {"local_only=['say \"hi\"'] # trailing", {"say \"hi\""}, ""},
      {"# head\nlocal_only = [\n  \"a\", # first\n  'b#c',\n]\n", {"a", "b#c"}, ""},
      {"local_only = [\"a\" \"b\"]", {}, "local-only.toml: " + shape},
      {"local_only = [\"a\"] x = 1", {}, "local-only.toml: " + shape},
      {"local_only = [,]", {}, "local-only.toml: " + shape},
      {"local_only = [\"a\"", {}, "local-only.toml: " + shape},
      {"local_only = [\"a]", {}, "local-only.toml: " + shape},
      {"local_only [\"a\"]", {}, "local-only.toml: " + shape},
      {"localonly = [\"a\"]", {}, "local-only.toml: " + shape},
      {"local_only = \"a\"", {}, "local-only.toml: " + shape},
      {"local_only = [\"a\"]]", {}, "local-only.toml: " + shape},
      {"local_only = [\"ok\", \"!bad\"]", {}, "invalid local-only rule \"!bad\""},
  };
  for (const auto& c : cases) {
    auto got = machine_rules_of(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      EXPECT_EQ(texts(*got), c.rules) << c.text;
      for (const auto& r : *got) EXPECT_EQ(r.origin, Origin::Machine);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().display(), c.error) << c.text;
    }
  }
}

TEST(RuleFile, MachineRulesFile) {
  auto dir = kest::files::TemporaryDirectory::create("layout-");
  ASSERT_TRUE(dir);
  auto none = machine_rules(dir->path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  write_file(dir->path() / "local-only.toml", "local_only = ['x']\n");
  auto some = machine_rules(dir->path());
  ASSERT_TRUE(some);
  EXPECT_EQ(texts(*some), std::vector<std::string>{"x"});
  std::filesystem::remove(dir->path() / "local-only.toml");
  // A folder under the file's name exists but can't be read as a file, which has to be an error
  // and not count as "no file".
  std::filesystem::create_directory(dir->path() / "local-only.toml");
  auto unreadable = machine_rules(dir->path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), Error::MachineRules);
}

TEST(RuleFile, AppliedRoundTripAndDamage) {
  auto dir = kest::files::TemporaryDirectory::create("layout-");
  ASSERT_TRUE(dir);
  auto empty = applied_rules(dir->path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  AppliedMap map;
  // Inserted in the opposite order to the expected text: "%2F@" sorts before "%2Fw" because "@" is
  // 0x40 and "w" is 0x77.
  map["%2Fwork@r@branch-main"] = Applied{{"build/", "*.log"}, {{"build"}, {"a", "x.log"}}};
  map["%2F@r2@default"] = Applied{{}, {}};
  ASSERT_TRUE(save_applied(dir->path(), map));
  EXPECT_EQ(read_file(dir->path() / "kestignore.json"),
            R"({"%2F@r2@default":{"kept":[],"rules":[]},"%2Fwork@r@branch-main":{"kept":[["build"],["a","x.log"]],"rules":["build/","*.log"]}})");
  EXPECT_FALSE(std::filesystem::exists(dir->path() / "kestignore.json.new"));
  struct stat st{};
  ASSERT_EQ(::stat((dir->path() / "kestignore.json").c_str(), &st), 0);
  // The record is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = applied_rules(dir->path());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, map);

  struct Case {
    std::string text;
    bool ok;
    std::string error;  // the carried text when it is fixed
  };
  const std::string form = "not the form this machine writes";
  // Both "kept" and "rules" are required, and kept paths must be arrays of strings, while an
  // unknown extra key is tolerated. The last row isn't JSON at all; its message is left open, so
  // only the error kind is checked.
  const Case cases[] = {
      {"{\"k\":{\"rules\":[]}}", false, form},
      {"{\"k\":{\"kept\":[]}}", false, form},
      {"{\"k\":{\"kept\":[],\"rules\":[],\"extra\":1}}", true, ""},
      {"{\"k\":{\"kept\":[\"a\"],\"rules\":[]}}", false, form},
      {"{\"k\":{\"kept\":[[1]],\"rules\":[]}}", false, form},
      {"{\"k\":{\"kept\":[],\"rules\":[null]}}", false, form},
      {"{\"k\":[]}", false, form},
      {"[]", false, form},
      {"{", false, ""},
  };
  for (const auto& c : cases) {
    write_file(dir->path() / "kestignore.json", c.text);
    auto got = applied_rules(dir->path());
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().kind(), Error::Applied);
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().display(), "kestignore.json: " + c.error);
      }
    }
  }
  // A link at the temporary name is not followed.
  const auto target = dir->path() / "elsewhere";
  write_file(target, "keep");
  std::filesystem::create_symlink(target, dir->path() / "kestignore.json.new");
  // The save has to fail outright when the temporary name is taken by a link, and the link's
  // target must keep its bytes.
  EXPECT_FALSE(save_applied(dir->path(), map));
  EXPECT_EQ(read_file(target), "keep");
}

TEST(RuleFile, AppliedOntoDropsRulesThatNoLongerParse) {
  auto base = *LocalRules::make({}, {});
  const Applied applied{{"build/", "!no"}, {{"build"}}};
  auto set = applied.onto(base);
  // One surviving rule-file rule plus 11 built-in ones. "!no" is dropped without failing the call,
  // unlike in LocalRules::make, which refuses the whole set.
  ASSERT_EQ(set.rules().size(), 12u);
  EXPECT_EQ(set.rules()[0].text, "build/");
  EXPECT_EQ(set.rules()[0].origin, Origin::RuleFile);
  EXPECT_TRUE(set.keeps({"build"}));
}

TEST(RuleFile, AppliedTextIsPythonsCanonicalDump) {
  auto dir = kest::files::TemporaryDirectory::create("layout-");
  ASSERT_TRUE(dir);
  AppliedMap map;
  // Covers a quote, a backslash, control characters with and without a short JSON escape, and
  // 0x7f. The length 6 counts "ctl" and the three bytes after it.
  map["z"] = Applied{{"q\"uote", "back\\slash", std::string("ctl\x01\x1f\x7f", 6)}, {{"tab\tnl\nret\r"}}};
  map["\xc3\xa9t\xc3\xa9"] = Applied{{"\xe2\x80\xa8sep", "\xf0\x9f\x98\x80"}, {{"b\bf\f", "\xe4\xb8\xad"}}};
  map["A"] = Applied{{}, {{"x"}, {}}};
  map[""] = Applied{};
  ASSERT_TRUE(save_applied(dir->path(), map));
  const auto file = dir->path() / "kestignore.json";
  // Python loads the saved file and dumps it again with sorted keys, no spaces and raw non-ASCII
  // text. Equal output shows that the writer already produced that form. Python sorts by code
  // point, which for UTF-8 is the same as byte order.
  const std::string command =
      "python3 -c 'import json,sys; sys.stdout.buffer.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")),"
      " sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False).encode(\"utf-8\"))' " +
      file.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // A missing python3 or JSON it can't load gives a non-zero status, caught here before the output
  // is compared.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, read_file(file));
  auto back = applied_rules(dir->path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
}

}  // namespace
}  // namespace ksfs_mount::layout
