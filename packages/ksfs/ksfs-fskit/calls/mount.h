// The mount handle behind the C interface and the helpers every call shares: the
// status of an engine answer, argument checks, the run of a call's body on the calling
// thread with the mount's runtime, the attribute record and the open slots.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "base/async/rw_lock.h"
#include "base/async/task_set.h"
#include "fs/fs.h"
#include "ksfs.h"
#include "read/reader.h"
#include "remote/backend.h"
#include "store/store.h"

namespace ksfs_fskit {

using ksfs_mount::fs::Answer;
using ksfs_mount::fs::Errno;

// The engine handle an inode's open slot keeps: opened by an open of the item, or
// implicitly by a read of an item nobody opened.
struct Held {
  uint64_t handle = 0;
  bool by_read = false;
};

// One inode's open slot: the handle kept for it and the lock that orders the calls on
// it (reads shared; opens, closes, reclaims and writes exclusive, in arrival order).
// `opening` marks a read that found the slot empty and is opening the implicit handle;
// other reads that find it empty meanwhile wait for that read, in the order they came.
struct Slot {
  kest::async::RwLock lock;
  std::optional<Held> held;  // guarded by `lock`

  std::mutex opening_mutex;
  bool opening = false;
  std::vector<std::shared_ptr<kest::async::Notify>> waiting;
};

}  // namespace ksfs_fskit

struct KsfsMount {
  // Released in this order by the destructor: the background task stopped, then engine,
  // reader, backend, runtime, slots, invalidations, and the store is closed.
  std::shared_ptr<ksfs_mount::fs::Fs> fs;
  std::shared_ptr<ksfs_mount::read::Reader> reader;
  std::shared_ptr<const ksfs_fskit::remote::Backend> remote;
  std::unique_ptr<kest::async::TaskSet> background;  // network mounts only
  std::unique_ptr<kest::async::Runtime> runtime;
  uint64_t root = 1;
  std::mutex slots_mutex;
  std::map<uint64_t, std::shared_ptr<ksfs_fskit::Slot>> slots;
  std::mutex invalidations_mutex;
  std::optional<ksfs_mount::store::Store::Batches::Receiver> invalidations;
  bool read_only = false;
  std::shared_ptr<ksfs_mount::store::Store> store;

  ~KsfsMount();

  // The slot of `ino`, made empty when there is none.
  std::shared_ptr<ksfs_fskit::Slot> slot(uint64_t ino);
  // The slot of `ino` if there is one.
  std::shared_ptr<ksfs_fskit::Slot> existing_slot(uint64_t ino);
  // Lets go of `slot`, the slot of `ino`, and drops it when it holds no handle and no
  // other call has it, so that an item not held open keeps no slot.
  void let_go(uint64_t ino, std::shared_ptr<ksfs_fskit::Slot> slot);
  // The open's reuse-or-replace step, under the slot's exclusive guard.
  ksfs_mount::fs::Answer<uint64_t> handle(ksfs_fskit::Slot& slot, uint64_t ino);
  // Runs `op` (handle number -> Answer<T>) with the inode's handle: shared or exclusive.
  template <class T, class Op>
  ksfs_mount::fs::Answer<T> io(uint64_t ino, bool exclusive, Op&& op);

  // The record of an item: parent from the store, or the one given.
  ksfs_mount::fs::Answer<KsfsAttr> attr(const ksfs_mount::fs::Attr& attr);
  ksfs_mount::fs::Answer<KsfsAttr> attr_in(const ksfs_mount::fs::Attr& attr, uint64_t parent) const;
};

namespace ksfs_fskit {

// The interface's status of an engine failure.
inline int32_t status(Errno e) { return static_cast<int32_t>(e.value()); }
template <class T>
int32_t status(const Answer<T>& answer) {
  return answer ? 0 : status(answer.error());
}

// A required text: non-null, a length with the top bit clear, valid UTF-8.
bool valid_text(const uint8_t* bytes, size_t len);
inline std::string_view text_of(const uint8_t* bytes, size_t len) {
  return len == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(bytes), len);
}
inline bool top_bit(size_t len) { return (static_cast<uint64_t>(len) >> 63) != 0; }

// A result buffer: a null pointer only with capacity 0, a capacity with the top bit clear.
inline bool valid_buffer(const uint8_t* buffer, size_t capacity) {
  return !top_bit(capacity) && (buffer != nullptr || capacity == 0);
}
// The length of the longest prefix of `text` of at most `most` bytes that ends on a
// character boundary.
size_t cut(std::string_view text, size_t most);
// Copies that prefix for `capacity` into `buffer` (no terminator); the bytes copied.
size_t copy_text(std::string_view text, uint8_t* buffer, size_t capacity);

