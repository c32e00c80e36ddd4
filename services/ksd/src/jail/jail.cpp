// The command jail: profile generation and the launcher command line.
#include "jail/jail.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/encoding/utf8.h"
#include "egress/egress.h"
#include "ksfs-format/name/name.h"
#include "platform/sandbox/bounds.h"
#include "platform/sandbox/launcher.h"
#include "platform/sandbox/policy.h"
#include "platform/sandbox/run.h"

extern char** environ;

namespace ksd::shell::jail {
namespace {

namespace fs = std::filesystem;

// Folders every command may read and run programs from.
constexpr const char* system_folders[] = {"/usr",   "/bin",   "/sbin",   "/lib",
                                          "/lib32", "/lib64", "/libx32", "/opt"};
// Files of /etc that programs need (users, name service, loader cache, shells,
// the TLS configuration); the rest of /etc stays unreadable.
constexpr const char* system_config[] = {
    "/etc/passwd",         "/etc/group",       "/etc/hosts",          "/etc/host.conf",
    "/etc/resolv.conf",    "/etc/nsswitch.conf", "/etc/gai.conf",     "/etc/services",
    "/etc/protocols",      "/etc/localtime",   "/etc/timezone",       "/etc/ld.so.cache",
    "/etc/ld.so.conf",     "/etc/mime.types",  "/etc/os-release",     "/etc/debian_version",
    "/etc/inputrc",        "/etc/bash.bashrc", "/etc/profile",        "/etc/environment",
    "/etc/mailcap",        "/etc/ssl/openssl.cnf",
};
// Folders of /etc readable with everything in them (loader configuration,
// certificates but not the private keys beside them, alternatives, terminal
// descriptions, the Python configuration).
constexpr const char* system_config_folders[] = {
    "/etc/ld.so.conf.d", "/etc/ssl/certs", "/etc/ca-certificates", "/etc/alternatives",
    "/etc/terminfo",     "/etc/python3",
};
// Devices a command may read and write.
constexpr const char* devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                                   "/dev/tty",  "/dev/pts",  "/dev/ptmx", "/dev/fd",     "/dev/shm"};

// The egress port from a pass URL "http://user:secret@127.0.0.1:PORT".
kest::Result<uint16_t> egress_port(const std::string& url) {
  auto at = url.rfind('@');
  auto colon = url.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at)
    return kest::fail("the run's egress URL names no port");
  std::string port = url.substr(colon + 1);
  while (!port.empty() && port.back() == '/') port.pop_back();
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return kest::fail("the run's egress URL names no port");
  unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return kest::fail("the run's egress URL names no port");
  return uint16_t(value);
}

std::string own_user() {
  if (const char* user = std::getenv("USER"); user && *user) return user;
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "nobody";
}

kest::Result<void> check_absolute(const fs::path& path, const char* what) {
  if (!path.is_absolute()) return kest::fail(std::string(what) + " must be an absolute path");
  for (const auto& part : path) {
    if (part == "..") return kest::fail(std::string(what) + " must not contain \"..\"");
  }
  return {};
}

// The path as the kernel finds it: links resolved where they exist, no trailing slash.
std::string resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = path.lexically_normal();
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

kest::Result<uint64_t> scratch_size() {
  const char* wanted = std::getenv(std::string(scratch_size_variable).c_str());
  if (!wanted) return kest::platform::sandbox::default_scratch_bytes;
  auto size = kest::platform::sandbox::parse_size(wanted);
  if (!size) return kest::fail(std::move(size).error().context(std::string(scratch_size_variable)));
  return *size;
}

namespace {

bool overlap(const fs::path& a, const fs::path& b) {
  std::string x = resolved(a), y = resolved(b);
  return kest::platform::sandbox::path_within(x, y) || kest::platform::sandbox::path_within(y, x);
}

}  // namespace

