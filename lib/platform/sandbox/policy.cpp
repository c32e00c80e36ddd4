// From profile rules to what Landlock and a private mount can enforce. Rules are
// read in order and the last one that matches wins, as in the profile language.
#include "platform/sandbox/policy.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace kest::platform::sandbox {
namespace {

// How an operation name maps onto the access classes this layer enforces.
enum class OpKind {
  confined,    // maps onto the listed classes
  metadata,    // stat-like access: never confined here, an allow is a no-op
  unconfined,  // nothing on Linux to confine: allows are no-ops, denies fail
};

struct OperationRow {
  std::string_view name;
  OpKind kind;
  std::initializer_list<AccessClass> classes;
  bool allow_ok;  // may appear in an allow rule (narrow write kinds may only be denied)
};

const OperationRow operation_table[] = {
    {"file*", OpKind::confined, {AccessClass::read, AccessClass::write}, true},
    {"file-read*", OpKind::confined, {AccessClass::read}, true},
    {"file-read-data", OpKind::confined, {AccessClass::read}, true},
    {"file-read-metadata", OpKind::metadata, {}, true},
    {"file-read-xattr", OpKind::metadata, {}, true},
    {"file-write*", OpKind::confined, {AccessClass::write}, true},
    {"file-write-data", OpKind::confined, {AccessClass::write}, false},
    {"file-write-create", OpKind::confined, {AccessClass::write}, false},
    {"file-write-unlink", OpKind::confined, {AccessClass::write}, false},
    {"file-write-mode", OpKind::confined, {AccessClass::write}, false},
    {"file-write-owner", OpKind::confined, {AccessClass::write}, false},
    {"file-write-times", OpKind::confined, {AccessClass::write}, false},
    {"file-write-xattr", OpKind::confined, {AccessClass::write}, false},
    {"process-exec", OpKind::confined, {AccessClass::execute}, true},
    {"process-exec*", OpKind::confined, {AccessClass::execute}, true},
    {"network*", OpKind::confined, {AccessClass::connect, AccessClass::bind}, true},
    {"network-outbound", OpKind::confined, {AccessClass::connect}, true},
    {"network-bind", OpKind::confined, {AccessClass::bind}, true},
    {"network-inbound", OpKind::confined, {AccessClass::bind}, true},
    {"signal", OpKind::confined, {AccessClass::signal}, true},
    {"process-fork", OpKind::unconfined, {}, true},
    {"process-info*", OpKind::unconfined, {}, true},
    {"sysctl-read", OpKind::unconfined, {}, true},
    {"sysctl*", OpKind::unconfined, {}, true},
    {"mach-lookup", OpKind::unconfined, {}, true},
    {"ipc-posix-shm*", OpKind::unconfined, {}, true},
    {"ipc-posix-sem", OpKind::unconfined, {}, true},
    {"iokit-open", OpKind::unconfined, {}, true},
    {"pseudo-tty", OpKind::unconfined, {}, true},
    {"file-ioctl", OpKind::unconfined, {}, true},
    {"system-socket", OpKind::unconfined, {}, true},
    {"user-preference-read", OpKind::unconfined, {}, true},
};

const OperationRow* find_operation(std::string_view name) {
  for (const auto& row : operation_table)
    if (row.name == name) return &row;
  return nullptr;
}

bool is_file_class(AccessClass c) {
  return c == AccessClass::read || c == AccessClass::write || c == AccessClass::execute;
}

// The anchored regex forms that name a plain path: "^P$" is one path, "^P(/.*)?$"
// a subpath, "^P/" everything strictly beneath P (taken as the subpath P, which
// is only sound for a deny).
std::optional<PathGrant> regex_as_path(const std::string& pattern, Action action) {
  if (pattern.size() < 2 || pattern[0] != '^') return std::nullopt;
  std::string_view rest(pattern);
  rest.remove_prefix(1);
  std::optional<bool> beneath;
  if (rest.ends_with("(/.*)?$")) {
    rest.remove_suffix(7);
    beneath = true;
  } else if (rest.ends_with("$")) {
    rest.remove_suffix(1);
    beneath = false;
  } else if (rest.ends_with("/") && action == Action::deny) {
    rest.remove_suffix(1);
    beneath = true;
  } else {
    return std::nullopt;
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\\') {
      if (++i >= rest.size()) return std::nullopt;
      char e = rest[i];
      if (std::string_view(".^$|()[]{}*+?\\/-").find(e) == std::string_view::npos) return std::nullopt;
      path.push_back(e);
      continue;
    }
    if (std::string_view(".^$|()[]{}*+?").find(c) != std::string_view::npos) return std::nullopt;
    path.push_back(c);
  }
  if (path.empty() || path[0] != '/') return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return PathGrant{path, *beneath};
}

