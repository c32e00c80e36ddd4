/*
 * Shell scripts stand in for ffmpeg and ffprobe here, so that `existing`, `search_folders`,
 * `tool_version` and `solve` can be tested without a real installation. A test writes the scripts
 * into folders of a temporary tree, points `search_.path` at them and calls `ask`. Results are
 * judged by the outcome and by two traces it leaves: the "Checking " lines in the command log,
 * which show how many folders were probed, and hosts.json, which shows what was remembered. Both
 * persist between calls within a test, so the order of calls matters.
 */
#include "host_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "quarantine.h"
#include "shell/available.h"
#include "solve.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

// An ffmpeg that prints `version_line` for -version and lists `encoder` for -encoders.
std::string ffmpeg_body(const std::string& version_line, const std::string& encoder) {
  // The script looks at its second argument, so the probe has to pass `-version` or `-encoders`
  // there; anything else exits with 2 and counts as a failing program.
  return "case \"$2\" in\n"
         "  -version) printf '%s\\nbuilt with gcc\\n' '" + version_line + "' ;;\n"
         "  -encoders) printf ' V..... libx264  H.264\\n V....D " + encoder + "  H.264 (VAAPI)\\n' ;;\n"
         "  *) exit 2 ;;\n"
         "esac\n";
}

// Holds one temporary tree per test: `sys` is the only allowed root, `home` is the home, and
// `state` holds the store. Tests are skipped where the jail does not work, because a probe could
// not start a program there.
class HostToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shell::available()) GTEST_SKIP() << "the command jail does not work here";
    ::unsetenv(kStoreVariable);
    // In the build tree: Debian's tmpfs has no user attributes, and quarantine needs them.
    const char* build = std::getenv("KEST_BINARY_DIR");
    auto dir = kest::files::TemporaryDirectory::create("kest-host-test-", build ? fs::path(build) : fs::path());
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // Expected paths are compared with resolved ones, so the base must have its links resolved
    // too.
    t_ = fs::canonical(dir_.path());
    for (auto sub : {"state/packages", "sys/bin", "sys/cellar/ffmpeg/bin", "sys/plain", "home/bin"})
      fs::create_directories(t_ / sub);
    fs::permissions(t_ / "state/packages", fs::perms::owner_all);
    auto log = logs::Log::open(t_ / "command.log", 4096);
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
    // Only folders of the temporary tree are searched. An ffmpeg installed on the test machine
    // therefore cannot change a result.
    search_.roots = {t_ / "sys"};
    search_.fixed = {};
    search_.home = (t_ / "home").string();
  }

  // The stream is a temporary that closes at the end of its statement, so the script is completely
  // written before it is made executable and run. Calling this again for the same name replaces
  // the contents.
  fs::path program(const fs::path& folder, const std::string& name, const std::string& body) {
    fs::path p = folder / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // ffprobe reports 6.1.1 whatever `version_line` says. A test that changes only ffmpeg's line
  // thereby shows that the tool's version is taken from ffmpeg.
  void tool(const fs::path& folder, const std::string& version_line = "ffmpeg version 6.1.1 Copyright",
            const std::string& encoder = std::string(kHostEncoder)) {
    program(folder, "ffmpeg", ffmpeg_body(version_line, encoder));
    program(folder, "ffprobe", "echo 'ffprobe version 6.1.1'\n");
  }
  // A spec that does not parse comes back as an error as well, so callers assert on the result
  // before they look at the outcome.
  kest::Result<HostOutcome> ask(const std::string& spec_text) {
    auto spec = kest_conda::MatchSpec::parse(spec_text);
    if (!spec) return kest::fail(spec.error());
    StopCheck never = []() -> kest::Result<bool> { return false; };
    return existing(t_ / "state", *spec, *log_, never, search_);
  }
  std::string log_text() { return *kest::files::read_bounded(t_ / "command.log", 1 << 20); }
  // Counts the probed folders since the test began, not since the last call, because the log is
  // only added to.
  size_t checks() {
    std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find("Checking "); at != std::string::npos; at = text.find("Checking ", at + 1)) ++n;
    return n;
  }
  Json hosts() { return *kest::json::parse(*kest::files::read_bounded(t_ / "state/packages/hosts.json", 1 << 20)); }

  // A member needs a value before SetUp can choose the build tree, so this folder is only a
  // placeholder that SetUp replaces.
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("kest-unused-"));
  fs::path t_;
  std::optional<logs::Log> log_;
  HostSearch search_;
};

