/*
 * Turns a lock name into the folders a jail may use: those recorded in a Host lock, or else the
 * environment folder derived from the name.
 */
#include "processes/profiles/prepare.h"

#include <algorithm>

#include "processes/packages/lock.h"
#include "processes/packages/store.h"

namespace ksd::processes::profiles {

PackagesGrant prepare(const std::filesystem::path& state, std::string_view lock) {
  PackagesGrant grant{std::string(lock), {}, {}, false};
  // Tools may share a folder, such as /usr/bin; it is then listed once.
  auto add = [](std::vector<std::string>& list, const std::filesystem::path& path) {
    if (std::find(list.begin(), list.end(), path.string()) == list.end()) list.push_back(path.string());
  };
  auto read = packages::read_lock(state, lock);
  if (read && std::holds_alternative<packages::HostLock>(*read)) {
    for (const auto& tool : std::get<packages::HostLock>(*read).tools) {
      add(grant.bin, tool.bin);
      for (const auto& root : tool.roots) add(grant.roots, root);
    }
    return grant;
  }
  // A malformed name builds no path: the install refuses the lock before launch.
  if (auto env = packages::environment(state, lock)) {
    // No check is made here that the environment exists on disk.
    grant.bin.push_back((*env / "bin").string());
    grant.roots.push_back(env->string());
  }
  // For a malformed name both lists are still empty here.
  return grant;
}

}  // namespace ksd::processes::profiles
