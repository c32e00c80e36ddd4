/*
 * Serves a long-lived session: commands arrive on standard input as one JSON object a line, and
 * JSON lines about the followed drives go to standard output. The calling thread writes a status
 * line for each drive about once a second, one thread reads commands, one turns stopping posts
 * into lines, and each followed drive has a repair worker. They share the map of drives under one
 * lock. The status loop reads each drive's status record and tells its worker, by a flag and a
 * wake-up, whether repairs are wanted. The end of input ends the process.
 */
#include "follow.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "drive_resource.h"
#include "file_system_commands.h"
#include "host_error.h"
#include "mailbox.h"
#include "platform/notify/notifications.h"
#include "read_only_repair.h"

namespace kest_drive::host {
namespace {

using kest::encoding::Uuid;
using kest::json::Json;
using Record = DriveKeychain::Record;
using namespace std::chrono_literals;

constexpr std::string_view kUnreadable = "Drive follow: unreadable command";
constexpr size_t kDecisionsKept = 16;
// Seconds from the UNIX epoch to 2001-01-01T00:00:00 UTC.
constexpr double kReferenceOffset = 978'307'200;

// A key set to null counts as absent. The pointer leads into `object` and lasts no longer than it.
const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent key is a success with no value; a key that is present but not a UUID is an error,
// which makes the whole command unreadable.
kest::Result<std::optional<Uuid>> uuid_key(const Json& object, const char* key) {
  const Json* value = present(object, key);
  if (!value) return std::optional<Uuid>();
  auto text = TRY(kest::json::as<std::string>(*value, key));
  auto id = Uuid::parse(text);
  if (!id) return kest::fail(std::string("key \"") + key + "\" must be a UUID");
  return std::optional<Uuid>(*id);
}

template <class T>
kest::Result<std::optional<T>> typed_key(const Json& object, const char* key) {
  const Json* value = present(object, key);
  if (!value) return std::optional<T>();
  return std::optional<T>(TRY(kest::json::as<T>(*value, key)));
}

// "/" as "\/": in compact JSON a slash stands only inside strings.
std::string escaped_slashes(const std::string& text) {
  // "a/b" becomes "a\/b", which a JSON reader turns back into "a/b".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// A counting wake-up whose waits are bounded.
using Wake = std::counting_semaphore<1 << 20>;

// Held by the map, by its worker and by callbacks waiting for a root to return, so it outlives an
// unfollow until the last of them lets go. The point and the stopping line are set before the
// drive enters the map and do not change afterwards.
struct Drive {
  std::filesystem::path point;
  // It counts, so a release made while the worker is busy is not lost. A leftover count merely
  // ends a later wait early, and the worker then looks at its flags again.
  Wake wake{0};
  bool repairing = false;  // guarded by Follow::lock
  bool stopped = false;    // guarded by Follow::lock
  std::string stopping;    // the drive's stopping line, made once
};

// Its threads are detached and use `this`, so the object must never be destroyed. No method holds
// both mutexes at once, and calls that take lock_ themselves are made after it is released.
class Follow {
 public:
  explicit Follow(DriveKeychain keychain) : keychain_(std::move(keychain)) {}

  void write(const std::string& line) {
    // A line may need several writes; the mutex keeps status and stopping lines from mixing.
    std::lock_guard g(output_);
    write_all(1, line + "\n");
  }

  // Following a drive again replaces its entry and starts a new worker, which is how a changed
  // mount point takes effect.
  void follow(const Uuid& id, const std::filesystem::path& point) {
    auto drive = std::make_shared<Drive>();
    drive->point = point;
    if (auto line = stopping_line(id)) drive->stopping = *line;
    std::shared_ptr<Drive> replaced;
    {
      std::lock_guard g(lock_);
      auto& slot = drives_[id];
      // Empty on a first follow, since the lookup has just made the slot.
      replaced = std::move(slot);
      slot = drive;
    }
    // Outside the block above, because stop takes the same non-recursive mutex.
    if (replaced) stop(*replaced);
    std::thread([this, drive, id] { repair_worker(drive, id); }).detach();
  }

  void unfollow(const Uuid& id) {
    std::shared_ptr<Drive> drive;
    {
      std::lock_guard g(lock_);
      auto it = drives_.find(id);
      if (it == drives_.end()) return;
      drive = std::move(it->second);
      drives_.erase(it);
    }
    stop(*drive);
  }

  // Wakes the worker when repairs become wanted. The other way needs no wake-up: the worker sees
  // the cleared flag on its next turn.
  void repairing(const Uuid& id, bool wanted) {
    std::shared_ptr<Drive> drive;
    {
      std::lock_guard g(lock_);
      auto it = drives_.find(id);
      if (it == drives_.end() || it->second->repairing == wanted) return;
      it->second->repairing = wanted;
      if (wanted) drive = it->second;
    }
    if (drive) drive->wake.release();
  }

  bool held(const Uuid& id) {
    std::string point;
    {
      std::lock_guard g(lock_);
      auto it = drives_.find(id);
      if (it == drives_.end()) return false;
      // Copied so that the lock is not held during the calls below.
      point = it->second->point.string();
    }
    return ReadOnlyRepair::root_open().held(point) || ReadOnlyRepair::declined(point);
  }

  // Reads the record, adds the answer and saves it whole. Commands are handled on the reading
  // thread alone, so two answers cannot overwrite each other within this process.
  void decide(const FollowCommand& command) {
    auto read = keychain_.read<DriveDeleteDecisions>(Record::delete_decisions, *command.decide);
    DriveDeleteDecisions decisions;
    // A record that is absent or cannot be read counts as an empty list.
    if (read && *read) decisions = std::move(**read);
    add_decision(decisions, command);
    if (auto saved = save_record(keychain_, decisions, Record::delete_decisions, *command.decide); !saved)
      write_all(2, "Drive follow: answer not kept: " + description(saved.error()) + "\n");
  }

  void handle(std::string_view line) {
    auto parsed = FollowCommand::parse(line);
    if (!parsed) {
      write_all(2, std::string(kUnreadable) + "\n");
      return;
    }
    const FollowCommand& c = *parsed;
    // The first complete command wins. A readable object that completes none, such as a "follow"
    // without its "point", is passed over silently.
    if (c.follow && c.point) {
      std::error_code ec;
      auto point = std::filesystem::absolute(*c.point, ec);
      follow(*c.follow, ec ? std::filesystem::path(*c.point) : point);
    } else if (c.unfollow) {
      unfollow(*c.unfollow);
    } else if (c.decide && ((c.hold && c.repository && c.answer) || (c.kept && c.kept_ns && c.action))) {
      decide(c);
    }
  }

  // Reads standard input to its end; the end of input ends the process.
  [[noreturn]] void read_input() {
    std::string pending;
    bool skipping = false;  // within a line over the limit
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Ends at once without running destructors, as other threads are still using the shared
      // state. A last line without its newline is not handled.
      if (n <= 0) std::_Exit(0);
      std::string_view piece(buffer, static_cast<size_t>(n));
      while (!piece.empty()) {
        const size_t feed = piece.find('\n');
        if (feed == std::string_view::npos) {
          if (!skipping) {
            pending.append(piece);
            // The line is already too long, so its text is freed and the rest is skipped up to the
            // newline, where the one complaint is written. Memory stays bounded however long the
            // line is.
            if (pending.size() > kFollowLineLimit) {
              skipping = true;
              pending.clear();
              pending.shrink_to_fit();
            }
          }
          break;
        }
        if (skipping) {
          write_all(2, std::string(kUnreadable) + "\n");
          // Catches a line that passes the limit with its last piece. The newline does not count,
          // so a line of exactly the limit is handled.
          skipping = false;
        } else if (pending.size() + feed > kFollowLineLimit) {
          write_all(2, std::string(kUnreadable) + "\n");
        } else {
          pending.append(piece.substr(0, feed));
          handle(pending);
        }
        pending.clear();
        // One read may hold several commands; go on after this newline.
        piece.remove_prefix(feed + 1);
      }
    }
  }

  // Posts of "<prefix>.stopping.<UUID>" become the drive's stopping line, one a post.
  void watch_stopping() {
    const std::string prefix = keychain_.prefix();
    // Without a prefix or a watcher there are no stopping lines, but commands and status lines go
    // on.
    if (prefix.empty()) return;
    auto watcher = kest::platform::notify::Watcher::open();
    if (!watcher) return;
    const std::string head = prefix + ".stopping.";
    std::thread([this, watcher = std::make_shared<kest::platform::notify::Watcher>(std::move(*watcher)), head] {
      for (;;) {
        auto names = watcher->wait(1s);
        if (!names) {
          // Keeps a lasting failure from turning into a busy loop.
          std::this_thread::sleep_for(1s);
          continue;
        }
        for (const auto& name : *names) {
          if (!name.starts_with(head)) continue;
          auto id = Uuid::parse(std::string_view(name).substr(head.size()));
          if (!id) continue;
          std::string line;
          {
            std::lock_guard g(lock_);
            auto it = drives_.find(*id);
            // Copied under the lock and written after it. A drive that is not followed leaves the
            // line empty, and nothing is written.
            if (it != drives_.end()) line = it->second->stopping;
          }
          if (!line.empty()) write(line);
        }
      }
    }).detach();
  }

  [[noreturn]] void status_loop() {
    for (;;) {
      std::vector<Uuid> ids;
      {
        std::lock_guard g(lock_);
        // The identifiers are copied because the work below reads records and takes the lock
        // itself.
        for (const auto& [id, drive] : drives_) ids.push_back(id);
      }
      for (const auto& id : ids) {
        std::optional<DriveMountStatus> status;
        if (auto read = keychain_.read<DriveMountStatus>(Record::mount_status, id); read && *read) status = **read;
        // Repairs are off only when the status reports a count of 0. A missing status or a missing
        // count switches them on, as open requests cannot then be ruled out.
        repairing(id, !status || !status->repairs || *status->repairs != 0);
        auto line = status_line(id, status, held(id));
        if (line) write(*line);
      }
      std::this_thread::sleep_for(1s);
    }
  }

 private:
  void stop(Drive& drive) {
    {
      std::lock_guard g(lock_);
      // Set before the release, so the worker that wakes finds it.
      drive.stopped = true;
    }
    drive.wake.release();
  }

  // The worker tries again about ten times a second, so an error with the same text as the last is
  // not repeated. A successful step clears `last`, and the same failure is then told anew.
  void report(std::optional<std::string>& last, const kest::Error& error) {
    const std::string text = description(error);
    if (last && *last == text) return;
    write_all(2, "Drive repair failed: " + text + "\n");
    last = text;
  }

  // Each turn takes one of three paths: wait while the root is held or declined, wait while no
  // repair is wanted, or run one repair step. The flags are then read again.
  void repair_worker(std::shared_ptr<Drive> drive, Uuid id) {
    std::optional<ReadOnlyRepair::State> state;
    std::optional<std::string> last;
    const std::string point = drive->point.string();
    bool repairing = false, stopped = false;
    // Copies both flags under the lock, so that the loop can test them without it.
    auto look = [&] {
      std::lock_guard g(lock_);
      repairing = drive->repairing;
      stopped = drive->stopped;
    };
    look();
    while (!stopped) {
      BoundedOpen& opener = ReadOnlyRepair::root_open();
      if (opener.held(point) || ReadOnlyRepair::declined(point)) {
        // Gives up the repair state, and the lease inside it, while the root cannot be worked on.
        state.reset();
        // The callback keeps the drive alive, so it may come after an unfollow.
        if (!ReadOnlyRepair::declined(point)) opener.on_return(point, [drive] { drive->wake.release(); });
        // Asked again because the root may have come back between the first check and the
        // registration; without this the worker could sleep five seconds for nothing.
        if (opener.held(point) || ReadOnlyRepair::declined(point)) (void)drive->wake.try_acquire_for(5s);
        (void)ReadOnlyRepair::open_root(drive->point);
      } else if (!repairing) {
        (void)drive->wake.try_acquire_for(5s);
      } else {
        // The lease is taken when there is first work to do and kept through idle spells. A failed
        // attempt is repeated on the next turn.
        if (!state) {
          if (auto lease = ReadOnlyRepair::Lease::take(id))
            state.emplace(ReadOnlyRepair::State{id, std::move(*lease), std::nullopt, {}});
          else
            report(last, lease.error());
        }
        if (state) {
          if (auto stepped = state->step(keychain_, drive->point))
            last.reset();
          else
            report(last, stepped.error());
        }
        // A plain sleep, so an unfollow during repairs takes effect after the current step and
        // this pause.
        std::this_thread::sleep_for(100ms);
      }
      look();
    }
  }

  DriveKeychain keychain_;
  // Guards the map and the two flags of each drive in it.
  std::mutex lock_;
  std::map<Uuid, std::shared_ptr<Drive>> drives_;
  // Covers whole lines on standard output.
  std::mutex output_;
};

}  // namespace

// One bad value fails the whole command, and unknown keys are ignored. Whether the keys together
// make a command is left to Follow::handle.
kest::Result<FollowCommand> FollowCommand::parse(std::string_view line) {
  auto value = TRY(kest::json::parse(line));
  if (!value.is_object()) return kest::fail("a command is an object");
  FollowCommand c;
  c.follow = TRY(uuid_key(value, "follow"));
  c.point = TRY(typed_key<std::string>(value, "point"));
  c.unfollow = TRY(uuid_key(value, "unfollow"));
  c.decide = TRY(uuid_key(value, "decide"));
  c.hold = TRY(typed_key<int64_t>(value, "hold"));
  c.repository = TRY(typed_key<std::string>(value, "repository"));
  if (auto answer = TRY(typed_key<std::string>(value, "answer"))) {
    c.answer = answer_from_word(*answer);
    // An unknown word is an error, so that a mistyped answer is not taken for a missing one.
    if (!c.answer) return kest::fail("key \"answer\" is \"delete\" or \"restore\"");
  }
  c.kept = TRY(typed_key<int64_t>(value, "kept"));
  c.kept_ns = TRY(typed_key<int64_t>(value, "keptNs"));
  if (auto action = TRY(typed_key<std::string>(value, "action"))) {
    if (*action != "remove") return kest::fail("key \"action\" is \"remove\"");
    c.action = DriveKeptDecision::Action::remove;
  }
  return c;
}

kest::Result<std::string> status_line(const Uuid& drive, const std::optional<DriveMountStatus>& status,
                                      bool repair_blocked) {
  Json line = Json::object();
  line["id"] = upper(drive);
  // Without a status the key is left out, and the line still tells the drive and whether its
  // repair is blocked.
  if (status) {
    Json shown = status->to_json();
    // Replaces the record's own form with seconds since the UNIX epoch: a date_seconds value of 0
    // becomes 978307200.
    shown["updated"] = date_seconds(status->updated) + kReferenceOffset;
    line["status"] = std::move(shown);
  }
  line["repairBlocked"] = repair_blocked;
  auto text = TRY(kest::json::dump(line));
  return escaped_slashes(text);
}

kest::Result<std::string> stopping_line(const Uuid& drive) {
  Json line = Json::object();
  line["id"] = upper(drive);
  line["stopping"] = true;
  // Holds nothing but an identifier and a flag, so there are no slashes to escape.
  return kest::json::dump(line);
}

// Appends without looking for an earlier answer to the same hold. Stale entries may stay, since
// the volume sends on those that still match a pending hold or a listed kept file.
void add_decision(DriveDeleteDecisions& decisions, const FollowCommand& c) {
  if (c.hold && c.repository && c.answer) {
    decisions.decisions.push_back({*c.hold, *c.repository, *c.answer});
    // Drops the oldest from the front: with 17 entries, one goes and the newest 16 stay.
    if (decisions.decisions.size() > kDecisionsKept)
      decisions.decisions.erase(decisions.decisions.begin(),
                                decisions.decisions.end() - static_cast<ptrdiff_t>(kDecisionsKept));
    return;
  }
  if (c.kept && c.kept_ns && c.action) {
    // The list is made with the first answer about a kept file and stays absent until then.
    auto& kept = decisions.kept ? *decisions.kept : decisions.kept.emplace();
    kept.push_back({*c.kept, *c.kept_ns, *c.action});
    if (kept.size() > kDecisionsKept) kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(kDecisionsKept));
  }
}

int follow(const DriveKeychain& keychain) {
  // Lives for the rest of the process: the threads hold it.
  auto* state = new Follow(keychain);
  // Started before commands are read, so the watcher is already open when the first drive is
  // followed.
  state->watch_stopping();
  std::thread([state] { state->read_input(); }).detach();
  // Runs on the calling thread and never returns, so no exit status follows it.
  state->status_loop();
}

}  // namespace kest_drive::host
