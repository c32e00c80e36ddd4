// The `ksd` program from outside: command-word shapes and their texts, the release
// record, the shutdown race, the lifeline, the desktop log file and the helper guard mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::files::Fd;

// The result of one run. Both `code` and `signal` stay empty when the program did not end in time,
// so a check such as `ran.code == 1` fails then too, since an empty optional equals no value.
struct Ran {
  std::optional<int> code;
  std::optional<int> signal;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a check for ""
// does not prove that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits each entry at its first '=', so "A=b=c" becomes {"A", "b=c"}. Entries without '=' are
// dropped.
std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// How standard input is given to the program.
enum class Input { null, pipe, closed };

// A started program whose output goes to files.
class Program {
 public:
  // Output goes to files instead of pipes, so the program cannot block on a full pipe while the
  // test waits, and the output can be read after it has ended. The checks are EXPECTs because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor.
  Program(std::string program, std::vector<std::string> args, Input input = Input::null,
          kest::process::Grouping grouping = kest::process::Grouping::new_group,
          std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto dir = kest::files::TemporaryDirectory::create("ksd-entry-");
    EXPECT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    Fd out(::open((dir_->path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Fd err(::open((dir_->path() / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd read_end;
    if (input == Input::pipe) {
      int fds[2];
      // Close-on-exec matters most for the write end. If the program inherited it across exec, it
      // would hold its own input open and never see the end of it after close_input().
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      read_end.reset(fds[0]);
      // The test keeps the write end, so the program's input stays open until close_input() or the
      // end of this object. finish() does not close it: a program that waits for its input to end
      // must have close_input() called first.
      input_.reset(fds[1]);
    }
    kest::process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env = environment();
    for (auto& variable : extra) command.env.push_back(std::move(variable));
    command.grouping = grouping;
    // Input::closed adds no entry for descriptor 0 at all, in contrast to Input::null, where the
    // program has an input that is at its end from the first read.
    if (input == Input::null) command.fds.push_back({0, null.get()});
    if (input == Input::pipe) command.fds.push_back({0, read_end.get()});
    command.fds.push_back({1, out.get()});
    command.fds.push_back({2, err.get()});
    auto child = kest::process::spawn(command);
    EXPECT_TRUE(child) << child.error().chain();
    // pid() and the waits dereference `child_`, so they may be used only after a successful spawn.
    if (child) child_.emplace(std::move(*child));
  }

  pid_t pid() const { return child_->pid(); }
  void close_input() { input_.reset(); }
  // Needs Input::pipe. A short write counts as a failure, but the ASSERT returns from this method
  // only and the calling test goes on.
  void write_input(std::string_view bytes) {
    ASSERT_EQ(::write(input_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  // True once the program catches `signal_number` (its handler is installed).
  bool wait_catching(int signal_number) {
    // Call this before sending a signal. One that arrives before the handler is installed takes
    // its default action and kills the program, and the test would then see a signal where it
    // expects an exit code.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Opened anew in each round, so that each pass reads the current mask. A file that cannot be
      // opened yields no lines and the loop goes on to its deadline.
      std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
      std::string line;
      // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so its bit is
      // 14 and a mask of 4002 has it set (0x4000), along with SIGINT, which is 2 (0x2). substr(7)
      // cuts off "SigCgt:" and stoull skips the blank after it.
      while (std::getline(status, line))
        if (line.starts_with("SigCgt:") &&
            (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1)
          return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits at most 20 seconds for the end; the test fails when the program still runs.
  Ran finish() {
    Ran ran;
    // The result has two layers: the outer one is false when the wait itself failed, the inner one
    // is empty when the time ran out. Both fail the test here, and the output written so far is
    // still returned.
    auto status = child_->wait_for(20s);
    EXPECT_TRUE(status && status->has_value()) << "the program did not end";
    if (status && status->has_value()) {
      ran.code = (*status)->code;
      ran.signal = (*status)->signal;
    }
    ran.out = slurp(dir_->path() / "out");
    ran.err = slurp(dir_->path() / "err");
    return ran;
  }

  // Waits at most `d` for the end; nothing when the program still runs.
  std::optional<Ran> finish_within(std::chrono::milliseconds d) {
    // Unlike finish(), this records no test failure. A failed wait also gives nullopt, so the
    // caller has to assert on the result.
    auto status = child_->wait_for(d);
    if (!status || !status->has_value()) return std::nullopt;
    Ran ran;
    ran.code = (*status)->code;
    ran.signal = (*status)->signal;
    ran.out = slurp(dir_->path() / "out");
    ran.err = slurp(dir_->path() / "err");
    return ran;
  }
  // A negative pid addresses the process group with that number, so the program must lead its own
  // group, as with Grouping::new_group. SIGKILL cannot be caught, so this also ends a program
  // whose work is blocked.
  void kill_group() { ::kill(-pid(), SIGKILL); }

  // True when the program still runs after `d`.
  bool runs_after(std::chrono::milliseconds d) {
    // False when the program has ended and also when the wait failed. A program that keeps running
    // costs the test the whole of `d`.
    auto status = child_->wait_for(d);
    return status && !status->has_value();
  }

 private:
  // Members are destroyed in reverse order: the input closes first, then the child handle goes,
  // and the directory with the output files goes last. Keep `dir_` declared before the others.
  std::optional<kest::files::TemporaryDirectory> dir_;
  std::optional<kest::process::Child> child_;
  Fd input_;
};

// The temporary Program lives until the end of the full expression, so finish() has copied the
// output before its directory goes away. With Input::pipe the input is held open for the whole
// run.
Ran ksd(std::vector<std::string> args, Input input = Input::null) {
  return Program(KSD_BINARY, std::move(args), input).finish();
}

// Expected both for a run without words and for a first word that names no mode, as well as for a
// misspelt flag or a surplus word in the plain form.
const std::string kConfigUsage = "usage: ksd --config private-config.json --state-dir private-directory";
const std::string kToolboxUsage =
    "usage: ksd --toolbox --support-dir private-directory, or ksd --install-toolbox --support-dir "
    "private-directory --hosts host,\xE2\x80\xA6";

// One command line and the refusal it must get.
struct Shape {
  std::vector<std::string> words;
  std::string text;  // the error text after "Error: "
};

// Each row must exit with 1, print one exact line on standard error and nothing on standard
// output. For --managed and --request-restart, a wrong number of words gets the usage text, while
// the right number with a wrong flag gets the "invalid ... arguments" text. --lifecycle-worker has
// the one text for both.
TEST(KsdEntry, MalformedWordsGetTheirUsageOrFailureText) {
  // The accepted form has eleven words: the mode at index 0, then five pairs with the flags at the
  // odd indexes 1 to 9 and their values after them.
  const std::string lw_ok[] = {
      "--lifecycle-worker", "--config", "c", "--state-dir", "d", "--filesystem-dir", "f", "--update-dir", "u",
      "--instance",         "i"};
  std::vector<std::string> lw(std::begin(lw_ok), std::end(lw_ok));
  // Returns a changed copy and leaves `lw` as it is, so each row differs from the accepted form in
  // exactly one word.
  auto lw_with = [&](size_t i, std::string word) {
    auto words = lw;
    words[i] = std::move(word);
    return words;
  };
  // One word too few and one too many, on either side of the accepted eleven.
  std::vector<std::string> lw10(lw.begin(), lw.end() - 1), lw12 = lw;
  lw12.push_back("x");

  // Some rows sit on an edge. 9223372036854775808 is one above the largest signed 64-bit number
  // and -9223372036854775809 one below the smallest, so neither is a hold, and "12x" fails for its
  // trailing letter. The byte 0xFF cannot occur in UTF-8 text. "--Instance" shows that flags are
  // matched with their case.
  const std::vector<Shape> shapes = {
      {{}, kConfigUsage},
      {{"--bogus"}, kConfigUsage},
      {{"config"}, kConfigUsage},
      {{"--config", "f", "--state-dir", "d", "x"}, kConfigUsage},
      {{"--config", "f", "--state", "d"}, kConfigUsage},
      {{"--config=f", "--state-dir", "d"}, kConfigUsage},
      {{"--managed", "--config", "c"},
       "usage: ksd --managed --config private-config.json --state-dir private-directory"},
      {{"--managed", "--conf", "c", "--state-dir", "d"}, "invalid managed arguments"},
      {{"--managed", "--config", "c", "--state-dir2", "d"}, "invalid managed arguments"},
      {lw10, "invalid lifecycle worker arguments"},
      {lw12, "invalid lifecycle worker arguments"},
      {{"--lifecycle-worker"}, "invalid lifecycle worker arguments"},
      {lw_with(1, "--configs"), "invalid lifecycle worker arguments"},
      {lw_with(3, "--state"), "invalid lifecycle worker arguments"},
      {lw_with(5, "--filesystem"), "invalid lifecycle worker arguments"},
      {lw_with(7, "--update"), "invalid lifecycle worker arguments"},
      {lw_with(9, "--Instance"), "invalid lifecycle worker arguments"},
      {{"--desktop", "--support-dir"},
       "usage: ksd --desktop [--support-dir private-directory [--log-dir directory --lifeline]]"},
      {{"--desktop", "--support-dir", "s", "--log-dir", "l"},
       "usage: ksd --desktop [--support-dir private-directory [--log-dir directory --lifeline]]"},
      {{"--sign-out", "--support-dir"}, "usage: ksd --sign-out --support-dir private-directory"},
      {{"--retire", "--support-dir", "s", "--to"},
       "usage: ksd --retire --support-dir private-directory --to path [--discard-kept confirmation]"},
      {{"--retire", "--support-dir", "s", "--to", "p", "--discard", "c"},
       "usage: ksd --retire --support-dir private-directory --to path [--discard-kept confirmation]"},
      {{"--decide-kept", "--support-dir", "s", "k"},
       "usage: ksd --decide-kept --support-dir private-directory key remove"},
      {{"--decide-deletes", "--support-dir", "s", "r", "12x", "delete"},
       "usage: ksd --decide-deletes --support-dir private-directory repository hold delete|restore"},
      {{"--decide-deletes", "--support-dir", "s", "r", "9223372036854775808", "delete"},
       "usage: ksd --decide-deletes --support-dir private-directory repository hold delete|restore"},
      {{"--decide-deletes", "--support-dir", "s", "r", "-9223372036854775809", "restore"},
       "usage: ksd --decide-deletes --support-dir private-directory repository hold delete|restore"},
      {{"--request-update", "--state-dir", "d", "--manifest", "m"},
       "usage: ksd --request-update --state-dir private-directory --manifest release.json --artifact "
       "directory"},
      {{"--request-update", "--state", "d"}, "invalid update arguments"},
      {{"--request-update", "--state-dir", "d", "--manifest", "m", "--artefact", "a"},
       "invalid update arguments"},
      {{"--request-restart"}, "usage: ksd --request-restart --state-dir private-directory"},
      {{"--request-restart", "--state", "d"}, "invalid restart arguments"},
      {{"--release-info", "x"}, "usage: ksd --release-info"},
      {{"--load", "a", "b"}, "usage: ksd --load [state-directory]"},
      {{"--check", "--"}, "usage: ksd --check [-- <command> <argument>...]"},
      {{"--check", "true"}, "usage: ksd --check [-- <command> <argument>...]"},
      {{"--toolbox"}, kToolboxUsage},
      {{"--install-toolbox", "--support-dir", "s", "--hosts", "a,\xFF"}, kToolboxUsage},
      {{"--agents", "--path"}, "usage: ksd --agents [--path folders]"},
      {{"--agents", "--paths", "a"}, "usage: ksd --agents [--path folders]"},
      {{"helper-guard", "x"}, "usage: ksd helper-guard"},
      {{"process-worker", "--state-dir", "d", "--operation"},
       "usage: ksd process-worker --state-dir private-directory --operation UUID"},
      {{"process-worker", "--state-dir", "d", "--operation", "\xFF"}, "invalid operation ID"},
      {{"jail-command", "--root"}, "usage: ksd jail-command --root working-tree"},
      {{"image-thumbnail", "--dir", "d"}, "usage: ksd image-thumbnail --directory private-directory"},
      {{"install-runtime", "chromium.v2", "--state-dir", "d"},
       "usage: ksd install-runtime chromium.v1 --state-dir private-directory"},
  };
  for (const auto& shape : shapes) {
    std::string shown;
    // The brackets show where each word begins and ends in a failure message, and a run without
    // words shows as nothing.
    for (const auto& w : shape.words) shown += "[" + w + "]";
    auto ran = ksd(shape.words);
    EXPECT_EQ(ran.code, 1) << shown;
    EXPECT_EQ(ran.err, "Error: " + shape.text + "\n") << shown;
    EXPECT_EQ(ran.out, "") << shown;
  }
}

// The foreground installation takes its support folder as the desktop runtime does.
TEST(KsdEntry, InstallToolboxRefusesARelativeSupportFolder) {
  // The words have the right shape, and even the empty host in "a,,b" does not bring up the usage
  // text, so the run gets as far as the folder check. The input is held open because this mode
  // also ends when its input does, which could come before the refusal.
  auto ran = ksd({"--install-toolbox", "--support-dir", "s", "--hosts", "a,,b"}, Input::pipe);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "Error: desktop directory must be absolute\n");
  EXPECT_EQ(ran.out, "");
}

// What python3's json makes of the file, dumped back compactly in its order.
std::string python_json(const fs::path& file) {
  // A second parser's view of the file: dictionaries keep their order and the separators add no
  // blanks, so compact JSON comes back unchanged. Python's integers have no 64-bit limit, so a
  // long hold keeps all its digits. The path stands in single quotes for the shell and must not
  // contain one itself.
  const std::string command = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                              "sys.stdout.write(json.dumps(d, separators=(\",\",\":\")))' '" +
                              file.string() + "'";
  std::string out;
  // If popen or python3 fails, the text is empty or cut short and the caller's comparison fails.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The error code keeps a missing folder from throwing, so "no folder" and "no requests" both give
// an empty list. The list is complete before it is returned, so callers can delete the files while
// they walk through it. Its order is unspecified.
std::vector<fs::path> requests(const fs::path& support) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(support / "drive" / "decisions", ec)) out.push_back(e.path());
  return out;
}

// The hold is written as a plain JSON number: "+12" becomes 12, since JSON allows no plus sign,
// and the smallest 64-bit value keeps every digit. The kept key looks like a number but stays a
// string, so none of its digits are rounded away.
TEST(KsdEntry, TheDecideModesLeaveOneRequestFileEach) {
  auto dir = kest::files::TemporaryDirectory::create("ksd-entry-decide-");
  ASSERT_TRUE(dir);
  const fs::path support = dir->path();
  // The hold is a signed 64-bit number, with its sign.
  struct Row {
    std::vector<std::string> words;
    std::string json;
  } rows[] = {
      {{"--decide-deletes", "--support-dir", support.string(), "R1", "-3", "restore"},
       R"({"repository":"R1","hold":-3,"answer":"restore"})"},
      {{"--decide-deletes", "--support-dir", support.string(), "R1", "+12", "delete"},
       R"({"repository":"R1","hold":12,"answer":"delete"})"},
      {{"--decide-deletes", "--support-dir", support.string(), "R1", "-9223372036854775808", "delete"},
       R"({"repository":"R1","hold":-9223372036854775808,"answer":"delete"})"},
      {{"--decide-kept", "--support-dir", support.string(), "7.1700000000123456789", "remove"},
       R"({"kept":"7.1700000000123456789","action":"remove"})"},
  };
  for (const Row& row : rows) {
    // A request left by the row before would break the count of one below.
    for (const fs::path& old : requests(support)) fs::remove(old);
    auto ran = ksd(row.words);
    EXPECT_EQ(ran.code, 0) << row.json << ": " << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
    auto files = requests(support);
    ASSERT_EQ(files.size(), 1u) << row.json;
    EXPECT_EQ(files[0].extension(), ".json");
    EXPECT_EQ(files[0].stem().string().size(), 36u);
    EXPECT_EQ(slurp(files[0]), row.json);
    EXPECT_EQ(python_json(files[0]), row.json);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. The request must be readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Removes the last row's request, so that the emptiness checks below see just what a refused run
  // leaves.
  for (const fs::path& old : requests(support)) fs::remove(old);

  // Refusals leave nothing; the word is checked before the path.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--decide-deletes", "--support-dir", support.string(), "R1", "1", "Delete"}, "the answer is delete or restore"},
      {{"--decide-deletes", "--support-dir", "relative", "R1", "1", "Delete"}, "the answer is delete or restore"},
      {{"--decide-deletes", "--support-dir", "relative", "R1", "1", "delete"}, "DRIVE_PATH"},
      {{"--decide-kept", "--support-dir", "s", "k", "remove"}, "DRIVE_PATH"},
      {{"--decide-kept", "--support-dir", support.string(), "7.1", "erase"}, "the action is remove"},
  };
  // "Delete" is refused for its capital letter. The row that has both that word and a relative
  // folder must report the word, which fixes the order of the two checks.
  for (const auto& [words, text] : refused) {
    auto ran = ksd(words);
    EXPECT_EQ(ran.code, 1) << text;
    EXPECT_EQ(ran.err, "Error: " + text + "\n");
    EXPECT_TRUE(requests(support).empty()) << text;
  }
  // A support folder that is not there is not made.
  auto ran = ksd({"--decide-kept", "--support-dir", (support / "missing").string(), "7.1", "remove"});
  EXPECT_EQ(ran.code, 1);
  // The failed run must not have created the folder on its way to the error, whose text is not
  // compared here.
  EXPECT_FALSE(fs::exists(support / "missing"));
}

// These first words carry no dashes, yet each must be recognised as a mode and get its own usage
// instead of the general one.
TEST(KsdEntry, TheAgentModesCheckTheirOwnWords) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> shapes = {
      {{"native-agent", "x"}, "usage: ksd native-agent --claude|--codex path --tree path --state path --commands profile"},
      {{"agent-exec"}, "usage: ksd agent-exec socket"},
      {{"agent-shell"}, "usage: ksd agent-shell command"},
      {{"agent-guard"}, "usage: ksd agent-guard driver tree scratch cwd profile argv"},
  };
  for (const auto& [words, text] : shapes) {
    auto ran = ksd(words);
    EXPECT_EQ(ran.code, 1) << text;
    EXPECT_EQ(ran.err, "Error: " + text + "\n");
    EXPECT_EQ(ran.out, "");
  }
}

// The image-thumbnail body is built: a directory it cannot open fails the run with
// nothing on standard output.
TEST(KsdEntry, ImageThumbnailWithoutItsDirectoryFails) {
  // The flag is spelled correctly, so this gets past the usage check and fails when the directory
  // is opened.
  auto ran = ksd({"image-thumbnail", "--directory", "/no/such/directory"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix check. The reason after
  // the last colon is left open.
  EXPECT_EQ(ran.err.rfind("Error: open /no/such/directory: ", 0), 0u) << ran.err;
}

TEST(KsdEntry, ProcessWorkerChecksTheOperationIdBeforeMakingAnyPath) {
  // The process id keeps test processes that run side by side apart, and remove_all clears a
  // leftover from an earlier process with the same id. The test never creates the directory, so if
  // it exists at the end, the program made it.
  const auto dir = std::filesystem::temp_directory_path() / ("ksd-entry-worker-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // A plain word, a path that would climb out of the directory, and an id in UUID form whose
  // hexadecimal letters are capitals. All three get the same refusal.
  for (const char* id : {"o", "../x", "0A0B0C0D-0000-4000-8000-000000000000"}) {
    auto ran = ksd({"process-worker", "--state-dir", dir.string(), "--operation", id});
    EXPECT_EQ(ran.code, 1) << id;
    EXPECT_EQ(ran.err, "Error: INVALID_OPERATION_ID\n") << id;
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(KsdEntry, ReleaseInfoPrintsThisBuildsRecord) {
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#else
  // Everything that is not x86_64 is expected to report aarch64, so a build for a third
  // architecture fails here.
  const std::string arch = "aarch64";
#endif
  auto ran = ksd({"--release-info"});
  EXPECT_EQ(ran.code, 0);
  // The whole line is compared, with field order and final newline. A change to the version or to
  // a protocol or journal number has to be made here as well.
  EXPECT_EQ(ran.out,
            R"({"version":"0.1.0","operating_system":"linux","architecture":")" + arch +
                R"(","protocol_min":2,"protocol_max":2,"journal_min":1,"journal_max":4,"journal_write":4})"
                "\n");
  EXPECT_EQ(ran.err, "");
}

TEST(KsdEntry, CheckAloneReportsTheWaysToRunCommands) {
  auto ran = ksd({"--check"});
  // Reporting succeeds whether or not the jail works on this machine. The value after "jail" and
  // the middle of the record are therefore left open, and just the beginning and the end are
  // compared.
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with(R"({"jail":)")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(R"(,"plain":false,"plain_error":"PLAIN_LINUX_ONLY"})"
                                "\n"))
      << ran.out;
}

TEST(KsdEntry, CheckWithACommandEndsWithTheCommandsStatus) {
  // The machine decides which half is tested. Without a jail the command is refused with 1 after
  // the report is printed. With one, the shell's 3 has to come through, a value the other tests
  // never see from the program itself.
  auto ran = ksd({"--check", "--", "/bin/sh", "-c", "exit 3"});
  if (ran.out.starts_with(R"({"jail":false)")) {
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "Error: JAIL_UNAVAILABLE\n");
  } else {
    EXPECT_EQ(ran.code, 3) << ran.err;
  }
}

TEST(KsdEntry, ClosedStandardDescriptorsAreReopened) {
  // Standard input closed: the program still runs, and a lifeline sees end of input.
  Program release(KSD_BINARY, {"--release-info"}, Input::closed);
  // A newly opened file takes the lowest free descriptor number. If 0 stayed closed, the next file
  // opened would get it and pass for standard input.
  auto ran = release.finish();
  EXPECT_EQ(ran.code, 0);
  EXPECT_FALSE(ran.out.empty());
  auto dir = kest::files::TemporaryDirectory::create();
  Program desktop(KSD_PROBE,
                  {"--desktop", "--support-dir", (dir->path() / "s").string(), "--log-dir",
                   (dir->path() / "logs").string(), "--lifeline"},
                  Input::closed);
  // Nothing is sent to this run: the reopened input has to read as ended, and the lifeline then
  // stops the mode with status 0.
  EXPECT_EQ(desktop.finish().code, 0);
}

TEST(KsdEntry, HelperGuardRefusesOutsideAHelpersGroup) {
  const std::string refusal = "Error: ksd helper-guard runs only in a helper's process group, under ksd\n";
  // Here the parent is the test and not ksd, so the guard must refuse both in a group of its own
  // and in the test's group.
  for (auto grouping : {kest::process::Grouping::new_group, kest::process::Grouping::inherit}) {
    auto ran = Program(KSD_BINARY, {"helper-guard"}, Input::null, grouping).finish();
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, refusal);
  }
}

// Long-running modes of the probe build, with what ends them.
struct Stop {
  std::vector<std::string> words;
  // Input::null is at its end from the start, so a mode that watches its lifeline stops without
  // any help from the test.
  Input input;
  std::optional<int> signal;  // sent once the handler is installed; otherwise the input ends
};

// A row ends in one of three ways: by a signal, by the test closing the pipe, or by itself because
// its input had already ended. Each one must count as an orderly stop with status 0 and no
// standard output.
TEST(KsdEntry, SignalsAndTheLifelineEndLongRunningModes) {
  auto dir = kest::files::TemporaryDirectory::create();
  const std::string s = (dir->path() / "support").string(), logs = (dir->path() / "logs").string();
  const std::vector<Stop> stops = {
      {{"--config", "c", "--state-dir", "d"}, Input::null, SIGTERM},
      {{"--config", "c", "--state-dir", "d"}, Input::null, SIGINT},
      {{"--managed", "--config", "c", "--state-dir", "d"}, Input::null, SIGTERM},
      {{"--desktop", "--support-dir", s}, Input::null, SIGTERM},  // no lifeline: end of input is ignored
      {{"--lifecycle-worker", "--config", "c", "--state-dir", "d", "--filesystem-dir", "f", "--update-dir",
        "u", "--instance", "i"},
       Input::pipe,
       SIGTERM},
      {{"--lifecycle-worker", "--config", "c", "--state-dir", "d", "--filesystem-dir", "f", "--update-dir",
        "u", "--instance", "i"},
       Input::null,
       std::nullopt},
      {{"--install-toolbox", "--support-dir", s, "--hosts", "h"}, Input::null, std::nullopt},
      {{"--sign-out", "--support-dir", s}, Input::null, std::nullopt},
      {{"--sign-out", "--support-dir", s}, Input::pipe, SIGTERM},
      {{"--desktop", "--support-dir", s, "--log-dir", logs, "--lifeline"}, Input::pipe, std::nullopt},
  };
  for (const auto& stop : stops) {
    // The number of words tells the two --desktop rows apart in messages: 3 without the lifeline,
    // 6 with it.
    std::string shown = stop.words[0] + " " + std::to_string(stop.words.size()) + " " +
                        (stop.signal ? std::to_string(*stop.signal) : "input");
    Program program(KSD_PROBE, stop.words, stop.input);
    if (stop.signal) {
      ASSERT_TRUE(program.wait_catching(*stop.signal)) << shown;
      // Shows that the mode stays up on its own, so the stop that follows comes from the signal.
      // For --desktop without a lifeline it also shows that the ended input was ignored.
      EXPECT_TRUE(program.runs_after(100ms)) << shown;
      ::kill(program.pid(), *stop.signal);
    } else if (stop.input == Input::pipe) {
      // No signal is sent on this path. The installed handler serves as the sign that the program
      // has started up before its input is closed.
      ASSERT_TRUE(program.wait_catching(SIGTERM)) << shown;
      EXPECT_TRUE(program.runs_after(100ms)) << shown;
      program.close_input();
    }
    auto ran = program.finish();
    EXPECT_EQ(ran.code, 0) << shown << "\n" << ran.err;
    EXPECT_EQ(ran.out, "") << shown;
  }
}

// Every raced mode whose work is blocked in one call that no cancellation ends: the
// shutdown signal, and the end of standard input where the mode races its lifeline,
// end it at once with the outcome of its race; nothing waits for the blocked work.
// Without a lifeline, the end of standard input leaves the mode running.
TEST(KsdEntry, RacedModesEndAtOnceWhileTheirWorkIsBlocked) {
  auto dir = kest::files::TemporaryDirectory::create();
  const std::string s = (dir->path() / "support").string(), logs = (dir->path() / "logs").string();
  const std::vector<std::string> worker = {"--lifecycle-worker", "--config", "c", "--state-dir", "d",
                                           "--filesystem-dir", "f", "--update-dir", "u", "--instance", "i"};
  // The one mode here that does not end with status 0: it prints this line and then dies by
  // SIGKILL with its group.
  const std::string retired = "ksd --retire was stopped; it stops with the commands it started\n";
  struct Mode {
    std::vector<std::string> words;
    bool lifeline;           // the end of standard input ends it
    std::string after_term;  // standard error after SIGTERM ("" for the modes that end with status 0)
  };
  const std::vector<Mode> modes = {
      {{"--config", "c", "--state-dir", "d"}, false, ""},
      {{"--managed", "--config", "c", "--state-dir", "d"}, false, ""},
      {worker, true, ""},
      {{"--desktop", "--support-dir", s}, false, ""},
      {{"--desktop", "--support-dir", s, "--log-dir", logs, "--lifeline"}, true, ""},
      {{"--install-toolbox", "--support-dir", s, "--hosts", "h"}, true, ""},
      {{"--sign-out", "--support-dir", s}, true, ""},
      {{"--retire", "--support-dir", s, "--to", "elsewhere"}, false, retired},
  };
  // What "at once" allows on a loaded machine; the blocked work would never end.
  constexpr auto kAtOnce = 5000ms;
  // Added to the inherited environment of both runs of each mode.
  const std::vector<std::pair<std::string, std::string>> blocked = {{"KSD_PROBE_BLOCKED", "1"}};
  for (const Mode& mode : modes) {
    const std::string shown = mode.words[0] + " " + std::to_string(mode.words.size());
    {
      // Standard input at its end from the start.
      Program program(KSD_PROBE, mode.words, Input::null, kest::process::Grouping::new_group, blocked);
      if (mode.lifeline) {
        // finish() would allow 20 seconds, so the shorter bound has to be given here. The ASSERT
        // after it leaves the whole test, and later modes are then not tried.
        auto ran = program.finish_within(kAtOnce);
        ASSERT_TRUE(ran) << shown << ": still runs after its input ended";
        EXPECT_EQ(ran->code, 0) << shown << "\n" << ran->err;
        EXPECT_EQ(ran->out, "") << shown;
      } else {
        ASSERT_TRUE(program.wait_catching(SIGTERM)) << shown;
        // The input had ended before the program started, so a mode that wrongly watched it would
        // be gone within this time.
        EXPECT_TRUE(program.runs_after(300ms)) << shown;
        // Neither the ended input nor its own work will stop this program, so the test has to kill
        // it.
        program.kill_group();
      }
    }
    {
      // The second run holds the input open, which leaves SIGTERM as the one thing that can end
      // the mode.
      Program program(KSD_PROBE, mode.words, Input::pipe, kest::process::Grouping::new_group, blocked);
      ASSERT_TRUE(program.wait_catching(SIGTERM)) << shown;
      EXPECT_TRUE(program.runs_after(100ms)) << shown;
      ::kill(program.pid(), SIGTERM);
      auto ran = program.finish_within(kAtOnce);
      // This must come before the ASSERT, which leaves the test at once and would skip the kill.
      if (!ran) program.kill_group();
      ASSERT_TRUE(ran) << shown << ": still runs after SIGTERM";
      EXPECT_EQ(ran->out, "") << shown;
      if (mode.after_term.empty()) {
        EXPECT_EQ(ran->code, 0) << shown << "\n" << ran->err;
        // Only --sign-out must also be silent on standard error. The other modes may write there,
        // and their text is shown if the status is wrong.
        if (mode.words[0] == "--sign-out") EXPECT_EQ(ran->err, "") << shown;
      } else {
        // The mode kills its own group and so itself, which is why a signal is expected in place
        // of a status. The message has to be written before that kill.
        EXPECT_EQ(ran->signal, SIGKILL) << shown;
        EXPECT_EQ(ran->err, mode.after_term) << shown;
      }
    }
  }
}

TEST(KsdEntry, AByteOnTheLifelineEndsTheModeLikeItsEnd) {
  auto dir = kest::files::TemporaryDirectory::create();
  Program program(KSD_PROBE, {"--install-toolbox", "--support-dir", dir->path().string(), "--hosts", "h"},
                  Input::pipe);
  ASSERT_TRUE(program.wait_catching(SIGTERM));
  // The pipe stays open while finish() waits, so the byte alone has to end the mode and not the
  // end of input.
  program.write_input("x");
  EXPECT_EQ(program.finish().code, 0);
}

// The two runs differ just in the name of the support folder, and each gets its own outcome. The
// pipe holds the lifeline open, because an ended input stops --sign-out with status 0 and no
// answer. The JSON answer goes to standard output and the detail of the failure to standard error.
TEST(KsdEntry, SignOutAnswersWithItsEjectOutcome) {
  auto dir = kest::files::TemporaryDirectory::create();
  auto busy =
      Program(KSD_PROBE, {"--sign-out", "--support-dir", (dir->path() / "busy").string()}, Input::pipe)
          .finish();
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.out, "{\"error\":\"busy\"}\n");
  EXPECT_EQ(busy.err, "eject the drive: eject /mnt/drive: Device or resource busy\n");
  auto ok = Program(KSD_PROBE, {"--sign-out", "--support-dir", (dir->path() / "ok").string()}, Input::pipe)
                .finish();
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "{\"ejected\":true}\n");
}

TEST(KsdEntry, RetireStoppedBySigtermKillsOnlyItsOwnGroup) {
  auto dir = kest::files::TemporaryDirectory::create();
  // Started in the test's own group: the retire must make its own group before killing one.
  Program program(KSD_PROBE, {"--retire", "--support-dir", dir->path().string(), "--to", "elsewhere"},
                  Input::null, kest::process::Grouping::inherit);
  ASSERT_TRUE(program.wait_catching(SIGTERM));
  // A group leader's group number equals its pid. If the program were still in the test's group,
  // killing that group would take the test runner with it.
  EXPECT_EQ(::getpgid(program.pid()), program.pid());
  ::kill(program.pid(), SIGTERM);
  auto ran = program.finish();
  EXPECT_EQ(ran.signal, SIGKILL);
  EXPECT_EQ(ran.err, "ksd --retire was stopped; it stops with the commands it started\n");
}

class KsdDesktopLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = kest::files::TemporaryDirectory::create();
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // Neither "a" nor "logs" is created here. Each test either makes them first or leaves both
    // levels to the program.
    logs_ = dir_->path() / "a" / "logs";
  }
  std::vector<std::string> words() const {
    return {"--desktop", "--support-dir", (dir_->path() / "s").string(),
            "--log-dir", logs_.string(),  "--lifeline"};
  }
  // lstat describes a link itself and not its target, and 07777 keeps the setuid, setgid and
  // sticky bits in the result. If the path is missing, the zeroed struct gives 0, which none of
  // the tests expect.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path logs_;
};

TEST_F(KsdDesktopLog, OutputGoesIntoAPrivateLogFile) {
  // The log exists beforehand with old text and wider permissions. The program has to append to it
  // and narrow it to 0600.
  fs::create_directories(logs_);
  { std::ofstream(logs_ / "ksd.log") << "earlier\n"; }
  ::chmod((logs_ / "ksd.log").c_str(), 0644);
  ::chmod(logs_.c_str(), 0755);
  // The lifeline stays open throughout, so the run ends for its own reason, the one given in the
  // last line of the log.
  auto ran = ksd(words(), Input::pipe);
  EXPECT_EQ(ran.code, 0);
  // Standard error still says where the log goes. The text is searched for and not compared whole,
  // which leaves room for whatever stands before it.
  EXPECT_NE(ran.err.find("ksd logs to " + (logs_ / "ksd.log").string() + "\n"), std::string::npos) << ran.err;
  const auto log = slurp(logs_ / "ksd.log");
  EXPECT_TRUE(log.starts_with("earlier\n")) << log;
  EXPECT_TRUE(log.ends_with("] Kest desktop runtime stays stopped: this Mac isn't enrolled\n")) << log;
  EXPECT_EQ(mode_of(logs_ / "ksd.log"), 0600u);
  EXPECT_EQ(mode_of(logs_), 0755u);  // an existing directory keeps its mode
}

TEST_F(KsdDesktopLog, NewDirectoriesArePrivateAndTheLifelineIsLogged) {
  // Nothing exists under the temporary directory yet, so the program has to create both levels,
  // and the parent must come out as private as the log directory.
  Program program(KSD_PROBE, words(), Input::pipe);
  ASSERT_TRUE(program.wait_catching(SIGTERM));
  program.close_input();
  auto ran = program.finish();
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(mode_of(logs_), 0700u);
  EXPECT_EQ(mode_of(logs_.parent_path()), 0700u);
  EXPECT_NE(slurp(logs_ / "ksd.log").find("] ksd stops with the app that started it\n"), std::string::npos);
}

TEST_F(KsdDesktopLog, ALinkedLogFileIsRefused) {
  fs::create_directories(logs_);
  { std::ofstream(dir_->path() / "target") << ""; }
  // The name of the log now leads to a file elsewhere. The run must not write through the link: it
  // reports the failed open, keeps its messages on standard error and still ends with status 0.
  fs::create_symlink(dir_->path() / "target", logs_ / "ksd.log");
  auto ran = ksd(words(), Input::pipe);
  EXPECT_EQ(ran.code, 0);
  EXPECT_NE(ran.err.find("] ksd is not logging to a file: open " + (logs_ / "ksd.log").string() + ": "),
            std::string::npos)
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with("] Kest desktop runtime stays stopped: this Mac isn't enrolled\n")) << ran.err;
  // Proves that nothing reached the linked file.
  EXPECT_EQ(slurp(dir_->path() / "target"), "");
}

TEST_F(KsdDesktopLog, ALogPastItsLimitIsRotated) {
  fs::create_directories(logs_);
  // One byte more than 4 * 1024 * 1024 = 4,194,304.
  const uint64_t size = 4'194'305;
  { std::ofstream(logs_ / "ksd.log", std::ios::binary) << std::string(size, 'x'); }
  Program program(KSD_PROBE, words(), Input::pipe);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // The copy is renamed into place first, the log emptied right after.
  auto rotated = [&] {
    std::error_code ec;
    // With an error code, file_size returns the largest uintmax_t for a missing file. That is
    // neither equal to `size` nor below it, so a missing file on either side counts as not rotated
    // yet. Waiting for both conditions covers the moment when the copy is there and the log is
    // still full.
    return fs::file_size(logs_ / "ksd.1.log", ec) == size && fs::file_size(logs_ / "ksd.log", ec) < size;
  };
  while (std::chrono::steady_clock::now() < deadline && !rotated()) std::this_thread::sleep_for(20ms);
  // Also reached when the deadline has passed, and then these checks report what is missing.
  ASSERT_TRUE(fs::exists(logs_ / "ksd.1.log"));
  EXPECT_EQ(fs::file_size(logs_ / "ksd.1.log"), size);
  // Not compared with zero, because the running program may already have written new lines to the
  // emptied log.
  EXPECT_LT(fs::file_size(logs_ / "ksd.log"), 4096u);
  EXPECT_EQ(mode_of(logs_ / "ksd.1.log"), 0600u);
  // The input is closed only now, since the program has to stay up until the rotation is done.
  program.close_input();
  EXPECT_EQ(program.finish().code, 0);
}

}  // namespace
