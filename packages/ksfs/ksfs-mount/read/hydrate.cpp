// Hydration: the working copy of a file whose bytes are only on the service, built as a
// base file from its newest capture or its remote version and then put in place.
#include <algorithm>

#include "read/blocking.h"
#include "read/reader.h"

namespace ksfs_mount::read {

using kest::async::Task;

namespace {

kest::unexpected<Errno> refuse(Errno error) { return kest::unexpected<Errno>(error); }

}  // namespace

// Hydrations of one inode run one after another under a mutex kept in a table by inode. The plain
// lock guards only the table and is released before the co_await, so waiting for one file does not
// block the others.
Task<Answer<void>> Reader::hydrate(uint64_t ino, std::optional<Version> version, bool empty) {
  std::shared_ptr<kest::async::Mutex> lock;
  {
    std::lock_guard guard(hydrations_mutex_);
    auto& entry = hydrations_[ino];
    if (!entry) entry = std::make_shared<kest::async::Mutex>();
    lock = entry;
  }
  auto held = co_await lock->lock();
  Answer<void> result = held ? co_await hydrate_locked(ino, std::move(version), empty) : refuse(Errno::Io);
  if (held) held->unlock();
  {
    // Every hydration copies the entry while holding this lock, so the count read below cannot
    // rise through the table. A waiter's copy makes it at least 3 and keeps the entry, otherwise a
    // newcomer would create a second mutex and run beside the waiter.
    std::lock_guard guard(hydrations_mutex_);
    auto found = hydrations_.find(ino);
    // The table and this hydration: nobody else holds or waits for the entry.
    if (found != hydrations_.end() && found->second == lock && lock.use_count() <= 2) hydrations_.erase(found);
  }
  co_return result;
}

// Runs with the inode's mutex held. Each successful path that builds a copy ends in install, which
// calls set_base; an error returns before that.
Task<Answer<void>> Reader::hydrate_locked(uint64_t ino, std::optional<Version> version, bool empty) {
  auto store = store_;
  auto local = [store, ino] { return store->local_length(ino); };
  auto length = co_await blocking_store(std::move(local));
  if (!length) co_return refuse(length.error());
  // Tests whether a length is present, not its value, so an empty working copy also counts. This
  // is what makes a second writer's hydration finish at once.
  if (*length) co_return Answer<void>();
  auto find = [store, ino] { return store->binding(ino); };
  auto binding = co_await blocking_store(std::move(find));
  if (!binding) co_return refuse(binding.error());
  if (!*binding) co_return refuse(Errno::NoEntry);
  auto start = [store, ino] { return store->start_base(ino); };
  auto started = co_await blocking_store(std::move(start));
  if (!started) co_return refuse(started.error());

  auto finish = [store, ino](std::string admission) { return store->set_base(ino, admission); };
  // Puts the base in place as the working copy made from `admission`.
  auto install = [finish](std::string admission) {
    auto set = [finish, admission] { return finish(admission); };
    return blocking_store(std::move(set));
  };

  std::optional<std::string> published;
  if (empty) {
    auto selected = [store, ino] {
      return store->read([&](store::Reading& reads) { return store::view::selected(reads, ino); });
    };
    auto got = co_await blocking_store(std::move(selected));
    if (!got) co_return refuse(got.error());
    // An empty copy needs only the admission it derives from. When the store knows a non-empty
    // one, the service is not asked at all.
    if (*got && !(*got)->empty()) published = **got;
  }
  const bool unpinned = version && !version->revision;
  std::optional<store::Capture> capture;
  if (unpinned) {
    auto newest = [store, ino] { return store->newest_capture(ino); };
    auto got = co_await blocking_store(std::move(newest));
    if (!got) co_return refuse(got.error());
    capture = std::move(*got);
  }
  // Returns ahead of the length comparison below, so the shown size does not matter for an empty
  // copy.
  if (published) co_return co_await install(*published);

  bool must_match = false;
  if (unpinned) {
    // With no capture to vouch for the shown size, the version opened later must carry the
    // admission in the binding read above.
    if (!capture) {
      must_match = true;
    } else {
      // The newest capture may differ from what the caller was shown: if the size was 100 and the
      // capture has 120 bytes, the answer is Stale. A capture without an admission is refused the
      // same way.
      if (capture->length != version->size) co_return refuse(Errno::Stale);
      const uint64_t generation = capture->generation;
      auto as = [store, ino, generation] { return store->published_as(ino, generation); };
      auto admission = co_await blocking_store(std::move(as));
      if (!admission) co_return refuse(admission.error());
      if (!*admission) co_return refuse(Errno::Stale);
      auto copy = [store, ino, generation] { return store->base_from(ino, store::Source{generation}); };
      auto copied = co_await blocking_store(std::move(copy));
      if (!copied) co_return refuse(copied.error());
      if (!*copied) co_return refuse(Errno::Stale);
      co_return co_await install(**admission);
    }
  }

  auto opened = co_await open_shown(ino, **binding, version);
  if (!opened) {
    // NoEntry is accepted only for an inode the store reports as unlinked. It then gets an empty
    // copy with an empty admission; other errors go to the caller.
    if (opened.error() != Errno::NoEntry) co_return refuse(opened.error());
    auto was = [store, ino] { return store->unlinked(ino); };
    auto unlinked = co_await blocking_store(std::move(was));
    if (!unlinked) co_return refuse(unlinked.error());
    if (!*unlinked) co_return refuse(Errno::NoEntry);
    co_return co_await install("");
  }
  // An open that succeeds without a bound version means there are no bytes to fetch, so the
  // started base is installed empty.
  if (!*opened) co_return co_await install("");
  Bound& bound = **opened;
  if (must_match && bound.admission_id != (*binding)->admission_id) co_return refuse(Errno::Stale);
  if (empty) co_return co_await install(bound.admission_id);

  for (size_t i = 0; i < bound.count(); ++i) {
    // A changed epoch discards the recorded progress, so fetching ahead starts again just after
    // the current chunk.
    if (bound.ahead_epoch != ahead_epoch()) {
      bound.ahead_to = 0;
      bound.ahead_epoch = ahead_epoch();
    }
    // The window ends at most_ahead() chunks past chunk i, capped at the count. With 10 chunks and
    // most_ahead() at 4, i = 0 gives end 5 and i = 8 gives 10. Starting from ahead_to avoids
    // asking again for chunks already requested.
    const uint64_t end = std::min<uint64_t>(bound.count(), i + 1 + most_ahead());
    bound.ahead_to = fetch_ahead(bound, std::max<uint64_t>(bound.ahead_to, i + 1), end);
    auto bytes = co_await chunk(bound, i, std::pair<size_t, size_t>{i, static_cast<size_t>(end)});
    // Chunks written so far stay in the base, which is not put in place, so no partial working
    // copy appears.
    if (!bytes) co_return refuse(bytes.error());
    const uint64_t at = bound.span(i).first;
    auto write = [store, ino, at, chunk = std::move(*bytes)] { return store->write_base(ino, at, *chunk); };
    auto wrote = co_await blocking_store(std::move(write));
    if (!wrote) co_return refuse(wrote.error());
  }
  // Reached only after every chunk was written; a version with no chunks skips the loop and
  // installs an empty base.
  co_return co_await install(bound.admission_id);
}

}  // namespace ksfs_mount::read
