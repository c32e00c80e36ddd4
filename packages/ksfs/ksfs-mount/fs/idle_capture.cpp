// Idle capture and the capture step it shares with closes and sync waits.
#include <algorithm>
#include <exception>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "fs/capture.h"
#include "fs/engine_support.h"
#include "retry/retry.h"

namespace ksfs_mount::fs {

using namespace std::chrono_literals;

// Gives true only when a capture was made: a clean file gives false without asking for one, and so
// does a capture_pending that returns nothing. The last argument counts only while the file is
// held.
kest::expected<bool, Errno> capture_now(store::Store& store, const Held& held, uint64_t ino,
                                        bool skip_empty_when_open) {
  if (!FS_TRY(mapped(store.is_dirty(ino)))) return false;
  const bool open = held(ino);
  auto captured = FS_TRY(mapped(store.capture_pending(ino, !open, open && skip_empty_when_open)));
  return captured.has_value();
}

namespace {

enum class Outcome : uint8_t { Skipped, Clean, Captured, Failed };

// What one blocking capture job gives back: its outcome, or the exception that ended it.
struct Attempt {
  Outcome outcome = Outcome::Failed;
  std::exception_ptr panic;
};

// Runs on the blocking pool, so an exception is carried back in the result for capture_idle to
// rethrow. A failed length read doesn't stop the capture.
Attempt attempt(store::Store& store, const Held& held, uint64_t ino) {
  Attempt out;
  try {
    if (held(ino)) {
      std::optional<uint64_t> length;
      {
        auto guard = store.shared_guard(ino);
        if (auto read = store.local_length(ino)) length = *read;
      }
      // capture_idle has already taken the entry out and doesn't put a skipped file back, so this
      // one waits for a new entry.
      if (length && *length > kIdleCaptureMaxOpenBytes) {
        out.outcome = Outcome::Skipped;
        return out;
      }
    }
    auto captured = capture_now(store, held, ino, true);
    out.outcome = !captured ? Outcome::Failed : *captured ? Outcome::Captured : Outcome::Clean;
  } catch (...) {
    out.panic = std::current_exception();
  }
  return out;
}

}  // namespace

kest::async::Task<> capture_idle(std::chrono::nanoseconds idle, std::shared_ptr<store::Store> store, Held held,
                                 std::shared_ptr<LastWrites> last_writes, std::shared_ptr<kest::async::Notify> wake) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return;
  // An idle time of 2 s polls every 500 ms; one of 20 ms polls every 10 ms, not 5.
  const auto poll = std::max<std::chrono::nanoseconds>(idle / 4, 10ms);
  std::map<uint64_t, std::chrono::nanoseconds> retries;
  for (;;) {
    auto sleeping = kest::async::sleep_for(poll);
    if (!co_await std::move(sleeping)) co_return;
    std::vector<uint64_t> due;
    {
      const auto now = store->clock().now();
      std::lock_guard lock(last_writes->mutex);
      for (auto it = last_writes->at.begin(); it != last_writes->at.end();) {
        if (now - it->second >= idle) {
          due.push_back(it->first);
          // Taken out before the capture, so that a write during it can enter the file anew.
          it = last_writes->at.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const uint64_t ino : due) {
      auto job = [store, held, ino] { return attempt(*store, held, ino); };
      auto running = runtime->blocking(std::move(job));
      auto done = co_await std::move(running);
      if (done && done->panic) std::rethrow_exception(done->panic);
      const Outcome outcome = done ? done->outcome : Outcome::Failed;
      if (outcome == Outcome::Skipped) continue;
      if (outcome != Outcome::Failed) {
        retries.erase(ino);
        if (outcome == Outcome::Captured) wake->notify_one();
        continue;
      }
      // The first failure waits 50 ms, later ones what backoff makes of the last delay; a clean or
      // captured outcome starts it over.
      auto [it, first] = retries.try_emplace(ino, 50ms);
      if (!first) it->second = retry::backoff(it->second);
      const auto delay = it->second;
      const auto now = store->clock().now();
      // An entry falls due at its time plus idle, so a longer delay needs an entry in the future:
      // with idle 100 ms and delay 400 ms it is dated 300 ms ahead. A shorter delay still waits a
      // full idle.
      std::lock_guard lock(last_writes->mutex);
      // A write made meanwhile keeps its own, newer entry.
      last_writes->at.try_emplace(ino, delay > idle ? now + (delay - idle) : now);
    }
  }
}

}  // namespace ksfs_mount::fs
