// The sandbox profile language as the launcher reads it: a whole subset of the
// language the daemon generates (version, allow/deny of operations with path,
// regex, ancestor and network filters). Parsing only; see policy.h for meaning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kest::platform::sandbox {

enum class Action { allow, deny };

// What a filter matches.
enum class FilterKind {
  subpath,         // a path and everything beneath it
  literal,         // exactly one path
  regex,           // a path matching a regular expression
  path_ancestors,  // every folder above a path (and the path itself)
  remote_ip,       // a network peer "host:port"
  remote_unix,     // a Unix socket path
  local_ip,        // a local address "host:port" (for binds)
};

struct Filter {
  FilterKind kind;
  std::string value;  // the path, the pattern or "host:port"
};

struct Rule {
  Action action;
  std::vector<std::string> operations;  // as written, e.g. "file-read*"
  std::vector<Filter> filters;          // empty: the rule covers the whole operation
};

struct Profile {
  int version = 0;
  std::vector<Rule> rules;  // in the order written; later rules win

  // Reads a profile text; fails on anything outside the subset, naming the line.
  static Result<Profile> parse(std::string_view text);
};

}  // namespace kest::platform::sandbox