// The host item identifiers of inode `ino` under parent `parent` on a mount rooted at
// `root`; none when they cannot be represented.
std::optional<std::pair<uint64_t, uint64_t>> identifiers(uint64_t root, uint64_t ino, uint64_t parent);

// Runs a call's body on the calling thread, which must not be one of a runtime's: an
// exception, or a call from a runtime thread, is EIO.
template <class Body>
int32_t guarded(Body&& body) noexcept {
  try {
    if (kest::async::Runtime::current() != nullptr) return EIO;
    return body();
  } catch (...) {
    return EIO;
  }
}

// Runs a call that never waits on the calling thread: an exception is EIO.
template <class Body>
int32_t direct(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return EIO;
  }
}

// Runs an asynchronous step of a body to its end, polled on the calling thread inside
// the mount's runtime; a step the runtime could not run is an internal fault.
template <class T>
T await(kest::async::Runtime& runtime, kest::async::Task<T> task);

struct InternalFault {};

template <class T>
T await(kest::async::Runtime& runtime, kest::async::Task<T> task) {
  auto done = runtime.run_here(std::move(task));
  if constexpr (std::is_same_v<decltype(done), T>) {
    return done;  // a Result task: the runtime's failure is its own
  } else {
    if (!done) throw InternalFault{};
    if constexpr (!std::is_void_v<T>) return std::move(*done);
  }
}

// The exclusive and shared guards of a slot, waited for on the runtime.
kest::async::ExclusiveGuard exclusive(kest::async::Runtime& runtime, Slot& slot);
kest::async::SharedGuard shared(kest::async::Runtime& runtime, Slot& slot);

}  // namespace ksfs_fskit

// ---- implementation ----

template <class T, class Op>
ksfs_mount::fs::Answer<T> KsfsMount::io(uint64_t ino, bool exclusive_mode, Op&& op) {
  using ksfs_mount::fs::refuse;
  auto slot = this->slot(ino);
  if (exclusive_mode) {
    auto guard = ksfs_fskit::exclusive(*runtime, *slot);
    if (slot->held && !slot->held->by_read) return op(slot->held->handle);
    if (slot->held) {
      const uint64_t implicit = slot->held->handle;
      slot->held.reset();
      if (auto closed = fs->close(implicit); !closed) return refuse(closed.error());
    }
    auto opened = fs->open(ino);
    if (!opened) return refuse(opened.error());
    auto out = op(*opened);
    auto closed = fs->close(*opened);
    if (!out) return out;
    if (!closed) return refuse(closed.error());
    return out;
  }
  for (;;) {
    std::optional<kest::async::SharedGuard> guard(ksfs_fskit::shared(*runtime, *slot));
    if (slot->held) return op(slot->held->handle);
    std::shared_ptr<kest::async::Notify> wait;
    {
      std::lock_guard lock(slot->opening_mutex);
      if (slot->opening) {
        wait = std::make_shared<kest::async::Notify>();
        slot->waiting.push_back(wait);
      } else {
        slot->opening = true;
      }
    }
    guard.reset();
    if (wait) {
      // Another read is opening the handle: wait for it, then look again.
      auto woken = ksfs_fskit::await(*runtime, wait->notified());
      (void)woken;
      continue;
    }
    // This read opens the implicit handle; those that find the slot empty meanwhile
    // wait for it and are woken in the order they came.
    auto finish = [&slot] {
      std::vector<std::shared_ptr<kest::async::Notify>> waiting;
      {
        std::lock_guard lock(slot->opening_mutex);
        slot->opening = false;
        waiting.swap(slot->waiting);
      }
      for (auto& w : waiting) w->notify_one();
    };
    std::optional<kest::async::ExclusiveGuard> writer;
    try {
      writer.emplace(ksfs_fskit::exclusive(*runtime, *slot));
      if (!slot->held) {
        auto opened = fs->open(ino);
        if (!opened) {
          writer.reset();
          finish();
          return refuse(opened.error());
        }
        slot->held = ksfs_fskit::Held{*opened, true};
      }
    } catch (...) {
      writer.reset();
      finish();
      throw;
    }
    const uint64_t number = slot->held->handle;
    kest::async::SharedGuard reading = std::move(*writer).downgrade();
    writer.reset();
    finish();
    return op(number);
  }
}
