#include "native_agent/codex/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "egress/egress.h"
#include "native_agent/broker.h"
#include "native_agent/claude.h"
#include "native_agent/codex/conversation.h"
#include "native_agent/codex/installation.h"
#include "native_agent/events.h"
#include "native_agent/profile.h"
#include "native_agent/shell.h"
#include "platform/sandbox/launcher.h"

namespace ksd::native_agent::codex {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;
using kest::files::Fd;

namespace {

kest::unexpected<Error> code(std::string text) { return kest::fail(Error::with_code(std::move(text))); }

constexpr std::chrono::seconds kExitWait{30};
constexpr std::chrono::milliseconds kExitPoll{100};

Result<void> make_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return kest::fail("create " + path.native() + ": " + ec.message());
  return {};
}

void print(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<std::pair<std::vector<std::string>, processes::profiles::Profile>> exec_server(
    const fs::path& program, const fs::path& release_root, processes::profiles::Profile profile) {
  if (!program.has_parent_path() || program.parent_path() == program) return code("INVALID_RUNTIME_ROOT");
  profile.runtimes.push_back(
      {release_root.string(), program.parent_path().string(), processes::profiles::RuntimeKind::codex});
  if (!kest::encoding::is_utf8(program.native())) return code("PATH_NOT_UTF8");
  std::vector<std::string> command = {program.native(), "exec-server", "--listen", "stdio"};
  return std::make_pair(std::move(command), std::move(profile));
}

Result<std::string> profile(const CodexProfileInputs& in) {
  auto q = [](const fs::path& p) { return native_agent::quote(p); };
  std::string P = TRY(q(in.program));
  std::string H = TRY(q(in.program.parent_path() / "codex-code-mode-host"));
  std::string E = TRY(q(in.daemon));
  std::string K = TRY(q(in.state));
  std::string X = TRY(q(in.temporary));
  std::string R = TRY(q(in.release_root));
  std::string A = TRY(q(in.user_codex / "auth.json"));
  std::string L = TRY(q(in.user_codex / "auth.lock"));
  std::string B = TRY(q(in.broker_socket));
  std::string text = TRY(profile_head(in.relay_socket));
  text += "(deny process-exec)\n";
  text += "(allow process-exec (literal " + P + ") (literal " + H + ") (literal " + E + "))\n";
  for (const std::string* rw : {&K, &X}) {
    text += "(allow file-read* file-write* (subpath " + *rw + "))\n";
    text += "(allow file-read-metadata (path-ancestors " + *rw + "))\n";
  }
  for (const std::string* ro : {&R, &E}) {
    text += "(allow file-read* (subpath " + *ro + "))\n";
    text += "(allow file-read-metadata (path-ancestors " + *ro + "))\n";
  }
  text += "(allow file-read* file-write* (literal " + A + ") (literal " + L + "))\n";
  text += "(allow file-read-metadata (path-ancestors " + A + "))\n";
  text += "(allow file-write* (literal \"/dev/null\") (literal \"/dev/tty\"))\n";
  text += "(allow file-read-metadata (path-ancestors " + B + "))\n";
  text += "(allow network-outbound (remote unix-socket (path-literal " + B + ")) (remote ip \"localhost:" +
          std::to_string(in.port) + "\"))\n";
  return text;
}

Result<int> exec(const std::vector<std::string>& words) {
  if (words.size() != 2) return kest::fail(std::string(kExecUsage));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return kest::fail("read the current folder: " + ec.message());
  // A folder the request cannot carry fails here rather than running elsewhere.
  if (!kest::encoding::is_utf8(cwd.native())) return code("CWD_NOT_UTF8");
  kest::json::Json request = kest::json::Json::object();
  request["cwd"] = cwd.native();
  return hand_over(words[1], request);
}

Result<void> drive(const SessionInputs& in) {
  // 1, 2. The resume id and the user's Codex folder.
  std::string resume;
  if (in.task.is_object() && in.task.contains("resume") && in.task["resume"].is_string())
    resume = in.task["resume"].get<std::string>();
  std::optional<std::string> fixture;
  if (const char* value = std::getenv("KSD_CODEX_FIXTURE"); value && kest::encoding::is_utf8(value)) fixture = value;
  fs::path user_codex = in.home / ".codex";
  if (fixture) {
    user_codex = in.tmpdir / "login";
    TRY(make_folders(user_codex));
    std::ofstream auth(user_codex / "auth.json", std::ios::binary | std::ios::trunc);
    auth << "{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"" << kFixtureApiKey << "\"}";
    auth.close();
    if (!auth) return kest::fail_errno("write the fixture sign-in");
  }
  // 3. Without a sign-in file nothing starts.
  std::error_code ec;
  (void)fs::symlink_status(user_codex / "auth.json", ec);
  if (ec) {
    print(result_line("failed", kNoSignIn, resume));
    return {};
  }
  // 4 to 7. Folders, the release root and the daemon.
  user_codex = fs::canonical(user_codex, ec);
  if (ec) return kest::fail("canonicalize the user's Codex folder: " + ec.message());
  auto root = release(in.program, in.home);
  if (!root) return code("INVALID_RUNTIME_ROOT");
  fs::path temporary = in.tmpdir / "codex", commands = in.tmpdir / "commands";
  TRY(make_folders(temporary));
  TRY(make_folders(commands / "home"));
  fs::path daemon = fs::canonical("/proc/self/exe", ec);
  if (ec) return kest::fail("find the daemon executable: " + ec.message());
  // 8 to 11. The profile with the grant, and the broker.
  auto parsed = processes::profiles::parse(in.commands_profile);
  if (!parsed) return kest::fail(std::move(parsed).error().context("INVALID_PROFILE"));
  auto [command, granted] = TRY(exec_server(in.program, *root, std::move(*parsed)));
  std::string profile_json = TRY(processes::profiles::serialize(granted));
  std::optional<std::string> egress_url;
  if (const char* url = std::getenv("KSD_EGRESS_URL"); url && kest::encoding::is_utf8(url)) egress_url = url;
  Broker broker = TRY(Broker::start(in.tree, commands, profile_json, egress_url, command));
  // 12 to 14. The private home.
  std::string mode = std::getenv("KSD_EGRESS_REACHES") ? "enabled" : "restricted";
  TRY(home(in.state, user_codex, daemon, broker.path(), mode));
  fs::path state = fs::canonical(in.state, ec);
  if (ec) return kest::fail("canonicalize the state folder: " + ec.message());
  // 15. The port.
  uint16_t port = 0;
  std::optional<std::string> agent_egress;
  if (!fixture) {
    const char* value = std::getenv("KSD_AGENT_EGRESS_URL");
    if (!value || !kest::encoding::is_utf8(value))
      return kest::fail(Error("KSD_AGENT_EGRESS_URL is not set").context("EGRESS_UNAVAILABLE"));
    agent_egress = value;
    port = TRY(egress::port());
  } else {
    auto named = TRY(url_port(*fixture));
    bool https = fixture->starts_with("https:");
    if (!named || *named == (https ? 443 : 80)) return code("INVALID_FIXTURE");
    port = *named;
  }
  // 16, 17. The profile and Codex.
  std::string text = TRY(profile(CodexProfileInputs{user_codex, state, temporary, in.program, *root, daemon,
                                                    broker.path(), port, in.relay}));
  fs::path launcher = TRY(kest::platform::sandbox::launcher_path());
  kest::process::Command codex;
  codex.program = launcher.string();
  codex.args = {"-p", text, "--", in.program.string(), "app-server"};
  if (fixture) {
    std::string base = *fixture;
    while (!base.empty() && base.back() == '/') base.pop_back();
    codex.args.push_back("-c");
    codex.args.push_back("model_provider=\"kest_fixture\"");
    codex.args.push_back("-c");
    codex.args.push_back("model_providers.kest_fixture={name=\"Kest fixture\", base_url=" +
                         kest::json::Json(base + "/v1").dump() + ", wire_api=\"responses\", requires_openai_auth=true}");
  }
  codex.cwd = state.string();
  codex.grouping = kest::process::Grouping::inherit;
  codex.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", state.string()}, {"CODEX_HOME", state.string()},
               {"TMPDIR", temporary.string()}, {"LANG", "en_US.UTF-8"}};
  if (agent_egress) {
    codex.env.emplace_back("HTTPS_PROXY", *agent_egress);
    codex.env.emplace_back("HTTP_PROXY", *agent_egress);
    codex.env.emplace_back("NO_PROXY", "");
  }
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return kest::fail(Error::from_errno("pipe").context("CODEX_UNAVAILABLE"));
  Fd to_read(to[0]), to_write(to[1]);
  if (::pipe2(from, O_CLOEXEC) != 0) return kest::fail(Error::from_errno("pipe").context("CODEX_UNAVAILABLE"));
  Fd from_read(from[0]), from_write(from[1]);
  codex.fds = {{0, to_read.get()}, {1, from_write.get()}, {2, 2}};
  auto started = kest::process::spawn(codex);
  if (!started) return kest::fail(std::move(started).error().context("CODEX_UNAVAILABLE"));
  kest::process::Child child = std::move(*started);
  to_read.reset();
  from_write.reset();
  // 18, 19. The conversation.
  bool refresh = std::getenv("KSD_CODEX_REFRESH_LOGIN") != nullptr;
  Ended ended = converse(from_read.get(), std::move(to_write), in.gateway, in.tree, in.task, mode, refresh);
  from_read.reset();
  // 20 to 22. Codex's exit, the broker, the result line.
  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (true) {
    auto status = TRY(child.wait_for(std::chrono::milliseconds(0)));
    if (status) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.signal(SIGKILL);
      (void)child.wait();
      break;
    }
    std::this_thread::sleep_for(kExitPoll);
  }
  Broker::close(std::move(broker));
  print(result_line(ended.status, ended.summary, ended.session_id));
  return {};
}

}  // namespace ksd::native_agent::codex
