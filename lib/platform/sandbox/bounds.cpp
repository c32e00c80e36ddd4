// The run's task group, its task limit and its scratch file system.
#include "platform/sandbox/bounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/files/fd.h"

namespace kest::platform::sandbox {
namespace {

// A run's group is named after its launcher's process id.
constexpr std::string_view group_prefix = "kest-run-";

// Keeps empty parts: "a,,b" gives a, an empty string and b, and an empty text gives one empty
// part. Callers index the parts, so a dropped one would shift the rest.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A mount point as /proc/self/mountinfo writes it, its octal escapes undone.
std::string unescape(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out.push_back(char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Hierarchy {
  std::string mount_point;
  std::string root;  // the mount's root within the hierarchy
  bool v2 = false;
};

// The pids hierarchies this process sees: cgroup v1 mounts with the pids controller
// first, then the cgroup v2 mount.
std::vector<Hierarchy> pids_hierarchies() {
  std::vector<Hierarchy> v1, v2;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto before = split(line.substr(0, dash), ' ');
    auto after = split(line.substr(dash + 3), ' ');
    // Before the dash, index 3 is the root and index 4 the mount point; after it come the type,
    // the source and the super options, where a v1 mount lists its controllers, as in rw,pids.
    if (before.size() < 5 || after.size() < 3) continue;
    Hierarchy h{unescape(before[4]), unescape(before[3]), false};
    if (after[0] == "cgroup") {
      for (const auto& option : split(after[2], ','))
        if (option == "pids") v1.push_back(h);
    } else if (after[0] == "cgroup2") {
      h.v2 = true;
      v2.push_back(h);
    }
  }
  v1.insert(v1.end(), v2.begin(), v2.end());
  return v1;
}

// The caller's group in the v1 pids hierarchy, or in the v2 one.
std::optional<std::string> own_group(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  // A line reads id:controllers:path, such as 9:pids:/a or, for v2, 0::/a with no controllers. All
  // after the second colon is the path, so colons within it survive.
  while (std::getline(in, line)) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (v2 && line.substr(0, first) == "0" && controllers.empty()) return path;
    if (!v2)
      for (const auto& c : split(controllers, ','))
        if (c == "pids") return path;
  }
  return std::nullopt;
}

Result<void> put(const std::string& path, const std::string& text) {
  // Without O_CREAT, a control file that the kernel does not offer makes the open fail.
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail_errno("open " + path);
  if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) return fail_errno("write " + path);
  return {};
}

bool lists(const std::string& path, std::string_view word) {
  std::ifstream in(path);
  std::string item;
  while (in >> item)
    if (item == word) return true;
  return false;
}

// Removes the groups beside it that launchers killed before they could remove their
// own (whose process is gone); a group that still has tasks is never removed.
void sweep(const std::string& parent) {
  DIR* folder = ::opendir(parent.c_str());
  if (!folder) return;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(group_prefix)) continue;
    // Nine digits, at most 999999999, fit a pid_t, so the conversion below cannot overflow.
    std::string_view digits = name.substr(group_prefix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const pid_t pid = pid_t(std::stol(std::string(digits)));
    // Signal 0 sends nothing and tests for the process. ESRCH alone means that it is gone; EPERM
    // means that it lives under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::rmdir((parent + "/" + std::string(name)).c_str());
  }
  ::closedir(folder);
}

// The folder of a new group beneath the caller's group of `h`, made with `limit`.
Result<std::pair<std::string, std::string>> group_in(const Hierarchy& h, uint64_t limit) {
  auto own = own_group(h.v2);
  if (!own) return fail("the process has no group in " + h.mount_point);
  std::string relative = *own;
  // Both paths count from the hierarchy's top. With root /box and own group /box/job, /job remains
  // beneath the mount point; with own group /box nothing does, and the parent is the mount point
  // itself.
  if (h.root != "/") {
    if (relative != h.root && !relative.starts_with(h.root + "/"))
      return fail("the process's group lies outside the mount at " + h.mount_point);
    relative = relative.substr(h.root.size());
  }
  std::string parent = h.mount_point + (relative == "/" ? "" : relative);
  // In v2 a new group gets a pids.max file when its parent passes the controller down through
  // cgroup.subtree_control.
  if (h.v2 && !lists(parent + "/cgroup.subtree_control", "pids"))
    return fail("pids is not enabled for the groups beneath " + parent);
  sweep(parent);
  std::string path = parent + "/" + std::string(group_prefix) + std::to_string(::getpid());
  // A group left by a launcher of the same id that was killed is empty: it goes.
  if (::mkdir(path.c_str(), 0755) != 0) {
    if (errno != EEXIST || ::rmdir(path.c_str()) != 0 || ::mkdir(path.c_str(), 0755) != 0)
      return fail_errno("making the run's task group " + path);
  }
  // The limit is set before this process joins, so the group never holds it unbounded. Children
  // forked later start in the group and count towards the limit.
  auto filled = [&]() -> Result<void> {
    TRY(put(path + "/pids.max", std::to_string(limit)));
    TRY(put(path + "/cgroup.procs", std::to_string(::getpid())));
    return {};
  }();
  if (!filled) {
    ::rmdir(path.c_str());
    return fail(std::move(filled).error());
  }
  return std::pair{path, parent};
}

}  // namespace

