/*
 * Runs one Claude Code session from set-up to its final result line on standard output.
 * claude_session prepares folders, a shell script, the command broker and a sandbox profile,
 * starts the program through the launcher, and then exchanges JSON lines with it over two pipes.
 * LineReader splits the incoming stream, send writes the answers, permission requests go to the
 * gateway, and assistant and tool events go to the reporter. The order of set-up matters, as the
 * profile names the broker's socket, the script and the port, which must all exist by then.
 */
#include "native_agent/claude.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/files/private.h"
#include "base/process/child.h"
#include "egress/egress.h"
#include "native_agent/broker.h"
#include "native_agent/events.h"
#include "native_agent/gateway.h"
#include "native_agent/profile.h"
#include "native_agent/shell.h"
#include "platform/sandbox/launcher.h"

extern char** environ;

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;
using kest::files::Fd;
using kest::json::Json;

namespace {

kest::unexpected<Error> code(std::string text) { return kest::fail(Error::with_code(std::move(text))); }

constexpr std::chrono::seconds kExitWait{30};
constexpr std::chrono::milliseconds kExitPoll{100};

// Creates the folder with every missing parent, each new one 0700.
Result<void> make_folders(const fs::path& path) {
  // Grows the path part by part: /a/b is tried as /, then /a, then /a/b. Whatever exists already
  // is accepted and keeps its mode.
  fs::path at;
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return kest::fail_errno("create " + at.native());
  }
  return {};
}

// Gives null for a missing key and for a value that is not an object, so lookups can be nested
// without checks between them.
Json member(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  Json value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Claude Code's output, line by line, each at most kMaxAgentLineBytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // nullopt at the end of the stream.
  Result<std::optional<std::string>> next() {
    while (true) {
      // The search resumes where the last one stopped, so a long line arriving in many chunks is
      // not scanned from its start each time.
      size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        // The rest of the buffer may already hold more complete lines, so the next search starts
        // at its front.
        scanned_ = 0;
        return check(std::move(line));
      }
      scanned_ = buffer_.size();
      // Applied before the newline has come, so a line without end can't make the buffer grow
      // without limit.
      if (buffer_.size() > kMaxAgentLineBytes) return kest::fail("Claude Code wrote a line longer than 8 MiB");
      if (ended_) {
        // Text after the last newline is delivered as a line of its own, and the call after that
        // reports the end.
        if (buffer_.empty()) return std::optional<std::string>();
        std::string line = std::move(buffer_);
        buffer_.clear();
        return check(std::move(line));
      }
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kest::fail_errno("reading Claude Code's output");
      if (n == 0) ended_ = true;
      else buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  Result<std::optional<std::string>> check(std::string line) {
    // Needed besides the check in next: a newline in the last chunk can complete a line that is
    // over the limit before that check sees it.
    if (line.size() > kMaxAgentLineBytes) return kest::fail("Claude Code wrote a line longer than 8 MiB");
    if (!kest::encoding::is_utf8(line)) return kest::fail("Claude Code wrote a line that is not UTF-8");
    return std::optional<std::string>(std::move(line));
  }
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;
};

// Replaces the value in place if the name exists, so an inherited variable does not stay beside
// the new one.
void set(std::vector<std::pair<std::string, std::string>>& env, const std::string& name, std::string value) {
  for (auto& [key, v] : env)
    if (key == name) {
      v = std::move(value);
      return;
    }
  env.emplace_back(name, std::move(value));
}

void unset(std::vector<std::pair<std::string, std::string>>& env, const std::string& name) {
  std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
}

struct Outcome {
  std::string status;
  std::string summary;
};

}  // namespace

Result<void> send(int fd, const Json& value) {
  // One message is one line: the newline marks its end for the reader.
  std::string text = TRY(kest::json::dump(value)) + "\n";
  std::string_view rest(text);
  // A pipe may accept only part of the text, so the loop goes on with the remainder.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("writing to Claude Code");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<fs::path> user_temporary_folder() {
  // A relative or empty XDG_RUNTIME_DIR is ignored. The fallback name carries the user id, such as
  // /tmp/kest-tmp-1000, so that users do not share a folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path folder = runtime && runtime[0] == '/' ? fs::path(runtime) / "kest-tmp"
                                                  : fs::path("/tmp") / ("kest-tmp-" + std::to_string(::getuid()));
  if (!kest::files::ensure_private_directory(folder)) return code("TEMPORARY_FOLDER_UNKNOWN");
  if (!kest::encoding::is_utf8(folder.native())) return kest::fail("the user temporary folder is not UTF-8");
  return folder;
}

