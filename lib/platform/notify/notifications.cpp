/*
 * Passes bare names between processes through renames in a shared folder. post creates an empty
 * marker under a temporary dot name and renames it to the notification's name; a Watcher asks
 * inotify for renames into the folder alone, so the creation goes unseen and the rename arrives as
 * an event. Markers stay in the folder, and a later post of the same name replaces its marker and
 * is seen again.
 */
#include "platform/notify/notifications.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto/random.h"
#include "base/files/atomic.h"
#include "base/files/private.h"

namespace kest::platform::notify {
namespace {

// Refusing a leading dot keeps names apart from the temporary files and rules out "." and ".."
// too; a slash would lead out of the folder, and a NUL would cut the name short at the system
// call.
bool valid_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.size() <= 255 && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string temporary_name() {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[8];
  crypto::fill_random(bytes);
  std::string name = ".post-";
  // Byte 40 gives 40 % 36 = 4, the letter e. The name need not be unique, since post retries on a
  // clash.
  for (uint8_t b : bytes) name += letters[b % letters.size()];
  return name;
}

}  // namespace

Result<std::filesystem::path> default_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return fail(Error::from_errno("find the notification folder: no XDG_RUNTIME_DIR", ENOENT));
  return std::filesystem::path(runtime) / "kest" / "notifications";
}

Result<void> post(std::string_view name, const std::filesystem::path& folder) {
  if (!valid_name(name)) return fail(Error::from_errno("post notification \"" + std::string(name) + "\"", EINVAL));
  TRY(files::ensure_private_directory(folder, files::Parents::create));
  files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail_errno("open " + folder.string());
  std::string temporary;
  files::Fd marker;
  for (int attempt = 0; attempt < 100 && !marker; ++attempt) {
    temporary = temporary_name();
    marker.reset(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!marker && errno != EEXIST) return fail_errno("create a marker in " + folder.string());
  }
  if (!marker) return fail(Error::from_errno("create a marker in " + folder.string(), EEXIST));
  marker.reset();
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), std::string(name).c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    int err = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return fail_errno("post notification \"" + std::string(name) + "\"", err);
  }
  return {};
}

Result<void> post(std::string_view name) {
  auto folder = TRY(default_folder());
  return post(name, folder);
}

Result<Watcher> Watcher::open(const std::filesystem::path& folder) {
  TRY(files::ensure_private_directory(folder, files::Parents::create));
  // Non-blocking, since wait reads until EAGAIN to learn that the queue is empty.
  files::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return fail_errno("inotify_init1");
  if (::inotify_add_watch(inotify.get(), folder.c_str(), IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0)
    return fail_errno("watch " + folder.string());
  return Watcher(std::move(inotify));
}

Result<Watcher> Watcher::open() {
  auto folder = TRY(default_folder());
  return open(folder);
}

Result<std::vector<std::string>> Watcher::wait(std::chrono::milliseconds timeout) {
  std::vector<std::string> names;
  pollfd p{inotify_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed after an interrupted poll, so signals do not stretch the wait. A passed deadline
    // is held at 0, as a negative timeout would make poll wait without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("poll notifications");
    }
    break;
  }
  // Room for 16 events with the longest names, 255 bytes and the closing NUL; read fails when the
  // buffer cannot hold the next event.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
  for (;;) {
    ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return fail_errno("read notifications");
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events without a name, such as a queue overflow, carry no notification.
      if (event->len > 0) {
        std::string name(event->name);
        if (valid_name(name)) names.push_back(std::move(name));
      }
      // len counts the padding after the name, so this lands on the next event's header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

}  // namespace kest::platform::notify
