// Folder walks and prefetch: files of one folder and extension read in name order (numbers
// compared as text or by value) get the first chunk of the next ones fetched ahead, on
// the background permits, giving way to uploads and keeping speculative first chunks
// within a share of the cache (a small one's bytes kept in memory for its read).
#include "read/walks.h"

#include <utf8proc.h>

#include <algorithm>

#include "read/blocking.h"
#include "read/reader.h"
#include "store/digest.h"

namespace ksfs_mount::read {

using namespace std::chrono_literals;
using kest::async::Task;

namespace {

// The most reads remembered while a folder is being listed; one more and walked_locked discards
// them all.
constexpr size_t kMostPending = 16;

// Unicode lower case, code point by code point; bytes that are not UTF-8 stay.
std::string lower(std::string_view text) {
  std::string out;
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t point = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(at, left, &point);
    // A byte that does not decode is copied as it is and the scan moves on by one, so the loop
    // ends on any input.
    if (used <= 0) {
      out.push_back(static_cast<char>(*at));
      ++at;
      --left;
      continue;
    }
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t wrote = utf8proc_encode_char(utf8proc_tolower(point), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(wrote));
    at += used;
    left -= used;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the reads `from` then `to` stepped forward in `order`, at most `ahead` + 1 files.
bool steps(const Walk::Order& order, uint64_t from, uint64_t to, uint64_t ahead) {
  // With `ahead` 0 only the very next file counts; with `ahead` 2 a read at position 5 may be
  // followed by 6, 7 or 8. The same file, a step back or a file not in the order is no step.
  auto p = order.positions.find(from);
  auto q = order.positions.find(to);
  return p != order.positions.end() && q != order.positions.end() && p->second < q->second &&
         q->second <= p->second + ahead + 1;
}

// Whether each read came right after the one before in `order`.
bool in_turn(const Walk::Order& order, const std::vector<uint64_t>& reads) {
  for (size_t i = 1; i < reads.size(); ++i) {
    auto a = order.positions.find(reads[i - 1]);
    auto b = order.positions.find(reads[i]);
    if (a == order.positions.end() || b == order.positions.end() || b->second != a->second + 1) return false;
  }
  return true;
}

// Starts tasks on the current runtime.
void start(std::vector<Task<void>> tasks) {
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr) return;
  for (auto& task : tasks) runtime->spawn(std::move(task));
}

}  // namespace

// Takes what follows the last dot, in lower case: "A.JPG" gives "jpg" and "a.tar.gz" gives "gz". A
// name with no dot and one ending in a dot both give the empty extension and so share a walk.
std::string extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return lower(name.substr(dot + 1));
}