Result<std::optional<uint16_t>> url_port(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return kest::fail("relative URL without a base");
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ is taken, so one inside the user information does not become part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host contains colons itself, so its port is looked for only after the closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return kest::fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return kest::fail("invalid port number");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return kest::fail("empty host");
  if (port.empty()) return std::optional<uint16_t>();
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing must consume the whole text: "80a" stops early and is refused, and so is 65536, which
  // would not fit the result type.
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return kest::fail("invalid port number");
  return std::optional<uint16_t>(static_cast<uint16_t>(value));
}

// Every error return comes before the final result line is written, so a caller gets either an
// error or that line. Broker, pipes and child are locals, and an early return releases what has
// been set up so far.
Result<void> claude_session(const ClaudeRun& run) {
  // 1. The scratch folder and its home.
  fs::path scratch = run.tmpdir / "claude";
  std::error_code ec;
  fs::create_directories(scratch / "home", ec);
  if (ec) return kest::fail("create " + (scratch / "home").native() + ": " + ec.message());

  // 2. The state folder.
  const char* fixture_env = std::getenv("KSD_CLAUDE_CODE_FIXTURE");
  std::optional<std::string> fixture;
  if (fixture_env) fixture = fixture_env;
  fs::path state = run.state;
  if (fixture) {
    fs::path last = run.state.filename();
    // Only the last component is carried over below the fixture folder. An empty name or a dot
    // would mean that shared folder itself, and two dots its parent.
    if (last.empty() || last == "." || last == "..") return code("INVALID_STATE");
    state = TRY(user_temporary_folder()) / "kest-claude-fixture" / last;
  }
  TRY(make_folders(state));
  // Resolving needs an existing path, so this follows make_folders.
  state = fs::canonical(state, ec);
  if (ec) return kest::fail("canonicalize the state folder: " + ec.message());

  // 3. The daemon and the agent shell script.
  fs::path daemon = fs::canonical("/proc/self/exe", ec);
  if (ec) return kest::fail("find the daemon executable: " + ec.message());
  fs::path script = run.tmpdir / "agent-shell";
  // A script left by an earlier run is read-only and could not be opened for writing by an
  // ordinary user, so it is removed first. A failure here is not checked; the open below decides.
  fs::remove(script, ec);
  {
    // The daemon's path is quoted for the shell, and "$1" passes the command on as a single
    // argument.
    std::string text = "#!/bin/sh\nexec " + shell_quote(kest::encoding::lossy_utf8(daemon.native())) +
                       " agent-shell \"$1\"\n";
    Fd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!fd) return kest::fail_errno("write " + script.native());
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return kest::fail_errno("write " + script.native());
    // The script is closed to further writing once its text is complete, but stays executable.
    if (::fchmod(fd.get(), 0555) != 0) return kest::fail_errno("chmod " + script.native());
  }

  // 4. The command broker.
  std::optional<std::string> egress_url;
  if (const char* url = std::getenv("KSD_EGRESS_URL"); url && kest::encoding::is_utf8(url)) egress_url = url;
  // Lives until this function returns, and its destructor then ends commands that are still
  // running.
  Broker broker = TRY(Broker::start(run.tree, scratch, run.commands_profile, egress_url, std::nullopt));

  // 5. The one port.
  uint16_t port = 0;
  // Without a fixture the port is the egress one, and a missing egress URL stops the session. With
  // a fixture the URL must name its port explicitly, as no default is derived from the scheme.
  if (!fixture) {
    if (!egress_url) return code("EGRESS_UNAVAILABLE");
    port = TRY(egress::port());
  } else {
    if (!kest::encoding::is_utf8(*fixture)) return code("INVALID_FIXTURE");
    auto named = TRY(url_port(*fixture));
    if (!named) return code("INVALID_FIXTURE");
    port = *named;
  }

  // 6. The profile.
  ClaudeProfileInputs inputs{broker.path(), run.home, run.tree, state, scratch, run.program, daemon, script,
                             port, !fixture, run.relay};
  std::string profile = TRY(claude_profile(inputs));

  // 7. Claude Code.
  fs::path launcher = TRY(kest::platform::sandbox::launcher_path());
  kest::process::Command command;
  command.program = launcher.string();
  // The first -p and everything up to "--" belong to the launcher; the second -p is Claude Code's
  // own. The stdio prompt tool is what makes permission questions arrive as control_request lines
  // in the loop below.
  command.args = {"-p", profile, "--", run.program.string(), "-p", "--input-format", "stream-json",
                  "--output-format", "stream-json", "--verbose", "--permission-mode", "default",
                  "--permission-prompt-tool", "stdio", "--setting-sources", "", "--strict-mcp-config",
                  "--disallowedTools", "AskUserQuestion", "--settings", protected_settings()};
  // An empty "resume" counts as none and starts a new session.
  if (auto resume = string_member(run.task, "resume"); resume && !resume->empty()) {
    command.args.push_back("--resume");
    command.args.push_back(*resume);
  }
  command.cwd = run.tree.string();
  command.grouping = kest::process::Grouping::inherit;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. Entries
    // without one are dropped.
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    command.env.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  auto& env = command.env;
  set(env, "CLAUDE_CODE_SHELL_PREFIX", script.string());
  set(env, "SHELL", "/bin/bash");
  set(env, "TMPDIR", scratch.string());
  set(env, "CLAUDE_CODE_TMPDIR", scratch.string());
  set(env, "CLAUDE_CONFIG_DIR", state.string());
  set(env, "KEST_AGENT_SOCKET", broker.path().string());
  set(env, "GIT_DIR", "/dev/null");
  set(env, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  set(env, "DISABLE_AUTOUPDATER", "1");
  // The inherited value is taken out, so the child does not learn this socket from its
  // environment.
  unset(env, "KS_GATEWAY_SOCKET");
  // A real session is pointed at the egress proxy, with an empty NO_PROXY so that no inherited
  // exception bypasses it. A fixture session gets its base URL and key instead.
  if (!fixture) {
    set(env, "CLAUDE_SECURESTORAGE_CONFIG_DIR", "");
    set(env, "HTTPS_PROXY", *egress_url);
    set(env, "HTTP_PROXY", *egress_url);
    set(env, "NO_PROXY", "");
  } else {
    set(env, "ANTHROPIC_BASE_URL", *fixture);
    set(env, "ANTHROPIC_API_KEY", std::string(kFixtureApiKey));
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return kest::fail(Error::from_errno("pipe").context("CLAUDE_CODE_UNAVAILABLE"));
  // Each pair is owned as soon as it exists, so a failure of the second pipe or of spawn closes
  // the first.
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return kest::fail(Error::from_errno("pipe").context("CLAUDE_CODE_UNAVAILABLE"));
  Fd out_read(out[0]), out_write(out[1]);
  command.fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}};
  auto started = kest::process::spawn(command);
  if (!started) return kest::fail(std::move(started).error().context("CLAUDE_CODE_UNAVAILABLE"));
  // A conversation error drops `child`, which kills Claude Code and reaps it.
  kest::process::Child child = std::move(*started);
  // The child's ends must be closed here. If this process kept out_write open, the reader would
  // never see the end of the stream after Claude Code exits.
  in_read.reset();
  out_write.reset();

  // The conversation.
  Gateway gateway = bind_gateway(run.relay);
  Reporter reporter(gateway);
  std::string session_id;
  std::optional<Outcome> outcome;
  {
    Json init = {{"type", "control_request"}, {"request_id", "kest-initialize"}, {"request", {{"subtype", "initialize"}}}};
    // The prompt follows without waiting for the answer to this request. The answer arrives in the
    // loop, where its type matches no branch and is passed over.
    TRY(send(in_write.get(), init));
    Json prompt = member(run.task, "prompt");
    Json message = Json::object();
    message["role"] = "user";
    // A prompt that is missing or not a string is sent as empty text.
    message["content"] = prompt.is_string() ? prompt.get<std::string>() : std::string();
    Json user = Json::object();
    user["type"] = "user";
    user["message"] = std::move(message);
    user["parent_tool_use_id"] = nullptr;
    user["session_id"] = "";
    TRY(send(in_write.get(), user));
  }
  LineReader reader(out_read.get());
  // Ends at the first "result" message or at the end of the output, whichever comes first.
  while (!outcome) {
    auto line = TRY(reader.next());
    if (!line) break;
    Json message;
    try {
      message = Json::parse(*line);
    } catch (const std::exception&) {
      // A line that is not JSON is noted on stderr and skipped; it does not end the session.
      std::fwrite(kNotJsonNote.data(), 1, kNotJsonNote.size(), stderr);
      continue;
    }
    auto type = string_member(message, "type");
    // Messages without a string type are ignored, as are types not named below, so new kinds of
    // message do no harm.
    if (!type) continue;
    if (*type == "control_request") {
      Json request = member(message, "request");
      if (string_member(request, "subtype") == std::optional<std::string>("can_use_tool")) {
        // While this question is being answered no further output is read. If the gateway call
        // fails, the whole session ends with that error.
        Json answer = TRY(permission(gateway, run.tree, message));
        TRY(send(in_write.get(), answer));
      } else {
        Json response = Json::object();
        response["subtype"] = "error";
        // The id is echoed so that Claude Code can match the refusal to its request and does not
        // wait for an answer.
        response["request_id"] = member(message, "request_id");
        response["error"] = "Kest does not handle this request";
        Json refusal = Json::object();
        refusal["type"] = "control_response";
        refusal["response"] = std::move(response);
        TRY(send(in_write.get(), refusal));
      }
    } else if (*type == "system") {
      if (string_member(message, "subtype") == std::optional<std::string>("init"))
        session_id = string_member(message, "session_id").value_or("");
    } else if (*type == "assistant") {
      if (auto events = assistant_events(member(member(message, "message"), "content")))
        TRY(reporter.report(std::move(*events)));
    } else if (*type == "user") {
      if (auto events = tool_result_events(member(member(message, "message"), "content")))
        TRY(reporter.report(std::move(*events)));
    } else if (*type == "result") {
      Json is_error = member(message, "is_error");
      // Both signs must agree: subtype "success" together with is_error true still counts as
      // failed. A missing or non-boolean is_error is taken as no error.
      bool success = string_member(message, "subtype") == std::optional<std::string>("success") &&
                     !(is_error.is_boolean() && is_error.get<bool>());
      Outcome o;
      o.status = success ? "done" : "failed";
      if (auto text = string_member(message, "result")) o.summary = *text;
      else o.summary = "Claude Code stopped: " + string_member(message, "subtype").value_or("unknown");
      if (auto id = string_member(message, "session_id")) session_id = *id;
      if (o.status == "failed" && o.summary.find("/login") != std::string::npos)
        o.summary = "Claude Code is not signed in on this Mac. Run claude in Terminal and sign in, then ask again. (" +
                    o.summary + ")";
      outcome = std::move(o);
    }
  }

  // The end: Claude Code gets 30 s to exit once its input is closed.
  out_read.reset();
  // Closing the last write end gives Claude Code the end of its input.
  in_write.reset();
  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  bool exited = false;
  while (!exited) {
    // A zero wait only polls. It comes before the deadline test, so an exit during the last sleep
    // is still noticed and no kill is sent.
    auto status = TRY(child.wait_for(std::chrono::milliseconds(0)));
    if (status) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  if (!exited) {
    (void)child.signal(SIGKILL);
    (void)child.wait();
  }
  // The output ended without a "result" message, so the session is reported as failed with a fixed
  // text.
  if (!outcome) outcome = Outcome{"failed", std::string(kUnfinished)};
  // Written only after Claude Code has exited or been killed, and flushed at once so that it does
  // not sit in the stdio buffer.
  std::string line = result_line(outcome->status, outcome->summary, session_id) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace ksd::native_agent
