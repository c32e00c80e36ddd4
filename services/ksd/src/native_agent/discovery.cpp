/*
 * Finds agent programs by running candidates with --version and judging the answer together with
 * the file itself. A Search tries its fixed folders first and then the login folders, turning each
 * hit into a canonical path before it is probed. Every probe goes through run, which supplies a
 * small environment, collects both output streams and enforces the time limit. The process-wide
 * choice can decline an agent or supply folders, and installed consults it before anything is
 * started.
 */
#include "native_agent/discovery.h"

#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "guard/guard.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::Result;

namespace {

// Text of nothing but white space gives an empty string. For " 1.2 " the first and last kept
// positions are 1 and 3, so 3 - 1 + 1 = 3 characters remain.
std::string trim(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  size_t start = text.find_first_not_of(space);
  if (start == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(space);
  return std::string(text.substr(start, end - start + 1));
}

// The first entry of that name wins. A missing variable and an empty one both give "", so callers
// that must tell them apart ask has_env first.
std::string env_of(const kest::process::Command& command, std::string_view name) {
  for (const auto& [key, value] : command.env)
    if (key == name) return value;
  return "";
}

bool has_env(const kest::process::Command& command, std::string_view name) {
  for (const auto& [key, value] : command.env)
    if (key == name) return true;
  return false;
}

// Reads a pipe to its end.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    // Zero means every write end is closed, so one copy left open in any process keeps this loop
    // waiting. A read error also ends the loop and returns what has arrived so far.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Result<Account> account() {
  std::vector<char> buffer(16384, 0);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns its error number directly, and reports a missing entry as success with a
  // null result, hence both tests. The entry's strings point into the buffer, so they are copied
  // into the Account before it goes.
  int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0 || !found) return kest::fail(kest::Error::with_code("ACCOUNT_UNKNOWN"));
  Account a{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : "",
            found->pw_shell ? found->pw_shell : ""};
  for (const std::string* field : {&a.name, &a.home, &a.shell})
    if (!kest::encoding::is_utf8(*field)) return kest::fail("the account's " + std::string(field == &a.name ? "name" : field == &a.home ? "home folder" : "shell") + " is not UTF-8");
  return a;
}

ChoiceCell CHOSEN;

// A later choice is dropped without notice. Keeping the first value in place is also what lets get
// hand out references.
void ChoiceCell::set(Choice choice) {
  std::lock_guard hold(lock_);
  if (!choice_) choice_ = std::move(choice);
}

// The reference outlives the lock, which holds only because choice_ never changes once set. A
// reference taken before set stays on the empty choice, so callers should ask again instead of
// keeping it.
const Choice& ChoiceCell::get() const {
  static const Choice none;
  std::lock_guard hold(lock_);
  return choice_ ? *choice_ : none;
}

Search::Search(Account account, std::optional<std::vector<fs::path>> path) : account_(std::move(account)) {
  fs::path home(account_.home);
  folders_ = {home / ".local/bin", home / ".claude/local", "/opt/homebrew/bin", "/usr/local/bin"};
  // login_ has two levels: an empty outer value means the shell was not asked yet, an empty inner
  // one that it was asked and gave nothing. Given folders fill both, so find never starts the
  // shell.
  if (path) login_ = std::move(path);
}

