/*
 * Keeps one host child running for the followed volumes, writes JSON lines to it and turns the
 * lines it prints into statuses and releases. The first Followers::follow starts a FollowTask, and
 * each Follow handle reaches it through a shared channel. The task answers through a status slot
 * per follow and a shared table of releases, each behind its own mutex. Each follow has a number,
 * so a late message from a replaced handle can't touch its successor. When the child fails it is
 * started again after a growing delay, and closing the channel ends the task.
 */
#include "drive/follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <variant>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "drive/mount_table.h"
#include "drive/release.h"
#include "log/line.h"

extern char** environ;

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

using kest::Result;
using kest::async::Channel;
using kest::async::Task;
using kest::files::Fd;
using kest::json::Json;
using asio::posix::stream_descriptor;

// The delay doubles with each failure in a row and is cut at the largest: 1, 2, 4, 8, 16, 32, then
// 60 s.
constexpr std::chrono::seconds kFirstDelay{1};
constexpr std::chrono::seconds kLargestDelay{60};

std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so A=b=c becomes A with the value b=c. An entry without one
    // is left out.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// The running child with its pipes and what it has written past the last full line.
struct Running {
  kest::process::Child child;
  stream_descriptor in;
  stream_descriptor out;
  std::string buffer;
};

// What the task keeps per followed volume. The slot is shared with the Follow handle, and the
// number tells which follow call the entry belongs to.
struct Entry {
  fs::path point;
  uint64_t number = 0;
  std::shared_ptr<StatusSlot> slot;
};

// What the running task waits for.
struct Event {
  enum class Kind { message, closed, line, ended, silence } kind = Kind::closed;
  std::optional<Followed> message;
  std::string line;
};

// Starts the child with its standard input and output on two pipes. Its standard error is the
// service's own.
Result<std::optional<Running>> start(const fs::path& program, asio::any_io_executor ex) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  // Each end is owned as soon as it exists, so a failure further down closes whatever was opened.
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  Fd out_read(out[0]), out_write(out[1]);
  kest::process::Command command;
  command.program = program.string();
  command.args = {"--filesystem", "--follow"};
  command.env = own_environment();
  // Its own group, so that dropping it kills whatever it started too.
  command.grouping = kest::process::Grouping::new_group;
  command.fds = {{0, in_read.get()}, {1, out_write.get()}, {2, STDERR_FILENO}};
  auto child = kest::process::spawn(command);
  if (!child) return kest::fail(std::move(child).error());
  // The parent must close its copies of the child's ends. With the write end still open here, the
  // child's exit would not show as the end of its output.
  in_read.reset();
  out_write.reset();
  // release() hands each descriptor to its stream, which closes it from then on.
  return std::optional<Running>(
      Running{std::move(*child), stream_descriptor(ex, in_write.release()), stream_descriptor(ex, out_read.release()), {}});
}

