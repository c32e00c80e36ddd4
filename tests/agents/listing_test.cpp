// `ksd --agents --path ...` on fake agents: found, versions, sign-in states, scripts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files/temporary_directory.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using agents_test::run;

// Runs the real `ksd --agents` on folders of fakes. The fixed folders are searched too, so a real
// agent in one of them would change the listing, and the test is then skipped.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home comes from the account's entry in the user database, not from HOME.
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_TRUE(entry);
    fs::path home(entry->pw_dir);
    for (const fs::path& folder : {home / ".local/bin", home / ".claude/local", fs::path("/opt/homebrew/bin"),
                                   fs::path("/usr/local/bin")})
      for (const char* name : {"claude", "codex"})
        if (fs::exists(folder / name)) GTEST_SKIP() << "a real " << name << " lies in " << folder;
  }

  fs::path folder(const std::string& name) {
    fs::path f = dir.path() / name;
    fs::create_directories(f);
    return f;
  }
  // Copying onto an existing file throws, so a folder can take one fake and a test with several
  // variants needs a folder for each.
  void fake_claude(const fs::path& f, const std::string& variant = "") {
    fs::copy_file(FAKE_CLAUDE, f / "claude");
    if (!variant.empty()) std::ofstream(f / "fake-agent-variant") << variant << "\n";
  }
  void script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }
  // Keeps the order of the keys, because the tests compare dumped text. Output that is not JSON
  // gives a discarded value here and no exception.
  nlohmann::ordered_json list(const std::string& path) {
    auto ran = run(KSD_BINARY, {"--agents", "--path", path}, agents_test::basic_env(), "");
    EXPECT_EQ(ran.status.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("\n"));
    return nlohmann::ordered_json::parse(ran.out, nullptr, false);
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-agents-");
};

TEST_F(ListingTest, NothingInstalledRepeatsTheGivenFolders) {
  fs::path a = folder("a");
  // The second folder does not exist, yet it comes back in `path`: the listing repeats what was
  // given and drops nothing.
  std::string path = a.string() + ":/no/such/folder";
  auto listing = list(path);
  EXPECT_EQ(listing.dump(), R"({"agents":[{"kind":"claude-code","state":"not-installed"},)"
                            R"({"kind":"codex","state":"not-installed"}],"path":[")" +
                                a.string() + R"(","/no/such/folder"]})");
}

TEST_F(ListingTest, ClaudeStatesAndVersion) {
  struct Row {
    std::string variant;
    std::string state;
  };
  // The last row is a program that was found and whose version is known, but whose sign-in could
  // not be settled: that is reported as plain `installed`.
  const Row rows[] = {{"", "signed-in"}, {"signed-out", "signed-out"}, {"status-string", "installed"}};
  for (const Row& row : rows) {
    // A name for each variant, as the copy in `fake_claude` fails in a folder already used.
    fs::path f = folder("claude-" + (row.variant.empty() ? std::string("plain") : row.variant));
    fake_claude(f, row.variant);
    // An empty and a relative folder come first: neither is searched.
    auto listing = list(":relative:" + f.string());
    // The text given for the last row is an empty entry, `relative` and the full path, so the
    // match comes from the third. The version is the leading number of `2.1.0 (Claude Code)`.
    EXPECT_EQ(listing["agents"][0].dump(), R"({"kind":"claude-code","state":")" + row.state + R"(","version":"2.1.0"})")
        << row.variant;
  }
}

TEST_F(ListingTest, AScriptLauncherIsNoClaudeButACodexScriptIsListed) {
  fs::path f = folder("scripts");
  // Answers with the right version text and is still listed as not installed, whereas the same
  // kind of file is accepted for Codex below.
  script(f / "claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
  // Both words are in the status text: "Not logged in" wins.
  script(f / "codex",
         "#!/bin/sh\ncase \"$1\" in\n--version) echo 'codex-cli 0.170.0';;\n"
         "login) echo 'Logged in using an API key'; echo 'Not logged in' >&2;;\nesac\n");
  auto listing = list(f.string());
  // `codex-cli 0.170.0` is cut down to `0.170.0`. The words that decide the state were printed to
  // standard error, so both outputs are taken into account.
  EXPECT_EQ(listing["agents"].dump(),
            R"([{"kind":"claude-code","state":"not-installed"},{"kind":"codex","state":"signed-out","version":"0.170.0"}])");
}

TEST_F(ListingTest, AHangingStatusCommandGivesInstalled) {
  fs::path f = folder("hang");
  fake_claude(f, "hang-status");
  // Returns because ksd gives up on the status command. The version was learnt separately, so the
  // agent is still listed, just without a sign-in state.
  auto listing = list(f.string());
  EXPECT_EQ(listing["agents"][0]["state"], "installed");
}

TEST_F(ListingTest, UsageOfTheMode) {
  // A flag without its value and a misspelt flag both end in the usage line.
  for (std::vector<std::string> words : {std::vector<std::string>{"--agents", "--path"},
                                         std::vector<std::string>{"--agents", "--paths", "x"}}) {
    auto ran = run(KSD_BINARY, words, agents_test::basic_env(), "");
    EXPECT_NE(ran.status.code, 0);
    EXPECT_NE(ran.err.find("usage: ksd --agents [--path folders]"), std::string::npos) << ran.err;
  }
}

}  // namespace
