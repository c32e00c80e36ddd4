// The fake installer of the toolbox tests: one program that answers as `uv` and `uvx`
// (bin/uv and its link bin/uvx in the "uv" test package) and, once `uv python install`
// has copied it into an interpreter folder, as that interpreter's `python3`. It checks
// every argument and variable the toolbox must give, records each run where a test can
// read it afterwards, and follows the control file built into its package (fail, hang,
// print a traceback; the answers of the import probe). README.md has the details.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The import probe the toolbox runs as `python3 -I -c PROBE NAME`.
const std::string kProbe =
    "import importlib, importlib.metadata as m, sys\n"
    "name = sys.argv[1]\n"
    "importlib.import_module(name)\n"
    "print(sys.version.split()[0], next((m.version(d) for d in m.packages_distributions().get(name, [])), ''))";

const char* const kProxyNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",        "ALL_PROXY",
                                   "all_proxy",   "NO_PROXY",    "no_proxy",   "NODE_USE_ENV_PROXY"};

#if defined(__aarch64__)
const char* const kPlatform = "linux-aarch64-gnu";
#else
const char* const kPlatform = "linux-x86_64-gnu";
#endif

[[noreturn]] void die(const std::string& message, int status = 2) {
  std::cerr << "fake uv: " << message << "\n";
  std::exit(status);
}

