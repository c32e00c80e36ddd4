// `ksd --toolbox` and `ksd --install-toolbox`: the toolbox described for the desktop
// app, and one installation in the foreground.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "daemon_update/files.h"
#include "desktop/desktop.h"
#include "processes/packages/store.h"
#include "toolbox/runs.h"
#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace fs = std::filesystem;
using kest::json::Json;

namespace {

// The pins of requirements.txt: "name==version" lines.
std::vector<std::pair<std::string, std::string>> pins(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The text moves on before any `continue`, so a skipped line can't stall the loop. A last line
    // without a newline empties it.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    size_t eq = line.find("==");
    // Comments and `--hash=` lines hold no "==" and drop out here.
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, eq));
    std::string_view rest = line.substr(eq + 2);
    size_t start = rest.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) continue;
    rest.remove_prefix(start);
    // The version ends at the first blank, which leaves out a trailing backslash: " b == 2.0
    // extra" gives b and 2.0. A line such as "c==" was skipped above for want of a version.
    std::string_view version = rest.substr(0, rest.find_first_of(" \t\r\f\v"));
    out.emplace_back(std::string(name), std::string(version));
  }
  return out;
}

}  // namespace

// The state is settled in a fixed order: a ready toolbox wins, then a held lock means installing,
// then a last status of "failed" counts, and whatever remains is missing.
kest::Result<Json> describe(const fs::path& directory, const Texts& texts) {
  Toolbox toolbox(directory, texts);
  std::optional<Json> status;
  // At most 1 MiB is read. A status that is absent, malformed or no object counts as none and is
  // not an error.
  if (auto text = daemon_update::read_bounded(toolbox.folder() / "status.json", 1 << 20))
    if (auto parsed = kest::json::parse(*text); parsed && parsed->is_object()) status = std::move(*parsed);
  std::string state;
  bool with_status = false;
  if (toolbox.ready()) {
    state = "ready";
  } else {
    auto lock = TRY(toolbox.lock_file());
    // The lock is tried without waiting. If it is free, this call holds it until `lock` goes out
    // of scope at the end of the block.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      state = "installing";
      with_status = true;
    } else if (status && (*status)["state"] == "failed") {
      state = "failed";
      with_status = true;
    } else {
      // Also reached when an installer died and left an "installing" status: nobody holds the
      // lock, so the status isn't believed.
      state = "missing";
    }
  }
  // Gives null unless the state came with a status, which keeps the old message and progress out
  // of a ready or missing answer.
  auto field = [&](const char* key) -> Json {
    if (!with_status || !status || !status->contains(key)) return nullptr;
    return (*status)[key];
  };
  auto sizes = TRY(toolbox.bytes());
  uint64_t size = 0;
  for (uint64_t s : sizes) size += s;
  Json packages = Json::array();
  for (const auto& record : TRY(uv_records(texts.uv_lock))) {
    Json entry = Json::object();
    entry["name"] = record.name();
    entry["version"] = record.field("version").value_or("");
    packages.push_back(std::move(entry));
  }
  packages.push_back(Json{{"name", "Python"}, {"version", bare_python(texts)}});
  for (const auto& [name, version] : pins(texts.requirements)) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["version"] = version;
    packages.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["state"] = state;
  out["message"] = field("message");
  out["done"] = field("done");
  out["total"] = field("total");
  out["size"] = size;
  out["packages"] = std::move(packages);
  return out;
}

kest::Result<> install_once(const fs::path& directory, const std::vector<std::string>& hosts, const Texts& texts) {
  // Comes first, so a relative directory is turned down before a toolbox is built on it.
  TRY(desktop::prepare_directory(directory));
  TRY(processes::packages::keep_beside(directory));
  Toolbox toolbox(directory, texts);
  TRY(toolbox.wrap());
  // A version already found unloadable is not tried again; its failure is written out once more
  // and returned.
  if (auto reason = toolbox.refused()) {
    toolbox.unloadable(*reason);
    return kest::fail("Kest's Python can't run on this Mac: " + *reason);
  }
  auto attempt = toolbox.install(hosts);
  if (attempt) {
    toolbox.ready_now();
    return {};
  }
  if (is_unloadable(attempt.error())) {
    toolbox.unloadable(attempt.error().chain());
    return attempt;
  }
  // The files get the brief() form, while the caller gets the error in full. No next attempt is
  // announced, since this mode makes only one.
  const std::string reason = brief(attempt.error().chain());
  toolbox.tell("failed", reason + ".", "Kest couldn't set up Python on this Mac: " + reason + ".");
  return attempt;
}

}  // namespace ksd::toolbox
