// engine-driver's layout subcommands: the layout and its local directory names, rule
// classification, rule files, machine rules, the saved applied rules (checked against
// python3's canonical JSON) and conflict names, with their exact refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files/temporary_directory.h"

namespace {

// KEST_BINARY_DIR must be set in the environment, as a std::string can't be built from a null
// pointer.
std::string bin() { return std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/engine-driver"; }

// Makes one shell word of any text: inside single quotes only the quote itself is special, so it
// closes the word, adds an escaped quote and opens it again. For example it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct Ran {
  // Stays -1 when the program didn't exit normally, such as when a signal ended it, so it can't be
  // mistaken for a real exit status.
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives each test its own directory for inputs and captured output, and runs the real binary
// through the shell.
struct Probe {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("layout-probe-");
  // Mutable so the const bindings can number its files; several are often written before the first
  // run, and each must keep its own text.
  mutable int files_ = 0;

  std::filesystem::path at(const std::string& name) const { return dir.path() / name; }

  Ran run(const std::vector<std::string>& args) const {
    std::string command = quote(bin());
    for (const auto& a : args) command += " " + quote(a);
    // Each run overwrites the same out and err files, so runs of one Probe must follow one
    // another, and Ran keeps copies of their contents.
    command += " >" + quote(at("out").string()) + " 2>" + quote(at("err").string());
    Ran r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(at("out"));
    r.err = slurp(at("err"));
    return r;
  }
  // Each text in a file of its own.
  std::string bindings(const std::string& text) const {
    const std::string name = "bindings-" + std::to_string(files_++) + ".json";
    put(at(name), text);
    return at(name).string();
  }
};

TEST(LayoutProbe, LayoutNamesEachBindingsFolder) {
  Probe p;
  const auto file = p.bindings(R"([
    {"path":"/Work/Site","workspace":"w","repository":"r@1%","branch":"main"},
    {"path":"/Personal","workspace":"w","repository":"p","access":"read-only"}])");
  const Ran r = p.run({"layout", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // The folder name lowercases the mount path and escapes "/", "@" and "%", so "r@1%" becomes
  // "r%401%25" and a bare "@" only separates the parts. The second column keeps the path as
  // written.
  EXPECT_EQ(r.out, "%2Fwork%2Fsite@r%401%25@branch-main\t/Work/Site\n%2Fpersonal@p@default\t/Personal\n");

  // A name of 256 bytes or more is the SHA-256 of the name.
  const std::string repo(300, 'x');
  // The unhashed name would be 4 + 300 + 8 = 312 bytes, well over the limit.
  const Ran hashed = p.run({"layout", p.bindings(R"([{"path":"/","workspace":"w","repository":")" + repo + R"("}])")});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  const std::string name = "%2F@" + repo + "@default";
  // Written without a final newline, so sha256sum digests exactly the bytes of the name.
  put(p.at("name"), name);
  const Ran digest{0, [&] {
                     FILE* pipe = popen(("sha256sum < " + quote(p.at("name").string())).c_str(), "r");
                     // Holds the 64 hex digits plus a terminating zero; the file marker that
                     // sha256sum prints after them is left unread.
                     char buffer[65] = {};
                     if (pipe) {
                       (void)!fread(buffer, 1, 64, pipe);
                       pclose(pipe);
                     }
                     return std::string(buffer);
                   }(),
                   ""};
  EXPECT_EQ(hashed.out, "sha256-" + digest.out + "\t/\n");
}

TEST(LayoutProbe, RefusalsCarryTheirTexts) {
  Probe p;
  std::filesystem::create_directories(p.at("machine"));
  // The missing comma breaks the array, so the refusal is about the file's form.
  put(p.at("machine") / "local-only.toml", "local_only = [\"a\" \"b\"]\n");
  std::filesystem::create_directories(p.at("bad-rule"));
  // This one is a well-formed array, so the refusal names the rule itself.
  put(p.at("bad-rule") / "local-only.toml", "local_only = ['!x']\n");
  const std::string ok = p.bindings(R"([{"path":"/A","workspace":"w","repository":"r"}])");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Exact texts pin down which problem is reported. The unknown key named is alpha although zeta
  // comes first in the input, and "/Work" overlaps "/work/Docs" because the comparison ignores
  // case.
  const Case cases[] = {
      {{"layout", p.bindings(R"({"path":"/"})")}, "invalid bindings: not an array\n"},
      {{"layout", p.bindings(R"([{"path":"/","workspace":"w","repository":"r","zeta":1,"alpha":2}])")},
       "invalid bindings: unknown key \"alpha\"\n"},
      {{"layout", p.bindings(R"([{"path":"/Work","workspace":"w","repository":"r"},
                                {"path":"/work/Docs","workspace":"w","repository":"s"}])")},
       "mount paths overlap: \"/work/Docs\"\n"},
      {{"layout", p.bindings(R"([{"path":"/Work/","workspace":"w","repository":"r"}])")},
       "invalid mount path \"/Work/\"\n"},
      {{"layout", p.bindings(R"([{"path":"/a","workspace":"w","repository":"r","local_only":["**"]}])")},
       "invalid local-only rule \"**\"\n"},
      {{"layout", ok, "--machine", p.at("machine").string()},
       "local-only.toml: expected `local_only = [\"rule\", …]`\n"},
      {{"layout", ok, "--machine", p.at("bad-rule").string()}, "invalid local-only rule \"!x\"\n"},
      {{"machine-rules", p.at("machine").string()}, "local-only.toml: expected `local_only = [\"rule\", …]`\n"},
  };
  for (const auto& c : cases) {
    const Ran r = p.run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // A refusal must leave standard output empty, so no partial layout is printed before the
    // error.
    EXPECT_EQ(r.out, "");
  }
}

TEST(LayoutProbe, ClassifyByRulesInOrder) {
  Probe p;
  // The leading slash ties /build/ to the root and the trailing one limits it to directories, so
  // the file build and the directory src/build stay unmatched. "*.iso" has no slash and matches at
  // any depth, whatever the case.
  const auto file = p.bindings(R"([{"path":"/","workspace":"w","repository":"r","local_only":["/build/","*.iso"]}])");
  struct Case {
    std::string path, kind, out;
  };
  // The node_modules/ and ._* matches come from neither the bindings nor machine rules, as
  // classify passes none, so the plan supplies them itself. Without a matching rule only the
  // verdict is printed, with no tab.
  const Case cases[] = {
      {"build", "dir", "2\t/build/\n"},
      {"build", "file", "0\n"},
      {"src/build", "dir", "0\n"},
      {"x/y/disk.ISO", "file", "2\t*.iso\n"},
      {"web/node_modules", "dir", "2\tnode_modules/\n"},
      {".kestignore", "file", "0\n"},
      {"a/._meta", "file", "2\t._*\n"},
      {"src/main.c", "file", "0\n"},
  };
  for (const auto& c : cases) {
    const Ran r = p.run({"classify", file, "0", c.path, c.kind});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.path;
  }
  // The only binding has index 0, so 1 is the first index out of range.
  EXPECT_EQ(p.run({"classify", file, "1", "x", "file"}).status, 1);
}

TEST(LayoutProbe, RuleFilesAndMachineRules) {
  Probe p;
  put(p.at("rules"), "build/\n# comment\n  # kept\n!nope\nfoo  \r\n");
  Ran r = p.run({"rules", p.at("rules").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "rule build/\nrule   # kept\nrule foo\nnote line 4 isn't a rule: !nope\n");
  // 65537 is 64 * 1024 + 1, the smallest size over the limit.
  put(p.at("big"), std::string(65537, 'a'));
  r = p.run({"rules", p.at("big").string()});
  EXPECT_EQ(r.out, "note is over 64 KiB, so none of its rules apply\n");
  // The byte 0xFE can't occur in UTF-8, and it discards the whole file, including the good rule a.
  put(p.at("binary"), "a\n\xfe\n");
  r = p.run({"rules", p.at("binary").string()});
  EXPECT_EQ(r.out, "note isn't text, so none of its rules apply\n");

  // A directory without local-only.toml is no error; it just gives no rules.
  std::filesystem::create_directories(p.at("m"));
  r = p.run({"machine-rules", p.at("m").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Covers a comment, both TOML string quotes and a trailing comma; the double quotes inside the
  // single-quoted string are kept literally.
  put(p.at("m") / "local-only.toml", "# machine\nlocal_only = [\"*.iso\", 'say \"x\"/',]\n");
  r = p.run({"machine-rules", p.at("m").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rule *.iso\nrule say \"x\"/\n");
}

TEST(LayoutProbe, AppliedIsSavedInPythonsCanonicalForm) {
  Probe p;
  std::filesystem::create_directories(p.at("s"));
  const auto file = p.at("s") / "kestignore.json";
  // The input is deliberately not canonical: keys out of order, extra spaces, an escaped é and an
  // additional note key.
  put(file, "{ \"z\": {\"rules\": [\"b\\u00e9/\"], \"kept\": [[\"b\\u00e9\", \"q\\\"\\n\"]], \"note\": 1},\n"
            "  \"%2F@r@default\": {\"kept\": [], \"rules\": [\"\\u2028\\u0001\"]} }\n");
  const Ran r = p.run({"applied", p.at("s").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string saved = slurp(file);
  // Saving sorts the keys, drops note and the spaces, and writes é and U+2028 as raw UTF-8, while
  // control characters, quotes and newlines stay escaped.
  EXPECT_EQ(saved,
            "{\"%2F@r@default\":{\"kept\":[],\"rules\":[\"\xe2\x80\xa8\\u0001\"]},"
            "\"z\":{\"kept\":[[\"b\xc3\xa9\",\"q\\\"\\n\"]],\"rules\":[\"b\xc3\xa9/\"]}}");
  // Python loads the file just saved and dumps it again, so equal bytes show that the saved form
  // is already what json.dumps gives with these options.
  FILE* pipe = popen(("python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                      "[v.pop(\"note\", None) for v in d.values()]; "
                      "sys.stdout.buffer.write(json.dumps(d, sort_keys=True, separators=(\",\", \":\"), "
                      "ensure_ascii=False).encode())' " +
                      quote(file.string()))
                         .c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) python.append(buffer, n);
  // Checked before the comparison, so a failing python3 is reported as such and not as a
  // difference in the JSON.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(python, saved);
  // The mask leaves out the file type, and the equality demands exactly 0600: readable and
  // writable by the owner alone.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The entry lacks kept, and a damaged file is refused rather than filled in.
  put(file, "{\"k\":{\"rules\":[]}}");
  const Ran damaged = p.run({"applied", p.at("s").string()});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "kestignore.json: not the form this machine writes\n");
}

TEST(LayoutProbe, ASessionRefusesBrokenBindingsAndMachineRules) {
  Probe p;
  std::filesystem::create_directories(p.at("state"));
  // The test creates neither the token file nor the cache directory, yet the errors expected below
  // are only about bindings and machine rules, so those checks must be reported first.
  const std::vector<std::string> base{"session", "--origin", "http://127.0.0.1:9", "--token-file",
                                      p.at("token").string(), "--state-dir", p.at("state").string(),
                                      "--cache-dir", p.at("cache").string()};
  // Copies base for each run, so options from one run don't carry over to the next.
  auto with = [&](std::vector<std::string> more) {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    return p.run(args);
  };
  // The same text gives status 1 from the layout subcommand; a session prefixes it with the
  // program name and gives 2.
  Ran r = with({"--bindings", p.bindings(R"({"path":"/"})")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "engine-driver: invalid bindings: not an array\n");
  // A plain string in place of the array is refused; a session takes its machine rules from the
  // state directory.
  put(p.at("state") / "local-only.toml", "local_only = \"*.iso\"\n");
  r = with({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "engine-driver: local-only.toml: expected `local_only = [\"rule\", …]`\n");
  // The refusal must come before the session creates its database.
  EXPECT_FALSE(std::filesystem::exists(p.at("state") / "state.db"));
}

TEST(LayoutProbe, ConflictLabels) {
  Probe p;
  struct Case {
    std::string name, n, out;
  };
  // The label goes before the extension, or at the end when there is none; the leading dot of
  // .kestignore doesn't start an extension.
  const Case cases[] = {{"report.txt", "3", "report (conflict 3).txt\n"},
                        {"Makefile", "1", "Makefile (conflict 1)\n"},
                        {".kestignore", "2", ".kestignore (conflict 2)\n"},
                        {"notes.md", "1", "notes (conflict 1).md\n"}};
  for (const auto& c : cases) EXPECT_EQ(p.run({"label", c.name, c.n}).out, c.out);
  const Ran bad = p.run({"label", "x", "one"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "not a number: one\n");
}

}  // namespace