std::string normal(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "host:port" of a network filter, as a port (nullopt for "*").
Result<std::optional<uint16_t>> read_port(const std::string& value, bool remote) {
  auto colon = value.rfind(':');
  if (colon == std::string::npos) return fail("network filter \"" + value + "\" has no port");
  std::string host = value.substr(0, colon);
  std::string port = value.substr(colon + 1);
  if (host != "localhost" && host != "*" && host != "127.0.0.1")
    return fail("network filter \"" + value + "\": only localhost or * can be enforced");
  if (port == "*") {
    if (host != "*")
      return fail("network filter \"" + value + "\": any port of localhost cannot be enforced");
    return std::optional<uint16_t>{};
  }
  // The run's network holds only loopback, and a port is reached there through
  // the host's loopback: a port on every host has no place to lead to.
  if (remote && host == "*")
    return fail("network filter \"" + value + "\": a port on any host cannot be enforced by address");
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number > 65535 || (remote && number == 0))
    return fail("network filter \"" + value + "\" has a bad port");
  return std::optional<uint16_t>{uint16_t(number)};
}

struct FileState {
  Action fallback = Action::deny;
  std::vector<PathGrant> allowed;
  std::vector<std::string> masks;
};

struct NetState {
  Action fallback = Action::deny;
  bool any = false;
  std::vector<uint16_t> ports;
};

void set_whole(FileState& s, Action a) {
  s.fallback = a;
  s.allowed.clear();
  s.masks.clear();
  if (a == Action::allow) s.allowed.push_back({"/", true});
}

void file_allow(FileState& s, const PathGrant& g) {
  if (std::find(s.allowed.begin(), s.allowed.end(), g) == s.allowed.end()) s.allowed.push_back(g);
  if (g.beneath) std::erase_if(s.masks, [&](const std::string& m) { return path_within(m, g.path); });
}

Result<void> file_deny(FileState& s, const PathGrant& g) {
  std::erase_if(s.allowed, [&](const PathGrant& e) {
    return g.beneath ? path_within(e.path, g.path) : (e.path == g.path && !e.beneath);
  });
  bool covered = false;
  for (const auto& e : s.allowed) {
    if (e.beneath && path_within(g.path, e.path)) covered = true;
  }
  if (!covered) return {};
  if (!g.beneath)
    return fail("denying the single path \"" + g.path + "\" inside an allowed folder cannot be enforced");
  s.masks.push_back(g.path);
  return {};
}

// Modes, owners, times and extended attributes are refused by read-only mounts
// outside the write grants and allowed with data writes inside them; denying only
// these inside a write grant is beyond both.
bool is_metadata_write(std::string_view name) {
  return name == "file-write-mode" || name == "file-write-owner" || name == "file-write-times" ||
         name == "file-write-xattr";
}

Result<void> check_metadata_deny(const FileState& write, std::string_view name,
                                 const std::optional<PathGrant>& denied) {
  for (const PathGrant& e : write.allowed) {
    bool meets = !denied || (e.beneath && path_within(denied->path, e.path)) ||
                 (denied->beneath && path_within(e.path, denied->path)) || e.path == denied->path;
    if (meets)
      return fail("denying only " + std::string(name) + " inside the write grant \"" + e.path +
                  "\" cannot be enforced");
  }
  return {};
}

}  // namespace

bool path_within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