// Returns once the whole text is written or the pipe fails. An empty text succeeds without
// touching the pipe. Callers answer a failure by ending the child.
Task<Result<>> write_text(Running& running, const std::string& text) {
  if (text.empty()) co_return Result<>{};
  std::error_code ec;
  co_await asio::async_write(running.in, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return kest::fail(kest::Error(ec.message()).set_errno(ec.value()));
  co_return Result<>{};
}

// Waits until the child's output holds a whole line (or too much without one); ended when
// its output ends or cannot be read. What it reads stays in the buffer, so a wait that
// loses a race loses no line: take_line takes it after.
Task<Event> next_line(Running& running) {
  for (;;) {
    if (running.buffer.find('\n') != std::string::npos || running.buffer.size() > kFollowLineLimit)
      co_return Event{Event::Kind::line, std::nullopt, {}};
    std::array<char, 65536> chunk;
    std::error_code ec;
    const size_t n =
        co_await running.out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    running.buffer.append(chunk.data(), n);
    if (ec) co_return Event{Event::Kind::ended, std::nullopt, {}};
  }
}

// The next whole line from the buffer; ended for one past the limit or not UTF-8.
Event take_line(Running& running) {
  const size_t end = running.buffer.find('\n');
  // next_line also returns when the buffer passes the limit without a newline. That case becomes
  // ended here, so the child is restarted instead of the buffer growing on.
  if (end == std::string::npos) return Event{Event::Kind::ended, std::nullopt, {}};
  Event event{Event::Kind::line, std::nullopt, running.buffer.substr(0, end)};
  // Only one line is removed. From "a\nb\n" the event gets "a", and "b\n" stays, so the following
  // next_line returns without reading.
  running.buffer.erase(0, end + 1);
  if (!kest::encoding::is_utf8(event.line)) return Event{Event::Kind::ended, std::nullopt, {}};
  return event;
}

// Waits for a message and keeps it in `inbox`, where it stays when the wait that took it
// loses a race; one already there is at hand at once.
Task<Event> next_message(Channel<Followed>& channel, std::deque<Followed>& inbox) {
  if (!inbox.empty()) co_return Event{Event::Kind::message, std::nullopt, {}};
  auto got = co_await channel.recv();
  // A failed receive and an empty one both count as closed, which ends the task.
  if (!got || !*got) co_return Event{Event::Kind::closed, std::nullopt, {}};
  inbox.push_back(std::move(**got));
  co_return Event{Event::Kind::message, std::nullopt, {}};
}

// The timer's side of a race: it fires at `until`, either to try the next start or to give up on a
// silent child.
Task<Event> silence(Instant until) {
  (void)co_await kest::async::sleep_until(until);
  co_return Event{Event::Kind::silence, std::nullopt, {}};
}

// A release that marks its entry finished when it ends.
Task<void> run_release(Task<void> release, std::shared_ptr<std::atomic<bool>> finished) {
  co_await std::move(release);
  // Set only after the release has ended, because Followers::releasing reports true until then.
  finished->store(true);
}

// One coroutine owns the follows, the queue and the child, so these need no lock. Only the
// releases table and the status slots are shared with other threads.
class FollowTask {
 public:
  FollowTask(Tools tools, std::shared_ptr<Releases> releases, std::shared_ptr<Channel<Followed>> channel, Releaser releaser)
      : tools_(std::move(tools)),
        releases_(std::move(releases)),
        channel_(std::move(channel)),
        releaser_(std::move(releaser)) {}

  // Alternates between two phases: waiting, with no child, for a follow or for the end of a delay,
  // and running, with a child, until it fails or nothing is followed. A closed channel or a failed
  // race ends the task.
  Task<void> run() {
    auto& clock = kest::async::current_clock();
    for (;;) {
      // Waiting or backing off.
      if (follows_.empty() || (next_start_ && *next_start_ > clock.now())) {
        Event event;
        // With nothing followed there is nothing to start, so only a message can end the wait and
        // no timer is needed.
        if (follows_.empty()) {
          event = co_await next_message(*channel_, inbox_);
        } else {
          auto won = co_await kest::async::race(next_message(*channel_, inbox_), silence(*next_start_));
          if (!won) co_return;
          event = std::move(won->value);
        }
        if (event.kind == Event::Kind::closed) co_return;
        if (event.kind == Event::Kind::message) {
          // No child runs in this phase, so handling a message only updates the follows or queues
          // a decision, and has no write that could fail.
          if (!co_await handle(take_message())) co_return;
        }
        // Back to the check at the top: a new follow still waits out a delay in progress, while a
        // timer that fired lets the start go ahead.
        continue;
      }
      // Start.
      auto ex = co_await asio::this_coro::executor;
      auto started = start(tools_.host, ex);
      if (!started) {
        log::line("Kest drive's status could not be followed: ", started.error().message());
        failed(clock.now());
        continue;
      }
      running_ = std::move(*started);
      // A new child knows nothing, so it is first told of each volume followed, including those
      // that arrived while no child ran.
      std::string opening;
      for (const auto& [key, entry] : follows_) {
        auto line = follow_line(key, entry.point);
        if (line) opening += *line;
      }
      // Decisions go after the follow lines, so the child already knows the volumes they are for.
      for (auto& line : queued_) opening += line;
      // Cleared before the write, so a queued decision is sent to one child at most and is not
      // repeated to the next.
      queued_.clear();
      if (!co_await write_text(*running_, opening)) {
        end_child(clock.now());
        continue;
      }
      // The silence limit counts from here, so a child that never prints a line is ended as well.
      last_heard_ = clock.now();
      // Running.
      for (;;) {
        // Each pass starts the three waits anew. That loses nothing, because a message or output
        // taken by a losing wait stays in inbox_ or in the buffer.
        auto won = co_await kest::async::race(next_message(*channel_, inbox_), next_line(*running_),
                                              silence(last_heard_ + kFollowSilence));
        if (!won) co_return;
        Event event = std::move(won->value);
        // The event only says that a line is ready. Taking it may still turn it into ended, so
        // this has to come before the kinds are told apart.
        if (event.kind == Event::Kind::line) event = take_line(*running_);
        if (event.kind == Event::Kind::closed) {
          // The last sender is gone, so the child is dropped without counting a failure.
          running_.reset();
          co_return;
        }
        if (event.kind == Event::Kind::line) {
          // Any whole UTF-8 line counts as a sign of life, even one route() ignores. It also
          // clears the delay, so the next failure waits 1 s again.
          last_heard_ = clock.now();
          delay_.reset();
          next_start_.reset();
          route(event.line, last_heard_);
          continue;
        }
        if (event.kind == Event::Kind::silence) log::line(kFollowStopped);
        if (event.kind == Event::Kind::ended || event.kind == Event::Kind::silence) {
          end_child(clock.now());
          break;
        }
        // A message.
        const auto outcome = co_await handle(take_message());
        // A failed write means the child is no longer listening. The message isn't handled again,
        // but a follow is already in follows_ and goes into the next child's opening.
        if (!outcome) {
          end_child(clock.now());
          break;
        }
        if (!running_) break;  // the last unfollow stopped it
      }
    }
  }

 private:
  // Call only after a message event, since front() needs an inbox that isn't empty.
  Followed take_message() {
    Followed message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }

  // Handles one message; false when a write to the child failed.
  Task<bool> handle(Followed message) {
    const std::string key = follow_key(message.id);
    switch (message.kind) {
      case Followed::Kind::follow: {
        // Replaces an earlier follow of the same volume, along with its slot and number. It is
        // stored before the write, so a restart repeats it.
        follows_[key] = Entry{message.point, message.number, std::move(message.slot)};
        if (running_) {
          auto line = follow_line(message.id, message.point);
          if (line && !co_await write_text(*running_, *line)) co_return false;
        }
        co_return true;
      }
      case Followed::Kind::unfollow: {
        auto it = follows_.find(key);
        // Say follow 1 was replaced by follow 2: when handle 1 is dropped later, its unfollow
        // carries 1 while the entry holds 2, and is ignored.
        if (it == follows_.end() || it->second.number != message.number) co_return true;
        follows_.erase(it);
        if (!running_) co_return true;
        // With nothing left to follow the child is stopped outright instead of being sent an
        // unfollow line.
        if (follows_.empty()) {
          running_.reset();  // kills it; no failure
          co_return true;
        }
        Json line;
        line["unfollow"] = key;
        auto text = kest::json::dump(line);
        if (text && !co_await write_text(*running_, *text + "\n")) co_return false;
        co_return true;
      }
      case Followed::Kind::decide: {
        auto line = decide_line(message.id, std::move(message.decision));
        // A decision that can't be written as a line is dropped, and this doesn't count as a
        // failure of the child.
        if (!line) co_return true;
        if (!running_) {
          // Kept in order until the next child is started.
          queued_.push_back(std::move(*line));
          co_return true;
        }
        co_return static_cast<bool>(co_await write_text(*running_, *line));
      }
    }
    co_return true;
  }

  // Acts on one line from the child. Lines that don't parse, and lines for volumes no longer
  // followed, are ignored.
  void route(const std::string& text, Instant now) {
    auto line = FollowLine::parse(text);
    if (!line) return;
    const std::string key = follow_key(line->id);
    auto it = follows_.find(key);
    if (it == follows_.end()) return;
    if (line->stopping) {
      std::lock_guard lock(releases_->mutex);
      auto found = releases_->entries.find(key);
      // The child may say more than once that a volume is stopping, but each follow gets only one
      // release.
      if (found != releases_->entries.end() && found->second.number == it->second.number) return;
      auto finished = std::make_shared<std::atomic<bool>>(false);
      // Entered as unfinished before the release is spawned and while the lock is held, so
      // releasing() can't miss it in between.
      releases_->entries[key] = Releases::Entry{it->second.number, finished};
      if (auto* runtime = kest::async::Runtime::current(); runtime && releaser_) {
        runtime->spawn(run_release(releaser_(tools_, key, it->second.point), finished));
      } else {
        // With no runtime or releaser nothing will run, so the entry is finished at once and
        // releasing() doesn't stay true for good.
        finished->store(true);
      }
      return;
    }
    std::optional<Reported> status = std::move(line->status);
    // The line carries this flag beside the status, and readers of the slot see only the status,
    // so it is copied over.
    if (status) status->repair_blocked = line->repair_blocked;
    std::lock_guard lock(it->second.slot->mutex);
    // A line without a status replaces the earlier one too, so latest() then reports none instead
    // of an old value.
    it->second.slot->value = Latest{now, std::move(status)};
  }

  // The child ends: dropped (killed), and a failure counted while volumes are followed.
  void end_child(Instant now) {
    running_.reset();
    failed(now);
  }

  void failed(Instant now) {
    // Without follows there is nothing to start again, so no delay is built up.
    if (follows_.empty()) return;
    std::chrono::nanoseconds next = delay_ ? *delay_ * 2 : std::chrono::nanoseconds(kFirstDelay);
    if (next < kFirstDelay) next = kFirstDelay;
    if (next > kLargestDelay) next = kLargestDelay;
    delay_ = next;
    next_start_ = now + next;
  }

  Tools tools_;
  std::shared_ptr<Releases> releases_;
  std::shared_ptr<Channel<Followed>> channel_;
  Releaser releaser_;
  std::map<std::string, Entry> follows_;
  // A message taken from the channel and not yet handled.
  std::deque<Followed> inbox_;
  std::vector<std::string> queued_;
  std::optional<std::chrono::nanoseconds> delay_;
  std::optional<Instant> next_start_;
  std::optional<Running> running_;
  Instant last_heard_{};
};

// Holds the shared pointer in the coroutine's own frame, which keeps the task alive until run()
// returns.
Task<void> follow_all(std::shared_ptr<FollowTask> task) { co_await task->run(); }

}  // namespace