// Traced through: "rel/bin" is relative and dropped, the empty entry after the first "/a" is
// dropped, and the second "/a" is a repeat. "/usr/bin" keeps its place from PATH and is not added
// again from the fixed folders.
TEST_F(HostToolsTest, TheSearchKeepsAbsolutePathEntriesOnceThenTheFixedFolders) {
  HostSearch s;
  s.path = "rel/bin:/a::/b:/a:/usr/bin";
  s.fixed = {"/usr/local/bin", "/usr/bin", "/bin"};
  std::vector<fs::path> want{"/a", "/b", "/usr/bin", "/usr/local/bin", "/bin"};
  EXPECT_EQ(search_folders(s), want);
  s.path.reset();
  EXPECT_EQ(search_folders(s), (std::vector<fs::path>{"/usr/local/bin", "/usr/bin", "/bin"}));
  EXPECT_EQ(host_search().fixed, (std::vector<fs::path>{"/usr/local/bin", "/usr/bin", "/bin"}));
}

// The cases cover where the version ends ("-static", a carriage return, a trailing dot) and when
// there is none: in "n6.1" a letter follows "version ", and "ffmpeg 6.1" lacks the word.
TEST_F(HostToolsTest, TheVersionIsTheDigitsAfterTheFirstVersionWord) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ffmpeg version 6.1.1-static https://x Copyright\nversion 9", "6.1.1"},
      {"ffmpeg version 7.0. Copyright", "7.0"},
      {"ffmpeg version n6.1 Copyright", std::nullopt},
      {"ffmpeg 6.1", std::nullopt},
      {"ffmpeg version 5.1.4\r\n", "5.1.4"},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(tool_version(output), want) << output;
}

TEST_F(HostToolsTest, AQualifyingToolServesAndIsProbedOnlyWhenItChanges) {
  tool(t_ / "sys/bin");
  search_.path = (t_ / "sys/bin").string();
  auto served = ask("ffmpeg >=6");
  ASSERT_TRUE(served) << served.error().report() << " code " << served.error().code();
  ASSERT_TRUE(std::holds_alternative<HostTool>(*served));
  const HostTool& found = std::get<HostTool>(*served);
  EXPECT_EQ(found.version, "6.1.1");
  EXPECT_EQ(found.bin, t_ / "sys/bin");
  ASSERT_EQ(found.executables.size(), 2u);
  // The order is fixed, ffmpeg first and ffprobe second; the check of a Host lock compares the
  // programs by position.
  EXPECT_EQ(found.executables[1].path, t_ / "sys/bin/ffprobe");
  EXPECT_EQ(log_text(), "Checking ffmpeg in " + (t_ / "sys/bin").string() + "\n");
  // The key is the package name, a space and the folder.
  Json entry = hosts()["ffmpeg " + (t_ / "sys/bin").string()];
  EXPECT_EQ(entry["qualified"], true);
  EXPECT_EQ(entry["tool"]["version"], "6.1.1");

  // The same programs: no probe. Another modification time: one probe.
  ASSERT_TRUE(ask("ffmpeg"));
  // The second spec differs from the first, yet nothing is probed: the verdict belongs to the
  // folder and its programs, not to the spec.
  EXPECT_EQ(checks(), 1u);
  // The script's size stays the same, so the modification time alone has to give the change away.
  struct timeval times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimes((t_ / "sys/bin/ffmpeg").c_str(), times), 0);
  ASSERT_TRUE(ask("ffmpeg"));
  EXPECT_EQ(checks(), 2u);
  // A program is stored as an array whose third element is its modification time in seconds.
  EXPECT_EQ(hosts()["ffmpeg " + (t_ / "sys/bin").string()]["tool"]["executables"][0][2], 1'600'000'000);
}

TEST_F(HostToolsTest, ALinkIntoAnAllowedFolderQualifiesAndOneIntoTheHomeDoesNot) {
  tool(t_ / "sys/cellar/ffmpeg/bin");
  fs::create_symlink(t_ / "sys/cellar/ffmpeg/bin/ffmpeg", t_ / "sys/plain/ffmpeg");
  fs::create_symlink(t_ / "sys/cellar/ffmpeg/bin/ffprobe", t_ / "sys/plain/ffprobe");
  search_.path = (t_ / "sys/plain").string();
  auto served = ask("ffmpeg");
  ASSERT_TRUE(served) << served.error().report() << " code " << served.error().code();
  ASSERT_TRUE(std::holds_alternative<HostTool>(*served));
  // Both the folder the links lead to and the folder holding the links are recorded.
  EXPECT_EQ(std::get<HostTool>(*served).roots,
            (std::vector<fs::path>{t_ / "sys/cellar/ffmpeg/bin", t_ / "sys/plain"}));

  // Only ffmpeg's link is replaced. ffprobe still leads into `sys`, so one program outside the
  // allowed places is enough to refuse the pair.
  fs::remove(t_ / "sys/plain/ffmpeg");
  tool(t_ / "home/bin");
  fs::create_symlink(t_ / "home/bin/ffmpeg", t_ / "sys/plain/ffmpeg");
  auto skipped = ask("ffmpeg");
  ASSERT_TRUE(skipped) << skipped.error().chain();
  EXPECT_TRUE(std::holds_alternative<NotServed>(*skipped));
}

