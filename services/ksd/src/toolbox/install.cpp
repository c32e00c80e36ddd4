// One installation attempt, the uv runs and the pinned installation, the settling of a
// finished version, and the background task that retries failed attempts.
//
// An installation is started by the daemon's background task (started by the reconnect loop, woken
// by the welcome's `toolbox_hosts`) or by `ksd --install-toolbox`; one `flock` on the toolbox's
// "lock" serialises them. An attempt installs uv from its conda records with `install_pinned` (the
// package store's cache, under the store's `.lock`), then runs uv outside the sandbox with a
// cleared environment and the egress pass's proxy variables (`python install`, `venv`), and the
// hash-pinned `uv pip install` inside the command sandbox (the run's temporary folder is
// "work/jail", because the sandbox mounts a fresh file system over it and would hide the
// requirement files in "work"). It then seals the version folder, runs the seven import probes in
// the sandbox without network, writes "imports.json" and "sealed" (each synced with the version
// folder) and renames "current.next" over "current" (the toolbox folder synced after it).
//
// Every tool runs under `guard::spawn` with its limit on the injectable clock and is killed with
// its group at the limit; the pass's credential is removed from every log text before it reaches a
// status or a log line. Failures are retried after 1, 5 and 30 minutes; a NumPy that cannot load
// writes "unloadable" and is never retried.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/async/runtime.h"
#include "base/encoding/utf8.h"
#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "egress/egress.h"
#include "jail/jail.h"
#include "log/line.h"
#include "processes/packages/pinned.h"
#include "processes/profiles/profile.h"
#include "toolbox/runs.h"
#include "toolbox/state.h"
#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace fs = std::filesystem;
using kest::Result;

namespace {

constexpr uint64_t kFreeBytes = uint64_t{3} << 30;

// The credential of a proxy URL "http://kest:CREDENTIAL@127.0.0.1:PORT".
std::vector<std::string> secrets_of(const std::string& url) {
  const size_t at = url.rfind('@');
  const size_t colon = url.find(':', url.find("//") == std::string::npos ? 0 : url.find("//") + 2);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return {url};
  return {url.substr(colon + 1, at - colon - 1)};
}

Result<> remove_tree(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  fs::remove_all(path, ec);
  if (ec) return kest::fail_errno("remove " + path.string(), ec.value());
  return {};
}

Result<kest::files::Fd> null_input() {
  kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return kest::fail_errno("open /dev/null");
  return null;
}

}  // namespace

Result<> Toolbox::uv(const fs::path& work, const std::string& proxy_url, const std::vector<std::string>& args) const {
  const fs::path version = version_folder();
  kest::process::Command command;
  command.program = (version / "uv/bin/uv").string();
  command.args = args;
  command.env = {
      {"PATH", (work / "bin").string() + ":/bin"},
      {"HOME", (work / "home").string()},
      {"TMPDIR", (work / "tmp").string()},
      {"UV_CACHE_DIR", (work / "home/.cache/uv").string()},
      {"UV_NO_CONFIG", "1"},
      {"UV_NO_PROGRESS", "1"},
      {"UV_PYTHON_INSTALL_DIR", (version / "python").string()},
      {"UV_PYTHON_BIN_DIR", (version / "python/bin").string()},
  };
  for (auto& variable : egress::environment(proxy_url)) command.env.push_back(std::move(variable));
  auto null = TRY(null_input());
  command.fds = {{0, null.get()}};
  const std::string first = args.empty() ? "" : kest::encoding::lossy_utf8(args[0]);
  auto done = finish(std::move(command), work / "uv.log", uv_limit, *clock, secrets_of(proxy_url));
  if (!done) return kest::fail(std::move(done).error().context("uv " + first + " failed"));
  return {};
}

Result<std::vector<std::string>> Toolbox::packages_words(const fs::path& work) const {
  const fs::path version = version_folder();
  // Each path is checked before the list is built: leaving a braced list half built
  // leaks its finished elements with this compiler.
  std::string uv = TRY(utf8_path(version / "uv/bin/uv"));
  std::string python = TRY(utf8_path(version / "env/bin/python3"));
  std::string constraints = TRY(utf8_path(work / "build-constraints.txt"));
  std::string requirements = TRY(utf8_path(work / "requirements.txt"));
  return std::vector<std::string>{
      std::move(uv), "pip", "install", "--python", std::move(python), "--require-hashes", "--require-build-hashes",
      "--only-binary", ":all:", "--no-binary", "pyvips", "--build-constraints", std::move(constraints),
      "--compile-bytecode", "-r", std::move(requirements),
  };
}

