// The follow stream: one long-lived host tool child ("--filesystem --follow") that reports
// the status of every mounted volume. A drive's `Followers` subscribes volumes and hands
// out a `Follow` guard for each; one background task owns the child, writes the follow,
// unfollow and decide lines on its standard input, routes the status lines it prints to
// the guards, restarts it with back-off (1 s doubling to 60 s), gives it up after 10 s of
// silence, and starts a release for each volume whose file system is stopping. Callers
// never wait for the task: every message goes through an unbounded channel. `follow` is
// called on a runtime thread; `Follow::latest` and `released` from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/channel.h"
#include "base/async/task.h"
#include "base/json/json.h"
#include "drive/basics.h"
#include "drive/reported.h"

namespace ksd::drive {

// How long the child may stay silent before it is started again.
inline constexpr std::chrono::seconds kFollowSilence{10};
// How long a status counts as fresh.
inline constexpr std::chrono::seconds kFollowFresh{3};
inline constexpr std::string_view kFollowStopped = "Kest drive's status stopped coming; following it again";
// A longer output line of the child counts as a failed read.
inline constexpr size_t kFollowLineLimit = 16 << 20;

// The latest line of one subscription: when it arrived and the status it carried.
using Latest = std::pair<Instant, std::optional<Reported>>;

// One volume's status channel: the follow task writes, its Follow reads.
struct StatusSlot {
  mutable std::mutex mutex;
  std::optional<Latest> value;
};

// The releases the follow task started: upper-case volume id -> (subscription number,
// whether that release has finished). Entries are replaced, never removed.
struct Releases {
  struct Entry {
    uint64_t number = 0;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

// A message to the follow task.
struct Followed {
  enum class Kind { follow, unfollow, decide };
  Kind kind = Kind::follow;
  std::string id;  // as the caller gave it
  std::filesystem::path point;
  std::shared_ptr<StatusSlot> slot;
  uint64_t number = 0;
  kest::json::Json decision;
};

// Starts the release of a volume whose file system is stopping (release.h); the task is
// spawned detached. Replaceable for tests.
using Releaser = std::function<kest::async::Task<void>(Tools tools, std::string id, std::filesystem::path point)>;

// The channel's sending side: closed when the registry and every guard are gone, which
// ends the task.
struct FollowSender {
  std::shared_ptr<kest::async::Channel<Followed>> channel;
  ~FollowSender();
};

class Follow {
 public:
  // A guard of nothing.
  Follow() = default;
  Follow(Follow&&) noexcept = default;
  Follow& operator=(Follow&&) noexcept;
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;
  ~Follow();

  const std::string& id() const { return id_; }
  uint64_t number() const { return number_; }
  // The latest status (none before any line, or after a line without one) and whether
  // it is fresh: its line arrived under 3 s ago and its `updated` is under 3 s old.
  std::pair<std::optional<Reported>, bool> latest(Instant now, std::chrono::system_clock::time_point now_wall) const;
  // `latest` on the current runtime's clock.
  std::pair<std::optional<Reported>, bool> latest() const;
  // The raw latest value, the time of its line included.
  std::optional<Latest> value() const;
  // Whether a release was started while this subscription was the followed one.
  bool released() const;
  // Sends a decision (an object) for the volume as a decide line.
  void decide(kest::json::Json decision) const;

 private:
  friend class Followers;
  void drop();

  std::string id_;
  std::shared_ptr<FollowSender> sender_;
  std::shared_ptr<StatusSlot> status_;
  std::shared_ptr<Releases> releases_;
  uint64_t number_ = 0;
};

class Followers {
 public:
  // `releaser` starts a release; none: the drive's own (release.h).
  explicit Followers(Releaser releaser = {});
  Followers(Followers&&) noexcept = default;
  Followers& operator=(Followers&&) noexcept = default;

  // Subscribes the volume `id` mounted at `point`. The first call starts the follow task
  // with `tools`, which it keeps for its whole life. Call on a runtime thread.
  Follow follow(const Tools& tools, std::string id, std::filesystem::path point);
  // Whether a release of the volume runs now.
  bool releasing(std::string_view id) const;

 private:
  std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
  std::shared_ptr<FollowSender> sender_;
  uint64_t last_ = 0;
  Releaser releaser_;
};

// The volume id as the follow stream keys it: upper-cased.
std::string follow_key(std::string_view id);

// The follow line of a volume: {"follow":ID,"point":PATH} and a newline; fails for a
// path that is not UTF-8.
kest::Result<std::string> follow_line(std::string_view id, const std::filesystem::path& point);
// The decide line: the decision's keys in their order, then "decide" (replaced in place
// when the object has it), and a newline.
kest::Result<std::string> decide_line(std::string_view id, kest::json::Json decision);

}  // namespace ksd::drive