TEST_F(HostToolsTest, FoldersThatCannotServeAreSkippedWithoutAProbe) {
  // The home first on the PATH, a relative entry, a folder outside the roots, one
  // without ffprobe: none is probed, and the last folder serves.
  tool(t_ / "home/bin");
  fs::create_directories(t_ / "outside");
  tool(t_ / "outside");
  // Written with `program` rather than `tool`, which leaves this folder without an ffprobe.
  program(t_ / "sys/plain", "ffmpeg", ffmpeg_body("ffmpeg version 6.1", std::string(kHostEncoder)));
  tool(t_ / "sys/bin");
  search_.path = (t_ / "home/bin").string() + ":home/bin:" + (t_ / "outside").string() + ":" +
                 (t_ / "sys/plain").string() + ":" + (t_ / "sys/bin").string();
  auto served = ask("ffmpeg");
  ASSERT_TRUE(served) << served.error().report() << " code " << served.error().code();
  ASSERT_TRUE(std::holds_alternative<HostTool>(*served));
  EXPECT_EQ(std::get<HostTool>(*served).bin, t_ / "sys/bin");
  EXPECT_EQ(checks(), 1u);
}

// `qualified` is the verdict expected in hosts.json, which is separate from serving: a tool can
// qualify and still not meet the spec. "h264_vaapix" only begins with the wanted encoder's name,
// "n6.1-git" yields no version to compare with ">=6", and 5.1 is too low.
TEST_F(HostToolsTest, UnqualifiedAndUnversionedToolsAreRememberedAndDoNotServe) {
  struct Case {
    std::string version_line, encoder, spec;
    bool qualified;
  };
  const Case cases[] = {
      {"ffmpeg version 6.1", "h264_vaapix", "ffmpeg", false},
      {"ffmpeg version n6.1-git", std::string(kHostEncoder), "ffmpeg >=6", true},
      {"ffmpeg version 5.1", std::string(kHostEncoder), "ffmpeg >=6", true},
  };
  for (const Case& c : cases) {
    tool(t_ / "sys/bin", c.version_line, c.encoder);
    // `&c - cases` is the index of the case, so the times end in 1, 2 and 3. Each case thus looks
    // changed and is probed afresh instead of reusing the previous verdict.
    struct timeval times[2] = {{1'600'000'001 + (&c - cases), 0}, {1'600'000'001 + (&c - cases), 0}};
    ::utimes((t_ / "sys/bin/ffmpeg").c_str(), times);
    search_.path = (t_ / "sys/bin").string();
    auto served = ask(c.spec);
    ASSERT_TRUE(served) << served.error().report() << " code " << served.error().code();
    EXPECT_TRUE(std::holds_alternative<NotServed>(*served)) << c.version_line;
    EXPECT_EQ(hosts()["ffmpeg " + (t_ / "sys/bin").string()]["qualified"], c.qualified) << c.version_line;
  }
  // Other specs are not this machine's to serve.
  for (const char* spec : {"ffprobe", "ffmpeg * lgpl_*", "ffmpe*"}) {
    // The 5.1 tool left by the last case qualifies, so these are refused for what they ask:
    // another package name, a particular build, and a name pattern.
    auto served = ask(spec);
    ASSERT_TRUE(served);
    EXPECT_TRUE(std::holds_alternative<NotServed>(*served)) << spec;
  }
}

TEST_F(HostToolsTest, AFailingProgramIsUnqualifiedAndInvalidHostsJsonIsRewritten) {
  tool(t_ / "sys/bin");
  program(t_ / "sys/bin", "ffprobe", "exit 1\n");
  // A file that does not parse counts as holding no verdicts; the call goes on and replaces it,
  // which `hosts()` below relies on.
  std::ofstream(t_ / "state/packages/hosts.json") << "{not json";
  search_.path = (t_ / "sys/bin").string();
  auto served = ask("ffmpeg");
  ASSERT_TRUE(served) << served.error().report() << " code " << served.error().code();
  EXPECT_TRUE(std::holds_alternative<NotServed>(*served));
  Json entry = hosts()["ffmpeg " + (t_ / "sys/bin").string()];
  EXPECT_EQ(entry["qualified"], false);
  // ffmpeg alone would have reported 6.1.1, but an unqualified pair is recorded without a version.
  EXPECT_TRUE(entry["tool"]["version"].is_null());
}