kest::Result<std::string> quote(std::string_view path) {
  if (!kest::encoding::is_utf8(path)) return kest::fail(kest::Error::with_code("PATH_NOT_REPRESENTABLE"));
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

kest::Result<std::string> generate_profile(const fs::path& root, const fs::path& scratch,
                                           const Extras& extras, const RunProfile& profile) {
  auto subpaths = [](const std::vector<std::string>& paths) -> kest::Result<std::string> {
    std::string out;
    for (const auto& p : paths) out += " (subpath " + TRY(quote(p)) + ")";
    return out;
  };
  auto literals_as_subpaths = [](const auto& paths) -> kest::Result<std::string> {
    std::string out;
    for (const auto& p : paths) out += " (subpath " + TRY(quote(std::string(p))) + ")";
    return out;
  };
  auto literals = [](const auto& paths) -> kest::Result<std::string> {
    std::string out;
    for (const auto& p : paths) out += " (literal " + TRY(quote(std::string(p))) + ")";
    return out;
  };

  std::vector<std::string> system(std::begin(system_folders), std::end(system_folders));
  std::vector<std::string> readable = system;
  std::vector<std::string> runnable = system;
  if (profile.toolbox) {
    readable.push_back(profile.toolbox->string());
    runnable.push_back(profile.toolbox->string());
  }
  for (const auto& p : profile.readable) readable.push_back(p.string());
  for (const auto& p : profile.executable) {
    readable.push_back(p.string());
    runnable.push_back(p.string());
  }
  // A read-only workspace gets no write grant, and no writable folder may reach into
  // it or hold it, since grants add up.
  std::vector<std::string> own = {scratch.string()};
  if (extras.log_folder) own.push_back(extras.log_folder->string());
  if (profile.read_only_workspace) {
    if (overlap(root, scratch)) return kest::fail("a read-only workspace must not overlap the scratch folder");
    if (extras.log_folder && overlap(root, *extras.log_folder))
      return kest::fail("a read-only workspace must not overlap the log folder");
    readable.push_back(root.string());
  } else {
    own.insert(own.begin(), root.string());
  }
  runnable.push_back(root.string());
  runnable.push_back(scratch.string());

  std::string text;
  std::string name = TRY(quote(profile.name));
  text += "(version 1)\n";
  text += "; run " + name + "\n";
  text += "(deny default)\n";
  text += "(allow process-fork)\n";
  text += "(allow file-read*" + TRY(subpaths(readable)) + ")\n";
  text += "(allow file-read*" + TRY(literals(system_config)) + ")\n";
  text += "(allow file-read*" + TRY(literals_as_subpaths(system_config_folders)) + ")\n";
  text += "(allow file-read* (subpath \"/proc\") (subpath \"/sys/devices/system/cpu\"))\n";
  text += "(allow file-read* file-write*" + TRY(literals(devices)) + ")\n";
  text += "(allow process-exec" + TRY(subpaths(runnable)) + ")\n";
  text += "(allow file-read* file-write*" + TRY(subpaths(own)) + ")\n";
  if (extras.gateway_socket) {
    text += "(allow network-outbound (remote unix-socket (path-literal " +
            TRY(quote(extras.gateway_socket->string())) + ")))\n";
  }
  std::vector<uint16_t> ports;
  if (profile.egress_url) ports.push_back(TRY(egress_port(*profile.egress_url)));
  for (uint16_t port : profile.loopback_ports) {
    if (port == 0) return kest::fail("the run's loopback port 0 names no port");
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  for (uint16_t port : ports)
    text += "(allow network-outbound (remote ip \"localhost:" + std::to_string(port) + "\"))\n";
  return text;
}

kest::Result<kest::process::ExitStatus> end_command(kest::process::Child& child,
                                                    std::chrono::milliseconds grace) {
  (void)child.signal(kest::platform::sandbox::end_signal);
  if (auto status = TRY(child.wait_for(grace))) return *status;
  (void)child.kill(SIGKILL);
  return child.wait();
}

void set_env(kest::process::Command& command, std::string name, std::string value) {
  for (auto& [key, val] : command.env) {
    if (key == name) {
      val = std::move(value);
      return;
    }
  }
  command.env.emplace_back(std::move(name), std::move(value));
}

kest::Result<kest::process::Command> command_with_profile(const fs::path& root, const fs::path& cwd,
                                                          const fs::path& scratch,
                                                          const std::vector<std::string>& words,
                                                          const Extras& extras, const RunProfile& profile) {
  if (words.empty() || words[0].empty()) return kest::fail("the command has no program");
  TRY(check_absolute(root, "the workspace root"));
  TRY(check_absolute(cwd, "the working folder"));
  TRY(check_absolute(scratch, "the scratch folder"));
  std::string text = TRY(generate_profile(root, scratch, extras, profile));
  fs::path launcher = TRY(kest::platform::sandbox::launcher_path());
  const uint64_t scratch_bytes = TRY(scratch_size());

  kest::process::Command command;
  command.program = launcher.string();
  // The launcher starts with its end signal blocked, so that a stop sent while it sets
  // the run up ends the run as one sent later does, never the launcher by that signal.
  command.blocked = {kest::platform::sandbox::end_signal};
  command.args = {"-p", text, "--scratch", scratch.string(), "--scratch-size", std::to_string(scratch_bytes), "--"};
  command.args.insert(command.args.end(), words.begin(), words.end());
  command.cwd = cwd.string();
  command.fds = {{0, 0}, {1, 1}, {2, 2}};

  std::string user = own_user();
  set_env(command, "PATH", std::string(command_path));
  set_env(command, "HOME", (scratch / "home").string());
  set_env(command, "TMPDIR", scratch.string());
  set_env(command, "KEST_WORKSPACE", root.string());
  set_env(command, "PWD", cwd.string());
  set_env(command, "USER", user);
  set_env(command, "LOGNAME", user);
  bool locale = false;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    if (key == "LANG" || key == "LANGUAGE" || key.starts_with("LC_")) {
      set_env(command, std::string(key), std::string(item.substr(eq + 1)));
      locale = true;
    }
  }
  if (!locale) set_env(command, "LANG", "C.UTF-8");
  if (extras.terminal) {
    const char* term = std::getenv("TERM");
    set_env(command, "TERM", term && *term ? term : "xterm-256color");
  }
  // The launcher's injected probe may only make a run fail, so it passes through.
  if (const char* probe = std::getenv(kest::platform::sandbox::probe_variable))
    set_env(command, kest::platform::sandbox::probe_variable, probe);
  if (extras.log_folder) set_env(command, "KEST_LOGS", extras.log_folder->string());
  if (extras.gateway_socket) set_env(command, "KS_GATEWAY_SOCKET", extras.gateway_socket->string());
  if (profile.egress_url) {
    for (auto& [name, value] : ksd::egress::environment(*profile.egress_url)) set_env(command, name, value);
  }
  return command;
}

std::string name_key(std::string_view name) { return ksfs_format::name::comparison_key(name); }

bool is_protected(std::string_view name) {
  std::string key = name_key(name);
  for (std::string_view p : protected_names)
    if (key == p) return true;
  return key.starts_with(protected_prefix);
}

}  // namespace ksd::shell::jail
