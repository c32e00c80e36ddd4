// The store's records of refusals that the write-back asks for: the quota hold, access
// refusals of a repository, a refused or rejected write, and a capture dropped for a
// lost spool. `Recorded` keeps them in memory until the store keeps them itself.
// Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/error.h"
#include "store/pending.h"

namespace ksfs_mount::writeback {

// Why a capture was dropped.
enum class Dropped : uint8_t { missing_spool, damaged_spool };

class Bookkeeping {
 public:
  virtual ~Bookkeeping() = default;
  // The store waits for quota from the generation or intent at `seq` on.
  virtual store::Result<void> hold_for_quota(std::string_view detail, uint64_t seq) = 0;
  virtual store::Result<void> release_quota() = 0;
  // The first refusal of the account's access to the repository; repeats are ignored.
  virtual store::Result<void> access_refused(std::string_view workspace_id, std::string_view repo_id) = 0;
  // A write refused as invalid (kept for the person), or rejected for good.
  virtual store::Result<void> refuse(const store::Captured& generation, std::string_view detail) = 0;
  virtual store::Result<void> reject(const store::Captured& generation, std::string_view detail) = 0;
  virtual store::Result<void> drop_capture(uint64_t ino, uint64_t generation, Dropped reason) = 0;
};

// Bookkeeping in memory: what was asked, in order.
class Recorded final : public Bookkeeping {
 public:
  struct QuotaHold {
    std::string detail;
    uint64_t seq = 0;
    friend bool operator==(const QuotaHold&, const QuotaHold&) = default;
  };
  struct Refusal {
    store::Captured generation;
    std::string detail;
    bool invalid = false;  // refused rather than rejected
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  struct Drop {
    uint64_t ino = 0;
    uint64_t generation = 0;
    Dropped reason = Dropped::missing_spool;
    friend bool operator==(const Drop&, const Drop&) = default;
  };

  store::Result<void> hold_for_quota(std::string_view detail, uint64_t seq) override {
    std::lock_guard lock(mutex_);
    quota_ = QuotaHold{std::string(detail), seq};
    return {};
  }
  store::Result<void> release_quota() override {
    std::lock_guard lock(mutex_);
    quota_.reset();
    return {};
  }
  store::Result<void> access_refused(std::string_view workspace_id, std::string_view repo_id) override {
    std::lock_guard lock(mutex_);
    access_.emplace(std::string(workspace_id), std::string(repo_id));
    return {};
  }
  store::Result<void> refuse(const store::Captured& generation, std::string_view detail) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back({generation, std::string(detail), true});
    return {};
  }
  store::Result<void> reject(const store::Captured& generation, std::string_view detail) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back({generation, std::string(detail), false});
    return {};
  }
  store::Result<void> drop_capture(uint64_t ino, uint64_t generation, Dropped reason) override {
    std::lock_guard lock(mutex_);
    drops_.push_back({ino, generation, reason});
    return {};
  }

  std::optional<QuotaHold> quota() const {
    std::lock_guard lock(mutex_);
    return quota_;
  }
  std::set<std::pair<std::string, std::string>> access() const {
    std::lock_guard lock(mutex_);
    return access_;
  }
  std::vector<Refusal> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  std::vector<Drop> drops() const {
    std::lock_guard lock(mutex_);
    return drops_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<QuotaHold> quota_;
  std::set<std::pair<std::string, std::string>> access_;
  std::vector<Refusal> refusals_;
  std::vector<Drop> drops_;
};

}  // namespace ksfs_mount::writeback
