// Slots: the adaptive limit of concurrent part uploads of one mount, between 1 and 16.
// It grows by one with each part that arrives and halves (once per epoch) when a part
// is slow; parts of uploads over 64 MiB leave two slots to smaller ones. Shared by the
// part tasks and the reader; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/task.h"
#include "base/async/watch.h"

namespace ksfs_mount::writeback {

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  static constexpr uint64_t kMost = 16;

  struct Pace {
    uint64_t limit = kMost;
    uint64_t in_use = 0;
    uint64_t big = 0;
    uint64_t epoch = 0;
    friend bool operator==(const Pace&, const Pace&) = default;
  };

  // A taken slot; dropping it gives it back and wakes every waiter.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : slots_(std::move(other.slots_)), epoch_(other.epoch_), big_(other.big_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    uint64_t epoch() const { return epoch_; }
    bool big() const { return big_; }
    void release();

   private:
    friend class Slots;
    Slot(std::shared_ptr<Slots> slots, uint64_t epoch, bool big) : slots_(std::move(slots)), epoch_(epoch), big_(big) {}
    std::shared_ptr<Slots> slots_;
    uint64_t epoch_;
    bool big_;
  };

  static std::shared_ptr<Slots> make() { return std::shared_ptr<Slots>(new Slots()); }

  // Waits for a slot; fails only when cancelled.
  kest::async::Task<kest::Result<Slot>> take(bool big);
  // A slot now, or none.
  std::optional<Slot> try_take(bool big);
  bool busy();
  // A part holding `slot` was slow: the limit halves unless another slow part already
  // halved it since the slot was taken. False only when the limit is 1 in its epoch.
  bool slow(const Slot& slot);
  void arrived();
  Pace pace();

 private:
  Slots() = default;
  std::mutex mutex_;
  Pace pace_;
  kest::async::Watch<uint64_t> released_{0};
};

}  // namespace ksfs_mount::writeback
