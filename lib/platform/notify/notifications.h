// Named notifications between processes of one user, in place of a system notification
// centre: posting renames a marker file named after the notification into the folder
// $XDG_RUNTIME_DIR/kest/notifications/, and a watcher sees each arrival through inotify.
// A notification carries no data; a watcher sees those posted after it opened. Names
// starting with "." are the posters' temporary files. Blocking calls; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest::platform::notify {

// $XDG_RUNTIME_DIR/kest/notifications; fails (ENOENT) without an absolute XDG_RUNTIME_DIR.
Result<std::filesystem::path> default_folder();

// Posts the notification `name` (a file name not starting with "."; else EINVAL) in
// `folder`, which is created private when missing.
Result<void> post(std::string_view name, const std::filesystem::path& folder);
Result<void> post(std::string_view name);

class Watcher {
 public:
  // Watches `folder`, created private when missing.
  static Result<Watcher> open(const std::filesystem::path& folder);
  static Result<Watcher> open();

  // The inotify descriptor, readable when a notification may have arrived.
  int fd() const { return inotify_.get(); }
  // The names posted since the last call, in order; waits up to `timeout` for the first
  // (an empty list when none came).
  Result<std::vector<std::string>> wait(std::chrono::milliseconds timeout);

 private:
  explicit Watcher(files::Fd inotify) : inotify_(std::move(inotify)) {}
  files::Fd inotify_;
};

}  // namespace kest::platform::notify
