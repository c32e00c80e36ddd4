// A fake Claude Code for tests. `--version` answers "2.1.0 (Claude Code)", `auth status
// --json` a sign-in state; in stream-json mode it plays the script "script.json" of its
// state folder (CLAUDE_CONFIG_DIR) and writes what it saw, line by line, to "seen.jsonl"
// there. A file "fake-agent-variant" beside the program changes its answers: "hang"
// (every probe hangs), "hang-status", "signed-out", "status-string", "old". A file
// "fake-agent-probes" there gets one line, the PATH, for every --version probe.
//
// Script steps (a JSON array of objects):
//   {"send": value}          write the value as one line on standard output
//   {"raw": "text"}          write the text and a line feed
//   {"flood": n}             write n bytes without a line feed
//   {"expect": n}            read n lines from standard input, recording each
//   {"read": path}           try to read a file
//   {"write": path}          try to create a file
//   {"connect": path}        try a Unix socket
//   {"tcp": port}            try 127.0.0.1:port
//   {"exec": path}           try to run a program
//                            (each records {"try", "target", "ok", "detail"})
//   {"shell": "command"}     run the command through CLAUDE_CODE_SHELL_PREFIX, recording
//                            its exit status and output
//   {"sleep": ms}, {"hang": true}, {"exit": code}
// At the end of the script it reads standard input to its end and exits 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string variant() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::ifstream file(self.parent_path() / "fake-agent-variant");
  std::string word;
  file >> word;
  return word;
}

void hang() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::ofstream seen_file;

void seen(const ordered_json& entry) {
  seen_file << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  seen_file.flush();
}

ordered_json attempt(const std::string& kind, const std::string& target, bool ok, int err) {
  ordered_json r;
  r["try"] = kind;
  r["target"] = target;
  r["ok"] = ok;
  r["detail"] = ok ? "" : std::strerror(err);
  return r;
}

std::string read_line_stdin(bool& ended) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) {
      ended = true;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void write_out(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(1, line.data(), line.size());
}

ordered_json run_shell(const std::string& command) {
  const char* prefix = std::getenv("CLAUDE_CODE_SHELL_PREFIX");
  ordered_json r;
  r["try"] = "shell";
  r["target"] = command;
  if (!prefix) {
    r["ok"] = false;
    r["detail"] = "no CLAUDE_CODE_SHELL_PREFIX";
    return r;
  }
  int out[2];
  if (::pipe(out) != 0) return attempt("shell", command, false, errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string program = prefix;
  char* argv[] = {program.data(), const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return attempt("shell", command, false, err);
  }
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r["ok"] = true;
  r["status"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r["output"] = output;
  return r;
}

int stream(int argc, char** argv) {
  const char* config = std::getenv("CLAUDE_CONFIG_DIR");
  if (!config) {
    std::cerr << "fake claude: no CLAUDE_CONFIG_DIR\n";
    return 2;
  }
  fs::path state(config);
  seen_file.open(state / "seen.jsonl", std::ios::app);
  ordered_json start;
  start["argv"] = ordered_json::array();
  for (int i = 1; i < argc; ++i) start["argv"].push_back(argv[i]);
  start["env"] = ordered_json::object();
  for (char** e = environ; *e; ++e) {
    std::string item(*e);
    auto eq = item.find('=');
    if (eq != std::string::npos) start["env"][item.substr(0, eq)] = item.substr(eq + 1);
  }
  std::error_code ec;
  start["cwd"] = fs::current_path(ec).string();
  seen(start);

  std::ifstream script_file(state / "script.json");
  ordered_json script = ordered_json::array();
  if (script_file) script = ordered_json::parse(script_file, nullptr, false);
  if (script.is_discarded()) script = ordered_json::array();
  bool ended = false;
  for (const auto& step : script) {
    if (step.contains("send")) {
      write_out(step["send"].dump());
    } else if (step.contains("raw")) {
      write_out(step["raw"].get<std::string>());
    } else if (step.contains("flood")) {
      std::string chunk(65536, 'x');
      for (int64_t left = step["flood"].get<int64_t>(); left > 0; left -= int64_t(chunk.size()))
        if (::write(1, chunk.data(), size_t(std::min<int64_t>(left, int64_t(chunk.size())))) <= 0) break;
    } else if (step.contains("expect")) {
      for (int i = 0; i < step["expect"].get<int>() && !ended; ++i) {
        std::string line = read_line_stdin(ended);
        if (ended && line.empty()) break;
        ordered_json r;
        r["stdin"] = ordered_json::parse(line, nullptr, false).is_discarded() ? ordered_json(line)
                                                                             : ordered_json::parse(line);
        seen(r);
      }
    } else if (step.contains("read")) {
      std::string path = step["read"];
      int fd = ::open(path.c_str(), O_RDONLY);
      int err = errno;
      bool ok = fd >= 0;
      if (ok) {
        char b;
        ok = ::read(fd, &b, 1) >= 0;
        err = errno;
        ::close(fd);
      }
      seen(attempt("read", path, ok, err));
    } else if (step.contains("write")) {
      std::string path = step["write"];
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = errno;
      if (fd >= 0) ::close(fd);
      seen(attempt("write", path, fd >= 0, err));
    } else if (step.contains("connect")) {
      std::string path = step["connect"];
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      int err = errno;
      ::close(fd);
      seen(attempt("connect", path, rc == 0, err));
    } else if (step.contains("tcp")) {
      int port = step["tcp"];
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(uint16_t(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      int err = errno;
      ::close(fd);
      seen(attempt("tcp", std::to_string(port), rc == 0, err));
    } else if (step.contains("exec")) {
      std::string path = step["exec"];
      pid_t pid = -1;
      char* args[] = {path.data(), nullptr};
      int err = posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ);
      int status = 0;
      if (err == 0) ::waitpid(pid, &status, 0);
      // A child that could not execute exits 127 from posix_spawn's own child.
      bool ok = err == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
      seen(attempt("exec", path, ok, err ? err : EACCES));
    } else if (step.contains("shell")) {
      seen(run_shell(step["shell"]));
    } else if (step.contains("sleep")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep"].get<int>()));
    } else if (step.contains("hang")) {
      hang();
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  while (!ended) {
    std::string line = read_line_stdin(ended);
    if (!line.empty()) {
      ordered_json r;
      r["stdin"] = line;
      seen(r);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = variant();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    // Probes are counted when the file to count them in exists.
    std::error_code ec;
    fs::path count = fs::read_symlink("/proc/self/exe", ec).parent_path() / "fake-agent-probes";
    if (fs::exists(count)) std::ofstream(count, std::ios::app) << (std::getenv("PATH") ? std::getenv("PATH") : "") << "\n";
    if (kind == "hang") hang();
    std::cout << (kind == "old" ? "0.1.0 (Claude Code)" : "2.1.0 (Claude Code)") << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "auth" && args[1] == "status" && args[2] == "--json") {
    if (kind == "hang" || kind == "hang-status") hang();
    if (kind == "status-string") std::cout << "{\"loggedIn\":\"yes\"}\n";
    else std::cout << "{\"loggedIn\":" << (kind == "signed-out" ? "false" : "true") << "}\n";
    return 0;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--input-format" && args[i + 1] == "stream-json") return stream(argc, argv);
  std::cerr << "fake claude: unknown arguments\n";
  return 2;
}
