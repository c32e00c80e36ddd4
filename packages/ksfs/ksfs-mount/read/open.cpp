// The foreground read path: binding a handle to local bytes or an opened remote
// version, opening remote versions with OpenRead (waiting for acceptance and for bytes
// that are not ready yet), and the head, resync and refresh helpers.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/async/race.h"
#include "base/async/timer.h"
#include "read/blocking.h"
#include "read/reader.h"
#include "read/slice.h"
#include "remote/recognisers.h"

namespace ksfs_mount::read {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using kest::async::Task;

namespace {

constexpr size_t kMostStalled = 1024;

kest::unexpected<Errno> refuse(Errno error) { return kest::unexpected<Errno>(error); }

bool expired(const Status& status) { return status.message.starts_with("EXPIRED"); }

bool not_yet_accepted(const Status& status) {
  return status.code == StatusCode::UNAVAILABLE && status.message.find("not yet accepted") != std::string::npos;
}

// Sends the request made by `call` again every 100 ms while the service says it has
// not yet accepted the sequence asked for, until `wait` has passed.
template <class F>
auto fresh(std::chrono::nanoseconds wait, F call) -> decltype(call()) {
  const auto deadline = kest::async::current_clock().now() + wait;
  for (;;) {
    auto answer = co_await call();
    if (answer || !not_yet_accepted(answer.error()) || kest::async::current_clock().now() >= deadline)
      co_return answer;
    (void)co_await kest::async::sleep_for(100ms);
  }
}

v1::RepositoryRef reference(const store::Binding& binding) {
  v1::RepositoryRef ref;
  ref.set_workspace_id(binding.workspace_id);
  ref.set_repo_id(binding.repo_id);
  return ref;
}

store::Repository repository_of(const store::Binding& binding) {
  return {binding.workspace_id, binding.repo_id, binding.branch_id};
}

uint64_t length_of(const Opened& opened) { return opened ? opened->length() : 0; }

// Binds the handle to the remote version opened (none for an empty file), keeping the
// modification time of the version it showed.
void bind_remote(Handle& handle, const std::optional<Version>& shown, Opened opened) {
  Version bound;
  if (shown) bound.mtime = shown->mtime;
  bound.revision = opened ? std::optional(opened->revision_id) : (shown ? shown->revision : std::nullopt);
  if (opened) bound.admission = opened->admission_id;
  bound.size = length_of(opened);
  handle.set_version(std::move(bound));
  handle.source() = Handle::Remote{opened ? std::make_unique<Bound>(std::move(*opened)) : nullptr};
}

store::Source store_source(const Handle::Source& source) {
  if (const auto* capture = std::get_if<Handle::Capture>(&source)) return store::Source{capture->generation};
  return store::Source{};
}

Handle::Source handle_source(const store::Source& source) {
  if (source.generation) return Handle::Capture{*source.generation};
  return Handle::Work{};
}

}  // namespace

Errno watch_errno(const PinFailure& failure) {
  if (const auto* status = std::get_if<Status>(&failure)) return errno_of(*status);
  return Errno::from(std::get<store::Error>(failure));
}

void Handle::set_version(std::optional<Version> version) {
  auto next = version ? std::make_shared<const Version>(std::move(*version)) : nullptr;
  std::lock_guard lock(mutex_);
  version_ = std::move(next);
}

Task<void> Handle::unbind() {
  auto guard = co_await source_lock_.lock();
  source_.reset();
  if (guard) guard->unlock();
  set_version(std::nullopt);
}

void Reader::set_pin(Pin pin) {
  std::lock_guard lock(pin_mutex_);
  pin_ = std::move(pin);
}

bool Reader::stalled(const std::string& admission) const {
  std::lock_guard lock(stalled_mutex_);
  return stalled_admissions_.contains(admission);
}

void Reader::stall(const std::string& admission) {
  std::lock_guard lock(stalled_mutex_);
  if (stalled_admissions_.contains(admission)) return;
  if (stalled_admissions_.size() >= kMostStalled) stalled_admissions_.erase(stalled_admissions_.begin());
  stalled_admissions_.insert(admission);
}

void Reader::unstall(const std::string& key) {
  std::lock_guard lock(stalled_mutex_);
  stalled_admissions_.erase(key);
}

namespace {

// Completes when the counter moves past `seen`.
Task<kest::Result<>> admissions_moved(kest::async::Watch<uint64_t>* admissions, uint64_t seen) {
  auto changing = admissions->changed(seen);
  auto changed = co_await std::move(changing);
  if (!changed) co_return kest::unexpected(changed.error());
  co_return kest::Result<>{};
}

// Completes with the next batch of invalidations, or an error of the receiver.
Task<kest::Result<>> invalidated(std::shared_ptr<store::Store::Batches::Receiver> batches) {
  auto receiving = batches->recv();
  auto got = co_await std::move(receiving);
  (void)got;
  co_return kest::Result<>{};
}

Task<kest::Result<>> tick() {
  auto sleeping = kest::async::sleep_for(1s);
  auto slept = co_await std::move(sleeping);
  if (!slept) co_return kest::unexpected(slept.error());
  co_return kest::Result<>{};
}

}  // namespace

Task<Answer<void>> Reader::await_empty(uint64_t ino, store::Binding binding) {
  const std::optional<std::string> lease = this->lease(repository(binding));
  auto choose = [self = shared_from_this(), ino, binding, lease]() -> store::Result<Answer<v1::ReadSelector>> {
    return self->selector(ino, binding, std::nullopt, lease);
  };
  auto chosen = co_await blocking_store(std::move(choose));
  if (!chosen) co_return refuse(chosen.error());
  if (!*chosen) co_return refuse(chosen->error());
  const v1::ReadSelector selector = std::move(**chosen);
  const Instant give_up = now() + options_.open_deadline;
  auto& admissions = store_->admissions();
  const std::string key = "empty:" + binding.node_id;
  for (;;) {
    const uint64_t seen = admissions.version();
    auto batches = std::make_shared<store::Store::Batches::Receiver>(store_->invalidations());
    auto send = [&]() {
      v1::OpenReadRequest request;
      *request.mutable_repository() = reference(binding);
      *request.mutable_selector() = selector;
      request.set_node_id(binding.node_id);
      request.set_direct(direct());
      request.set_download(false);
      return remote_->open_read(std::move(request));
    };
    auto reply = co_await fresh(options_.wait_deadline, send);
    bool wait = false;
    if (!reply) {
      wait = reply.error().message.size() >= 9 && reply.error().message.starts_with("NOT_READY");
    } else if (reply->length() > 0) {
      // The service has content: wait while the store still shows the file empty.
      auto read = [store = store_, ino]() -> store::Result<store::Attributes> {
        auto guard = store->shared_guard(ino);
        return store->attributes(ino);
      };
      auto attributes = co_await blocking_store(std::move(read));
      if (!attributes) co_return refuse(attributes.error());
      wait = attributes->length && *attributes->length == 0;
    }
    if (!wait) {
      unstall(key);
      co_return Answer<void>{};
    }
    {
      std::lock_guard lock(stalled_mutex_);
      if (stalled_admissions_.contains(key)) co_return refuse(Errno::Io);
      if (now() >= give_up) {
        if (stalled_admissions_.size() >= kMostStalled) stalled_admissions_.erase(stalled_admissions_.begin());
        stalled_admissions_.insert(key);
        co_return refuse(Errno::Io);
      }
    }
    // Whatever comes first: a new admission, an invalidation batch or a second passing.
    std::vector<Task<kest::Result<>>> wakes;
    wakes.push_back(admissions_moved(&admissions, seen));
    wakes.push_back(invalidated(batches));
    wakes.push_back(tick());
    auto racing = kest::async::race(std::move(wakes), kest::async::RaceStart::random);
    auto woke = co_await std::move(racing);
    if (!woke) co_return refuse(Errno::Io);
  }
}

size_t Reader::stalled_count() const {
  std::lock_guard lock(stalled_mutex_);
  return stalled_admissions_.size();
}

Answer<void> Reader::read_from(Handle& handle, uint64_t generation) {
  if (handle.published_as()) return {};
  auto published = store_->published_as(handle.ino(), generation);
  if (!published) return refuse(Errno::from(published.error()));
  handle.set_published_as(std::move(*published));
  return {};
}

Task<Answer<void>> Reader::pin(const store::Binding& binding, bool keep_cursor) {
  Pin pin;
  {
    std::lock_guard lock(pin_mutex_);
    pin = pin_;
  }
  if (!pin) co_return refuse(Errno::Io);
  auto pinned = co_await pin(options_.wait_deadline, store_, remote_, repository_of(binding), keep_cursor);
  if (!pinned) co_return refuse(watch_errno(pinned.error()));
  co_return Answer<void>();
}

Task<Answer<std::pair<uint64_t, std::string>>> Reader::head(store::Binding binding) {
  using Head = std::pair<uint64_t, std::string>;
  auto store = store_;
  const std::string repo = binding.repo_id;
  auto look = [store, repo] { return store->cursor(repo); };
  auto cursor = co_await blocking_store(look);
  if (!cursor) co_return refuse(cursor.error());
  if (*cursor && !(*cursor)->head_revision_id.empty())
    co_return Head{static_cast<uint64_t>((*cursor)->after_seq), (*cursor)->head_revision_id};
  auto pinned = co_await pin(binding, true);
  if (!pinned) co_return refuse(pinned.error());
  cursor = co_await blocking_store(look);
  if (!cursor) co_return refuse(cursor.error());
  if (!*cursor || (*cursor)->head_revision_id.empty()) co_return refuse(Errno::Io);
  co_return Head{static_cast<uint64_t>((*cursor)->after_seq), (*cursor)->head_revision_id};
}

Task<Answer<void>> Reader::resync(store::Binding binding) { co_return co_await pin(binding, false); }

Task<Answer<bool>> Reader::refresh(uint64_t ino) {
  auto store = store_;
  auto find = [store, ino] { return store->binding(ino); };
  auto binding = co_await blocking_store(find);
  if (!binding) co_return refuse(binding.error());
  if (!*binding) co_return refuse(Errno::NoEntry);
  const store::Binding bound = **binding;
  const auto deadline = now() + options_.wait_deadline;
  for (;;) {
    auto head = co_await this->head(bound);
    if (!head) co_return refuse(head.error());
    v1::StatRequest request;
    *request.mutable_repository() = reference(bound);
    *request.mutable_selector() = at_revision(head->second);
    request.set_node_id(bound.node_id);
    request.set_include_metadata(false);
    auto reply = co_await remote_->stat(std::move(request));
    std::vector<v1::Entry> entries;
    bool found = false;
    if (reply) {
      entries.push_back(reply->entry());
      found = true;
    } else if (remote::missing_node(reply.error())) {
      found = false;
    } else if (expired(reply.error())) {
      // An expired view is pinned afresh and asked again, but never past the deadline.
      if (now() >= deadline) co_return refuse(Errno::Io);
      auto resynced = co_await resync(bound);
      if (!resynced) co_return refuse(resynced.error());
      continue;
    } else {
      co_return refuse(errno_of(reply.error()));
    }
    auto fill = [store, ino, revision = head->second, seq = head->first, entries = std::move(entries)] {
      return store->fill(ino, revision, seq, entries, false);
    };
    auto took = co_await blocking_store(std::move(fill));
    if (!took) co_return refuse(took.error());
    if (*took) co_return found;
    if (now() >= deadline) co_return refuse(Errno::Io);
  }
}

Task<Answer<Opened>> Reader::open(uint64_t ino, store::Binding binding, std::optional<std::string> pin,
                                  std::optional<Glance> looked) {
  auto plan = co_await planned(ino, binding, pin, looked);
  if (!plan) co_return refuse(plan.error());
  if (*plan) co_return std::move(*plan);
  // While the repository's watch is live, the opened version becomes a plan.
  // The plan and the selector of an unpinned open both take the acknowledged sequence:
  // one look at the store gives it to both.
  std::optional<Plan> ticket;
  const store::Repository repository_ref = repository_of(binding);
  const std::optional<uint64_t> heard = store_->heard(repository_ref);
  const uint64_t sent = heard ? store_->invalidations_sent() : 0;
  uint64_t acked = looked ? looked->acked : 0;
  if ((heard || !pin) && !looked) {
    auto store = store_;
    auto seq = [store, ino] { return store->acked_seq(ino); };
    auto read = co_await blocking_store(std::move(seq));
    if (!read) co_return refuse(read.error());
    acked = *read;
  }
  if (heard) {
    ticket = Plan{Bound{}, repository_ref, pin, *heard, sent, acked, 0};
    std::lock_guard lock(plans_mutex_);
    ticket->order = plans_.next();
  }
  const RepositoryKey key = repository(binding);
  const std::optional<std::string> lease = this->lease(key);
  v1::ReadSelector selector = selecting(binding, pin, acked, lease);

  const Instant deadline = now() + options_.open_deadline;
  std::optional<std::string> last_admission;
  Instant last_change = now();
  bool late_retry = false;
  auto& changes = store_->admissions();
  uint64_t seen = changes.version();
  for (;;) {
    auto send = [&]() {
      v1::OpenReadRequest request;
      *request.mutable_repository() = reference(binding);
      *request.mutable_selector() = selector;
      request.set_node_id(binding.node_id);
      request.set_direct(direct());
      request.set_download(false);
      return remote_->open_read(std::move(request));
    };
    auto reply = co_await fresh(options_.wait_deadline, send);
    if (reply) {
      {
        std::lock_guard lock(stalled_mutex_);
        stalled_admissions_.erase(reply->admission_id());
      }
      auto bound = Bound::opened_from(ino, key, binding.node_id, lease, *reply, now());
      if (!bound) co_return refuse(Errno::Io);
      if (ticket) {
        ticket->bound = *bound;
        std::lock_guard lock(plans_mutex_);
        plans_.keep(ino, std::move(*ticket));
      }
      co_return Opened(std::move(*bound));
    }
    const Status& failure = reply.error();
    if (failure.code == StatusCode::NOT_FOUND && failure.message.ends_with("not found: content"))
      co_return Opened();
    if (pin && (failure.code == StatusCode::NOT_FOUND || expired(failure))) co_return refuse(Errno::Stale);
    if (!failure.message.starts_with("NOT_READY")) co_return refuse(errno_of(failure));

    // The bytes are not ready: see whether the selection moves on.
    auto ask = [&]() {
      v1::StatRequest request;
      *request.mutable_repository() = reference(binding);
      *request.mutable_selector() = selector;
      request.set_node_id(binding.node_id);
      request.set_include_metadata(false);
      return remote_->stat(std::move(request));
    };
    auto stat = co_await fresh(options_.wait_deadline, ask);
    if (!stat) co_return refuse(errno_of(stat.error()));
    if (!stat->has_entry() || !stat->entry().has_selection()) co_return refuse(Errno::Io);
    const v1::Selection& selection = stat->entry().selection();
    bool advances = false;
    std::optional<std::string> admission;
    if (!selection.admission_id().empty()) admission = selection.admission_id();
    if (selection.state() == v1::CONTENT_STATE_READY && selection.length() != 0) {
      selector.set_min_repo_seq(std::max(selector.min_repo_seq(), stat->observed_repo_seq()));
      advances = true;
    } else if (selection.state() == v1::CONTENT_STATE_PENDING || selection.state() == v1::CONTENT_STATE_READY) {
      if (admission != last_admission) {
        if (last_admission) last_change = now();
        last_admission = admission;
      }
    } else {
      co_return refuse(Errno::Io);
    }

    if (now() < deadline) {
      late_retry = false;
      if (advances) continue;
      if (admission && stalled(*admission)) co_return refuse(Errno::Io);
      auto wait = changes.changed(seen);
      auto woke = co_await kest::async::with_timeout(1s, std::move(wait));
      if (woke) seen = *woke;
      continue;
    }
    if (advances) {
      if (late_retry) co_return refuse(Errno::Io);
      late_retry = true;
      continue;
    }
    if (last_admission && now() - last_change >= options_.open_deadline) stall(*last_admission);
    co_return refuse(Errno::Io);
  }
}

Task<Answer<Opened>> Reader::open_shown(uint64_t ino, store::Binding binding, std::optional<Version> shown,
                                        std::optional<Glance> looked) {
  std::optional<std::string> pin;
  if (shown) pin = shown->revision;
  auto opened = co_await open(ino, binding, pin, std::move(looked));
  if (pin && !opened && opened.error() == Errno::Stale) opened = co_await open(ino, binding, std::nullopt);
  if (shown && opened && length_of(*opened) != shown->size) {
    if (!options_.sizes_through_reader) unshow(ino);
    co_return refuse(Errno::Stale);
  }
  co_return opened;
}

namespace {

// What a handle's first read finds in the store: its local bytes, or else its newest
// capture of the shown length, its binding and its place.
struct First {
  std::optional<std::pair<store::Source, std::vector<uint8_t>>> local;
  std::optional<std::optional<store::Binding>> binding;
  std::optional<std::pair<uint64_t, std::string>> place;
  std::optional<Glance> looked;  // for the open's plan and selector
};

// The first read's lookups, on a thread that may block: the bytes [offset, offset + size)
// of the local file, else the rest. `shown_size` is the size of a version with no revision.
store::Result<First> look_first_in(const std::shared_ptr<store::Store>& store, uint64_t ino, uint64_t offset,
                                   uint64_t size, std::optional<uint64_t> shown_size, bool walks) {
  First found;
  // A file without local bytes has its sequence, admission and place read in one view.
  auto remote = STORE_TRY(store->remote_look(ino, walks));
  if (!remote) {
    found.local = STORE_TRY(store->read_file(ino, std::nullopt, offset, size));
    if (found.local) return found;
  }
  if (shown_size) {
    auto newest = STORE_TRY(store->newest_capture(ino));
    if (newest && newest->length == *shown_size) {
      found.local = STORE_TRY(store->read_file(ino, store::Source{newest->generation}, offset, size));
      if (found.local) return found;
    }
  }
  found.binding = STORE_TRY(store->binding(ino));
  if (*found.binding && !(*found.binding)->node_id.empty()) {
    Glance looked;
    looked.acked = remote ? remote->acked : STORE_TRY(store->acked_seq(ino));
    looked.admission = remote ? remote->admission : STORE_TRY(store->cached_admission(ino));
    found.looked = std::move(looked);
  }
  if (walks && remote && !remote->unplaced) {
    found.place = std::move(remote->place);
  } else if (walks) {
    auto place = store->view_place(store->target(ino));
    if (place && *place) found.place = std::move(**place);
  }
  return found;
}

std::optional<uint64_t> shown_size_of(const std::optional<Version>& version) {
  return version && !version->revision ? std::optional(version->size) : std::nullopt;
}

}  // namespace

std::optional<Reader::BoundNow> Reader::bind_now(Handle& handle) {
  if (kest::async::Runtime::current() != nullptr) return std::nullopt;
  auto locked = handle.source_lock().try_lock();
  if (!locked || handle.source()) return std::nullopt;
  const std::optional<Version> version = handle.version();
  // A version shown without a revision may be a capture's: read() looks at those first.
  if (version && !version->revision) return std::nullopt;
  const uint64_t ino = handle.ino();
  // Without a plan there is nothing to bind here: the store is not asked.
  {
    std::lock_guard plans(plans_mutex_);
    if (!plans_.contains(ino)) return std::nullopt;
  }
  const bool walks = walking();
  // The inode's shared guard taken only when free now: held, it lets the look's own take
  // it at once, since neither a writer's guard nor a taking capture can start meanwhile.
  auto guard = store_->shared_guard_now(store_->target(ino));
  if (!guard) return std::nullopt;
  auto looked = store_->remote_look(ino, walks);
  // Failed, or local bytes (written or captured here): read() answers those.
  if (!looked || !*looked) return std::nullopt;
  const store::Store::RemoteLook& remote = **looked;
  if (walks && remote.unplaced) return std::nullopt;
  auto binding = store_->binding(ino);
  if (!binding || !*binding || (*binding)->node_id.empty()) return std::nullopt;
  std::optional<std::string> pin;
  if (version) pin = version->revision;
  auto bound = planned_now(ino, **binding, pin, Glance{remote.acked, remote.admission});
  if (!bound || (version && bound->length() != version->size)) return std::nullopt;
  bind_remote(handle, version, std::move(bound));
  locked->unlock();
  BoundNow done;
  if (walks) done.place = remote.place;
  return done;
}

Task<Answer<std::vector<uint8_t>>> Reader::read(std::shared_ptr<Handle> handle, uint64_t offset, uint64_t size,
                                                Into* into) {
  using Out = Answer<std::vector<uint8_t>>;
  auto locked = co_await handle->source_lock().lock();
  if (!locked) co_return refuse(Errno::Io);
  const uint64_t ino = handle->ino();
  auto store = store_;
  auto& source = handle->source();

  // Local bytes: the named source, or whatever the store holds for the inode.
  auto read_local = [store, ino, offset, size](std::optional<store::Source> named) {
    return store->read_file(ino, named, offset, size);
  };
  // Passes bytes read from `from` on, learning a capture's published admission.
  auto local_answer = [&](const store::Source& from, std::vector<uint8_t> bytes) -> Out {
    if (from.generation) {
      auto learned = read_from(*handle, *from.generation);
      if (!learned) return refuse(learned.error());
    }
    return bytes;
  };

  bool lost = false;
  if (!source || !std::holds_alternative<Handle::Remote>(*source)) {
    const std::optional<Version> version = handle->version();
    const bool unpinned = version && !version->revision;
    // A handle's first read takes its local bytes, or else its newest capture of the
    // shown length, its binding and its place in one blocking job.
    std::optional<First> first;
    if (!source) {
      auto look = [store, ino, offset, size, shown_size = shown_size_of(version), walks = walking()] {
        return look_first_in(store, ino, offset, size, shown_size, walks);
      };
      Answer<First> looked = co_await blocking_store(std::move(look));
      if (!looked) co_return refuse(looked.error());
      if (looked->local) {
        source = handle_source(looked->local->first);
        co_return local_answer(looked->local->first, std::move(looked->local->second));
      }
      first = std::move(*looked);
    }
    std::optional<store::Source> named;
    if (source) named = store_source(*source);
    auto read_named = [read_local, named] { return read_local(named); };
    Answer<std::optional<std::pair<store::Source, std::vector<uint8_t>>>> got;
    if (!first) got = co_await blocking_store(std::move(read_named));
    if (!got) co_return refuse(got.error());
    if (*got) {
      source = handle_source((*got)->first);
      co_return local_answer((*got)->first, std::move((*got)->second));
    }
    if (source && std::holds_alternative<Handle::Work>(*source)) {
      // The working copy was captured: go on reading the newest capture.
      auto look = [store, ino] { return store->newest_capture(ino); };
      auto newest = co_await blocking_store(std::move(look));
      if (!newest) co_return refuse(newest.error());
      if (!*newest) co_return refuse(Errno::Stale);
      const store::Source capture{(*newest)->generation};
      auto read_capture = [read_local, capture] { return read_local(capture); };
      auto again = co_await blocking_store(std::move(read_capture));
      if (!again) co_return refuse(again.error());
      if (!*again) co_return refuse(Errno::Stale);
      source = Handle::Capture{(*newest)->generation};
      co_return local_answer(capture, std::move((*again)->second));
    }
    lost = source.has_value();  // a capture that was reclaimed

    // Choose the remote version.
    if (unpinned && !lost && !first) {
      auto look = [store, ino] { return store->newest_capture(ino); };
      auto newest = co_await blocking_store(std::move(look));
      if (!newest) co_return refuse(newest.error());
      if (*newest && (*newest)->length == version->size) {
        const store::Source capture{(*newest)->generation};
        auto read_capture = [read_local, capture] { return read_local(capture); };
        auto got_capture = co_await blocking_store(std::move(read_capture));
        if (!got_capture) co_return refuse(got_capture.error());
        if (*got_capture) {
          source = Handle::Capture{(*newest)->generation};
          co_return local_answer(capture, std::move((*got_capture)->second));
        }
      }
    }
    auto find = [store, ino] { return store->binding(ino); };
    Answer<std::optional<store::Binding>> binding;
    if (first)
      binding = std::move(*first->binding);
    else
      binding = co_await blocking_store(std::move(find));
    if (!binding) co_return refuse(binding.error());
    if (!*binding) co_return refuse(Errno::NoEntry);
    Opened opened;
    if ((*binding)->node_id.empty()) {
      auto was_removed = [store, ino] { return store->removed(ino); };
      auto removed = co_await blocking_store(std::move(was_removed));
      if (!removed) co_return refuse(removed.error());
      if (*removed) co_return refuse(Errno::Stale);
    } else {
      // Named, not a temporary in the co_await: g++ 12 would destroy that twice.
      std::optional<Glance> looked;
      if (first) looked = std::move(first->looked);
      auto answer = co_await open_shown(ino, **binding, version, std::move(looked));
      if (!answer) co_return refuse(answer.error() == Errno::NoEntry ? Errno::Stale : answer.error());
      opened = std::move(*answer);
    }
    if (lost) {
      const auto published = handle->published_as();
      if (!opened || !published || opened->admission_id != *published) co_return refuse(Errno::Stale);
    } else if (opened && unpinned && opened->admission_id != (*binding)->admission_id) {
      co_return refuse(Errno::Stale);
    }
    bind_remote(*handle, version, std::move(opened));
    if (first) {
      if (first->place && walking()) walked(ino, first->place->first, first->place->second);
    } else if (walking()) {
      auto place_of = [store, ino] { return store->view_place(store->target(ino)); };
      auto place = co_await blocking_store(std::move(place_of));
      if (place && *place) walked(ino, (*place)->first, (*place)->second);
    }
  }
  co_return co_await read_remote(std::move(handle), std::move(*locked), offset, size, into);
}

// Records a use of a vouched chunk whose last recorded use is 60 s old or older.
Task<void> Reader::touch_used(std::string digest) {
  std::optional<Instant> used;
  {
    std::lock_guard guard(uses_->mutex);
    auto at = uses_->at.find(digest);
    if (at != uses_->at.end()) used = at->second;
  }
  if (!used || now() - *used < 60s) co_return;
  auto self = shared_from_this();
  auto use = [self, digest]() -> store::Result<void> {
    self->record_use(digest);
    return {};
  };
  (void)co_await blocking_store(std::move(use));
}

// A chunked read of the handle's remote version; `lock` is its source lock, released
// while the chunks are read from a clone of the bound version. With room in `into`, the
// bytes go there and the answer is empty.
Task<Answer<std::vector<uint8_t>>> Reader::read_remote(std::shared_ptr<Handle> handle, kest::async::MutexGuard lock,
                                                       uint64_t offset, uint64_t size, Into* into) {
  Bound* own = std::get<Handle::Remote>(*handle->source()).bound.get();
  if (own == nullptr || size == 0) co_return std::vector<uint8_t>();
  const auto& ends = *own->ends;
  const uint64_t end = offset > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max()
                                                                              : offset + size;
  const size_t first = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
  if (first >= own->count()) co_return std::vector<uint8_t>();
  const size_t last = std::min(own->count() - 1,
                               static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin()));
  if (own->ahead_epoch != ahead_epoch()) {
    own->ahead_to = 0;
    own->ahead_epoch = ahead_epoch();
  }
  const uint64_t window_end = window(*own, offset, end, last);
  // This read's own later chunks are fetched beside its first.
  own->ahead_to = fetch_ahead(*own, std::max<uint64_t>(own->ahead_to, first + 1), last + 1);
  Bound clone = *own;
  const uint64_t ticket = clone.ticket;
  lock.unlock();