// Upper-cases ASCII letters only, whatever the locale, so "ab-1" and "AB-1" name the same volume.
// The maps here and in the releases table are keyed by it.
std::string follow_key(std::string_view id) {
  std::string key(id);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

Result<std::string> follow_line(std::string_view id, const fs::path& point) {
  Json line;
  line["follow"] = std::string(id);
  line["point"] = point.string();
  auto text = kest::json::dump(line);
  if (!text) return kest::fail(std::move(text).error());
  return *text + "\n";
}

Result<std::string> decide_line(std::string_view id, Json decision) {
  if (!decision.is_object()) return kest::fail("a decision is an object");
  decision["decide"] = std::string(id);  // in place when present, else last
  auto text = kest::json::dump(decision);
  if (!text) return kest::fail(std::move(text).error());
  return *text + "\n";
}

FollowSender::~FollowSender() {
  // Followers and each Follow share this sender, so the channel closes, and the task ends, only
  // when the last of them lets go.
  if (channel) channel->close();
}

Follow& Follow::operator=(Follow&& other) noexcept {
  if (this != &other) {
    // The follow held so far is ended before it is overwritten. Moving the sender leaves `other`
    // without one, so its destructor sends nothing.
    drop();
    id_ = std::move(other.id_);
    sender_ = std::move(other.sender_);
    status_ = std::move(other.status_);
    releases_ = std::move(other.releases_);
    number_ = other.number_;
  }
  return *this;
}

Follow::~Follow() { drop(); }

void Follow::drop() {
  // No sender means an empty, moved-from or already dropped follow, so calling this twice is
  // harmless.
  if (!sender_) return;
  Followed message;
  message.kind = Followed::Kind::unfollow;
  message.id = id_;
  message.number = number_;
  (void)sender_->channel->try_send(std::move(message));
  // Let go only after the unfollow is sent, as this may be the last holder and close the channel.
  sender_.reset();
}

std::optional<Latest> Follow::value() const {
  if (!status_) return std::nullopt;
  std::lock_guard lock(status_->mutex);
  return status_->value;
}

// Returns the last status together with whether it is still fresh. A stale one is returned too,
// with false, so the caller decides what it is worth.
std::pair<std::optional<Reported>, bool> Follow::latest(Instant now, std::chrono::system_clock::time_point now_wall) const {
  auto latest = value();
  if (!latest || !latest->second) return {std::nullopt, false};
  std::optional<std::pair<Instant, Reported>> present(std::in_place, latest->first, *latest->second);
  const bool fresh = within(present, kFollowFresh, now, now_wall).has_value();
  return {std::move(latest->second), fresh};
}

std::pair<std::optional<Reported>, bool> Follow::latest() const {
  auto& clock = kest::async::current_clock();
  return latest(clock.now(), clock.system_now());
}

bool Follow::released() const {
  if (!releases_) return false;
  std::lock_guard lock(releases_->mutex);
  auto it = releases_->entries.find(follow_key(id_));
  // The number has to match, so a release of an earlier follow of the same volume doesn't count.
  // Unlike releasing(), this stays true after the release has finished.
  return it != releases_->entries.end() && it->second.number == number_;
}

void Follow::decide(Json decision) const {
  if (!sender_) return;
  Followed message;
  message.kind = Followed::Kind::decide;
  message.id = id_;
  message.decision = std::move(decision);
  (void)sender_->channel->try_send(std::move(message));
}

// An empty releaser is replaced by the regular release function.
Followers::Followers(Releaser releaser) : releaser_(releaser ? std::move(releaser) : Releaser(release)) {}

Follow Followers::follow(const Tools& tools, std::string id, fs::path point) {
  // The channel and the task are made once, by the first follow, so the tools given then serve all
  // later follows too.
  if (!sender_) {
    // Unbounded, so a send isn't refused for lack of room and callers need not wait.
    auto channel = std::make_shared<Channel<Followed>>(Channel<Followed>::unbounded);
    sender_ = std::shared_ptr<FollowSender>(new FollowSender{channel});
    auto task = std::make_shared<FollowTask>(tools, releases_, channel, releaser_);
    if (auto* runtime = kest::async::Runtime::current()) runtime->spawn(follow_all(std::move(task)));
  }
  // Numbers rise across all volumes and are not reused, which lets the task and the releases table
  // tell two follows of one volume apart.
  const uint64_t number = ++last_;
  auto slot = std::make_shared<StatusSlot>();
  Followed message;
  message.kind = Followed::Kind::follow;
  message.id = id;
  message.point = point;
  message.slot = slot;
  message.number = number;
  (void)sender_->channel->try_send(std::move(message));
  Follow follow;
  follow.id_ = std::move(id);
  follow.sender_ = sender_;
  follow.status_ = std::move(slot);
  follow.releases_ = releases_;
  follow.number_ = number;
  return follow;
}

// True from the moment a release is entered until it has ended, whichever follow of the volume it
// belongs to.
bool Followers::releasing(std::string_view id) const {
  std::lock_guard lock(releases_->mutex);
  auto it = releases_->entries.find(follow_key(id));
  return it != releases_->entries.end() && !it->second.finished->load();
}

}  // namespace ksd::drive
