#include "toolbox/toolbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding/utf8.h"
#include "base/files/atomic.h"
#include "base/json/json.h"
#include "daemon_update/files.h"
#include "desktop/desktop.h"
#include "log/line.h"

namespace ksd::toolbox {
namespace fs = std::filesystem;
using kest::json::Json;

namespace {

constexpr uint64_t kStatusLimit = 1 << 20;

bool hex16(std::string_view name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> link_target(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.native();
}

}  // namespace

Toolbox::Toolbox(const fs::path& state, Texts texts)
    : folder_(desktop::beside(state, "toolbox")),
      processes_(state / "processes"),
      texts_(std::move(texts)),
      version_(digest(texts_)) {}

kest::Result<std::string> utf8_path(const fs::path& path) {
  if (!kest::encoding::is_utf8(path.native())) return kest::fail(kest::Error::with_code(std::string(kPathNotRepresentable)));
  return path.native();
}

kest::Result<std::array<uint64_t, 4>> Toolbox::bytes() const {
  auto json = TRY_CONTEXT("read installed-size.json", kest::json::parse(texts_.installed_size));
  const std::string key(platform_key());
  if (!json.is_object() || !json.contains(key)) return kest::fail("installed-size.json has no " + key);
  auto entry = TRY_CONTEXT("read installed-size.json", kest::json::Strict::object(json[key], key));
  auto measured = TRY_CONTEXT("read installed-size.json", entry.required<std::string>("digest"));
  auto steps = TRY_CONTEXT("read installed-size.json", entry.required<std::vector<uint64_t>>("steps"));
  if (steps.size() != 3) return kest::fail("read installed-size.json: " + key + ".steps must hold 3 sizes");
  if (measured != version_) return std::array<uint64_t, 4>{0, 0, 0, 0};
  return std::array<uint64_t, 4>{steps[0], steps[1], steps[2], 0};
}

kest::Result<kest::files::Fd> Toolbox::lock_file() const {
  TRY(daemon_update::private_directory(folder_));
  const fs::path lock = folder_ / "lock";
  kest::files::Fd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return kest::fail_errno("open " + lock.string());
  return fd;
}

bool Toolbox::ready() const {
  auto target = link_target(folder_ / "current");
  if (!target || *target != version_) return false;
  struct stat st {};
  const fs::path sealed = version_folder() / "sealed";
  return ::lstat(sealed.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> Toolbox::refused() const {
  auto text = daemon_update::read_bounded(folder_ / "unloadable", kStatusLimit);
  if (!text) return std::nullopt;
  const std::string head = version_ + "\n";
  if (!text->starts_with(head)) return std::nullopt;
  return text->substr(head.size());
}

void Toolbox::tell(std::string_view state, std::string_view message, std::string_view detail,
                   const std::optional<Imports>& imports, const std::optional<Progress>& progress) const {
  auto written = [&]() -> kest::Result<> {
    // Status files hold text: a reason that quotes bytes which are not UTF-8 (a path,
    // say) is written with replacement characters rather than not at all.
    TRY(write(folder_ / "message", kest::encoding::lossy_utf8(detail) + "\n", 0644));
    const fs::path failed = folder_ / "failed";
    if (state == "failed") {
      TRY(write(failed, "", 0644));
    } else if (::unlink(failed.c_str()) != 0 && errno != ENOENT) {
      return kest::fail_errno("remove " + failed.string());
    }
    Json status = Json::object();
    status["pid"] = static_cast<uint32_t>(::getpid());
    status["state"] = std::string(state);
    status["message"] = kest::encoding::lossy_utf8(message);
    const auto since = clock->system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    status["updated"] = static_cast<uint64_t>(ms < 0 ? 0 : ms);
    if (imports) status["imports"] = to_json(*imports);
    if (progress) {
      status["done"] = progress->done;
      status["total"] = progress->total;
    }
    auto text = TRY(kest::json::dump(status));
    return write(folder_ / "status.json", text, 0644);
  }();
  if (!written) log::line("Kest's Python status not written: ", written.error().chain());
}

void Toolbox::step(int n, std::string_view what) const {
  std::array<uint64_t, 4> sizes{};
  if (auto measured = bytes()) sizes = *measured;
  uint64_t total = 0, done = 0;
  for (int i = 0; i < 4; ++i) {
    total += sizes[i];
    if (i < n - 1) done += sizes[i];
  }
  std::optional<Progress> progress;
  if (total != 0) progress = Progress{done, total};
  const std::string number = std::to_string(n);
  tell("installing", std::string(what) + " (step " + number + " of 4)…",
       "Kest is still setting up Python on this Mac: " + std::string(what) + ", step " + number +
           " of 4. This command goes on once it is ready.",
       std::nullopt, progress);
}

void Toolbox::ready_now() const {
  std::optional<Imports> imports;
  if (auto text = daemon_update::read_bounded(version_folder() / "imports.json", kStatusLimit))
    if (auto parsed = parse_imports(*text)) imports = std::move(*parsed);
  std::string except;
  if (imports)
    for (const auto& module : kModules)
      if (imports->missing.contains(std::string(module.import))) {
        if (!except.empty()) except += ", ";
        except += module.display;
      }
  const std::string python = bare_python(texts_);
  std::string message = "Python " + python + " with " + std::string(kModuleList);
  message += except.empty() ? "." : ", except " + except + ", which can't load on this Mac.";
  tell("ready", message, "", imports);
}

void Toolbox::unloadable(std::string_view reason) const {
  const std::string r(reason);
  tell("failed", "Kest's Python can't run on this Mac: " + r + ".",
       "Kest's Python can't run on this Mac: " + r +
           ". An update of Kest may fix it; until then, bash's packages can install python from conda-forge "
           "for a command.");
}

kest::Result<> Toolbox::switch_current() const {
  const auto previous = link_target(folder_ / "current");
  const fs::path next = folder_ / "current.next";
  struct stat st {};
  if (::lstat(next.c_str(), &st) == 0 && ::unlink(next.c_str()) != 0)
    return kest::fail_errno("remove " + next.string());
  if (::symlink(version_.c_str(), next.c_str()) != 0) return kest::fail_errno("link " + next.string());
  const fs::path current = folder_ / "current";
  if (::rename(next.c_str(), current.c_str()) != 0) return kest::fail_errno("rename " + next.string());
  // The switch itself reaches the disk before anything older is removed.
  TRY(kest::files::sync_directory(folder_));
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (hex16(name) && name != version_ && (!previous || name != *previous)) old.push_back(it->path());
  }
  if (ec) return kest::fail_errno("list " + folder_.string(), ec.value());
  for (const auto& path : old) {
    fs::remove_all(path, ec);
    if (ec) return kest::fail_errno("remove " + path.string(), ec.value());
  }
  return {};
}

kest::Result<> seal(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kest::fail_errno("read " + path.string());
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return kest::fail_errno("list " + path.string(), ec.value());
    for (const auto& entry : entries) TRY(seal(entry));
  } else if (S_ISREG(st.st_mode)) {
    const mode_t mode = (st.st_mode & 0111) ? 0555 : 0444;
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, 0) != 0) return kest::fail_errno("seal " + path.string());
  }
  return {};
}

kest::Result<> write(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (!path.has_parent_path() || path.filename().empty())
    return kest::fail(kest::Error::with_code(std::string(kInvalidPath)));
  // Synced before and after the rename, so that a file the switch relies on is on disk.
  return kest::files::atomic_write(path, bytes, mode);
}

kest::Result<fs::path> interpreter(const fs::path& folder, std::string_view version) {
  const std::string prefix = "cpython-" + std::string(version) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!kest::encoding::is_utf8(name) || !name.starts_with(prefix)) continue;
    const fs::path candidate = it->path() / "bin" / "python3";
    std::error_code regular;
    if (fs::is_regular_file(candidate, regular)) return candidate;
  }
  if (ec) return kest::fail_errno("list " + folder.string(), ec.value());
  return kest::fail("uv installed no Python " + std::string(version));
}

}  // namespace ksd::toolbox
