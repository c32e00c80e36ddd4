/*
 * Looks for an ffmpeg and ffprobe pair already installed on the host that can serve a conda spec
 * for ffmpeg. Folders from PATH and a fixed list are resolved, held against the allowed roots and
 * the home folder, and their programs are run in the jail to learn the version and the encoders.
 * The verdict is kept in hosts.json in the store, so unchanged programs are not run again. The
 * first folder that qualifies and fits the wanted version wins; when none does, the answer is
 * NotServed.
 */
#include "host_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/files/atomic.h"
#include "base/files/private.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "quarantine.h"
#include "store.h"
#include "version.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

constexpr uint64_t kMaxHostsBytes = 16 << 20;
constexpr const char* kPrograms[] = {"ffmpeg", "ffprobe"};

// Whether `path` is `base` or lies beneath it, comparing whole components.
bool inside(const fs::path& path, const fs::path& base) {
  // Comparing text would put /usr/bin2 inside /usr/bin. Links are not followed here, so callers
  // pass resolved paths.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing "/"
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The home folder is excluded even where it lies beneath an allowed root. `roots` is a reference,
// so the HostSearch it comes from must outlive this object.
struct Bounds {
  const std::vector<fs::path>& roots;
  std::optional<fs::path> home;
  bool allow(const fs::path& path) const {
    if (home && inside(path, *home)) return false;
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return inside(path, r); });
  }
};

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// The table is only a cache: when it is missing, too large or damaged, an empty one takes its
// place, the candidates are probed again and the next write replaces the file.
Json read_table(const fs::path& file) {
  auto bytes = kest::files::read_bounded(file, kMaxHostsBytes);
  if (!bytes) return Json::object();
  auto parsed = kest::json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Failures are stored as well, with `qualified` false, so an unsuitable program is not probed on
// every call.
struct Known {
  HostTool tool;
  bool qualified = false;
};

// An entry of the wrong shape counts as unknown, which leads to a new probe instead of an error.
std::optional<Known> known(const Json& table, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end() || !it->is_object()) return std::nullopt;
  auto tool = it->find("tool");
  auto qualified = it->find("qualified");
  if (tool == it->end() || qualified == it->end() || !qualified->is_boolean()) return std::nullopt;
  auto parsed = HostTool::from_json(*tool);
  if (!parsed) return std::nullopt;
  return Known{std::move(*parsed), qualified->get<bool>()};
}

// A tool whose version could not be read serves only a spec that accepts any version.
bool matches(const kest_conda::MatchSpec& spec, const std::optional<std::string>& version) {
  if (!spec.version || spec.version->is_any()) return true;
  if (!version) return false;
  auto parsed = kest_conda::Version::parse(*version);
  return parsed && spec.version->matches(*parsed);
}

