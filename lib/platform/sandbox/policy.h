// What a sandbox profile means on Linux: per class of access (read, write,
// execute, TCP connect, TCP bind, signals) whether it is confined, which paths
// or ports stay allowed, and which folders must be hidden by a private mount.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/sandbox/profile.h"

namespace kest::platform::sandbox {

enum class AccessClass { read, write, execute, connect, bind, signal };
inline constexpr size_t access_class_count = 6;

// A path that stays reachable: the path and, for a subpath, everything beneath. A
// literal folder cannot be expressed (a rule on a folder covers what lies beneath
// it) and fails the run, unless it is a private folder.
struct PathGrant {
  std::string path;
  bool beneath = true;
  bool operator==(const PathGrant&) const = default;
};

struct ClassPolicy {
  bool confined = false;         // false: this layer leaves the class alone
  std::vector<PathGrant> paths;  // file classes: what stays allowed
  std::vector<uint16_t> ports;   // network classes: what stays allowed
};

// A folder hidden under an empty read-only file system, inside which the listed
// grants are mounted back.
struct Mask {
  std::string path;
  std::vector<PathGrant> keep;
};

// Folders the run gets a fresh file system of its own at, so that a literal grant
// of the folder reaches only what the run makes there: a pseudo-terminal instance
// at /dev/pts (with /dev/ptmx its master), an empty memory file system at /dev/shm.
inline constexpr const char* private_folder_paths[] = {"/dev/pts", "/dev/shm"};

struct Policy {
  std::array<ClassPolicy, access_class_count> classes;
  std::vector<Mask> masks;
  std::vector<std::string> private_folders;  // of private_folder_paths, as granted

  const ClassPolicy& of(AccessClass c) const { return classes[size_t(c)]; }
  ClassPolicy& of(AccessClass c) { return classes[size_t(c)]; }

  // Works out the policy; fails for any rule this layer cannot enforce, so that
  // a profile is never run weaker than written.
  static Result<Policy> compile(const Profile& profile);
};

// True iff `inner` is `outer` or lies beneath it (by path components).
bool path_within(const std::string& inner, const std::string& outer);

}  // namespace kest::platform::sandbox
