// The write-back task: its passes, per-generation tasks and waits.
#include <algorithm>
#include <deque>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "retry/retry.h"
#include "remote/recognisers.h"
#include "writeback/blocking.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

namespace {

using store::Phase;
using Code = ::grpc::StatusCode;
using namespace std::chrono_literals;

// Runs write-back as one long coroutine that alternates passes with waits. Each pass collects
// finished generation tasks, spawns tasks for outstanding generations, then begins uploads and
// publishes ordered work in turn. Spawned tasks hand their results back through the shared Done
// queue, so the loop alone touches its running and retry maps and they need no lock. The outcome
// of a pass picks the longest next wait, which a wake-up, an allowance change or a finished task
// can cut short.
constexpr size_t kMostTasks = 64;
constexpr nanoseconds kIdle = 2s, kSoon = 250ms;

struct Finished {
  uint64_t id = 0;
  Result<void> result;
};

// Results of per-generation tasks as they end, and the signal that one did.
struct Done {
  std::mutex mutex;
  std::deque<Finished> finished;
  kest::async::Notify ended;

  void put(Finished f) {
    {
      std::lock_guard lock(mutex);
      finished.push_back(std::move(f));
    }
    // Signalled after the lock is released, so a woken reader does not run straight into a held
    // mutex.
    ended.notify_one();
  }
  std::optional<Finished> take() {
    std::lock_guard lock(mutex);
    if (finished.empty()) return std::nullopt;
    Finished f = std::move(finished.front());
    finished.pop_front();
    return f;
  }
};

struct Retry {
  Instant next{};
  // The step before jitter, kept so that the next backoff grows from it and not from the
  // randomised wait.
  nanoseconds delay{0};
  std::string reason;
};

// Turns an exception into an INTERNAL error, so the spawned task still reaches its put. Without
// that the key would stay in the running map and its generation would not be started again.
kest::async::Task<Result<void>> one_generation(std::shared_ptr<Writeback> w, store::GenerationRow row) {
  try {
    auto advancing = w->advance(std::move(row));
    co_return co_await std::move(advancing);
  } catch (...) {
    co_return fail(own(Code::INTERNAL, kest::async::detail::describe_exception(std::current_exception())));
  }
}

// Drops the changed value so that this wait has the same result type as the others in the race.
kest::async::Task<kest::Result<>> allowance(store::Store& store, uint64_t seen) {
  auto waiting = store.allowances().changed(seen);
  auto changed = co_await std::move(waiting);
  if (!changed) co_return kest::unexpected(changed.error());
  co_return kest::Result<>{};
}

// Nothing else can reach this local Notify, so the task stands in for an absent contestant and
// cannot win by being notified.
kest::async::Task<kest::Result<>> never() {
  kest::async::Notify none;
  auto waiting = none.notified();
  co_return co_await std::move(waiting);
}

void raise(kest::async::Watch<uint64_t>* progress) {
  if (progress) progress->set(progress->get() + 1);
}

}  // namespace