  const uint64_t length = std::min(end, clone.length()) - offset;
  std::vector<uint8_t> out;
  // The caller's buffer, or else the answer, takes the chunks' slices in order.
  uint8_t* const direct = into != nullptr && into->bytes.size() >= length ? into->bytes.data() : nullptr;
  if (direct == nullptr && first != last) out.reserve(length);  // one allocation for the answer
  std::optional<Errno> failed;
  for (size_t i = first; i <= last && !failed; ++i) {
    const auto [chunk_start, chunk_end] = clone.span(i);
    const uint64_t from = offset > chunk_start ? offset - chunk_start : 0;
    const uint64_t to = std::min(chunk_end, end) - chunk_start;
    const std::string digest = (*clone.chunks)[i].digest;
    // Where the slice goes in the caller's buffer.
    uint8_t* const at = direct != nullptr ? direct + (chunk_start + from - offset) : nullptr;
    auto put = [&out, at](const uint8_t* bytes, size_t count) {
      if (at != nullptr)
        std::memcpy(at, bytes, count);
      else
        out.insert(out.end(), bytes, bytes + count);
    };
    FirstChunks::Kept kept;
    if (i == 0) {
      // A prefetched first chunk that a read used is no longer speculative.
      std::lock_guard guard(first_mutex_);
      kept = first_chunks_.take(digest);
    }
    if (kept && kept->size() >= to && vouched(digest)) {
      put(kept->data() + from, to - from);
      co_await touch_used(digest);
      continue;
    }
    if (vouched(digest)) {
      auto parsed = store::parse_digest(digest);
      auto store = store_;
      // The chunk file is read straight, on this task for a slice under 1 MiB and on the
      // blocking pool otherwise; the store's own range read, with its index row and its
      // handling of a missing or short file, only when that gives no bytes.
      const auto file = store::Store::chunk(store->cache_dir(), *parsed);
      const bool here = to - from < kBlockingBytes;
      auto slice = [&file, &out, at, from, to] {
        return at != nullptr ? read_slice(file, from, to - from, at) : append_slice(file, from, to - from, out);
      };
      if (here && slice()) {
        co_await touch_used(digest);
        continue;
      }
      auto range = [store, d = *parsed, here, &slice, &put, from, to]() -> store::Result<bool> {
        if (!here && slice()) return true;
        auto got = STORE_TRY(store->cached_range(d, from, to - from));
        if (!got) return false;
        put(got->data(), got->size());
        return true;
      };
      auto got = co_await blocking_store(std::move(range));
      if (!got) {
        failed = got.error();
        break;
      }
      if (*got) {
        co_await touch_used(digest);
        continue;
      }
      std::lock_guard guard(uses_->mutex);
      uses_->at.erase(digest);
    }
    auto bytes = co_await chunk(clone, i, std::pair<size_t, size_t>{first, last + 1});
    if (!bytes) {
      failed = bytes.error();
      break;
    }
    put((*bytes)->data() + from, to - from);
  }

  auto relocked = co_await handle->source_lock().lock();
  if (relocked) {
    auto& source = handle->source();
    if (source && std::holds_alternative<Handle::Remote>(*source)) {
      if (Bound* bound = std::get<Handle::Remote>(*source).bound.get()) {
        bound->adopt(clone, ticket);
        // The chunks after this read, unless another read began a new run meanwhile.
        if (!failed && bound->admission_id == clone.admission_id && bound->revision_id == clone.revision_id &&
            bound->jumps == clone.jumps)
          bound->ahead_to = fetch_ahead(*bound, std::max<uint64_t>(bound->ahead_to, last + 1), window_end);
      }
    }
    relocked->unlock();
  }
  if (failed) co_return refuse(*failed);
  if (direct != nullptr) into->wrote = length;
  co_return out;
}

}  // namespace ksfs_mount::read