// Reads digits with an optional K, M, G or T: 2G gives 2 * 2^30 = 2147483648. A zero, a lone
// suffix, a lower-case one or a sign is refused.
Result<uint64_t> parse_size(std::string_view text) {
  auto bad = [&] { return fail("not a size: \"" + std::string(text) + "\""); };
  uint64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': unit = uint64_t(1) << 10; break;
      case 'M': unit = uint64_t(1) << 20; break;
      case 'G': unit = uint64_t(1) << 30; break;
      case 'T': unit = uint64_t(1) << 40; break;
      default: break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  // Fifteen digits stay below 10^15, far inside 64 bits, so the sum cannot wrap.
  if (digits.empty() || digits.size() > 15) return bad();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + uint64_t(c - '0');
  }
  // Dividing the bound by the unit avoids a product that could overflow; what passes has value *
  // unit within max_scratch_bytes.
  if (value == 0 || value > max_scratch_bytes / unit) return bad();
  return value * unit;
}

// Takes the first hierarchy in which a group can be made, so v2 comes after the v1 mounts; when
// none works, the error joins the reason from each. On success the calling process is already
// inside the group.
Result<TaskGroup> TaskGroup::make(uint64_t limit) {
  std::string reasons;
  for (const Hierarchy& h : pids_hierarchies()) {
    auto made = group_in(h, limit);
    if (made) {
      TaskGroup group;
      group.path_ = std::move(made->first);
      group.parent_ = std::move(made->second);
      return group;
    }
    reasons += (reasons.empty() ? "" : "; ") + made.error().chain();
  }
  return fail("no task group for the run: " + (reasons.empty() ? std::string("no pids hierarchy") : reasons));
}

// Leaves other with an empty path, which its destructor takes as nothing to remove; otherwise the
// group would be torn down twice.
TaskGroup::TaskGroup(TaskGroup&& other) noexcept
    : path_(std::exchange(other.path_, {})), parent_(std::exchange(other.parent_, {})) {}

// Swapping hands this object's former group to other, whose destructor removes it.
TaskGroup& TaskGroup::operator=(TaskGroup&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(parent_, other.parent_);
  return *this;
}

// A group that still holds a task cannot be removed, so the caller first moves back to the parent.
// rmdir is then retried on EBUSY for about a second (100 times 10 ms); after that the folder
// stays, and a later launcher's sweep may remove it.
TaskGroup::~TaskGroup() {
  if (path_.empty()) return;
  (void)put(parent_ + "/cgroup.procs", std::to_string(::getpid()));
  // The last tasks of the run leave the group as they are reaped: a short wait.
  for (int attempt = 0; attempt < 100 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// RLIMIT_NPROC counts the tasks of the real user, not just the run's. Setting the hard limit too
// keeps an unprivileged process from raising it again; children inherit both.
Result<void> limit_user_tasks(uint64_t limit) {
  rlimit tasks{limit, limit};
  if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) return fail_errno("limiting the run's tasks");
  return {};
}

// The folder must exist already. 1048576 bytes for user and group 1000 give the options
// size=1048576,mode=0700,uid=1000,gid=1000.
Result<void> mount_scratch(const std::string& scratch, uint64_t bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(::geteuid()) +
                        ",gid=" + std::to_string(::getegid());
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return fail_errno("a scratch file system for " + scratch);
  // Made after the mount, so that it lies in the new file system and under its size limit.
  std::string home = scratch + "/home";
  if (::mkdir(home.c_str(), 0700) != 0) return fail_errno("the scratch home " + home);
  return {};
}

}  // namespace kest::platform::sandbox