std::string dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::optional<std::string> real(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void make_dirs(const std::string& path) {
  if (path.empty() || is_dir(path)) return;
  make_dirs(dirname(path));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create " + path + ": " + std::strerror(errno));
}
void copy_file(const std::string& from, const std::string& to, mode_t mode) {
  auto bytes = read_file(from);
  if (!bytes) die("cannot read " + from);
  ::unlink(to.c_str());
  std::ofstream out(to, std::ios::binary);
  out << *bytes;
  out.close();
  if (!out || ::chmod(to.c_str(), mode) != 0) die("cannot write " + to);
}
void link_to(const std::string& target, const std::string& link) {
  ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) die("cannot link " + link + ": " + std::strerror(errno));
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// What the control file says a subcommand or a module does.
struct Answer {
  std::string kind;  // subcommands: fail, hang, traceback, empty; modules: version, fail, empty, hang
  std::string text;
};
struct Control {
  std::map<std::string, Answer> runs;     // "python", "venv", "pip", "uvx"
  std::map<std::string, Answer> modules;  // import name
};

Control read_control(const std::string& path) {
  Control control;
  auto text = read_file(path);
  if (!text) return control;
  std::istringstream lines(*text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto word = [&](size_t& at) {
      size_t end = line.find(' ', at);
      std::string w = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? line.size() : end + 1;
      return w;
    };
    size_t at = 0;
    std::string first = word(at);
    bool ok = false;
    if (first == "module") {
      std::string name = word(at), kind = word(at);
      ok = !name.empty() && (kind == "version" || kind == "fail" || kind == "empty" || kind == "hang");
      if (ok) control.modules[name] = {kind, line.substr(at)};
    } else if (first == "python" || first == "venv" || first == "pip" || first == "uvx") {
      std::string kind = word(at);
      ok = kind == "fail" || kind == "hang" || kind == "traceback" || kind == "empty";
      if (ok) control.runs[first] = {kind, line.substr(at)};
    }
    if (!ok) die("control line " + std::to_string(number) + " of " + path + " is not understood: " + line);
  }
  return control;
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

// A child in the same process group that sleeps too, so a test sees the whole group go.
pid_t sleeping_child() {
  pid_t child = ::fork();
  if (child == 0) hang();
  return child;
}

// Appends one JSON line to `file`: the program, its arguments, the proxy variables it was
// given, its process id and that of a sleeping child (0 when none).
void record(const std::string& file, const std::string& program, const std::vector<std::string>& args,
            pid_t child) {
  // A folder that is missing (a pip run without its environment) keeps no record; the
  // run's own checks then say what is wrong.
  if (file.empty() || !is_dir(dirname(file))) return;
  const auto env = environment();
  std::string line = "{\"program\":" + json_text(program) + ",\"args\":[";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + json_text(args[i]);
  line += "],\"proxy\":{";
  bool first = true;
  for (const char* name : kProxyNames)
    if (auto it = env.find(name); it != env.end()) {
      line += (first ? "" : ",") + json_text(name) + ":" + json_text(it->second);
      first = false;
    }
  line += "},\"pid\":" + std::to_string(::getpid()) + ",\"child\":" + std::to_string(child) + "}\n";
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line;
  out.close();
  if (!out) die("cannot record the run in " + file);
}

void traceback(const std::string& frame, const std::string& last) {
  std::cerr << "Traceback (most recent call last):\n" << frame << last << "\n";
}

// Follows the control's answer for a run; returns when the run should do its work.
void follow(const Control& control, const std::string& run, const std::string& record_file,
            const std::string& program, const std::vector<std::string>& args) {
  auto it = control.runs.find(run);
  if (it == control.runs.end()) {
    record(record_file, program, args, 0);
    return;
  }
  const Answer& a = it->second;
  if (a.kind == "hang") {
    pid_t child = sleeping_child();
    record(record_file, program, args, child);
    hang();
  }
  record(record_file, program, args, 0);
  if (a.kind == "empty") std::exit(0);
  if (a.kind == "fail") {
    std::cerr << (a.text.empty() ? "error: fake uv was told to fail" : a.text) << "\n";
    std::exit(1);
  }
  traceback("  File \"<frozen runpy>\", line 198, in _run_module_as_main\n"
            "  File \"/fake/uv/build.py\", line 12, in <module>\n",
            a.text.empty() ? "RuntimeError: fake uv was told to fail" : a.text);
  std::exit(1);
}

// The environment of a run outside the sandbox: cleared, then exactly these variables.
void check_outside(const std::string& version_folder) {
  auto env = environment();
  const char* const base[] = {"PATH",           "HOME",        "TMPDIR",
                              "UV_CACHE_DIR",   "UV_NO_CONFIG", "UV_NO_PROGRESS",
                              "UV_PYTHON_INSTALL_DIR", "UV_PYTHON_BIN_DIR"};
  for (const char* name : base)
    if (!env.count(name)) die("the variable " + std::string(name) + " is missing");
  for (const char* name : kProxyNames)
    if (!env.count(name)) die("the proxy variable " + std::string(name) + " is missing");
  for (const auto& [name, value] : env) {
    bool known = false;
    for (const char* n : base) known = known || name == n;
    for (const char* n : kProxyNames) known = known || name == n;
    if (!known) die("the environment is not cleared: " + name + " is set");
  }
  const std::string url = env["HTTPS_PROXY"];
  if (url.empty()) die("HTTPS_PROXY is empty");
  for (const char* name : {"https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    if (env[name] != url) die(std::string(name) + " is not the proxy " + url);
  const std::string home = env["HOME"];
  if (home.empty() || home[0] != '/' || basename(home) != "home") die("HOME is not WORK/home: " + home);
  const std::string work = dirname(home);
  auto expect = [&](const char* name, const std::string& value) {
    if (env[name] != value) die(std::string(name) + " is \"" + env[name] + "\", not \"" + value + "\"");
  };
  expect("PATH", work + "/bin:/bin");
  expect("TMPDIR", work + "/tmp");
  expect("UV_CACHE_DIR", work + "/home/.cache/uv");
  expect("UV_NO_CONFIG", "1");
  expect("UV_NO_PROGRESS", "1");
  for (const std::string& dir : {work + "/bin", work + "/home", work + "/tmp"})
    if (!is_dir(dir)) die("the folder " + dir + " is missing");
  const std::string install_dir = env["UV_PYTHON_INSTALL_DIR"];
  if (install_dir.empty() || install_dir[0] != '/' || basename(install_dir) != "python" ||
      real(dirname(install_dir)) != real(version_folder))
    die("UV_PYTHON_INSTALL_DIR is \"" + install_dir + "\", not the version folder's python");
  expect("UV_PYTHON_BIN_DIR", env["UV_PYTHON_INSTALL_DIR"] + "/bin");
}

bool plain_version(const std::string& v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (char c : v)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// `uv python install VERSION`: the interpreter folder with the fake python3 and the
// control, and its versioned link in UV_PYTHON_BIN_DIR.
int python_install(const std::string& self, const std::string& prefix, const std::vector<std::string>& args) {
  const std::string version_folder = dirname(prefix);
  if (args.size() != 3 || !plain_version(args[2]))
    die("expected `uv python install VERSION`, got " + std::to_string(args.size()) + " arguments");
  check_outside(version_folder);
  auto env = environment();
  const std::string version = args[2];
  const std::string name = "cpython-" + version + "-" + kPlatform;
  const std::string folder = env["UV_PYTHON_INSTALL_DIR"] + "/" + name;
  make_dirs(folder + "/bin");
  copy_file(self, folder + "/bin/python3", 0755);
  if (auto control = read_file(prefix + "/share/fake-uv/control")) {
    std::ofstream(folder + "/fake-uv-control", std::ios::binary) << *control;
  }
  size_t dot = version.find('.');
  size_t minor_end = dot == std::string::npos ? std::string::npos : version.find('.', dot + 1);
  make_dirs(env["UV_PYTHON_BIN_DIR"]);
  link_to(folder + "/bin/python3", env["UV_PYTHON_BIN_DIR"] + "/python" + version.substr(0, minor_end));
  std::cerr << "Installed Python " << version << " in 0.01s\n + " << name << "\n";
  return 0;
}

// `uv venv --python INTERP ENV`: ENV/bin/python3 (and python, python3.X) run INTERP.
int venv(const std::string& prefix, const std::vector<std::string>& args) {
  const std::string version_folder = dirname(prefix);
  if (args.size() != 4 || args[1] != "--python") die("expected `uv venv --python INTERP ENV`");
  check_outside(version_folder);
  auto env = environment();
  const std::string interp = args[2], target = args[3];
  if (!is_file(interp) || ::access(interp.c_str(), X_OK) != 0) die("no interpreter at " + interp);
  auto install_dir = real(env["UV_PYTHON_INSTALL_DIR"]);
  auto interp_real = real(interp);
  if (!install_dir || !interp_real || dirname(dirname(dirname(*interp_real))) != *install_dir)
    die("the interpreter " + interp + " is not one uv installed in " + env["UV_PYTHON_INSTALL_DIR"]);
  if (real(dirname(target)) != real(version_folder) || basename(target) != "env")
    die("the environment " + target + " is not the version folder's env");
  std::string cpython = basename(dirname(dirname(*interp_real)));  // cpython-3.11.17-...
  std::string version = cpython.substr(8, cpython.find('-', 8) - 8);
  std::string minor = version.substr(0, version.find('.', version.find('.') + 1));
  make_dirs(target + "/bin");
  make_dirs(target + "/lib/python" + minor + "/site-packages");
  for (const std::string& name : {std::string("python"), std::string("python3"), "python" + minor})
    link_to(interp, target + "/bin/" + name);
  std::ofstream(target + "/pyvenv.cfg") << "home = " << dirname(interp) << "\nversion_info = " << version << "\n";
  std::cerr << "Using CPython " << version << " interpreter at: " << interp << "\nCreating virtual environment at: "
            << target << "\n";
  return 0;
}

// Every requirement of a requirements file carries a sha256 hash.
void check_hashes(const std::string& path) {
  auto text = read_file(path);
  if (!text) die("cannot read " + path);
  std::istringstream lines(*text);
  std::string line, logical;
  auto check = [&](std::string requirement) {
    size_t hash = requirement.find('#');
    while (hash != std::string::npos && hash > 0 && requirement[hash - 1] != ' ' && requirement[hash - 1] != '\t')
      hash = requirement.find('#', hash + 1);
    if (hash != std::string::npos) requirement.erase(hash);
    size_t start = requirement.find_first_not_of(" \t");
    if (start == std::string::npos || requirement[start] == '-') return;
    size_t at = requirement.find("--hash=sha256:");
    bool ok = at != std::string::npos && requirement.size() >= at + 14 + 64;
    for (size_t i = 0; ok && i < 64; ++i) ok = std::isxdigit(static_cast<unsigned char>(requirement[at + 14 + i]));
    if (!ok) die("a requirement in " + path + " has no hash: " + requirement.substr(start));
  };
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    check(logical + line);
    logical.clear();
  }
  if (!logical.empty()) check(logical);
}

// `uv pip install ...` in the sandbox: the exact argument vector and variables.
int pip_install(const std::string& self, const std::string& prefix, const std::string& argv0,
                const std::vector<std::string>& args) {
  const std::string version_folder = dirname(prefix);
  if (real(argv0) != self) die("uv pip runs as " + argv0 + ", not as the version folder's uv/bin/uv");
  if (args.size() != 15) die("uv pip install got " + std::to_string(args.size()) + " arguments, not 15");
  const std::vector<std::string> fixed = {"pip", "install", "--python", "", "--require-hashes",
                                          "--require-build-hashes", "--only-binary", ":all:", "--no-binary",
                                          "pyvips", "--build-constraints", "", "--compile-bytecode", "-r", ""};
  for (size_t i = 0; i < fixed.size(); ++i)
    if (!fixed[i].empty() && args[i] != fixed[i])
      die("uv pip install argument " + std::to_string(i + 1) + " is \"" + args[i] + "\", not \"" + fixed[i] + "\"");
  const std::string python = args[3], constraints = args[11], requirements = args[14];
  if (basename(python) != "python3" || !real(dirname(python)) ||
      real(dirname(python)) != real(version_folder + "/env/bin"))
    die("--python " + python + " is not the version folder's env/bin/python3");
  if (basename(constraints) != "build-constraints.txt" || !is_file(constraints))
    die("no build constraints at " + constraints);
  if (basename(requirements) != "requirements.txt" || !is_file(requirements))
    die("no requirements at " + requirements);
  check_hashes(requirements);
  check_hashes(constraints);
  auto env = environment();
  auto expect = [&](const char* name, const std::string& value) {
    if (env.count(name) == 0) die(std::string(name) + " is missing");
    if (env[name] != value) die(std::string(name) + " is \"" + env[name] + "\", not \"" + value + "\"");
  };
  expect("PATH", "/usr/bin:/bin");
  const std::string cache = env["UV_CACHE_DIR"];
  if (cache.empty() || cache[0] != '/' || !cache.ends_with("/home/.cache/uv"))
    die("UV_CACHE_DIR is \"" + cache + "\", not the work folder's home/.cache/uv");
  expect("UV_NO_CONFIG", "1");
  expect("UV_NO_PROGRESS", "1");
  expect("UV_PYTHON_DOWNLOADS", "never");
  expect("PKG_CONFIG", "/usr/bin/false");
  if (env["HTTPS_PROXY"].empty()) die("HTTPS_PROXY is missing: the sandbox has no proxy");
  std::cerr << "Resolved 15 packages in 0.01s\nInstalled 15 packages in 0.01s\n";
  return 0;
}

int uv_main(const std::string& self, const std::string& program, const std::string& argv0,
            const std::vector<std::string>& args) {
  const std::string prefix = dirname(dirname(self));
  const Control control = read_control(prefix + "/share/fake-uv/control");
  const std::string outside = prefix + "/fake-uv-runs.jsonl";
  if (program == "uvx") {
    follow(control, "uvx", outside, program, args);
    for (const auto& a : args) std::cout << a << "\n";
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    record(outside, program, args, 0);
    std::cout << "uv 0.13.1\n";
    return 0;
  }
  if (args.size() >= 2 && args[0] == "python" && args[1] == "install") {
    follow(control, "python", outside, program, args);
    return python_install(self, prefix, args);
  }
  if (!args.empty() && args[0] == "venv") {
    follow(control, "venv", outside, program, args);
    return venv(prefix, args);
  }
  if (args.size() >= 2 && args[0] == "pip" && args[1] == "install") {
    // The sandbox lets the pip run write only the environment and the work folder.
    std::string file;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--python") file = dirname(dirname(args[i + 1])) + "/fake-uv-runs.jsonl";
    follow(control, "pip", file, program, args);
    return pip_install(self, prefix, argv0, args);
  }
  record(outside, program, args, 0);
  die("unrecognized subcommand: " + (args.empty() ? std::string("(none)") : args[0]));
}

// The interpreter: answers the import probe from the control beside its folder.
int python_main(const std::string& self, const std::vector<std::string>& args) {
  const std::string folder = dirname(dirname(self));  // .../cpython-3.11.17-linux-x86_64-gnu
  const std::string name = basename(folder);
  if (name.rfind("cpython-", 0) != 0 || name.find('-', 8) == std::string::npos)
    die("python3 runs outside an interpreter folder: " + self);
  const std::string version = name.substr(8, name.find('-', 8) - 8);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << "Python " << version << "\n";
    return 0;
  }
  bool probe = args.size() == 4 && args[0] == "-I" && args[1] == "-c" && args[2] == kProbe;
  if (!probe) {
    for (const auto& a : args)
      if (a == "-c" || a == kProbe) die("python3 runs only the import probe, as python3 -I -c PROBE NAME");
    for (const auto& a : args) std::cout << a << "\n";
    return 0;
  }
  const Control control = read_control(folder + "/fake-uv-control");
  const std::string& module = args[3];
  const std::string frame =
      "  File \"<string>\", line 3, in <module>\n"
      "  File \"" + folder + "/lib/python3.11/importlib/__init__.py\", line 126, in import_module\n"
      "    return _bootstrap._gcd_import(name[level:], package, level)\n"
      "           ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n";
  auto it = control.modules.find(module);
  if (it == control.modules.end()) {
    traceback(frame, "ModuleNotFoundError: No module named '" + module + "'");
    return 1;
  }
  const Answer& a = it->second;
  if (a.kind == "hang") hang();
  if (a.kind == "empty") return 0;
  if (a.kind == "fail") {
    traceback(frame, a.text.empty() ? "ImportError: fake python3 was told to fail" : a.text);
    return 1;
  }
  std::cout << version << " " << a.text << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self;
  if (auto r = real("/proc/self/exe")) self = *r;
  else if (auto a = real(argv[0])) self = *a;
  else die("cannot find this program");
  std::string program = basename(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (program.rfind("python", 0) == 0) return python_main(self, args);
  return uv_main(self, program == "uvx" ? "uvx" : "uv", argv[0], args);
}
