// The registered gateway link and the drive's offer.
#include "drive/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

namespace ksd::drive {

namespace {

namespace fs = std::filesystem;

// Which registration the slot holds now; changed only with the slot, under this lock.
std::mutex registrations;
// Starts at 0 and the first link gets 1, so 0 means that none was registered yet.
uint64_t registered = 0;

// Takes the first executable match in PATH order, skipping empty entries. The fallback path is
// returned unchecked; offered() tests it with access().
fs::path fusermount3() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (folder.empty()) continue;
      fs::path candidate = fs::path(folder) / "fusermount3";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "/usr/bin/fusermount3";
}

}  // namespace

kest::async::Watch<std::optional<Link>>& links::LINKS() {
  // Never deleted, so a guard dropped during static destruction still finds the slot.
  static auto* slot = new kest::async::Watch<std::optional<Link>>(std::nullopt);
  return *slot;
}

Connected::~Connected() {
  std::lock_guard lock(registrations);
  // With links 1 and 2 registered, dropping guard 1 compares 2 with 1 and leaves the slot alone.
  if (registered == serial_) links::LINKS().set(std::nullopt);
}

std::unique_ptr<Connected> connected(Link link) {
  // Held over both the increment and the set; otherwise two connections could leave one's serial
  // beside the other's link.
  std::lock_guard lock(registrations);
  const uint64_t serial = ++registered;
  links::LINKS().set(std::move(link));
  return std::make_unique<Connected>(serial);
}

bool offered(const char* host_variable, const fs::path& fuse_device, const fs::path& fusermount) {
  if (host_variable == nullptr) return false;
  const int fd = ::open(fuse_device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::access(fusermount.c_str(), X_OK) == 0;
}

bool offered() { return offered(std::getenv("KEST_FILESYSTEM_HOST"), "/dev/fuse", fusermount3()); }

}  // namespace ksd::drive