// The candidate in folder `c`, or nothing when it does not qualify to be probed.
kest::Result<std::optional<HostTool>> candidate(const fs::path& c, const Bounds& bounds) {
  HostTool tool;
  tool.package = "ffmpeg";
  tool.bin = c;
  tool.roots = {c};
  // Each program may be a link into another folder, so the folder of its target must be allowed
  // too. If /usr/local/bin/ffmpeg leads to /usr/local/lib/ff/ffmpeg, both /usr/local/bin and
  // /usr/local/lib/ff end up in the roots.
  for (const char* name : kPrograms) {
    auto r = resolved(c / name);
    if (!r) return std::optional<HostTool>();
    if (!r->has_parent_path() || r->parent_path() == *r)
      return kest::fail(kest::Error::with_code(std::string(kInvalidPackagePath)));
    fs::path p = r->parent_path();
    if (!bounds.allow(p)) return std::optional<HostTool>();
    if (TRY(quarantined(*r))) return std::optional<HostTool>();
    tool.roots.push_back(p);
    struct stat st {};
    if (::stat(r->c_str(), &st) != 0) return kest::fail_errno("read the metadata of " + r->string());
    // Path, size and modification time are what existing() compares later to decide whether the
    // stored verdict still holds.
    tool.executables.push_back(
        Executable{*r, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  // unique() drops only neighbouring duplicates, hence the sort. When both programs lie in the
  // folder itself, the three entries shrink to one.
  std::sort(tool.roots.begin(), tool.roots.end());
  tool.roots.erase(std::unique(tool.roots.begin(), tool.roots.end()), tool.roots.end());
  return std::optional<HostTool>(std::move(tool));
}

}  // namespace

HostSearch host_search() {
  HostSearch search;
  search.roots = {"/bin",         "/sbin",       "/usr/bin",       "/usr/sbin",     "/usr/lib",
                  "/usr/libexec", "/usr/share",  "/usr/local/bin", "/usr/local/lib"};
  search.fixed = {"/usr/local/bin", "/usr/bin", "/bin"};
  if (const char* path = std::getenv("PATH")) search.path = path;
  if (const char* home = std::getenv("HOME")) search.home = home;
  return search;
}

std::vector<fs::path> search_folders(const HostSearch& search) {
  std::vector<std::string> texts;
  if (search.path) {
    size_t start = 0;
    for (;;) {
      size_t end = search.path->find(':', start);
      std::string entry = search.path->substr(start, end == std::string::npos ? end : end - start);
      // Empty and relative entries would depend on the current folder and are dropped. From
      // "/usr/bin::bin:/opt/x" only /usr/bin and /opt/x remain, in PATH order and ahead of the
      // fixed folders.
      if (!entry.empty() && entry.front() == '/') texts.push_back(entry);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const auto& f : search.fixed) texts.push_back(f.string());
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (auto& t : texts) {
    // Duplicates are found by their text, so "/usr/bin" and "/usr/bin/" both stay; the first
    // occurrence keeps its place.
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    out.emplace_back(t);
  }
  return out;
}

std::optional<std::string> tool_version(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  size_t at = line.find("version ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = at + 8; i < line.size(); ++i) {
    char c = line[i];
    if ((c < '0' || c > '9') && c != '.') break;
    out += c;
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

kest::Result<HostOutcome> existing(const fs::path& state, const kest_conda::MatchSpec& spec, logs::Log& log,
                                   const StopCheck& stop, const HostSearch& search) {
  // A host program has no conda build string, so a spec that asks for one cannot be served from
  // here.
  if (!spec.exact_name() || spec.name.text() != "ffmpeg" || spec.build) return HostOutcome(NotServed{});
  Bounds bounds{search.roots, std::nullopt};
  // Resolved so that it can be compared with the candidates, which are resolved as well. A home
  // that cannot be resolved excludes nothing.
  if (search.home) bounds.home = resolved(*search.home);
  const fs::path hosts = store(state) / "hosts.json";
  Json table = read_table(hosts);

  for (const fs::path& d : search_folders(search)) {
    if (!is_file(d / "ffmpeg") || !is_file(d / "ffprobe")) continue;
    auto c = resolved(d);
    if (!c || !bounds.allow(*c)) continue;
    auto found = TRY(candidate(*c, bounds));
    if (!found) continue;
    HostTool tool = std::move(*found);
    // The key uses the resolved folder, so two PATH entries that lead to the same place share one
    // verdict.
    const std::string key = "ffmpeg " + c->string();
    bool qualified = false;
    auto old = known(table, key);
    if (old && old->tool.executables == tool.executables) {
      tool.version = old->tool.version;
      qualified = old->qualified;
    } else {
      (void)log.write("Checking ffmpeg in " + c->string() + "\n");
      // The jail checks the right to run on the file a link leads to, so the folders of
      // the resolved programs are granted as program folders too.
      profiles::PackagesGrant grant;
      grant.lock = std::string(64, '0');
      grant.bin = {c->string()};
      grant.ffmpeg = true;
      for (const auto& r : tool.roots) {
        grant.roots.push_back(r.string());
        if (r != *c) grant.bin.push_back(r.string());
      }
      struct Probe {
        const char* program;
        std::vector<std::string> args;
      };
      const Probe probes[] = {{"ffmpeg", {"-hide_banner", "-version"}},
                              {"ffprobe", {"-hide_banner", "-version"}},
                              {"ffmpeg", {"-hide_banner", "-encoders"}}};
      // A failed probe leaves the candidate unqualified; a failed encoder list reads as
      // an empty one.
      std::string outputs[3];
      bool started = true;
      // A failing stop check is the call's error, not the probe's.
      std::optional<kest::Error> stop_error;
      StopCheck checked = [&]() -> kest::Result<bool> {
        auto said = stop();
        if (!said) stop_error = said.error();
        return said;
      };
      for (int i = 0; i < 3; ++i) {
        auto ran = jailed(grant, *c / probes[i].program, probes[i].args, checked, search.probe);
        if (stop_error) return kest::fail(std::move(*stop_error));
        if (!ran) {
          // The first two runs show that both programs start; only they decide `started`.
          if (i < 2) started = false;
          continue;
        }
        // A stop leaves before the table is written, so a half-finished probe never becomes a
        // stored verdict.
        if (std::holds_alternative<Stopped>(*ran)) return HostOutcome(Stopped{});
        outputs[i] = std::get<std::string>(std::move(*ran));
      }
      if (started) tool.version = tool_version(outputs[0]);
      // The spaces on both sides keep a longer encoder name that merely contains this one from
      // counting.
      qualified = started && outputs[2].find(" " + std::string(kHostEncoder) + " ") != std::string::npos;
      table[key] = Json{{"tool", tool.to_json()}, {"qualified", qualified}};
      TRY(kest::files::ensure_private_directory(store(state)));
      // Saved before the version is compared, so the probe is remembered even when this spec does
      // not fit.
      TRY(kest::files::atomic_write(hosts, std::string_view(TRY(kest::json::dump(table))), 0600));
    }
    // A qualified tool of the wrong version does not end the search; a later folder may hold one
    // that fits.
    if (qualified && matches(spec, tool.version)) return HostOutcome(std::move(tool));
  }
  return HostOutcome(NotServed{});
}

}  // namespace ksd::processes::packages
