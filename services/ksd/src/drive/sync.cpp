/*
 * Runs a volume's blocking flush on a detached thread and lets callers with the same volume id and
 * mount identity share its outcome. One mutex guards both the table of running flushes and their
 * count. A caller first joins a matching entry, is told busy if the threads are used up, and
 * otherwise starts a thread, which removes its entry when the flush returns.
 */
#include "drive/sync.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace ksd::drive {

namespace {

struct Flushes {
  std::mutex mutex;
  size_t running = 0;
  std::map<std::pair<std::string, uint64_t>, std::shared_future<Flush>> shared;
};

Flushes& flushes() {
  static Flushes* f = new Flushes;  // lives as long as the threads that use it
  return *f;
}

}  // namespace

std::shared_future<Flush> sync(const std::string& volume_id, const std::filesystem::path& mount_point,
                               std::function<bool(const std::filesystem::path&)> sync_volume,
                               uint64_t mount_identity) {
  Flushes& f = flushes();
  std::lock_guard lock(f.mutex);
  const auto key = std::pair(volume_id, mount_identity);
  // Joining comes before the limit, so a caller for a running flush shares it even while four are
  // running.
  if (auto it = f.shared.find(key); it != f.shared.end()) return it->second;
  if (f.running >= kFlushThreads) {
    std::promise<Flush> busy;
    busy.set_value(Flush::busy);
    return busy.get_future().share();
  }
  auto promise = std::make_shared<std::promise<Flush>>();
  std::shared_future<Flush> future = promise->get_future().share();
  f.shared.emplace(key, future);
  ++f.running;
  std::thread([promise, key, mount_point, sync_volume = std::move(sync_volume)] {
    pthread_setname_np(pthread_self(), "ksd-drive-sync");
    const bool flushed = sync_volume(mount_point);
    Flushes& f = flushes();
    {
      std::lock_guard lock(f.mutex);
      f.shared.erase(key);
      --f.running;
    }
    // The value is set after the entry is gone, so a caller that has seen this outcome and asks
    // again starts a new flush instead of joining the finished one.
    promise->set_value(flushed ? Flush::flushed : Flush::not_flushed);
  }).detach();
  return future;
}

}  // namespace ksd::drive