// Replaces each http or https link up to the next space, tab or line break, so punctuation
// attached to a link goes with it.
std::string redacted(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t http = text.find("http://", at), https = text.find("https://", at);
    // npos is the largest size_t, so the minimum is the nearer link and is npos only when neither
    // scheme is found.
    const size_t link = std::min(http, https);
    if (link == std::string_view::npos) break;
    out.append(text.substr(at, link - at));
    out += "[redacted]";
    const size_t end = text.find_first_of(" \t\r\n", link);
    at = end == std::string_view::npos ? text.size() : end;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string reason(const Error& error) {
  if (const Status* status = error.remote()) return redacted(status->message);
  return redacted(error.display());
}

kest::async::Task<void> Writeback::run(std::shared_ptr<Writeback> w, Signals signals) {
  auto* runtime = kest::async::Runtime::current();
  kest::async::TaskSet tasks(runtime->io_context().get_executor());
  auto done = std::make_shared<Done>();
  std::map<uint64_t, Key> running;
  std::map<Key, Retry> retries;
  uint64_t next_id = 0;
  nanoseconds delay = kFirstDelay;
  std::optional<std::string> pass_reason;
  // Read before the first pass, so a change made during that pass still ends the wait after it.
  uint64_t allowance_seen = w->store().allowances().version();

  // A finished per-generation task: its reason, its retry schedule.
  auto handle = [&](Finished f) {
    std::optional<std::string> why;
    if (!f.result) {
      why = reason(f.result.error());
      if (signals.access && access_denied(f.result.error())) signals.access->notify_one();
    }
    auto found = running.find(f.id);
    if (found == running.end()) return;
    const Key key = found->second;
    running.erase(found);
    bool progressed;
    {
      std::lock_guard lock(w->progressed_mutex);
      // Erasing both reads and clears the mark, and happens on success too, so a later attempt
      // does not inherit it.
      progressed = w->progressed.erase(key) > 0;
    }
    if (f.result) {
      retries.erase(key);
      return;
    }
    auto entry = retries.find(key);
    // A task that got somewhere before failing starts again from the first delay; only repeated
    // failures without progress back off further.
    const nanoseconds next = progressed || entry == retries.end() ? kFirstDelay : retry::backoff(entry->second.delay);
    retries[key] = Retry{w->now() + retry::jitter(next), next, why.value_or("")};
  };
  // The error of the last pass comes first, then the first waiting retry in key order, then a
  // retry note. A retry whose task is running again is passed over, as its outcome is still open.
  auto publish_reason = [&] {
    std::optional<std::string> text = pass_reason;
    if (!text) {
      for (const auto& [key, retry] : retries) {
        const bool busy = std::any_of(running.begin(), running.end(), [&](const auto& r) { return r.second == key; });
        if (!busy) {
          text = retry.reason;
          break;
        }
      }
    }
    if (!text) {
      std::lock_guard lock(w->notes_mutex);
      if (!w->retry_notes.empty()) text = w->retry_notes.begin()->second;
    }
    // Set only on a change, so the same text is not published again.
    if (signals.reason && signals.reason->get() != text) signals.reason->set(text);
  };

  while (true) {
    // 1. Collect what finished.
    while (auto f = done->take()) {
      handle(std::move(*f));
      raise(signals.progress);
    }
    // 2-3. Spawn tasks for generations that can take a step.
    const Instant now = w->now();
    auto reading = blocking([&w] { return w->store().outstanding(); });
    auto read = co_await std::move(reading);
    // A failed read only skips spawning; existing retry schedules are kept for the next pass.
    if (read) {
      std::set<Key> outstanding;
      for (const auto& row : *read) outstanding.insert({row.generation.ino, row.generation.generation});
      std::erase_if(retries, [&](const auto& entry) { return !outstanding.contains(entry.first); });
      for (const auto& row : *read) {
        if (running.size() >= kMostTasks) break;
        const auto& g = row.generation;
        const Key key{g.ino, g.generation};
        if (std::any_of(running.begin(), running.end(), [&](const auto& r) { return r.second == key; })) continue;
        if (auto retry = retries.find(key); retry != retries.end() && retry->second.next > now) continue;
        if (g.phase != Phase::local_ready && g.phase != Phase::begun && g.phase != Phase::announced) continue;
        const uint64_t id = next_id++;
        running[id] = key;
        // The lambda captures nothing and takes its state as parameters, which live in the
        // coroutine frame; captures would die with the lambda object while the task still runs.
        auto task = [](std::shared_ptr<Writeback> w, store::GenerationRow row, std::shared_ptr<Done> done,
                       uint64_t id) -> kest::async::Task<> {
          auto step = one_generation(std::move(w), std::move(row));
          auto result = co_await std::move(step);
          done->put(Finished{id, std::move(result)});
        }(w, g, done, id);
        tasks.spawn(std::move(task));
      }
    }
    // 4-8. Begin uploads, publish, and combine the two.
    publish_reason();
    const uint64_t starved_before = w->starve_count.load();
    auto beginning = w->begin();
    auto began = co_await std::move(beginning);
    auto publishing = w->ordered(signals.guard);
    auto published = co_await std::move(publishing);
    std::optional<Error> error;
    bool more = false;
    // A publishing error wins. If publishing did something, the next pass follows at once and an
    // error from begin is dropped; that error counts only when publishing had nothing to do.
    if (!published) {
      error = std::move(published.error());
    } else if (*published) {
      more = true;
    } else if (!began) {
      error = std::move(began.error());
    } else {
      more = *began == Step::did_something;
    }
    // 9-11. Progress, access and the reason.
    raise(signals.progress);
    // The exchange clears the flag, so one loss is signalled once.
    const bool lost = w->lost_access.exchange(false);
    if (signals.access && (lost || (error && access_denied(*error)))) signals.access->notify_one();
    pass_reason = error ? std::optional<std::string>(reason(*error)) : std::nullopt;
    publish_reason();

    // 12. The next wait.
    if (more) {
      delay = kFirstDelay;
      auto yielding = w->clock().sleep_until(w->now());
      (void)co_await std::move(yielding);
      continue;
    }
    nanoseconds wait{0};
    if (!error) {
      delay = w->soon.load() ? kSoon : kIdle;
      wait = delay;
      std::lock_guard lock(w->delete_due_mutex);
      // The extra millisecond puts the wake-up past the due time: a delete due in 300 ms is looked
      // at after 301.
      if (w->delete_due) wait = std::min(wait, *w->delete_due + 1ms);
    } else {
      // The starve count moved during this pass, so the next one starts at once instead of backing
      // off.
      if (w->starve_count.load() != starved_before) {
        delay = kFirstDelay;
        continue;
      }
      delay = retry::backoff(delay);
      nanoseconds asked{0};
      if (const Status* status = error->remote()) asked = remote::retry_after(*status).value_or(0s);
      // A delay the service asked for is a lower bound and is not jittered.
      wait = std::max(retry::jitter(delay), asked);
    }
    for (const auto& [key, retry] : retries)
      if (retry.next > now) wait = std::min(wait, retry.next - now);
    {
      std::lock_guard lock(w->parked_mutex);
      for (const auto& [repo, parked] : w->parked_repos)
        if (parked.until > now) wait = std::min(wait, parked.until - now);
    }

    // 13. Wait for the first of: a wake-up, an allowance change, a finished task, the time.
    std::vector<kest::async::Task<kest::Result<>>> contestants;
    // The order of these pushes fixes the indexes that the switch below tests.
    contestants.push_back(signals.wake ? signals.wake->notified() : never());
    contestants.push_back(allowance(w->store(), allowance_seen));
    contestants.push_back(running.empty() ? never() : done->ended.notified());
    contestants.push_back(w->clock().sleep_until(now + wait));
    auto racing = kest::async::race(std::move(contestants));
    auto winner = co_await std::move(racing);
    if (!winner) co_return;  // cancelled: the engine is going
    switch (winner->index) {
      case 0:
        delay = kFirstDelay;
        break;
      case 1:
        allowance_seen = w->store().allowances().version();
        w->allowance_epoch.fetch_add(1);
        delay = w->allowed();
        break;
      case 2:
        // Takes one result; the drain at the top of the loop collects the rest. The pass delay is
        // left alone, so a finishing task does not reset the backoff of failing passes.
        if (auto f = done->take()) {
          handle(std::move(*f));
          raise(signals.progress);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace ksfs_mount::writeback