Result<> Toolbox::packages(const fs::path& work, const std::string& proxy_url) const {
  const fs::path env = version_folder() / "env";
  auto words = TRY(packages_words(work));
  // The sandbox mounts a file system of the run's own over its temporary folder, which
  // would hide the requirement files in the work folder: the run gets a folder of its
  // own inside it, and reads the requirements through the toolbox folder it may read.
  const fs::path scratch = work / "jail";
  if (::mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) return kest::fail_errno("create " + scratch.string());
  processes::profiles::Profile profile;
  profile.toolbox = folder_.string();
  profile.egress_url = proxy_url;
  auto command = TRY(shell::jail::command_with_profile(env, env, scratch, words, {},
                                                       processes::profiles::run_profile("toolbox", profile)));
  const std::pair<const char*, std::string> variables[] = {
      {"PATH", "/usr/bin:/bin"},
      {"UV_CACHE_DIR", (scratch / "home/.cache/uv").string()},
      {"UV_NO_CONFIG", "1"},
      {"UV_NO_PROGRESS", "1"},
      {"UV_PYTHON_DOWNLOADS", "never"},
      {"PKG_CONFIG", "/usr/bin/false"},
  };
  for (const auto& [name, value] : variables) shell::jail::set_env(command, name, value);
  auto null = TRY(null_input());
  command.fds = {{0, null.get()}};
  auto done = finish(std::move(command), work / "uv.log", uv_limit, *clock, secrets_of(proxy_url));
  if (!done) return kest::fail(std::move(done).error().context("uv pip failed"));
  return {};
}

Result<> Toolbox::settle(const fs::path& work, const std::vector<std::string>& secrets) const {
  const fs::path version = version_folder();
  TRY(seal(version));
  auto imports = TRY(check(work, version / "env/bin/python3", folder_ / "unloadable", secrets));
  // Both files are synced with the version folder before the switch names it.
  TRY(write(version / "imports.json", TRY(kest::json::dump(to_json(imports))), 0444));
  TRY(write(version / "sealed", "", 0444));
  return switch_current();
}

