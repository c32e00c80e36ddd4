/*
 * Lists two agent programs as JSON, with a kind, a state and, if found, a version, and adds the
 * folders of the login search path. Both go through the same steps: one shared Search finds the
 * program, then runs its status command with the found probe path as PATH. The state starts at
 * not-installed, rises to installed once the program is found, and changes again only on a clear
 * answer, so a failed or odd status command still leaves it installed.
 */
#include "native_agent/agents.h"

#include "base/encoding/utf8.h"
#include "native_agent/discovery.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::json::Json;

namespace {

// The first whitespace-separated word that begins with a digit.
std::string version_word(const std::string& text) {
  // With "codex-cli 0.4.1" the first pass skips "codex-cli" and the second returns "0.4.1". A word
  // such as "v2" does not count, and text without a match gives an empty string.
  size_t at = 0;
  const char* space = " \t\n\r\f\v";
  while (at < text.size()) {
    size_t start = text.find_first_not_of(space, at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(space, start);
    std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (word[0] >= '0' && word[0] <= '9') return word;
    if (end == std::string::npos) break;
    at = end;
  }
  return "";
}

Json entry(const char* kind, const std::optional<Found>& found, const char* state) {
  Json out = Json::object();
  out["kind"] = kind;
  out["state"] = state;
  // A program that was not found has no "version" key at all.
  if (found) out["version"] = version_word(found->version);
  return out;
}

}  // namespace

kest::Result<Json> agents(const std::optional<std::vector<fs::path>>& folders) {
  Account who = TRY(account());
  Search search(who, folders);

  const char* claude_state = "not-installed";
  auto claude = search.find();
  if (claude) {
    claude_state = "installed";
    kest::process::Command status;
    status.program = claude->program.string();
    status.args = {"auth", "status", "--json"};
    status.env = {{"PATH", claude->probe_path}};
    if (auto output = search.run(status)) {
      try {
        // Text that is not JSON throws here, and the handler below keeps "installed".
        Json answer = Json::parse(output->out);
        if (answer.is_object() && answer.contains("loggedIn") && answer["loggedIn"].is_boolean())
          claude_state = answer["loggedIn"].get<bool>() ? "signed-in" : "signed-out";
      } catch (const std::exception&) {
      }
    }
  }

  const char* codex_state = "not-installed";
  auto codex = search.find("codex", [](const fs::path&, const std::string& version) {
    return version.starts_with("codex-cli ");
  });
  if (codex) {
    codex_state = "installed";
    kest::process::Command status;
    status.program = codex->program.string();
    status.args = {"login", "status"};
    status.env = {{"PATH", codex->probe_path}};
    if (auto output = search.run(status)) {
      // Both output streams are searched, so it does not matter which one carries the answer.
      std::string text = kest::encoding::lossy_utf8(output->out + output->err);
      if (text.find("Not logged in") != std::string::npos) codex_state = "signed-out";
      else if (text.find("Logged in") != std::string::npos) codex_state = "signed-in";
    }
  }

  Json out = Json::object();
  out["agents"] = Json::array({entry("claude-code", claude, claude_state), entry("codex", codex, codex_state)});
  if (search.login() && *search.login()) {
    Json path = Json::array();
    for (const auto& folder : **search.login()) path.push_back(kest::encoding::lossy_utf8(folder.native()));
    out["path"] = std::move(path);
  } else {
    out["path"] = nullptr;
  }
  return out;
}

}  // namespace ksd::native_agent