std::optional<ProbeOutput> Search::run(kest::process::Command command) {
  // PATH has to be read before the environment is replaced below. Any other variable the caller
  // set is dropped.
  std::string path = has_env(command, "PATH") ? env_of(command, "PATH") : "/usr/bin:/bin";
  command.env = {{"USER", account_.name},
                 {"LOGNAME", account_.name},
                 {"HOME", account_.home},
                 {"SHELL", account_.shell},
                 {"PATH", path}};
  int out[2], err[2];
  // Close-on-exec keeps these pipe ends out of unrelated children; an inherited write end would
  // hold back the end of file that drain waits for.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  kest::files::Fd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
  kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return std::nullopt;
  command.fds = {{0, null.get()}, {1, out_write.get()}, {2, err_write.get()}};
  command.grouping = kest::process::Grouping::new_group;
  auto guarded = guard::spawn(std::move(command));
  // The parent's own write ends must be closed before reading starts, or the collector would never
  // see the end of either pipe.
  out_write.reset();
  err_write.reset();
  null.reset();
  if (!guarded) return std::nullopt;
  pid_t group = guarded->helper().pid();

  // The collector owns the pipes and the child's wait; the caller waits for it at most
  // kProbeLimit, then ends the group, which lets the collector finish.
  auto promise = std::make_shared<std::promise<std::optional<ProbeOutput>>>();
  auto answer = promise->get_future();
  kest::process::Child& child = guarded->helper();
  std::thread collector([promise, &child, o = std::move(out_read), e = std::move(err_read)]() mutable {
    std::string err_text;
    // Both pipes are read at once. Reading one to its end first could leave the child blocked on
    // the other once that pipe is full.
    std::thread err_reader([&] { err_text = drain(e.get()); });
    std::string out_text = drain(o.get());
    err_reader.join();
    auto status = child.wait();
    if (!status) {
      promise->set_value(std::nullopt);
      return;
    }
    promise->set_value(ProbeOutput{*status, std::move(out_text), std::move(err_text)});
  });
  std::optional<ProbeOutput> result;
  // After a timeout the result stays empty, even if the collector then delivers partial output.
  if (answer.wait_for(kProbeLimit) == std::future_status::ready) {
    result = answer.get();
  } else {
    ::kill(-group, SIGKILL);
  }
  // The collector uses the child by reference, so it must be joined before the guard that owns the
  // child goes out of scope.
  collector.join();
  return result;  // the guard goes here, ending what is left of the group
}

