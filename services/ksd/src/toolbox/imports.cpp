#include "toolbox/imports.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "daemon_update/files.h"
#include "jail/jail.h"
#include "log/line.h"
#include "processes/profiles/profile.h"
#include "toolbox/runs.h"
#include "toolbox/toolbox.h"

namespace ksd::toolbox {
namespace fs = std::filesystem;
using kest::json::Json;

namespace {

kest::Result<std::map<std::string, std::string>> text_map(const Json& value, std::string_view name) {
  if (!value.is_object()) return kest::fail(std::string(name) + " must be an object");
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return kest::fail(std::string(name) + "." + it.key() + " must be text");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Json object_of(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

// One module's outcome: imported (python and module versions) or failed (reason).
struct Outcome {
  bool imported = false;
  std::string python, version, reason;
};

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v')) ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v')) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The versions the probe printed: the last line that begins with a digit.
void versions(std::string_view log, Outcome& out) {
  std::vector<std::string_view> lines;
  while (!log.empty()) {
    size_t newline = log.find('\n');
    std::string_view line = log.substr(0, newline);
    log = newline == std::string_view::npos ? std::string_view() : log.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty()) continue;
    if ((*it)[0] < '0' || (*it)[0] > '9') continue;
    auto words = split_words(*it);
    if (!words.empty()) out.python = std::string(words[0]);
    if (words.size() > 1) out.version = std::string(words[1]);
    return;
  }
}

}  // namespace

Json to_json(const Imports& imports) {
  Json out = Json::object();
  out["python"] = imports.python;
  out["modules"] = object_of(imports.modules);
  out["missing"] = object_of(imports.missing);
  return out;
}

kest::Result<Imports> imports_from_json(const Json& value) {
  if (!value.is_object()) return kest::fail("the imports record must be an object");
  Imports out;
  for (const char* key : {"python", "modules", "missing"})
    if (!value.contains(key)) return kest::fail("the imports record needs \"" + std::string(key) + "\"");
  if (!value["python"].is_string()) return kest::fail("python must be text");
  out.python = value["python"].get<std::string>();
  out.modules = TRY(text_map(value["modules"], "modules"));
  out.missing = TRY(text_map(value["missing"], "missing"));
  return out;
}

kest::Result<Imports> parse_imports(std::string_view text) {
  auto json = TRY(kest::json::parse(text));
  return imports_from_json(json);
}

kest::Error unloadable_error(std::string reason) { return kest::Error(std::move(reason)).set_code(std::string(kUnloadable)); }

bool is_unloadable(const kest::Error& error) { return error.code() == kUnloadable; }

kest::Result<Imports> Toolbox::check(const fs::path& work, const fs::path& python, const fs::path& unloadable_file,
                                     const std::vector<std::string>& secrets) const {
  auto first = TRY(kest::files::TemporaryDirectory::create(".tmp", work));
  auto second = TRY(kest::files::TemporaryDirectory::create(".tmp", work));
  std::error_code ec;
  const fs::path root = fs::canonical(first.path(), ec);
  if (ec) return kest::fail_errno("resolve " + first.path().string(), ec.value());
  const fs::path scratch = fs::canonical(second.path(), ec);
  if (ec) return kest::fail_errno("resolve " + second.path().string(), ec.value());
  if (::mkdir((scratch / "home").c_str(), 0777) != 0) return kest::fail_errno("create " + (scratch / "home").string());
  const std::string program = TRY(utf8_path(python));
  processes::profiles::Profile profile;
  profile.toolbox = folder_.string();
  const auto run = processes::profiles::run_profile("toolbox-check", profile);

  auto test = [&](std::string_view name) -> kest::Result<Outcome> {
    const std::vector<std::string> words{program, "-I", "-c", std::string(kProbe), std::string(name)};
    auto command = TRY(shell::jail::command_with_profile(root, root, scratch, words, {}, run));
    kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null) return kest::fail_errno("open /dev/null");
    command.fds = {{0, null.get()}};
    const fs::path log = work / ("check-" + std::string(name) + ".log");
    auto status = TRY(ended(std::move(command), log, check_limit, *clock));
    const std::string text = read_log(log, secrets);
    Outcome out;
    if (!status.success()) {
      out.reason = why(text) + " (" + status.describe() + ")";
      return out;
    }
    out.imported = true;
    versions(text, out);
    return out;
  };

  Imports imports;
  auto numpy = TRY(test("numpy"));
  if (!numpy.imported) {
    std::string text = brief("its Python couldn't import NumPy: " + numpy.reason);
    TRY(write(unloadable_file, version_ + "\n" + text, 0644));
    return kest::fail(unloadable_error(std::move(text)));
  }
  imports.python = numpy.python;
  imports.modules["numpy"] = numpy.version;
  for (const auto& module : kModules) {
    auto outcome = TRY(test(module.import));
    const std::string name(module.import);
    if (outcome.imported) {
      imports.modules[name] = outcome.version;
    } else {
      log::line("Kest's Python can't load ", name, " on this Mac: ", outcome.reason);
      imports.missing[name] = brief(outcome.reason);
    }
  }
  return imports;
}

std::optional<Imports> imports() {
  auto folder = started_folder();
  if (!folder) return std::nullopt;
  auto text = daemon_update::read_bounded(*folder / "current" / "imports.json", 1 << 20);
  if (!text) return std::nullopt;
  auto parsed = parse_imports(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace ksd::toolbox
