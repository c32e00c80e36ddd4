/*
 * Builds two texts for an agent run: a sandbox profile and a JSON settings string. claude_profile
 * quotes its paths, takes the opening lines from profile_head and appends rules in a fixed order,
 * so equal inputs give equal text. The first path that cannot be quoted ends the build with its
 * error, and no partial profile is returned. protected_settings is separate and depends on
 * constants alone.
 */
#include "native_agent/profile.h"

#include <vector>

#include "base/json/json.h"
#include "jail/jail.h"
#include "platform/sandbox/policy.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;

// The result carries its own surrounding double quotes, so callers splice it into a rule without
// adding more.
kest::Result<std::string> quote(const fs::path& path) {
  auto quoted = shell::jail::quote(path.native());
  if (!quoted) return kest::fail(kest::Error::with_code("PATH_NOT_REPRESENTABLE"));
  return quoted;
}

kest::Result<std::string> profile_head(const std::optional<fs::path>& relay_socket) {
  std::string head(kClaudeProfileHead);
  if (relay_socket && relay_socket->has_parent_path()) {
    // Normalised before the comparison so that dot segments do not mislead it:
    // /srv/../tmp/r/g.sock gives /tmp/r, which lies under /tmp.
    std::string folder = relay_socket->parent_path().lexically_normal().native();
    bool hidden = false;
    for (std::string_view root : kHiddenRoots)
      hidden |= kest::platform::sandbox::path_within(folder, std::string(root));
    if (!hidden) {
      // The third line closes with "))\n": the relay's folder joins its list.
      std::string extra = " (subpath " + TRY(quote(folder)) + ")";
      // Starting at the read denial finds the end of that rule; one past the match is between its
      // two closing brackets, so the folder extends the list. The head must keep that line ending.
      size_t line3_end = head.find("))\n", head.find("(deny file-read*"));
      head.insert(line3_end + 1, extra);
    }
  }
  return head;
}

kest::Result<std::string> claude_profile(const ClaudeProfileInputs& in) {
  std::string P = TRY(quote(in.program));
  std::string E = TRY(quote(in.daemon));
  std::string S = TRY(quote(in.shell_script));
  std::string T = TRY(quote(in.tree));
  std::string F = TRY(quote(in.state));
  std::string C = TRY(quote(in.scratch));
  std::string B = TRY(quote(in.broker_socket));
  std::string head = TRY(profile_head(in.relay_socket));
  std::string text = head;
  // The exceptions below are written after the denials they open up, here and for the head's
  // rules; keep that order.
  text += "(deny process-exec)\n";
  text += "(allow process-exec (literal " + P + ") (literal " + E + ") (literal " + S +
          ") (literal \"/bin/bash\") (literal \"/bin/sh\"))\n";
  auto read_write = [&](const std::string& q) {
    text += "(allow file-read* file-write* (subpath " + q + "))\n";
    text += "(allow file-read-metadata (path-ancestors " + q + "))\n";
  };
  auto read_only = [&](const std::string& q) {
    text += "(allow file-read* (subpath " + q + "))\n";
    text += "(allow file-read-metadata (path-ancestors " + q + "))\n";
  };
  read_write(T);
  read_write(F);
  read_write(C);
  read_only(P);
  read_only(E);
  read_only(S);
  text += "(allow file-write* (literal \"/dev/null\") (literal \"/dev/tty\"))\n";
  text += "(allow file-read-metadata (path-ancestors " + B + "))\n";
  text += "(allow network-outbound (remote unix-socket (path-literal " + B + ")) (remote ip \"localhost:" +
          std::to_string(in.port) + "\"))\n";
  return text;
}

std::string protected_settings() {
  std::vector<std::string> names;
  std::string all = std::string(kProtectedSettingNames) + ",.env.*";
  size_t start = 0;
  // For ".ksfs,.kest" the first comma is at 5, giving ".ksfs" and a new start of 6; the last name
  // has no comma and ends the loop.
  while (true) {
    size_t comma = all.find(',', start);
    names.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  kest::json::Json deny = kest::json::Json::array();
  // Fifteen names, the appended .env.* included, give four rules each, 60 in all: the name itself
  // and what lies below it, for Read and for Edit.
  for (const auto& name : names) {
    deny.push_back("Read(**/" + name + ")");
    deny.push_back("Read(**/" + name + "/**)");
    deny.push_back("Edit(**/" + name + ")");
    deny.push_back("Edit(**/" + name + "/**)");
  }
  kest::json::Json permissions = kest::json::Json::object();
  permissions["deny"] = std::move(deny);
  permissions["ask"] = {"Read", "Glob", "Grep", "LS", "NotebookRead"};
  kest::json::Json settings = kest::json::Json::object();
  settings["permissions"] = std::move(permissions);
  return settings.dump();
}

}  // namespace ksd::native_agent
