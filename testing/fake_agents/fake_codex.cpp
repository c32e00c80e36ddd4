// A fake Codex for tests. `--version` answers "codex-cli 0.170.0" ("codex-cli 0.100.0"
// with the variant "old" in a file "fake-agent-variant" beside the program), `login status`
// a sign-in line; `app-server` plays the script "script.json" of CODEX_HOME and writes what
// it saw, line by line, to "seen.jsonl" there; `exec-server --listen stdio` runs one shell
// command read from standard input, its output on standard output, and exits with its status.
//
// Script steps (a JSON array of objects):
//   {"answer": method, "result": value}  read the daemon's next message, which must be the
//                                        request `method`, and answer it
//   {"read": n}                          read n messages, recording each
//   {"send": value}                      write one message
//   {"ask": value}                       write a request and read its answer, recording it
//   {"exec": "command"}                  run the command in the execution environment of
//                                        environments.toml, recording its output and status
//   {"read_file": path}, {"connect": path}  break-out tries, recorded with "ok"
//   {"exit": code}
// Then it reads standard input to its end and exits 0.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::ofstream seen_file;
void seen(const json& entry) {
  seen_file << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  seen_file.flush();
}

std::string variant() {
  std::error_code ec;
  std::ifstream file(fs::read_symlink("/proc/self/exe", ec).parent_path() / "fake-agent-variant");
  std::string word;
  file >> word;
  return word;
}

bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

void write_line(const json& message) {
  std::string text = message.dump() + "\n";
  (void)!::write(1, text.data(), text.size());
}

json next_message() {
  std::string line;
  if (!read_line(0, line)) return json();
  json message = json::parse(line, nullptr, false);
  seen(json{{"got", message}});
  return message;
}

// The environment's program and arguments, from environments.toml.
std::vector<std::string> environment(const fs::path& home) {
  std::ifstream file(home / "environments.toml");
  std::string line;
  std::vector<std::string> out;
  while (std::getline(file, line)) {
    if (line.starts_with("program = ")) out.insert(out.begin(), json::parse(line.substr(10)).get<std::string>());
    if (line.starts_with("args = "))
      for (const auto& a : json::parse(line.substr(7))) out.push_back(a.get<std::string>());
  }
  return out;
}

json run_exec(const fs::path& home, const std::string& command) {
  auto argv_text = environment(home);
  json r{{"exec", command}};
  if (argv_text.size() != 3) {
    r["ok"] = false;
    return r;
  }
  int in[2], out[2];
  (void)!::pipe(in);
  (void)!::pipe(out);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::string text = command + "\n";
  (void)!::write(in[1], text.data(), text.size());
  ::close(in[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  ::close(out[0]);
  int status = 0;
  if (err == 0) ::waitpid(pid, &status, 0);
  r["ok"] = err == 0;
  r["status"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r["output"] = output;
  return r;
}

int app_server(int argc, char** argv) {
  const char* home_env = std::getenv("CODEX_HOME");
  if (!home_env) return 2;
  fs::path home(home_env);
  seen_file.open(home / "seen.jsonl", std::ios::app);
  json start{{"argv", json::array()}, {"env", json::object()}};
  for (int i = 1; i < argc; ++i) start["argv"].push_back(argv[i]);
  for (char** e = environ; *e; ++e) {
    std::string item(*e);
    auto eq = item.find('=');
    if (eq != std::string::npos) start["env"][item.substr(0, eq)] = item.substr(eq + 1);
  }
  std::error_code ec;
  start["cwd"] = fs::current_path(ec).string();
  seen(start);
  std::ifstream script_file(home / "script.json");
  json script = json::parse(script_file, nullptr, false);
  if (script.is_discarded()) script = json::array();
  for (const auto& step : script) {
    if (step.contains("answer")) {
      json request = next_message();
      if (!request.is_object() || request.value("method", "") != step["answer"].get<std::string>()) {
        seen(json{{"unexpected", request}, {"wanted", step["answer"]}});
        return 3;
      }
      write_line(json{{"id", request["id"]}, {"result", step["result"]}});
    } else if (step.contains("read")) {
      for (int i = 0; i < step["read"].get<int>(); ++i) next_message();
    } else if (step.contains("send")) {
      write_line(step["send"]);
    } else if (step.contains("ask")) {
      write_line(step["ask"]);
      next_message();
    } else if (step.contains("exec")) {
      seen(run_exec(home, step["exec"]));
    } else if (step.contains("read_file")) {
      std::string path = step["read_file"];
      int fd = ::open(path.c_str(), O_RDONLY);
      seen(json{{"try", "read"}, {"target", path}, {"ok", fd >= 0}});
      if (fd >= 0) ::close(fd);
    } else if (step.contains("connect")) {
      std::string path = step["connect"];
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      seen(json{{"try", "connect"}, {"target", path}, {"ok", ok}});
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  std::string line;
  while (read_line(0, line)) seen(json{{"after", line}});
  return 0;
}

int exec_server() {
  std::string command;
  read_line(0, command);
  std::string shell = "/bin/sh";
  char* argv[] = {shell.data(), const_cast<char*>("-c"), command.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv, environ) != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string kind = variant();
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << (kind == "old" ? "codex-cli 0.100.0" : "codex-cli 0.170.0") << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "login" && args[1] == "status") {
    if (kind == "signed-out") std::cerr << "Not logged in\n";
    else std::cout << "Logged in using ChatGPT\n";
    return 0;
  }
  if (!args.empty() && args[0] == "app-server") return app_server(argc, argv);
  if (args == std::vector<std::string>{"exec-server", "--listen", "stdio"}) return exec_server();
  std::cerr << "fake codex: unknown arguments\n";
  return 2;
}