std::optional<std::vector<fs::path>> Search::login_path() {
  kest::process::Command command;
  command.program = account_.shell;
  std::string marker(kPathMarker);
  // Startup files of an interactive login shell may print text of their own, so the PATH is put
  // between markers. With a greeting "hi" before marker, "/a:/b" and marker, just "/a:/b" is kept.
  command.args = {"-i", "-l", "-c", "printf '" + marker + "%s" + marker + "' \"$PATH\""};
  auto output = run(command);
  if (!output) return std::nullopt;
  std::string text = kest::encoding::lossy_utf8(output->out);
  size_t first = text.find(marker);
  if (first == std::string::npos) return std::nullopt;
  std::string rest = text.substr(first + marker.size());
  size_t second = rest.find(marker);
  if (second != std::string::npos) rest.resize(second);
  std::vector<fs::path> folders;
  size_t start = 0;
  while (true) {
    // Empty parts are kept: "/a::/b" gives "/a", "" and "/b". find skips the empty ones later.
    size_t colon = rest.find(':', start);
    folders.emplace_back(rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Only the first folder holding an npm file is asked, and the loop ends there whether or not it
  // answers. npm gets the login PATH because it is commonly a script that must find its
  // interpreter there.
  std::optional<fs::path> npm_folder;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::path npm = folder / "npm";
    if (folder.empty() || !fs::is_regular_file(npm, ec)) continue;
    kest::process::Command ask;
    ask.program = npm.string();
    ask.args = {"prefix", "-g"};
    ask.env = {{"PATH", rest}};
    if (auto answer = run(ask)) {
      std::string prefix = trim(kest::encoding::lossy_utf8(answer->out));
      if (!prefix.empty()) npm_folder = fs::path(prefix) / "bin";
    }
    break;
  }
  std::vector<fs::path> out;
  if (npm_folder) out.push_back(*npm_folder);
  out.insert(out.end(), folders.begin(), folders.end());
  return out;
}

std::optional<Found> Search::find() { return find("claude", claude_code); }

std::optional<Found> Search::probe_in(const fs::path& folder, const fs::path& program, const Acceptance& accept) {
  // A colon would split the folder into two PATH entries, so such a folder is not probed.
  if (folder.native().find(':') != std::string::npos) return std::nullopt;
  std::string probe_path = folder.native() + ":/usr/bin:/bin";
  kest::process::Command command;
  command.program = program.string();
  command.args = {"--version"};
  command.env = {{"PATH", probe_path}};
  auto output = run(command);
  if (!output) return std::nullopt;
  std::string version = trim(kest::encoding::lossy_utf8(output->out));
  if (!accept(program, version)) return std::nullopt;
  return Found{program, version, probe_path};
}

std::optional<Found> Search::probe(const fs::path& program, const Acceptance& accept) {
  if (program.is_relative()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  // The PATH folder comes from the path as given, not from the canonical one. If
  // /usr/local/bin/claude links to /opt/x/claude, the latter runs with /usr/local/bin first on its
  // PATH.
  return probe_in(program.parent_path(), canonical, accept);
}

std::optional<Found> Search::find(std::string_view name, const Acceptance& accept) {
  std::set<fs::path> probed;
  auto try_folder = [&](const fs::path& folder) -> std::optional<Found> {
    // A folder of the login PATH that is empty or relative would name a program in the
    // daemon's working folder: never searched.
    if (folder.empty() || folder.is_relative()) return std::nullopt;
    std::error_code ec;
    fs::path program = fs::canonical(folder / std::string(name), ec);
    if (ec) return std::nullopt;
    // Recorded before the probe, so a program reached through several folders or links runs once
    // per search, even when it was refused.
    if (!probed.insert(program).second) return std::nullopt;
    return probe_in(folder, program, accept);
  };
  for (const auto& folder : folders_)
    if (auto found = try_folder(folder)) return found;
  // The shell is started only when the fixed folders gave nothing, and its answer is kept for
  // later searches, a failed one included.
  if (!login_) login_ = login_path();
  if (*login_)
    for (const auto& folder : **login_)
      if (auto found = try_folder(folder)) return found;
  return std::nullopt;
}

bool native(const fs::path& path) {
  kest::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // Twenty bytes reach just past the machine field: 16 of identification, 2 of file type, 2 of
  // machine. A shorter file is refused.
  unsigned char header[20];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof header || std::memcmp(header, ELFMAG, SELFMAG) != 0) return false;
  if (header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB) return false;
  // Low byte first, as the ELFDATA2LSB test above established. Bytes 0x3e and 0x00 give 62, which
  // is EM_X86_64.
  uint16_t machine = static_cast<uint16_t>(header[18] | (header[19] << 8));
#if defined(__x86_64__)
  return machine == EM_X86_64;
#elif defined(__aarch64__)
  return machine == EM_AARCH64;
#else
  return false;
#endif
}

bool claude_code(const fs::path& program, const std::string& version) {
  return version.find("(Claude Code)") != std::string::npos && native(program);
}

bool offerable(std::string_view agent) {
  // Presence alone counts, so a variable set to an empty value still skips the agent. Any name
  // other than "codex" is checked against the Claude Code variable.
  if (std::getenv(agent == "codex" ? "KSD_SKIP_CODEX" : "KSD_SKIP_CLAUDE_CODE")) return false;
  for (const auto& name : CHOSEN.get().declined)
    if (name == agent) return false;
  return true;
}

std::optional<fs::path> installed() {
  if (!offerable("claude-code")) return std::nullopt;
  auto who = account();
  if (!who) return std::nullopt;
  // The choice's folders are passed as a present value even when the list is empty, so this search
  // never asks the login shell.
  Search search(*who, CHOSEN.get().path);
  auto found = search.find();
  if (!found) return std::nullopt;
  return found->program;
}

std::optional<fs::path> installed(const fs::path& program) {
  if (!offerable("claude-code")) return std::nullopt;
  auto who = account();
  if (!who) return std::nullopt;
  // probe looks at neither folder list; the empty one only satisfies the constructor.
  Search search(*who, std::vector<fs::path>{});
  auto found = search.probe(program, claude_code);
  if (!found) return std::nullopt;
  return found->program;
}

std::optional<std::string> runtime(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"agent.codex.v1", "codex.v1"}, {"agent.claude-code.v1", "claude-code.v1"}};
  for (const auto& [access, id] : table)
    if (access == name) return std::string(id);
  return std::nullopt;
}

}  // namespace ksd::native_agent