Result<> Toolbox::install(const std::vector<std::string>& hosts) const {
  auto lock = TRY(lock_file());
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return kest::fail_errno("lock " + (folder_ / "lock").string());
  if (ready()) return {};
  tell("installing", "Starting…",
       "Kest is starting to set up Python on this Mac. This command goes on once it is ready.");
  const fs::path version = version_folder();
  TRY(remove_tree(version));
  TRY(remove_tree(work_folder()));
  std::error_code ec;
  for (const char* name : {"bin", "home", "tmp"}) {
    fs::create_directories(work_folder() / name, ec);
    if (ec) return kest::fail_errno("create " + (work_folder() / name).string(), ec.value());
  }
  const fs::path work = fs::canonical(work_folder(), ec);
  if (ec) return kest::fail_errno("resolve " + work_folder().string(), ec.value());

  struct statvfs vfs {};
  if (::statvfs(folder_.c_str(), &vfs) != 0) return kest::fail_errno("statvfs " + folder_.string());
  uint64_t free_bytes = 0;
  if (!__builtin_mul_overflow(uint64_t{vfs.f_frsize}, uint64_t{vfs.f_bavail}, &free_bytes) && free_bytes < kFreeBytes)
    return kest::fail("it needs 3 GB free on this Mac's disk");

  if (::mkdir(version.c_str(), 0777) != 0) return kest::fail_errno("create " + version.string());
  step(1, "Downloading uv");
  auto installed_uv = [&]() -> Result<> {
    auto records = TRY(uv_records(texts_.uv_lock));
    return processes::packages::install_pinned(processes_, version / "uv", records);
  }();
  if (!installed_uv) return kest::fail(std::move(installed_uv).error().context("uv didn't install"));
  const fs::path tool = work / "bin/install_name_tool";
  if (::symlink("/usr/bin/true", tool.c_str()) != 0) return kest::fail_errno("link " + tool.string());

  std::vector<std::string> secrets;
  {
    auto pass = TRY(egress::admit("toolbox", egress::Network{hosts, false}));
    const std::string url = pass.url();
    secrets = secrets_of(url);
    const std::string python = bare_python(texts_);
    step(2, "Downloading Python " + python);
    TRY(uv(work, url, {"python", "install", python}));
    const fs::path interpreter_path = TRY(interpreter(version / "python", python));
    step(3, "Installing " + std::string(kModuleList));
    for (const auto& [name, text] : {std::pair{"requirements.txt", &texts_.requirements},
                                     std::pair{"build-constraints.txt", &texts_.build_constraints}}) {
      kest::files::Fd out(::open((work / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!out) return kest::fail_errno("create " + (work / name).string());
      TRY(kest::files::write_all(out.get(), std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size())));
    }
    std::string interpreter_word = TRY(utf8_path(interpreter_path));
    std::string env_word = TRY(utf8_path(version / "env"));
    TRY(uv(work, url, {"venv", "--python", std::move(interpreter_word), std::move(env_word)}));
    TRY(packages(work, url));
  }  // the pass ends here
  step(4, "Checking it");
  TRY(settle(work, secrets));
  TRY(remove_tree(work));
  return {};
}

kest::async::Task<> run(Toolbox toolbox) {
  auto& list = hosts();
  auto* runtime = kest::async::Runtime::current();
  kest::async::Clock& clock = runtime ? runtime->clock() : kest::async::real_clock();
  size_t failures = 0;
  for (;;) {
    if (toolbox.ready()) {
      toolbox.ready_now();
      co_return;
    }
    if (auto reason = toolbox.refused()) {
      toolbox.unloadable(*reason);
      co_return;
    }
    auto snapshot = list.snapshot();
    std::vector<std::string> allowed = std::move(snapshot.first);
    uint64_t seen = snapshot.second;
    if (allowed.empty())
      toolbox.tell("installing", "Waiting for this Mac to connect…",
                   "Kest sets up Python on this Mac once it connects. This command goes on once it is ready.");
    while (allowed.empty()) {
      auto changed = co_await list.changed(seen);
      if (!changed) co_return;
      auto next = list.snapshot();
      allowed = std::move(next.first);
      seen = next.second;
    }
    std::function<Result<>()> attempt = [&toolbox, allowed] { return toolbox.install(allowed); };
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Result<> outcome;
    if (runtime)
      outcome = co_await runtime->blocking(std::move(attempt));
    else
      outcome = attempt();
    if (outcome) {
      // The status says ready before the log says it is set up.
      if (toolbox.ready()) {
        toolbox.ready_now();
        log::line("Kest's Python is set up");
        co_return;
      }
      log::line("Kest's Python is set up");
      failures = 0;
      continue;
    }
    const kest::Error& error = outcome.error();
    if (is_unloadable(error)) {
      log::line("Kest's Python can't run on this Mac: ", error.chain());
      continue;
    }
    const auto wait = kRetry[std::min<size_t>(failures, 2)];
    ++failures;
    log::line("Kest's Python couldn't be set up: ", error.chain());
    const std::string reason = brief(error.chain());
    const std::string when = wait == std::chrono::minutes(1) ? "in a minute" : "in " + std::to_string(wait.count()) + " minutes";
    toolbox.tell("failed", reason + ". Kest tries again " + when + ".",
                 "Kest couldn't set up Python on this Mac: " + reason + ". It tries again " + when +
                     ". Until then, bash's packages can install python from conda-forge for a command.");
    auto slept = co_await clock.sleep_until(clock.now() + wait);
    if (!slept) co_return;
  }
}

void start(Toolbox toolbox) {
  if (auto wrapped = toolbox.wrap(); !wrapped) {
    log::line("Kest's Python isn't set up: ", wrapped.error().chain());
    return;
  }
  record_folder(toolbox.folder());
  if (auto* runtime = kest::async::Runtime::current()) runtime->spawn(run(std::move(toolbox)));
}

void start(const fs::path& state) {
  Toolbox toolbox(state);
  if (auto* runtime = kest::async::Runtime::current()) toolbox.clock = &runtime->clock();
  start(std::move(toolbox));
}

}  // namespace ksd::toolbox
