// The program search on fake agents and fake login shells: fixed folders first, one probe
// per program, the login shell's PATH with npm's folder, hanging candidates skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/files/temporary_directory.h"
#include "native_agent/discovery.h"

namespace {

namespace fs = std::filesystem;
using namespace ksd::native_agent;

// Each test gets a temporary folder that plays the account's home, so the fixed folders below the
// home are ones the test fills itself.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { home = fs::canonical(dir.path()); }
  // The stream is a temporary and is closed at the end of its statement, so the text is complete
  // before the file is made executable.
  void script(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }
  // Lays a fake Claude Code into a folder with an empty probe record. A variant file is written
  // just when a variant is named, and changes how this copy behaves.
  void fake(const fs::path& folder, const std::string& variant = "") {
    fs::create_directories(folder);
    fs::copy_file(FAKE_CLAUDE, folder / "claude");
    std::ofstream(folder / "fake-agent-probes");
    if (!variant.empty()) std::ofstream(folder / "fake-agent-variant") << variant;
  }
  // One line for each probe, holding the PATH the fake was started with. A missing record reads as
  // no probes.
  std::vector<std::string> probes(const fs::path& folder) {
    std::ifstream in(folder / "fake-agent-probes");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  // The default shell, `/bin/false`, fails without printing anything, so a test that relies on the
  // login shell has to name its own.
  Account account(const std::string& shell = "/bin/false") { return Account{"ada", home.string(), shell}; }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-discovery-");
  fs::path home;
};

TEST_F(DiscoveryTest, OneProgramThroughTwoFoldersIsProbedOnceThroughTheFirst) {
  fake(home / ".claude/local");
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(home / ".claude/local/claude", home / ".local/bin/claude");
  // An empty list is not the same as no list: it means the PATH is known and has no folders, so
  // just the fixed folders are searched. With `nullopt` the login shell is asked.
  Search search(account(), std::vector<fs::path>{});
  auto found = search.find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, home / ".claude/local/claude");
  EXPECT_EQ(found->version, "2.1.0 (Claude Code)");
  // The probe's PATH begins with `~/.local/bin` although the program was found through
  // `~/.claude/local`.
  EXPECT_EQ(found->probe_path, (home / ".local/bin").string() + ":/usr/bin:/bin");
  // A single line shows that the link in the second folder was recognised as the program already
  // probed.
  EXPECT_EQ(probes(home / ".claude/local"), (std::vector<std::string>{found->probe_path}));
  // A second search probes again, once.
  ASSERT_TRUE(search.find());
  EXPECT_EQ(probes(home / ".claude/local").size(), 2u);
}

TEST_F(DiscoveryTest, AnEmptyPathListNeverAsksTheLoginShell) {
  fs::path asked = home / "asked";
  // The shell leaves a file behind when it is run, so the file's absence proves that it was not
  // asked.
  script(home / "shell", "#!/bin/sh\ntouch " + asked.string() + "\n");
  Search search(account((home / "shell").string()), std::vector<fs::path>{});
  EXPECT_FALSE(search.find());
  EXPECT_FALSE(fs::exists(asked));
  // The result has two levels: the outer one says whether the answer is settled, the inner one
  // whether there is a list. Here the list exists and is empty.
  ASSERT_TRUE(search.login());
  EXPECT_EQ(**search.login(), std::vector<fs::path>{});
}

TEST_F(DiscoveryTest, TheLoginShellsPathWithNpmsFolderFirst) {
  fs::path a = home / "a", b = home / "b";
  // Greetings before the marker are ignored; the shell gets its words and a cleared environment.
  script(home / "shell", "#!/bin/sh\necho \"hello $USER $HOME\"\n[ \"$1 $2 $3\" = '-i -l -c' ] || exit 3\n"
                         "printf '__KEST_PATH__%s__KEST_PATH__\\n' '" + a.string() + ":" + b.string() + "'\n");
  // Answers to `prefix -g` alone, with `home/npm`. The search adds `bin`, which gives the folder
  // where the fake lies.
  script(a / "npm", "#!/bin/sh\n[ \"$1 $2\" = 'prefix -g' ] && echo " + (home / "npm").string() + "\n");
  fake(home / "npm/bin");
  Search search(account((home / "shell").string()), std::nullopt);
  auto found = search.find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, home / "npm/bin/claude");
  ASSERT_TRUE(search.login() && *search.login());
  // The shell named `a:b`; npm's folder goes in front, so the list is `home/npm/bin`, `a`, `b`.
  EXPECT_EQ(**search.login(), (std::vector<fs::path>{home / "npm/bin", a, b}));
}

TEST_F(DiscoveryTest, NpmAnsweringNothingGivesNoFolderAndLaterNpmsAreNotAsked) {
  fs::path a = home / "a", b = home / "b";
  script(home / "shell", "#!/bin/sh\nprintf 'x__KEST_PATH__%s' '" + a.string() + "::" + b.string() + "'\n");
  // Succeeds but prints nothing. That counts as npm's answer, so the npm in `b`, which would leave
  // the `asked` file, is not tried.
  script(a / "npm", "#!/bin/sh\nexit 0\n");
  fs::path asked = home / "asked";
  script(b / "npm", "#!/bin/sh\ntouch " + asked.string() + "\necho /opt/npm\n");
  Search search(account((home / "shell").string()), std::nullopt);
  EXPECT_FALSE(search.find());
  // No second marker: the PATH runs to the end; the empty folder is kept in the list.
  EXPECT_EQ(**search.login(), (std::vector<fs::path>{a, "", b}));
  EXPECT_FALSE(fs::exists(asked));
}

TEST_F(DiscoveryTest, AShellWithoutAMarkerGivesNoList) {
  script(home / "shell", "#!/bin/sh\necho no marker here\n");
  Search search(account((home / "shell").string()), std::nullopt);
  EXPECT_FALSE(search.find());
  // Asked, but without an answer: the outer level is set and the inner one is empty, unlike the
  // empty list of the earlier test.
  ASSERT_TRUE(search.login());
  EXPECT_FALSE(*search.login());
}

TEST_F(DiscoveryTest, ScriptsTooOldOrHangingCandidatesAreSkipped) {
  fs::path launcher = home / "launcher", hanging = home / "hanging", good = home / "good";
  // Prints exactly the right version and comes first in the list, so it can be passed over just
  // for being a script.
  script(launcher / "claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
  fake(hanging, "hang");
  fake(good);
  Search search(account(), std::vector<fs::path>{launcher, hanging, good});
  auto found = search.find();  // the hanging probe is ended after its 10 seconds
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, good / "claude");
  // The hanging program was tried once and not again before the search moved on to the next
  // folder.
  EXPECT_EQ(probes(hanging).size(), 1u);
}

TEST_F(DiscoveryTest, TheOfferHonoursTheSkipVariable) {
  ::setenv("KSD_SKIP_CLAUDE_CODE", "", 1);
  // The variable is set to an empty text, so its presence is what counts. The check is an EXPECT
  // so that the line removing the variable from this process runs even when it fails.
  EXPECT_FALSE(installed());
  ::unsetenv("KSD_SKIP_CLAUDE_CODE");
}

}  // namespace