// Compares runs of digits by value and other bytes one by one, so "img2" comes before "img10". A
// name that runs out first comes first.
bool number_order(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t i_end = i, j_end = j;
      while (i_end < a.size() && is_digit(a[i_end])) ++i_end;
      while (j_end < b.size() && is_digit(b[j_end])) ++j_end;
      std::string_view x = a.substr(i, i_end - i), y = b.substr(j, j_end - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // With leading zeros gone, the longer run is the larger number, so runs of any length
      // compare without being converted and cannot overflow.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = i_end;
      j = j_end;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return j < b.size() && i == a.size();
  // Reached when the names differ at most in leading zeros, as "a01" and "a1" do; plain text order
  // then decides, and only identical names compare as equal.
  return a < b;
}

Walk Walk::fresh(uint64_t ino, Instant now) {
  Walk walk;
  walk.touched = now;
  walk.last = ino;
  return walk;
}

// Advancing the epoch tells the tasks of this walk that they are out of date. The listing and the
// last read stay, so a listed walk can pick up again from the next step in either order.
void Walk::restart() {
  epoch->fetch_add(1, std::memory_order_acq_rel);
  ahead = 0;
  follows_names = true;
  follows_numbers = true;
  scheduled.clear();
}

void FirstChunks::put(const std::string& digest, uint64_t length, Instant at) {
  // Erasing first keeps a digest put twice from being counted twice in `bytes_` or left in
  // `by_age_` under its old time.
  erase(digest);
  by_digest_.emplace(digest, Entry{length, at, nullptr});
  by_age_.emplace(at, digest);
  bytes_ += length;
}

// Holds a chunk's bytes in memory, letting go of older kept bytes to make room but never of newer
// ones. Does nothing for a digest that has no entry, which is the case once take() or drop_for()
// has removed it.
void FirstChunks::keep(const std::string& digest, Kept bytes) {
  auto found = by_digest_.find(digest);
  if (found == by_digest_.end() || found->second.kept || !bytes || bytes->size() > kKeptChunk) return;
  const std::pair<Instant, std::string> mine{found->second.at, digest};
  while (kept_bytes_ + bytes->size() > kMostKept && !kept_by_age_.empty() && *kept_by_age_.begin() < mine) {
    auto oldest = by_digest_.find(kept_by_age_.begin()->second);
    kept_bytes_ -= oldest->second.kept->size();
    // Only the bytes in memory go; the entry stays and still counts towards `bytes_`, the share of
    // the cache.
    oldest->second.kept.reset();
    kept_by_age_.erase(kept_by_age_.begin());
  }
  if (kept_bytes_ + bytes->size() > kMostKept) return;
  kept_bytes_ += bytes->size();
  kept_by_age_.insert(mine);
  found->second.kept = std::move(bytes);
}

// Ends a chunk's time as a speculative one: its entry goes, so drop_for() can no longer pick it.
// Null means either that the digest was not here or that no bytes were kept for it.
FirstChunks::Kept FirstChunks::take(const std::string& digest) {
  auto found = by_digest_.find(digest);
  if (found == by_digest_.end()) return nullptr;
  Kept kept = std::move(found->second.kept);
  if (kept) {
    kept_bytes_ -= kept->size();
    kept_by_age_.erase({found->second.at, digest});
  }
  // The age index is keyed by the entry's own time, so it has to be cleared before the entry is
  // erased.
  by_age_.erase({found->second.at, digest});
  bytes_ -= found->second.length;
  by_digest_.erase(found);
  return kept;
}

std::vector<std::string> FirstChunks::drop_for(uint64_t need, uint64_t limit) {
  std::vector<std::string> dropped;
  // Oldest first until `need` fits: with 60 held, a need of 8 and a limit of 64, at least 4 must
  // go. If `need` alone exceeds the limit, everything is dropped and it still does not fit.
  while (limit < bytes_ + need && !by_age_.empty()) {
    std::string digest = by_age_.begin()->second;
    erase(digest);
    dropped.push_back(std::move(digest));
  }
  return dropped;
}

void Reader::walk_folders(UploadsBusy busy) {
  std::lock_guard lock(walks_mutex_);
  // The first call wins and later ones change nothing. The weak pointer keeps the reader from
  // owning itself, and requires that a shared_ptr already owns it.
  if (!walker_) walker_ = Walker{weak_from_this(), std::move(busy)};
}

bool Reader::walking() const {
  std::lock_guard lock(walks_mutex_);
  return walker_.has_value();
}

std::optional<Walk> Reader::walk(const WalkKey& key) const {
  std::lock_guard lock(walks_mutex_);
  auto found = walks_.find(key);
  if (found == walks_.end()) return std::nullopt;
  // A copy, though its epoch counter is still the one shared with the live walk.
  return found->second;
}

bool Reader::first_chunk(const std::string& digest) const {
  std::lock_guard lock(first_mutex_);
  return first_chunks_.contains(digest);
}

void Reader::end_walks() {
  std::map<WalkKey, Walk> old;
  {
    std::lock_guard lock(walks_mutex_);
    old.swap(walks_);
  }
  // Their tasks see the epochs move and drop what they were doing.
  for (auto& [key, walk] : old) walk.restart();
}

void Reader::walked(uint64_t ino, uint64_t parent, const std::string& name) {
  // Tasks start once the walks lock is released: a task may run at once and take it.
  std::vector<Task<void>> tasks;
  {
    std::lock_guard lock(walks_mutex_);
    tasks = walked_locked(ino, {parent, extension(name)});
  }
  start(std::move(tasks));
}

// Moves one walk on by one read; the caller holds walks_mutex_ and starts the returned tasks after
// releasing it. The first read creates the walk, a read of a second file starts the listing, reads
// during the listing are noted for install(), and after it each step forward prefetches further.
std::vector<Task<void>> Reader::walked_locked(uint64_t ino, const WalkKey& key) {
  std::vector<Task<void>> tasks;
  const Instant at = now();
  if (!walker_) return tasks;
  // Idle walks are dropped in one sweep a second at most, not on every report: a tree of
  // many folders keeps one walk for each, and every read reports here under the lock.
  // The reported walk itself is checked every time.
  if (at - swept_ >= 1s) {
    swept_ = at;
    for (auto it = walks_.begin(); it != walks_.end();) {
      if (at - it->second.touched > 5s) {
        it->second.restart();
        it = walks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto found = walks_.find(key);
  if (found != walks_.end() && at - found->second.touched > 5s) {
    found->second.restart();
    walks_.erase(found);
    found = walks_.end();
  }
  if (found == walks_.end()) {
    walks_.emplace(key, Walk::fresh(ino, at));
    return tasks;
  }
  Walk& walk = found->second;
  // Reading the same file again is no step, but it keeps the walk from going idle.
  if (walk.last == ino) {
    walk.touched = at;
    return tasks;
  }
  auto self = walker_->reader.lock();
  if (!self) return tasks;
  if (std::holds_alternative<Walk::Unlisted>(walk.listing)) {
    // The listing starts with the two reads known so far, so install() has an order to check. This
    // must come before `walk.last` is overwritten.
    walk.listing = Walk::Running{std::vector<uint64_t>{walk.last, ino}};
    walk.last = ino;
    walk.touched = at;
    tasks.push_back(list_walk(self, key, walk.epoch->load(std::memory_order_acquire)));
    return tasks;
  }
  if (auto* running = std::get_if<Walk::Running>(&walk.listing)) {
    if (running->pending) {
      if (running->pending->size() < kMostPending) {
        running->pending->push_back(ino);
      } else {
        // Past the limit the order of the reads is no longer known, so install() starts no
        // prefetch and the walk waits for a later step forward.
        running->pending.reset();
      }
    }
    walk.last = ino;
    walk.touched = at;
    return tasks;
  }
  // A failed listing is not tried again while the walk lives; only after the walk has idled out
  // can a new one list the folder.
  if (std::holds_alternative<Walk::Failed>(walk.listing)) {
    walk.last = ino;
    walk.touched = at;
    return tasks;
  }
  const auto& listed = std::get<Walk::Listed>(walk.listing);
  if (!listed.by_name.positions.contains(ino)) {
    // The file is not in the listing, so the listing is out of date. The old epoch is advanced
    // before the walk is replaced, because running prefetches watch that counter.
    walk.restart();
    walk = Walk::fresh(ino, at);
    return tasks;
  }
  const bool names = walk.follows_names && steps(listed.by_name, walk.last, ino, walk.ahead);
  // With 1.jpg, 10.jpg and 2.jpg, going from 1 to 2 skips a file by name but is the next one by
  // number, so only the number order is followed from then on.
  const bool numbers = walk.follows_numbers && steps(listed.numbered(), walk.last, ino, walk.ahead);
  if (names || numbers) {
    walk.follows_names = names;
    walk.follows_numbers = numbers;
    // The reach grows 1, 2, 4 and stays at 4. A jump restarts the walk with a reach of 0, for
    // which prefetch_next() starts nothing.
    walk.ahead = walk.ahead == 0 ? 1 : std::min<uint64_t>(2 * walk.ahead, 4);
  } else {
    walk.restart();
  }
  walk.last = ino;
  walk.touched = at;
  return prefetch_next(key, walk);
}

std::vector<Task<void>> Reader::prefetch_next(const WalkKey& key, Walk& walk) {
  std::vector<Task<void>> tasks;
  const auto* listed = std::get_if<Walk::Listed>(&walk.listing);
  if (listed == nullptr) return tasks;
  std::shared_ptr<Reader> self = walker_ ? walker_->reader.lock() : nullptr;
  if (!self) return tasks;
  const uint64_t at = walk.epoch->load(std::memory_order_acquire);
  // No more start than permits are free: one without a permit would give up at once. The
  // next read's report tries again.
  const size_t free = free_permits();
  // The next files of each order the reads follow; of both while they agree with both.
  for (const Walk::Order* order : {walk.follows_names ? &listed->by_name : nullptr,
                                   walk.follows_numbers ? &listed->numbered() : nullptr}) {
    if (order == nullptr) continue;
    auto p = order->positions.find(walk.last);
    if (p == order->positions.end()) continue;
    // At position 5 with a reach of 2 this covers positions 6 and 7, stopping at the end of the
    // folder.
    for (size_t i = p->second + 1; i <= p->second + walk.ahead && i < order->order.size(); ++i) {
      const uint64_t next = order->order[i];
      // Checked before the file is marked as scheduled; a file marked without a task would be
      // passed over by later reads.
      if (tasks.size() >= free) break;
      // The set is shared by both orders and by successive reads, so overlapping reaches start a
      // file once.
      if (!walk.scheduled.insert(next).second) continue;
      tasks.push_back(prefetch(self, key, next, walk.epoch, at));
    }
  }
  return tasks;
}


void Reader::unschedule(const WalkKey& key, uint64_t epoch, uint64_t ino) {
  std::lock_guard lock(walks_mutex_);
  auto found = walks_.find(key);
  // After a restart the set belongs to a newer epoch, and erasing from it could unmark a file that
  // a newer task is fetching.
  if (found != walks_.end() && found->second.epoch->load(std::memory_order_acquire) == epoch)
    found->second.scheduled.erase(ino);
}

Task<void> Reader::list_walk(std::shared_ptr<Reader> self, WalkKey key, uint64_t epoch) {
  auto store = self->store_;
  const uint64_t dir = key.first;
  auto children = [store, dir] { return store->children_bound(dir); };
  auto got = co_await blocking_store(std::move(children));
  // Stays empty when the store gave no listing, which install() records as Failed.
  std::optional<Walk::Listed> listed;
  if (got && *got) {
    // The pointers refer to entries inside `got`, which must stay unchanged until both orders are
    // built.
    std::vector<std::pair<std::string, const store::Entry*>> files;
    for (const auto& entry : **got)
      if (entry.kind.type == store::Kind::File && extension(entry.name) == key.second)
        files.emplace_back(lower(entry.name), &entry);
    // Names that differ only in case fold to the same text, so the original name settles their
    // order.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
    });
    listed.emplace();
    for (const auto& [folded, entry] : files) listed->by_name.add(entry->ino);
    auto by_number = files;
    std::stable_sort(by_number.begin(), by_number.end(),
                     [](const auto& a, const auto& b) { return number_order(a.first, b.first); });
    // Kept only when it differs from the name order; for 01, 02, 10 the two agree and `by_number`
    // stays empty.
    if (by_number != files)
      for (const auto& [folded, entry] : by_number) listed->by_number.add(entry->ino);
  }
  std::vector<Task<void>> tasks;
  {
    std::lock_guard lock(self->walks_mutex_);
    tasks = self->install(key, epoch, std::move(listed));
  }
  start(std::move(tasks));
}

// Puts a finished listing into its walk, with walks_mutex_ held by the caller, and returns the
// first prefetches. A listing for a walk that has gone or restarted is discarded.
std::vector<Task<void>> Reader::install(const WalkKey& key, uint64_t epoch, std::optional<Walk::Listed> listed) {
  std::vector<Task<void>> tasks;
  auto found = walks_.find(key);
  if (found == walks_.end() || found->second.epoch->load(std::memory_order_acquire) != epoch) return tasks;
  Walk& walk = found->second;
  auto* running = std::get_if<Walk::Running>(&walk.listing);
  if (running == nullptr) return tasks;
  if (!listed) {
    walk.listing = Walk::Failed{};
    return tasks;
  }
  // The reads made while listing were in order when each came right after the one before.
  const bool names = running->pending && in_turn(listed->by_name, *running->pending);
  const bool numbers = running->pending && in_turn(listed->numbered(), *running->pending);
  // Replacing the listing destroys the Running state, so `running` must not be used from here on.
  walk.listing = std::move(*listed);
  if (!names && !numbers) return tasks;
  walk.follows_names = names;
  walk.follows_numbers = numbers;
  walk.ahead = 1;
  // Begins after the latest read at once, without waiting for another one to confirm the order.
  return prefetch_next(key, walk);
}

// Evicts the oldest speculative chunks until `need` more bytes fit within `limit`, and tells
// whether they do. Other cached chunks are not touched.
Task<bool> Reader::make_room(uint64_t need, uint64_t limit) {
  std::vector<std::string> dropped;
  bool fits = false;
  {
    std::lock_guard lock(first_mutex_);
    // The entries leave the list under the lock, and the store forgets their bytes afterwards, so
    // the mutex is not held across a co_await.
    dropped = first_chunks_.drop_for(need, limit);
    fits = limit >= first_chunks_.bytes() + need;
  }
  for (const auto& digest : dropped) {
    auto parsed = store::parse_digest(digest);
    if (!parsed) continue;
    auto store = store_;
    auto forget = [store, d = *parsed] { return store->forget_chunk(d); };
    (void)co_await blocking_store(std::move(forget));
    std::lock_guard lock(uses_->mutex);
    uses_->at.erase(digest);
  }
  co_return fits;
}

// Opens one file ahead of its reader and fetches its first chunk. It checks the uploads, the share
// and a permit before asking the remote, and the epoch again before fetching any bytes.
Task<void> Reader::prefetch(std::shared_ptr<Reader> self, WalkKey key, uint64_t ino,
                            std::shared_ptr<std::atomic<uint64_t>> epoch, uint64_t at) {
  UploadsBusy busy;
  {
    std::lock_guard lock(self->walks_mutex_);
    if (!self->walker_) co_return;
    busy = self->walker_->busy;
  }
  // Giving way to uploads: while they are busy, at most one prefetch runs.
  bool counted = false;
  if (busy && busy()) {
    uint64_t idle = 0;
    if (!self->active_prefetches_.compare_exchange_strong(idle, 1)) {
      self->unschedule(key, at, ino);
      co_return;
    }
  } else {
    self->active_prefetches_.fetch_add(1);
  }
  counted = true;
  std::optional<kest::async::Permit> permit;
  // Every exit from here on goes through this, or the count of active prefetches would stay too
  // high. Giving up unmarks the file so that a later read can try again; otherwise it stays marked
  // until the walk restarts.
  auto done = [&](bool gave_up) {
    if (permit) permit->release();
    if (counted) self->active_prefetches_.fetch_sub(1);
    if (gave_up) self->unschedule(key, at, ino);
  };

  const uint64_t budget = self->store_->cache_budget();
  // A sixteenth of the cache budget, at most 256 MiB: a 1 GiB budget gives 64 MiB, and 4 GiB or
  // more gives the full 256.
  const uint64_t limit = std::min<uint64_t>(budget / 16, uint64_t{256} << 20);
  // The chunk's length is not known yet, so room for up to 8 MiB is made before the remote is
  // asked; the real length is checked further down.
  if (!co_await self->make_room(std::min<uint64_t>(budget / 16, uint64_t{8} << 20), limit)) {
    done(true);
    co_return;
  }
  permit = self->permits_->try_acquire();
  if (!permit) {
    done(true);
    co_return;
  }
  auto store = self->store_;
  // What the open will look up, in one trip to the blocking pool: the binding, the local
  // bytes, the repository's watch state and then the acknowledged sequence.
  struct Looked {
    std::optional<store::Binding> binding;
    std::optional<std::string> revision;
    std::optional<uint64_t> heard;
    uint64_t sent = 0;
    uint64_t acked = 0;
  };
  auto look = [store, ino]() -> store::Result<Looked> {
    Looked looked;
    auto binding = STORE_TRY(store->binding(ino));
    if (!binding || binding->node_id.empty()) return looked;
    auto read = STORE_TRY(store->attributes_and_length(ino));
    if (read.second) return looked;
    looked.revision = read.first.revision;
    const store::Repository repository{binding->workspace_id, binding->repo_id, binding->branch_id};
    looked.heard = store->heard(repository);
    looked.sent = looked.heard ? store->invalidations_sent() : 0;
    looked.acked = STORE_TRY(store->acked_seq(ino));
    // Set last, so an empty binding tells the caller that there is nothing to prefetch.
    looked.binding = std::move(*binding);
    return looked;
  };
  auto looked = co_await blocking_store(std::move(look));
  if (!looked || !looked->binding) {
    done(false);
    co_return;
  }
  const store::Binding& found = *looked->binding;
  const RepositoryKey repository_key = repository(found);
  const auto lease = self->lease(repository_key);
  // The version the file's open will ask for: the one shown, or else the one the host
  // will be shown, the store's.
  std::optional<std::string> pin = looked->revision;
  if (auto shown = self->shown(ino)) pin = shown->revision;
  // While the repository's watch is live the answer becomes the inode's plan, as an
  // open's does, so that the file's own open needs no OpenRead of its own.
  const store::Repository repository_ref{found.workspace_id, found.repo_id, found.branch_id};
  const std::optional<uint64_t> heard = looked->heard;
  const uint64_t sent = looked->sent;
  const uint64_t acked = looked->acked;
  std::optional<Plan> ticket;
  if (heard) {
    ticket = Plan{Bound{}, repository_ref, pin, *heard, sent, acked, 0};
    std::lock_guard lock(self->plans_mutex_);
    // Drawn before the request is sent, so it marks when the question was asked and not when the
    // answer arrived.
    ticket->order = self->plans_.next();
  }
  v1::OpenReadRequest request;
  request.mutable_repository()->set_workspace_id(found.workspace_id);
  request.mutable_repository()->set_repo_id(found.repo_id);
  *request.mutable_selector() = selecting(found, pin, acked, lease);
  request.set_node_id(found.node_id);
  request.set_direct(self->direct());
  request.set_download(false);
  auto reply = co_await self->remote_->open_read(std::move(request));
  if (!reply) {
    done(false);
    co_return;
  }
  auto bound = Bound::opened_from(ino, repository_key, found.node_id, lease, *reply, self->now());
  // The plan is kept even if the walk has restarted meanwhile, since the epoch is checked only
  // after this and the answer still serves an open of the file.
  if (bound && ticket) {
    ticket->bound = *bound;
    std::lock_guard lock(self->plans_mutex_);
    self->plans_.keep(ino, std::move(*ticket));
  }
  if (!bound || bound->count() == 0 || epoch->load(std::memory_order_acquire) != at) {
    done(false);
    co_return;
  }
  const Chunk first = (*bound->chunks)[0];
  auto parsed = store::parse_digest(first.digest);
  auto has = [store, d = *parsed] { return store->has_chunk(d); };
  auto cached = co_await blocking_store(std::move(has));
  // A chunk already cached or on its way for another read must not be listed as speculative, or
  // make_room() could later evict it.
  if (!cached || *cached || self->fetching_->contains(first.digest) || self->first_chunk(first.digest)) {
    done(false);
    co_return;
  }
  if (!co_await self->make_room(first.length, limit)) {
    done(true);
    co_return;
  }
  {
    std::lock_guard lock(self->first_mutex_);
    // Listed before the fetch, so that its bytes count against the share while they are still
    // arriving.
    self->first_chunks_.put(first.digest, first.length, self->now());
  }
  auto fetched = co_await self->chunk(*bound, 0);
  {
    std::lock_guard lock(self->first_mutex_);
    // A failed fetch gives its part of the share back. If a read took the entry meanwhile, keep()
    // finds nothing and holds no bytes.
    if (fetched)
      self->first_chunks_.keep(first.digest, *fetched);
    else
      self->first_chunks_.erase(first.digest);
  }
  done(false);
}

}  // namespace ksfs_mount::read