Result<Policy> Policy::compile(const Profile& profile) {
  std::array<FileState, access_class_count> files;
  std::array<NetState, access_class_count> nets;
  Action signal_fallback = Action::deny;
  std::vector<std::string> sockets;  // the Unix sockets a rule allows to connect to

  for (const Rule& rule : profile.rules) {
    if (rule.operations.size() == 1 && rule.operations[0] == "default") {
      for (size_t c = 0; c < access_class_count; ++c) {
        set_whole(files[c], rule.action);
        nets[c] = NetState{rule.action, rule.action == Action::allow, {}};
      }
      signal_fallback = rule.action;
      continue;
    }
    for (const std::string& name : rule.operations) {
      const OperationRow* row = find_operation(name);
      if (!row) return fail("operation " + name + " cannot be enforced");
      if (row->kind == OpKind::unconfined || row->kind == OpKind::metadata) {
        if (rule.action == Action::deny) return fail("denying " + name + " cannot be enforced");
        continue;
      }
      if (rule.action == Action::allow && !row->allow_ok)
        return fail("allowing only " + name + " cannot be enforced");
      for (AccessClass c : row->classes) {
        size_t ci = size_t(c);
        if (rule.filters.empty()) {
          if (rule.action == Action::deny && is_metadata_write(name))
            TRY(check_metadata_deny(files[ci], name, std::nullopt));
          set_whole(files[ci], rule.action);
          nets[ci] = NetState{rule.action, rule.action == Action::allow, {}};
          if (c == AccessClass::signal) signal_fallback = rule.action;
          continue;
        }
        if (c == AccessClass::signal) return fail("signal filters cannot be enforced");
        for (const Filter& filter : rule.filters) {
          if (is_file_class(c)) {
            std::optional<PathGrant> grant;
            switch (filter.kind) {
              case FilterKind::subpath:
                grant = PathGrant{normal(filter.value), true};
                break;
              case FilterKind::literal:
                grant = PathGrant{normal(filter.value), false};
                break;
              case FilterKind::regex:
                grant = regex_as_path(filter.value, rule.action);
                if (!grant) return fail("regex \"" + filter.value + "\" cannot be enforced");
                break;
              default:
                return fail(name + " with this filter cannot be enforced");
            }
            if (rule.action == Action::deny && is_metadata_write(name))
              TRY(check_metadata_deny(files[ci], name, grant));
            if (rule.action == Action::allow)
              file_allow(files[ci], *grant);
            else
              TRY(file_deny(files[ci], *grant));
            continue;
          }
          // Network classes.
          NetState& n = nets[ci];
          if (filter.kind == FilterKind::remote_unix) {
            if (rule.action == Action::deny) return fail("denying a Unix socket cannot be enforced");
            // Unix sockets are reached through their file, which the file rules confine;
            // a hidden folder gives the socket back (below).
            if (std::find(sockets.begin(), sockets.end(), normal(filter.value)) == sockets.end())
              sockets.push_back(normal(filter.value));
            continue;
          }
          bool remote = c == AccessClass::connect;
          if (filter.kind != (remote ? FilterKind::remote_ip : FilterKind::local_ip))
            return fail(name + " with this filter cannot be enforced");
          auto port = TRY(read_port(filter.value, remote));
          if (rule.action == Action::allow) {
            if (!port)
              n.any = true;
            else if (std::find(n.ports.begin(), n.ports.end(), *port) == n.ports.end())
              n.ports.push_back(*port);
          } else {
            if (n.any || !port)
              return fail("denying " + filter.value + " inside allowed network cannot be enforced");
            std::erase(n.ports, *port);
          }
        }
      }
    }
  }

  Policy policy;
  for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute}) {
    FileState& s = files[size_t(c)];
    ClassPolicy& out = policy.of(c);
    bool everything = s.masks.empty() &&
                      std::find(s.allowed.begin(), s.allowed.end(), PathGrant{"/", true}) != s.allowed.end();
    out.confined = !everything;
    if (!out.confined) continue;
    out.paths = s.allowed;
    for (PathGrant& g : out.paths) {
      if (g.beneath) continue;
      for (const char* folder : private_folder_paths) {
        if (g.path != folder) continue;
        g.beneath = true;  // the whole of a file system that holds only the run's own
        if (std::find(policy.private_folders.begin(), policy.private_folders.end(), g.path) ==
            policy.private_folders.end())
          policy.private_folders.push_back(g.path);
      }
    }
  }
  for (AccessClass c : {AccessClass::connect, AccessClass::bind}) {
    NetState& n = nets[size_t(c)];
    ClassPolicy& out = policy.of(c);
    out.confined = !n.any;
    if (out.confined) out.ports = n.ports;
  }
  policy.of(AccessClass::signal).confined = signal_fallback == Action::deny;

  // Hidden folders: every path some class allows inside one is mounted back, so a
  // class that hid the folder must itself allow what comes back.
  std::vector<std::string> all_masks;
  for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute}) {
    for (const std::string& m : files[size_t(c)].masks) {
      if (std::find(all_masks.begin(), all_masks.end(), m) == all_masks.end()) all_masks.push_back(m);
    }
  }
  std::sort(all_masks.begin(), all_masks.end());
  for (const std::string& m : all_masks) {
    bool nested = false;
    for (const std::string& other : all_masks) nested |= other != m && path_within(m, other);
    Mask mask{m, {}};
    for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute}) {
      for (const PathGrant& g : policy.of(c).paths) {
        if (g.path != m && path_within(g.path, m) &&
            std::find(mask.keep.begin(), mask.keep.end(), g) == mask.keep.end())
          mask.keep.push_back(g);
      }
    }
    for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute}) {
      const FileState& s = files[size_t(c)];
      if (std::find(s.masks.begin(), s.masks.end(), m) == s.masks.end()) continue;
      for (const PathGrant& keep : mask.keep) {
        bool own = false;
        for (const PathGrant& e : s.allowed) {
          if (!path_within(e.path, m) || e.path == m) continue;
          if (e == keep || (e.beneath && path_within(keep.path, e.path))) own = true;
        }
        if (!own)
          return fail("\"" + keep.path + "\" inside the hidden folder \"" + m + "\" cannot be enforced");
      }
    }
    // An allowed socket inside a hidden folder comes back with its own folder (itself,
    // when it lies right in the hidden one): Landlock does not govern connecting to a
    // socket's path, so the mount is what lets the run reach it and nothing else.
    for (const std::string& socket : sockets) {
      if (!path_within(socket, m) || socket == m) continue;
      std::string folder = socket.substr(0, socket.rfind('/'));
      PathGrant back = folder != m && path_within(folder, m) ? PathGrant{folder, true} : PathGrant{socket, false};
      if (std::find(mask.keep.begin(), mask.keep.end(), back) == mask.keep.end()) mask.keep.push_back(back);
    }
    if (!nested) policy.masks.push_back(std::move(mask));
  }
  return policy;
}

}  // namespace kest::platform::sandbox