TEST_F(HostToolsTest, AQuarantinedProgramIsSkipped) {
  tool(t_ / "sys/bin");
  fs::path ffprobe = t_ / "sys/bin/ffprobe";
  int rc = std::system(("python3 -c 'import os,sys; os.setxattr(sys.argv[1], \"" +
                        std::string(kQuarantineAttribute) + "\", b\"https://example.org/ffprobe\")' " + ffprobe.string())
                           .c_str());
  // Any failure of the helper command, a missing python3 included, ends in this skip.
  if (rc != 0) GTEST_SKIP() << "this file system keeps no user attributes";
  auto marked = quarantined(ffprobe);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(*marked);
  // The mark belongs to a single file, and one marked program rules out the whole folder.
  EXPECT_FALSE(*quarantined(t_ / "sys/bin/ffmpeg"));
  search_.path = (t_ / "sys/bin").string();
  auto served = ask("ffmpeg");
  ASSERT_TRUE(served) << served.error().report() << " code " << served.error().code();
  EXPECT_TRUE(std::holds_alternative<NotServed>(*served));
  // No probe ran, so the mark is looked at before any program is started.
  EXPECT_EQ(checks(), 0u);
}

// A stop during a probe ends the call and records nothing; a failing stop check is the
// call's error, not a verdict on the tool.
TEST_F(HostToolsTest, AStopOrAFailingCheckDuringAProbeRecordsNothing) {
  tool(t_ / "sys/bin");
  search_.path = (t_ / "sys/bin").string();
  auto spec = *kest_conda::MatchSpec::parse("ffmpeg");
  StopCheck stop = []() -> kest::Result<bool> { return true; };
  StopCheck failing = []() -> kest::Result<bool> { return kest::fail("the journal is gone"); };
  // Every probe is slow enough to meet a stop check.
  program(t_ / "sys/bin", "ffprobe", "sleep 1; echo 'ffprobe version 6.1.1'\n");
  auto stopped = existing(t_ / "state", spec, *log_, stop, search_);
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_TRUE(std::holds_alternative<Stopped>(*stopped));
  // This call reaches its stop check only because the stopped one recorded nothing; a remembered
  // verdict would have answered without a probe.
  auto failed = existing(t_ / "state", spec, *log_, failing, search_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the journal is gone");
  EXPECT_FALSE(fs::exists(t_ / "state/packages/hosts.json"));
}

// Solving asks this machine first: a request that its ffmpeg serves is answered with a
// Host lock and nothing is fetched (the channel setting here could not be fetched).
TEST_F(HostToolsTest, SolvingAnswersFromTheHostWithoutTheChannel) {
  tool(t_ / "sys/bin");
  search_.path = (t_ / "sys/bin").string();
  ::setenv("KSD_CONDA_CHANNEL", "http://192.0.2.1/unreachable", 1);
  SolveSettings settings;
  // `solve` takes its search from the settings, so it sees the temporary tree instead of this
  // machine's PATH.
  settings.host = std::make_shared<HostSearch>(search_);
  StopCheck never = []() -> kest::Result<bool> { return false; };
  auto outcome = solve(t_ / "state", {"ffmpeg >=6.1"}, *log_, never, settings);
  ::unsetenv("KSD_CONDA_CHANNEL");
  ASSERT_TRUE(outcome) << outcome.error().chain();
  ASSERT_TRUE(std::holds_alternative<std::string>(*outcome));
  Json answer = *kest::json::parse(std::get<std::string>(*outcome));
  EXPECT_EQ(answer["packages"][0]["existing"], (t_ / "sys/bin/ffmpeg").string());
  EXPECT_EQ(answer["packages"][0]["version"], "6.1.1");
  std::string name = answer["lock"];
  auto lock = read_lock(t_ / "state", name);
  ASSERT_TRUE(lock) << lock.error().chain();
  ASSERT_TRUE(std::holds_alternative<HostLock>(*lock));
  EXPECT_EQ(std::get<HostLock>(*lock).tools[0].bin, t_ / "sys/bin");
  // The lock's name must be the SHA-256 of its file's bytes; an outside program computes it here,
  // independently of the code under test.
  FILE* sum = ::popen(("sha256sum " + (*lock_file(t_ / "state", name)).string()).c_str(), "r");
  // Room for 64 hex digits and the closing zero. Reading just 64 bytes leaves out the file name
  // that sha256sum prints after them.
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, sum), 64u);
  ::pclose(sum);
  EXPECT_EQ(std::string(digest), name);
}

}  // namespace
}  // namespace ksd::processes::packages
