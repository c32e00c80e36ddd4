// The FUSE host: one function a kernel request, each replying exactly once.
#define FUSE_USE_VERSION 312
#include "platform/fskit/host.h"

#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fskit/served.h"
#include "platform/fskit/session_threads.h"

namespace kest::platform::fskit {

namespace {

constexpr fuse_ino_t root_node = 1;
constexpr std::string_view user_prefix = "user.";

void log_line(const std::string& line) { std::fprintf(stderr, "fskit: %s\n", line.c_str()); }

// Mount options take commas and backslashes as syntax: a source naming them is escaped.
std::string escape_option(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Invalidation {
  fuse_ino_t node;
  uint32_t action;
  std::vector<std::string> names;
  // A folder whose listing the kernel may keep: dropped with its attributes.
  bool listing = false;
};

// An open folder: its modes and the verifier of its enumeration.
struct DirHandle {
  uint32_t modes = open_read;
  DirectoryVerifier verifier = 0;
  // Whether the kernel keeps the listing read through this open.
  bool kept = false;
};


}  // namespace

struct Host::State : ReclaimGate, KernelCache, std::enable_shared_from_this<Host::State> {
  struct Node {
    ItemRef item;
    uint64_t lookups = 0;
    uint32_t readers = 0;
    uint32_t writers = 0;
    // Requests on the node not yet replied; invalidations wait for them.
    uint64_t in_flight = 0;
    std::vector<uint32_t> deferred;
    // Names the kernel was answered in this folder.
    std::set<std::string> names;
    // The contents version the kernel's pages of the file were read at; none once a
    // write, truncation or revocation may have made them differ from the volume's.
    std::optional<std::string> kept_version;
    // Whether the kernel opened the file through this node: until then it holds no pages of it.
    bool opened = false;
    // Moved by every write, truncation and revocation: what may change the kernel's pages.
    uint64_t changes = 0;
    // A folder opened with its listing kept; the volume's invalidations of the node, and
    // how many there were when its kept listing was started.
    bool listing = false;
    uint64_t invalidations = 0;
    uint64_t listed_at = 0;
    // A folder listed empty while the kernel kept its listing. The kernel holds an empty
    // listing in no page, so no invalidation can drop it: such a folder's listings are
    // never kept again.
    bool listed_empty = false;
  };

  std::unique_ptr<Served> served;
  HostOptions options;

  mutable std::recursive_mutex mutex;
  std::unordered_map<fuse_ino_t, Node> nodes;
  std::unordered_map<const Item*, fuse_ino_t> by_item;
  // The folders the kernel holds open; any it never released go with the session.
  std::unordered_map<const DirHandle*, std::unique_ptr<DirHandle>> dir_handles;
  fuse_ino_t next_node = 2;
  HostCounters counts;

  fuse_session* session = nullptr;
  // Held shared by every notification, exclusively while the session ends.
  std::shared_mutex session_mutex;
  std::atomic<bool> serving{false};
  // Whether the kernel takes a name's expiry (asked again at its next use) instead of its drop.
  std::atomic<bool> expire_names{false};
  dev_t device = 0;
  std::thread loop;
  std::atomic<bool> done{false};

  // Invalidations held back until a reply went out.
  std::mutex notify_mutex;
  std::condition_variable notify_cv;
  std::deque<Invalidation> notify_queue;
  bool notify_stop = false;
  std::thread notifier;

  Volume& volume() { return served->volume(); }

  // Read reply buffers. A read gets a buffer of its own size; those of a sequential
  // reader's requests (kReadBuffer bytes, as the kernel asks for at most max_readahead) are
  // kept, kSpareBuffers at most, for the next reads, so that such a read neither zero-fills
  // nor maps a buffer of its own. Few are kept: a buffer once filled by a large read holds
  // its pages for as long as it is kept.
  static constexpr size_t kReadBuffer = 1u << 20;
  static constexpr size_t kSpareBuffers = 4;
  std::mutex spare_mutex;
  std::vector<std::unique_ptr<char[]>> spare;

  std::unique_ptr<char[]> take_buffer(size_t size) {
    if (size != kReadBuffer) return std::make_unique_for_overwrite<char[]>(size);
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        auto buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kReadBuffer);
  }

  void give_buffer(std::unique_ptr<char[]> buffer, size_t size) {
    if (!buffer || size != kReadBuffer) return;
    std::lock_guard lock(spare_mutex);
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
  }

  // --- nodes -------------------------------------------------------------------------

  ItemRef item_of(fuse_ino_t node) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(node);
    return it == nodes.end() ? nullptr : it->second.item;
  }

  // The node of an item the kernel is being answered, made when new; counts a lookup.
  fuse_ino_t answer_node(const ItemRef& item) {
    std::lock_guard lock(mutex);
    auto it = by_item.find(item.get());
    fuse_ino_t n;
    if (it != by_item.end()) {
      n = it->second;
    } else {
      n = next_node++;
      nodes[n].item = item;
      by_item[item.get()] = n;
      item->set_gate(std::weak_ptr<ReclaimGate>(shared_from_this()));
    }
    ++nodes[n].lookups;
    return n;
  }

  void unanswer(fuse_ino_t n) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(n);
    if (it != nodes.end() && it->second.lookups > 0) --it->second.lookups;
  }

  bool try_reclaim(Item& item, const std::function<void()>& block) override {
    std::lock_guard lock(mutex);
    auto it = by_item.find(&item);
    if (it != by_item.end()) {
      auto node = nodes.find(it->second);
      if (node != nodes.end() && node->second.lookups > 0) {
        ++counts.refused_reclaims;
        return false;
      }
    }
    block();
    drop_node_locked(&item);
    return true;
  }

  void drop_node_locked(const Item* item) {
    auto it = by_item.find(item);
    if (it == by_item.end() || it->second == root_node) return;
    nodes.erase(it->second);
    by_item.erase(it);
  }

  // Hands an item to the volume's reclaim; the node goes once the volume let it go and
  // no lookup came in meanwhile.
  void reclaim(ItemRef item) {
    auto self = shared_from_this();
    volume().reclaim(item, [self, item](int error) {
      std::lock_guard lock(self->mutex);
      if (error) {
        log_line("reclaim failed: " + std::string(std::strerror(error)));
        return;
      }
      ++self->counts.reclaims;
      auto it = self->by_item.find(item.get());
      if (it != self->by_item.end() && self->nodes[it->second].lookups == 0)
        self->drop_node_locked(item.get());
    });
  }

  // An item the host looked up for itself: reclaimed at once unless the kernel holds it.
  void release_unheld(const ItemRef& item) {
    if (!item) return;
    {
      std::lock_guard lock(mutex);
      if (by_item.count(item.get())) return;
    }
    reclaim(item);
  }

  void forget(fuse_ino_t n, uint64_t count) {
    ItemRef item;
    {
      std::lock_guard lock(mutex);
      auto it = nodes.find(n);
      if (it == nodes.end() || n == root_node) return;
      it->second.lookups -= std::min(count, it->second.lookups);
      if (it->second.lookups == 0) item = it->second.item;
    }
    if (item) reclaim(item);
  }

  // --- the kernel's cache -----------------------------------------------------------

  int set_cache_state(const ItemRef& item, uint32_t cache_mode, uint32_t coherency_type,
                      uint32_t action) override {
    if (action != coherency_revoke && action != coherency_invalidate) return EINVAL;
    Invalidation inv;
    {
      std::lock_guard lock(mutex);
      auto it = by_item.find(item.get());
      if (it == by_item.end() || !serving) return 0;
      auto& node = nodes[it->second];
      if (action == coherency_revoke) pages_changed(node);
      ++node.invalidations;
      if (node.in_flight > 0) {
        // Never ahead of a reply on the node: sent once the last one is out.
        node.deferred.push_back(action);
        return 0;
      }
      inv = take_invalidation_locked(it->second, action);
    }
    return send(inv);
  }

  Invalidation take_invalidation_locked(fuse_ino_t n, uint32_t action) {
    auto& node = nodes[n];
    Invalidation inv{n, action, {node.names.begin(), node.names.end()}, node.listing};
    node.names.clear();
    if (action == coherency_revoke) pages_changed(node);
    ++(action == coherency_revoke ? counts.revocations : counts.invalidations);
    return inv;
  }

  int send(const Invalidation& inv) {
    std::shared_lock session_lock(session_mutex);
    if (!serving) return 0;
    // A revocation drops the contents too; an invalidation the attributes and names, and a
    // kept listing (a folder's pages are its listing).
    const bool pages = inv.action == coherency_revoke || inv.listing;
    int rc = fuse_lowlevel_notify_inval_inode(session, inv.node, pages ? 0 : -1, 0);
    // Names are expired rather than dropped where the kernel can: a dropped name's entry is
    // unhashed even while in use, so a process working in that folder would lose its working
    // folder. An expired one is looked up at its next use and replaced only if it changed.
    const bool expire = expire_names;
    for (const auto& name : inv.names) {
      int r = expire ? fuse_lowlevel_notify_expire_entry(session, inv.node, name.data(), name.size(),
                                                         FUSE_LL_EXPIRE_ONLY)
                     : fuse_lowlevel_notify_inval_entry(session, inv.node, name.data(), name.size());
      if (r != 0 && r != -ENOENT && rc == 0) rc = r;
    }
    // The kernel holding nothing of the node is no failure.
    if (rc == -ENOENT) rc = 0;
    return -rc;
  }

  void run_notifier() {
    std::unique_lock lock(notify_mutex);
    for (;;) {
      notify_cv.wait(lock, [&] { return notify_stop || !notify_queue.empty(); });
      if (notify_queue.empty()) return;
      auto inv = std::move(notify_queue.front());
      notify_queue.pop_front();
      lock.unlock();
      int rc = send(inv);
      if (rc) log_line("invalidation of node " + std::to_string(inv.node) + " failed: " + std::strerror(rc));
      lock.lock();
    }
  }

  // Requests not yet replied, on any node; the session ends only once they are.
  uint64_t open_requests = 0;
  std::condition_variable_any requests_done;

  void begin_request(fuse_ino_t n) {
    std::lock_guard lock(mutex);
    ++open_requests;
    auto it = nodes.find(n);
    if (it != nodes.end()) ++it->second.in_flight;
  }

  void end_request(fuse_ino_t n) {
    std::vector<Invalidation> ready;
    {
      std::lock_guard lock(mutex);
      ++counts.replies;
      if (--open_requests == 0) requests_done.notify_all();
      auto it = nodes.find(n);
      if (it == nodes.end()) return;
      if (it->second.in_flight > 0) --it->second.in_flight;
      if (it->second.in_flight == 0 && !it->second.deferred.empty()) {
        uint32_t action = coherency_invalidate;
        for (auto a : it->second.deferred) action = std::max(action, a);
        it->second.deferred.clear();
        ready.push_back(take_invalidation_locked(n, action));
      }
    }
    if (ready.empty()) return;
    {
      std::lock_guard lock(notify_mutex);
      for (auto& inv : ready) notify_queue.push_back(std::move(inv));
    }
    notify_cv.notify_one();
  }

  // --- the kernel's pages of a file ---------------------------------------------------

  // The version the kernel's pages of the file were read at, when one is known.
  std::optional<std::string> kept_version_of(fuse_ino_t n) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(n);
    return it == nodes.end() ? std::nullopt : it->second.kept_version;
  }

  // Whether an open of the file keeps the pages the kernel holds: only when the volume
  // shows after its open the version the pages were read at. Otherwise the kernel drops
  // them at this open and reads anew. A version is never shown again once another was, so
  // a version shown before the pages were kept and again after the open was shown all
  // through it. `kept` is the kept version read before the open, if any; without one the
  // volume's version is asked before the open too (`before`), and when both answers are
  // the same, the pages read through this open are of that version and are kept from now.
  // Pages stored at a first open (`stored`, see store_first_pages) between both answers are of
  // that version too, and are kept at once.
  bool keep_pages_on_open(fuse_ino_t n, const ItemRef& item, const std::optional<std::string>& kept,
                          const std::optional<std::string>& before, bool stored) {
    auto after = volume().contents_version(item);
    std::lock_guard lock(mutex);
    auto it = nodes.find(n);
    if (it == nodes.end()) return false;
    auto& node = it->second;
    if (kept) {
      // Still the same kept version: no write, truncation or revocation came meanwhile.
      bool keep = after == kept && node.kept_version == kept;
      if (!keep) node.kept_version.reset();
      return keep;
    }
    bool steady = before && after == before;
    bool keep = steady && (stored || node.kept_version == before);
    node.kept_version = steady ? before : std::nullopt;
    return keep;
  }

  // The most of a file's first bytes stored into the kernel's pages at its first open: a
  // small file whole.
  static constexpr uint64_t kStoredAtOpen = 128 << 10;

  // At a file's first open, the bytes of its start that the volume holds ready go into the
  // kernel's pages before the open's reply, so that the reads after it need no request of
  // their own. Whether the kernel took them.
  bool store_first_pages(fuse_ino_t n, const ItemRef& item) {
    // Only while nothing writes the file: a write's pages in the kernel must never be
    // overwritten by the bytes from before it.
    const auto changes = changes_without_writers(n);
    if (!changes) return false;
    auto held = volume().held_bytes(item, 0, kStoredAtOpen);
    if (!held || held->slices.empty()) return false;
    size_t size = 0;
    for (const auto& slice : held->slices) size += slice.size();
    size = std::min<size_t>(size, kStoredAtOpen);
    if (size == 0) return false;
    fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
    std::unique_ptr<char[]> joined;
    if (held->slices.front().size() >= size) {
      bytes.buf[0].mem = const_cast<char*>(held->slices.front().data());
    } else {
      joined = std::make_unique_for_overwrite<char[]>(size);
      size_t at = 0;
      for (const auto& slice : held->slices) {
        const size_t take = std::min(slice.size(), size - at);
        std::memcpy(joined.get() + at, slice.data(), take);
        at += take;
      }
      bytes.buf[0].mem = joined.get();
    }
    std::shared_lock session_lock(session_mutex);
    if (!serving || fuse_lowlevel_notify_store(session, n, 0, &bytes, fuse_buf_copy_flags{}) != 0) return false;
    if (changes_without_writers(n) == changes) return true;
    // A writer or a change came while the bytes went in, which they may have overwritten:
    // the kernel drops the file's pages and attributes.
    fuse_lowlevel_notify_inval_inode(session, n, 0, 0);
    return false;
  }

  // The node's changes so far, while no open of it writes.
  std::optional<uint64_t> changes_without_writers(fuse_ino_t n) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(n);
    if (it == nodes.end() || it->second.writers > 0) return std::nullopt;
    return it->second.changes;
  }

  // A folder's invalidations so far.
  uint64_t invalidations_of(fuse_ino_t n) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(n);
    return it == nodes.end() ? 0 : it->second.invalidations;
  }

  // Whether an open of the folder keeps the listing the kernel holds: only when the folder
  // was not invalidated since that listing was started, nor during this open. (An
  // invalidation drops the listing, but a listing reply sent before it may still be taken
  // into the kernel's cache after it; the open after such an invalidation lists anew.)
  // Sets the open's flags: whether the kernel keeps what it lists through it, and whether
  // it keeps what it listed before.
  void keep_listing_on_open(fuse_ino_t n, uint64_t before, fuse_file_info& info, DirHandle& handle) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(n);
    if (it == nodes.end() || it->second.listed_empty) return;
    auto& node = it->second;
    bool keep = node.listing && node.listed_at == before && node.invalidations == before;
    node.listing = true;
    node.listed_at = before;
    info.cache_readdir = 1;
    info.keep_cache = keep ? 1 : 0;
    handle.kept = true;
  }

  // A listing page answered through an open whose listing the kernel keeps.
  void listed(fuse_ino_t n, const DirHandle& handle, off_t offset, size_t entries) {
    if (!handle.kept || offset != 0 || entries != 0) return;
    std::lock_guard lock(mutex);
    if (auto it = nodes.find(n); it != nodes.end()) it->second.listed_empty = true;
  }

  // A change through the mount: the next open reads anew.
  void contents_changed(fuse_ino_t n) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(n);
    if (it != nodes.end()) pages_changed(it->second);
  }

  // The kernel's pages of the node may no longer be the volume's; under the mutex.
  static void pages_changed(Node& node) {
    node.kept_version.reset();
    ++node.changes;
  }

  void note_name(fuse_ino_t parent, const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(parent);
    if (it != nodes.end()) it->second.names.insert(name);
  }
  void drop_name(fuse_ino_t parent, const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = nodes.find(parent);
    if (it != nodes.end()) it->second.names.erase(name);
  }

  // --- conversions ------------------------------------------------------------------

  struct stat to_stat(const ItemAttributes& a) const {
    struct stat st {};
    st.st_ino = a.file_id;
    mode_t type = a.type == ItemType::directory ? S_IFDIR : a.type == ItemType::symlink ? S_IFLNK : S_IFREG;
    st.st_mode = type | (a.mode & 07777);
    st.st_nlink = a.link_count ? a.link_count : 1;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blksize = 4096;
    st.st_blocks = static_cast<blkcnt_t>((a.alloc_size + 511) / 512);
    st.st_atim = normalised(a.access_time);
    st.st_mtim = normalised(a.modify_time);
    st.st_ctim = normalised(a.change_time);
    return st;
  }

  // A volume's time may carry a negative nanosecond part (truncating division, before
  // 1970); the kernel takes whole seconds rounded down and nanoseconds in [0, 10^9).
  static timespec normalised(timespec t) {
    constexpr long kSecond = 1'000'000'000;
    time_t seconds = t.tv_sec + t.tv_nsec / kSecond;
    long nanoseconds = t.tv_nsec % kSecond;
    if (nanoseconds < 0) {
      nanoseconds += kSecond;
      --seconds;
    }
    return timespec{seconds, nanoseconds};
  }

  double entry_seconds() const { return options.entry_timeout.count() / 1000.0; }
  double attribute_seconds() const { return options.attribute_timeout.count() / 1000.0; }
};

namespace {

using State = Host::State;

State* state_of(fuse_req_t req) { return static_cast<State*>(fuse_req_userdata(req)); }

// One kernel request: replied exactly once. Dropped unreplied, it answers EIO.
class Request {
 public:
  Request(fuse_req_t req, fuse_ino_t node) : req_(req), node_(node), state_(state_of(req)->shared_from_this()) {
    state_->begin_request(node_);
  }
  ~Request() {
    if (!replied_.exchange(true)) {
      {
        std::lock_guard lock(state_->mutex);
        ++state_->counts.lost_replies;
      }
      log_line("a request went unanswered; answered EIO");
      fuse_reply_err(req_, EIO);
      state_->end_request(node_);
    }
  }
  Request(const Request&) = delete;

  // Answers true for the one reply that goes out.
  bool claim() {
    if (replied_.exchange(true)) {
      std::lock_guard lock(state_->mutex);
      ++state_->counts.double_replies;
      log_line("a request was answered twice; the second answer is dropped");
      return false;
    }
    return true;
  }
  void finish() { state_->end_request(node_); }

  fuse_req_t req() const { return req_; }
  State& state() const { return *state_; }
  Context context() const {
    const fuse_ctx* c = fuse_req_ctx(req_);
    return Context{c->uid, c->gid, c->pid};
  }

 private:
  fuse_req_t req_;
  fuse_ino_t node_;
  std::shared_ptr<State> state_;
  std::atomic<bool> replied_{false};
};

using Req = std::shared_ptr<Request>;

Req request(fuse_req_t req, fuse_ino_t node) { return std::make_shared<Request>(req, node); }

void reply_err(const Req& r, int error) {
  if (!r->claim()) return;
  fuse_reply_err(r->req(), error);
  r->finish();
}

void reply_entry(const Req& r, fuse_ino_t parent, const std::string& name, const Entry& e) {
  if (!e.item) return reply_err(r, EIO);
  if (!r->claim()) return;
  auto& s = r->state();
  fuse_entry_param p{};
  p.ino = s.answer_node(e.item);
  p.attr = s.to_stat(e.attributes);
  p.attr_timeout = s.attribute_seconds();
  p.entry_timeout = s.entry_seconds();
  s.note_name(parent, name);
  if (fuse_reply_entry(r->req(), &p) != 0) s.unanswer(p.ino);
  r->finish();
}

bool count_open(State& s, fuse_ino_t ino, uint32_t modes);

void reply_create(const Req& r, fuse_ino_t parent, const std::string& name, const Entry& e,
                  const fuse_file_info* fi, uint32_t modes) {
  if (!e.item) return reply_err(r, EIO);
  if (!r->claim()) return;
  auto& s = r->state();
  fuse_entry_param p{};
  p.ino = s.answer_node(e.item);
  count_open(s, p.ino, modes);
  p.attr = s.to_stat(e.attributes);
  p.attr_timeout = s.attribute_seconds();
  p.entry_timeout = s.entry_seconds();
  s.note_name(parent, name);
  if (fuse_reply_create(r->req(), &p, fi) != 0) s.unanswer(p.ino);
  r->finish();
}

void reply_attr(const Req& r, const ItemAttributes& a) {
  if (!r->claim()) return;
  auto st = r->state().to_stat(a);
  fuse_reply_attr(r->req(), &st, r->state().attribute_seconds());
  r->finish();
}

void reply_buf(const Req& r, const char* data, size_t size) {
  if (!r->claim()) return;
  fuse_reply_buf(r->req(), data, size);
  r->finish();
}

// The slices of `held`, at most `size` bytes of them, sent as the reply with no copy.
void reply_held(const Req& r, const HeldBytes& held, size_t size) {
  if (!r->claim()) return;
  std::vector<iovec> pieces;
  pieces.reserve(held.slices.size());
  size_t left = size;
  for (const auto& slice : held.slices) {
    if (left == 0) break;
    const size_t take = std::min(left, slice.size());
    pieces.push_back(iovec{const_cast<char*>(slice.data()), take});
    left -= take;
  }
  fuse_reply_iov(r->req(), pieces.data(), static_cast<int>(pieces.size()));
  r->finish();
}

void reply_write(const Req& r, size_t count) {
  if (!r->claim()) return;
  fuse_reply_write(r->req(), count);
  r->finish();
}

// Whether the kernel took the open (an interrupted open gets no release).
bool reply_open(const Req& r, const fuse_file_info* fi) {
  if (!r->claim()) return false;
  const bool taken = fuse_reply_open(r->req(), fi) == 0;
  r->finish();
  return taken;
}

void reply_xattr_size(const Req& r, size_t size) {
  if (!r->claim()) return;
  fuse_reply_xattr(r->req(), size);
  r->finish();
}

void reply_readlink(const Req& r, const std::string& link) {
  if (!r->claim()) return;
  fuse_reply_readlink(r->req(), link.c_str());
  r->finish();
}

void reply_statfs(const Req& r, const struct statvfs& st) {
  if (!r->claim()) return;
  fuse_reply_statfs(r->req(), &st);
  r->finish();
}

// The folder or item a request names; none (answered ENOENT) when the kernel's node is unknown.
ItemRef item_or_reply(const Req& r, fuse_ino_t node) {
  auto item = r->state().item_of(node);
  if (!item) reply_err(r, ENOENT);
  return item;
}

bool name_fits(const Req& r, const char* name) {
  if (std::strlen(name) > r->state().volume().maximum_name_length()) {
    reply_err(r, ENAMETOOLONG);
    return false;
  }
  return true;
}

uint32_t modes_of(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return open_write;
    case O_RDWR: return open_read | open_write;
    default: return open_read;
  }
}

// --- operations ------------------------------------------------------------------

// The kernel's read-ahead of a new FUSE mount is capped at its default for every device
// (128 KiB), whatever max_readahead asks: the mount's own device is given kReadAhead so a
// sequential reader is sent requests of up to 1 MiB. The device is found in mountinfo, so
// no request of the mount is needed before it serves; where it cannot be set (not root)
// the default stays.
constexpr unsigned kReadAhead = 1u << 20;

void raise_read_ahead(const std::filesystem::path& point) {
  std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
  if (!info) return;
  std::string device;
  char* line = nullptr;
  size_t capacity = 0;
  std::error_code ignored;
  std::string wanted = std::filesystem::absolute(point, ignored).lexically_normal().string();
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  while (::getline(&line, &capacity, info) > 0) {
    // id parent major:minor root mount-point ...
    char dev[64], root[4096], at[4096];
    if (std::sscanf(line, "%*s %*s %63s %4095s %4095s", dev, root, at) != 3) continue;
    if (wanted == at) device = dev;  // the last one is the newest mount there
  }
  std::free(line);
  std::fclose(info);
  if (device.empty()) return;
  std::FILE* knob = std::fopen(("/sys/class/bdi/" + device + "/read_ahead_kb").c_str(), "we");
  if (!knob) return;
  std::fprintf(knob, "%u\n", kReadAhead / 1024);
  std::fclose(knob);
}

void op_init(void* userdata, fuse_conn_info* conn) {
  // Every listing carries its entries' attributes (each looked up here, as the kernel
  // would look each up next); truncation comes as its own change.
  conn->want &= ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_ATOMIC_O_TRUNC);
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // The kernel keeps what it learnt of an item's access list (none: no volume stores one)
  // until the item is invalidated, in place of asking at every `ls -l`.
  if (conn->capable & FUSE_CAP_POSIX_ACL) conn->want |= FUSE_CAP_POSIX_ACL;
  conn->max_write = 1u << 20;
  conn->max_readahead = kReadAhead;
  // Names are expired, not dropped, where the kernel offers it (see send).
  static_cast<State*>(userdata)->expire_names = (conn->capable & FUSE_CAP_EXPIRE_ONLY) != 0;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto r = request(req, parent);
  if (!name_fits(r, name)) return;
  auto dir = item_or_reply(r, parent);
  if (!dir) return;
  std::string n = name;
  r->state().served->lookup(FileName(n), dir, r->context(), [r, parent, n](Answer<Entry> e) {
    // A miss is a plain ENOENT, never a cached negative entry.
    if (!e) return reply_err(r, e.error());
    reply_entry(r, parent, n, *e);
  });
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  auto* s = state_of(req);
  fuse_reply_none(req);
  s->forget(ino, nlookup);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto* s = state_of(req);
  std::vector<fuse_forget_data> list(forgets, forgets + count);
  fuse_reply_none(req);
  for (const auto& f : list) s->forget(f.ino, f.nlookup);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  r->state().served->get_attributes(item, r->context(), [r](Answer<ItemAttributes> a) {
    if (!a) return reply_err(r, a.error());
    reply_attr(r, *a);
  });
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  SetAttributesRequest change;
  if (to_set & FUSE_SET_ATTR_MODE) change.valid |= attribute_mode, change.mode = attr->st_mode & 07777;
  if (to_set & FUSE_SET_ATTR_SIZE) {
    change.valid |= attribute_size, change.size = attr->st_size;
    r->state().contents_changed(ino);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (to_set & FUSE_SET_ATTR_ATIME)
    change.valid |= attribute_access_time,
        change.access_time = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
  if (to_set & FUSE_SET_ATTR_MTIME)
    change.valid |= attribute_modify_time,
        change.modify_time = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
  if (to_set & FUSE_SET_ATTR_CTIME) change.valid |= attribute_change_time, change.change_time = attr->st_ctim;
  bool owner = to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID);
  auto apply = [r, item, ino](SetAttributesRequest c) {
    r->state().served->set_attributes(c, item, r->context(), [r, ino, c](Answer<ItemAttributes> a) {
      // Whatever the volume did with a truncation, the kernel's pages are not trusted after it.
      if (c.is_valid(attribute_size)) r->state().contents_changed(ino);
      if (!a) return reply_err(r, a.error());
      reply_attr(r, *a);
    });
  };
  if (!owner) return apply(change);
  // Ownership stays with the volume: a change to another owner is refused, to the same one
  // is nothing to do.
  uid_t uid = attr->st_uid;
  gid_t gid = attr->st_gid;
  r->state().served->get_attributes(item, r->context(), [r, to_set, uid, gid, change, apply](Answer<ItemAttributes> a) {
    if (!a) return reply_err(r, a.error());
    if (((to_set & FUSE_SET_ATTR_UID) && uid != a->uid) || ((to_set & FUSE_SET_ATTR_GID) && gid != a->gid))
      return reply_err(r, EPERM);
    if (change.valid == 0) return reply_attr(r, *a);
    apply(change);
  });
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  r->state().served->read_symbolic_link(item, r->context(), [r](Answer<std::string> link) {
    if (!link) return reply_err(r, link.error());
    reply_readlink(r, *link);
  });
}

void create_entry(fuse_req_t req, fuse_ino_t parent, const char* name, ItemType type, mode_t mode) {
  auto r = request(req, parent);
  if (!name_fits(r, name)) return;
  auto dir = item_or_reply(r, parent);
  if (!dir) return;
  SetAttributesRequest a;
  a.valid = attribute_mode;
  a.mode = mode & 07777;
  std::string n = name;
  r->state().served->create(FileName(n), type, dir, a, r->context(), [r, parent, n](Answer<Entry> e) {
    if (!e) return reply_err(r, e.error());
    reply_entry(r, parent, n, *e);
  });
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) {
    auto r = request(req, parent);
    return reply_err(r, EPERM);
  }
  create_entry(req, parent, name, ItemType::file, mode);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  create_entry(req, parent, name, ItemType::directory, mode);
}

void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  auto r = request(req, parent);
  if (!name_fits(r, name)) return;
  auto dir = item_or_reply(r, parent);
  if (!dir) return;
  std::string n = name;
  r->state().served->create_symbolic_link(FileName(n), dir, FileName(link), r->context(),
                                          [r, parent, n](Answer<Entry> e) {
                                            if (!e) return reply_err(r, e.error());
                                            reply_entry(r, parent, n, *e);
                                          });
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  auto r = request(req, newparent);
  if (!name_fits(r, newname)) return;
  auto item = item_or_reply(r, ino);
  if (!item) return;
  auto dir = item_or_reply(r, newparent);
  if (!dir) return;
  std::string n = newname;
  auto* s = &r->state();
  s->served->create_link(item, FileName(n), dir, r->context(), [r, item, newparent, n](int error) {
    if (error) return reply_err(r, error);
    r->state().served->get_attributes(item, r->context(), [r, item, newparent, n](Answer<ItemAttributes> a) {
      if (!a) return reply_err(r, a.error());
      reply_entry(r, newparent, n, Entry{item, *a});
    });
  });
}

// Unlink and rmdir: the kernel names the entry by its name, so it is looked up first.
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  auto r = request(req, parent);
  if (!name_fits(r, name)) return;
  auto dir = item_or_reply(r, parent);
  if (!dir) return;
  std::string n = name;
  r->state().served->lookup(FileName(n), dir, r->context(), [r, dir, parent, n, directory](Answer<Entry> e) {
    if (!e) return reply_err(r, e.error());
    auto item = e->item;
    bool is_dir = e->attributes.type == ItemType::directory;
    if (directory != is_dir) {
      r->state().release_unheld(item);
      return reply_err(r, directory ? ENOTDIR : EISDIR);
    }
    r->state().served->remove(item, FileName(n), dir, r->context(), [r, item, parent, n](int error) {
      if (!error) r->state().drop_name(parent, n);
      r->state().release_unheld(item);
      reply_err(r, error);
    });
  });
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, false); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, true); }

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  auto r = request(req, parent);
  if (!name_fits(r, name) || !name_fits(r, newname)) return;
  // Only a plain rename and one that must not replace are served.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return reply_err(r, EINVAL);
  auto sdir = item_or_reply(r, parent);
  if (!sdir) return;
  auto ddir = item_or_reply(r, newparent);
  if (!ddir) return;
  std::string sn = name, dn = newname;
  bool noreplace = flags & RENAME_NOREPLACE;
  auto* served = r->state().served.get();
  served->lookup(FileName(sn), sdir, r->context(), [=](Answer<Entry> source) {
    if (!source) return reply_err(r, source.error());
    auto item = source->item;
    served->lookup(FileName(dn), ddir, r->context(), [=](Answer<Entry> target) {
      if (!target && target.error() != ENOENT) {
        r->state().release_unheld(item);
        return reply_err(r, target.error());
      }
      ItemRef over = target ? target->item : nullptr;
      if (over && noreplace) {
        r->state().release_unheld(item);
        r->state().release_unheld(over);
        return reply_err(r, EEXIST);
      }
      served->rename(item, sdir, FileName(sn), FileName(dn), ddir, over, r->context(), [=](int error) {
        if (!error) {
          r->state().drop_name(parent, sn);
          r->state().note_name(newparent, dn);
        }
        r->state().release_unheld(item);
        r->state().release_unheld(over);
        reply_err(r, error);
      });
    });
  });
}

// Counts an open of the node; whether it is the node's first.
bool count_open(State& s, fuse_ino_t ino, uint32_t modes) {
  std::lock_guard lock(s.mutex);
  auto it = s.nodes.find(ino);
  if (it == s.nodes.end()) return false;
  if (modes & open_read) ++it->second.readers;
  if (modes & open_write) ++it->second.writers;
  return !std::exchange(it->second.opened, true);
}

void open_item(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, uint32_t modes, bool directory) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  fuse_file_info info = *fi;
  info.fh = modes;
  std::optional<std::string> kept, before;
  uint64_t before_listing = 0;
  if (!directory) {
    // Pages kept at a known version need only the volume's answer after the open.
    kept = r->state().kept_version_of(ino);
    if (!kept) before = r->state().volume().contents_version(item);
  } else {
    before_listing = r->state().invalidations_of(ino);
  }
  r->state().served->open(item, modes, r->context(),
                          [r, ino, item, info, modes, directory, kept, before, before_listing](int error) mutable {
    if (error) return reply_err(r, error);
    auto& s = r->state();
    const bool first = count_open(s, ino, modes);
    const DirHandle* handle = nullptr;
    if (directory) {
      auto made = std::make_unique<DirHandle>(DirHandle{modes, 0});
      handle = made.get();
      info.fh = reinterpret_cast<uint64_t>(handle);
      if (s.options.keep_listings) s.keep_listing_on_open(ino, before_listing, info, *made);
      std::lock_guard lock(s.mutex);
      s.dir_handles.emplace(handle, std::move(made));
    } else {
      // Only a first open to read, of a file with a version, is given pages.
      const bool stored = first && modes == open_read && before && s.store_first_pages(ino, item);
      info.keep_cache = s.keep_pages_on_open(ino, item, kept, before, stored) ? 1 : 0;
      // A flush does nothing here: a reader's close sends none.
      if (modes == open_read) info.noflush = 1;
    }
    if (reply_open(r, &info)) return;
    std::lock_guard lock(s.mutex);
    if (handle) s.dir_handles.erase(handle);
    if (auto it = s.nodes.find(ino); it != s.nodes.end()) {
      if ((modes & open_read) && it->second.readers) --it->second.readers;
      if ((modes & open_write) && it->second.writers) --it->second.writers;
    }
  });
}

void release_item(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool directory) {
  auto r = request(req, ino);
  uint32_t modes = static_cast<uint32_t>(fi->fh);
  if (directory) {
    const auto* handle = reinterpret_cast<const DirHandle*>(fi->fh);
    modes = handle->modes;
    std::lock_guard lock(r->state().mutex);
    r->state().dir_handles.erase(handle);
  }
  auto item = item_or_reply(r, ino);
  if (!item) return;
  uint32_t kept = 0;
  {
    auto& s = r->state();
    std::lock_guard lock(s.mutex);
    auto it = s.nodes.find(ino);
    if (it != s.nodes.end()) {
      auto& node = it->second;
      if ((modes & open_read) && node.readers) --node.readers;
      if ((modes & open_write) && node.writers) --node.writers;
      kept = (node.readers ? uint32_t{open_read} : 0u) | (node.writers ? uint32_t{open_write} : 0u);
    }
  }
  r->state().served->close(item, kept, r->context(), [r](int error) {
    if (error) log_line("close failed: " + std::string(std::strerror(error)));
    reply_err(r, 0);
  });
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  open_item(req, ino, fi, modes_of(fi->flags), false);
}
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { release_item(req, ino, fi, false); }
void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { open_item(req, ino, fi, open_read, true); }
void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { release_item(req, ino, fi, true); }

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto r = request(req, parent);
  if (!name_fits(r, name)) return;
  auto dir = item_or_reply(r, parent);
  if (!dir) return;
  SetAttributesRequest a;
  a.valid = attribute_mode;
  a.mode = mode & 07777;
  std::string n = name;
  uint32_t modes = modes_of(fi->flags);
  fuse_file_info info = *fi;
  info.fh = modes;
  r->state().served->create(FileName(n), ItemType::file, dir, a, r->context(), [r, parent, n, modes, info](Answer<Entry> e) {
    if (!e) return reply_err(r, e.error());
    auto entry = *e;
    r->state().served->open(entry.item, modes, r->context(), [r, parent, n, modes, info, entry](int error) {
      if (error) {
        r->state().release_unheld(entry.item);
        return reply_err(r, error);
      }
      reply_create(r, parent, n, entry, &info, modes);
    });
  });
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  {
    std::lock_guard lock(r->state().mutex);
    ++r->state().counts.reads;
  }
  // Bytes the volume holds ready go out from where they are.
  if (auto held = r->state().volume().held_bytes(item, static_cast<uint64_t>(off), size))
    return reply_held(r, *held, size);
  auto buffer = std::make_shared<std::unique_ptr<char[]>>(r->state().take_buffer(size));
  const std::span<char> into(buffer->get(), size);
  r->state().served->read(item, static_cast<uint64_t>(off), into, [r, buffer, size](Answer<uint64_t> n) {
    if (!n) {
      reply_err(r, n.error());
    } else {
      // The real count: a short read stays short.
      reply_buf(r, buffer->get(), std::min<uint64_t>(*n, size));
    }
    r->state().give_buffer(std::move(*buffer), size);
  });
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  r->state().served->write(std::string(buf, size), item, static_cast<uint64_t>(off), [r, ino](Answer<uint64_t> n) {
    r->state().contents_changed(ino);
    if (!n) return reply_err(r, n.error());
    reply_write(r, *n);
  });
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto r = request(req, ino);
  reply_err(r, 0);
}

void synchronize(const Req& r) {
  r->state().volume().synchronize(0, [r](int error) { reply_err(r, error); });
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) { synchronize(request(req, ino)); }

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  auto r = request(req, ino);
  // The kernel never passes syncfs on: a sync of the root stands for the volume's.
  if (ino == root_node) return synchronize(r);
  reply_err(r, 0);
}

class BufferPacker final : public DirectoryEntryPacker {
 public:
  BufferPacker(fuse_req_t req, size_t size) : req_(req), buffer_(size) {}
  bool pack_entry(const FileName& name, ItemType type, uint64_t item_id, DirectoryCookie next_cookie,
                  const ItemAttributes*) override {
    struct stat st {};
    st.st_ino = item_id;
    st.st_mode = type == ItemType::directory ? S_IFDIR : type == ItemType::symlink ? S_IFLNK : S_IFREG;
    size_t room = buffer_.size() - used_;
    size_t need = fuse_add_direntry(req_, nullptr, 0, name.bytes().c_str(), nullptr, 0);
    if (need > room) return false;
    fuse_add_direntry(req_, buffer_.data() + used_, room, name.bytes().c_str(), &st,
                      static_cast<off_t>(next_cookie));
    used_ += need;
    return true;
  }
  const char* data() const { return buffer_.data(); }
  size_t used() const { return used_; }

 private:
  fuse_req_t req_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

// Takes no entry: a listing started only for its verifier.
class NoEntries final : public DirectoryEntryPacker {
 public:
  bool pack_entry(const FileName&, ItemType, uint64_t, DirectoryCookie, const ItemAttributes*) override {
    return false;
  }
};

// Starts a new listing of the folder for the open, then runs `then`.
void relist(const Req& r, const ItemRef& item, DirHandle* handle, std::function<void()> then) {
  auto none = std::make_shared<NoEntries>();
  r->state().served->enumerate(item, 0, 0, *none, r->context(),
                               [r, none, handle, then = std::move(then)](Answer<DirectoryVerifier> v) {
                                 if (!v) return reply_err(r, v.error() == invalid_directory_cookie ? EINVAL : v.error());
                                 handle->verifier = *v;
                                 then();
                               });
}

// Runs `then` once the open has a listing to go on from `off` with. A kept listing's open
// may be asked to go on where the kernel's cache ended (or was dropped) before it listed
// anything itself: it starts its own listing first.
void with_listing(const Req& r, const ItemRef& item, DirHandle* handle, off_t off, std::function<void()> then) {
  if (!handle->kept || off == 0 || handle->verifier != 0) return then();
  relist(r, item, handle, std::move(then));
}

// What a page does when the volume no longer knows the open's listing (it keeps only so
// many, and a walk lists each folder while its parent is still open): the first time, a
// new listing goes on from the same place; when that one ends before it, the folder ends.
enum class Forgotten { relist, end };

void list_page(const Req& r, fuse_ino_t ino, const ItemRef& item, DirHandle* handle, fuse_req_t req, size_t size,
               off_t off, Forgotten forgotten = Forgotten::relist) {
  auto packer = std::make_shared<BufferPacker>(req, size);
  r->state().served->enumerate(item, static_cast<DirectoryCookie>(off), handle->verifier, *packer, r->context(),
                               [r, ino, item, off, packer, handle, req, size, forgotten](Answer<DirectoryVerifier> v) {
                                 if (!v && v.error() == invalid_directory_cookie && off != 0) {
                                   if (forgotten == Forgotten::end) return reply_buf(r, nullptr, 0);
                                   return relist(r, item, handle, [r, ino, item, handle, req, size, off] {
                                     list_page(r, ino, item, handle, req, size, off, Forgotten::end);
                                   });
                                 }
                                 if (!v) return reply_err(r, v.error() == invalid_directory_cookie ? EINVAL : v.error());
                                 handle->verifier = *v;
                                 r->state().listed(ino, *handle, off, packer->used());
                                 reply_buf(r, packer->data(), packer->used());
                               });
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
  with_listing(r, item, handle, off,
               [r, ino, item, handle, req, size, off] { list_page(r, ino, item, handle, req, size, off); });
}

// A listing with attributes: the entries that fit the kernel's buffer as entries with
// attributes, each then looked up in the folder through the volume, as a lookup of the
// kernel's would be (its node made or counted, its name noted). An entry whose lookup
// fails, and "." and "..", go without a node: the kernel then shows the name alone.
class PlusPacker final : public DirectoryEntryPacker {
 public:
  struct Packed {
    std::string name;
    ItemType type;
    uint64_t item_id;
    DirectoryCookie next_cookie;
    ItemRef item;
    ItemAttributes attributes;
  };
  PlusPacker(fuse_req_t req, size_t size) : req_(req), size_(size) {}
  bool pack_entry(const FileName& name, ItemType type, uint64_t item_id, DirectoryCookie next_cookie,
                  const ItemAttributes*) override {
    size_t need = fuse_add_direntry_plus(req_, nullptr, 0, name.bytes().c_str(), nullptr, 0);
    if (need > size_ - used_) return false;
    used_ += need;
    packed.push_back(Packed{name.bytes(), type, item_id, next_cookie, nullptr, {}});
    return true;
  }
  std::vector<Packed> packed;

 private:
  fuse_req_t req_;
  size_t size_;
  size_t used_ = 0;
};

bool dots(const std::string& name) { return name == "." || name == ".."; }

void reply_plus(const Req& r, fuse_ino_t parent, size_t size, const PlusPacker& packer) {
  if (!r->claim()) return;
  auto& s = r->state();
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  size_t used = 0;
  std::vector<fuse_ino_t> answered;
  for (const auto& e : packer.packed) {
    fuse_entry_param p{};
    if (e.item) {
      p.ino = s.answer_node(e.item);
      answered.push_back(p.ino);
      p.attr = s.to_stat(e.attributes);
      p.attr_timeout = s.attribute_seconds();
      p.entry_timeout = s.entry_seconds();
      s.note_name(parent, e.name);
    } else {
      p.attr.st_ino = e.item_id;
      p.attr.st_mode = e.type == ItemType::directory ? S_IFDIR : e.type == ItemType::symlink ? S_IFLNK : S_IFREG;
    }
    used += fuse_add_direntry_plus(r->req(), buffer.get() + used, size - used, e.name.c_str(), &p,
                                   static_cast<off_t>(e.next_cookie));
  }
  // A reply the kernel did not take counts no lookup.
  if (fuse_reply_buf(r->req(), buffer.get(), used) != 0)
    for (fuse_ino_t n : answered) s.unanswer(n);
  r->finish();
}

void list_plus_page(const Req& r, fuse_ino_t ino, const ItemRef& item, DirHandle* handle, fuse_req_t req,
                    size_t size, off_t off, Forgotten forgotten = Forgotten::relist) {
  auto packer = std::make_shared<PlusPacker>(req, size);
  // The lookups start once the enumeration answered and returned both, so that they run
  // on this thread when the volume answered here.
  struct Turn {
    std::mutex mutex;
    bool answered = false, returned = false;
  };
  auto turn = std::make_shared<Turn>();
  auto look_up = [r, ino, item, packer, size] {
    // The names of the page looked up together: the volume may answer them in one go.
    std::vector<FileName> names;
    std::vector<size_t> at;
    for (size_t i = 0; i < packer->packed.size(); ++i) {
      if (dots(packer->packed[i].name)) continue;
      names.emplace_back(packer->packed[i].name);
      at.push_back(i);
    }
    if (names.empty()) return reply_plus(r, ino, size, *packer);
    r->state().served->lookup_all(std::move(names), item, r->context(),
                                  [r, ino, packer, size, at = std::move(at)](std::vector<Answer<Entry>> all) {
                                    for (size_t k = 0; k < all.size() && k < at.size(); ++k) {
                                      auto& e = all[k];
                                      if (e && e->item) {
                                        packer->packed[at[k]].item = e->item;
                                        packer->packed[at[k]].attributes = e->attributes;
                                      }
                                    }
                                    reply_plus(r, ino, size, *packer);
                                  });
  };
  r->state().served->enumerate(item, static_cast<DirectoryCookie>(off), handle->verifier, *packer, r->context(),
                               [r, ino, item, off, packer, handle, req, size, forgotten, turn,
                                look_up](Answer<DirectoryVerifier> v) {
                                 if (!v && v.error() == invalid_directory_cookie && off != 0) {
                                   if (forgotten == Forgotten::end)
                                     return reply_plus(r, ino, size, PlusPacker(req, size));
                                   return relist(r, item, handle, [r, ino, item, handle, req, size, off] {
                                     list_plus_page(r, ino, item, handle, req, size, off, Forgotten::end);
                                   });
                                 }
                                 if (!v) return reply_err(r, v.error() == invalid_directory_cookie ? EINVAL : v.error());
                                 handle->verifier = *v;
                                 r->state().listed(ino, *handle, off, packer->packed.size());
                                 {
                                   std::lock_guard lock(turn->mutex);
                                   turn->answered = true;
                                   if (!turn->returned) return;
                                 }
                                 look_up();
                               });
  {
    std::lock_guard lock(turn->mutex);
    turn->returned = true;
    if (!turn->answered) return;
  }
  look_up();
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
  with_listing(r, item, handle, off,
               [r, ino, item, handle, req, size, off] { list_plus_page(r, ino, item, handle, req, size, off); });
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  auto r = request(req, ino);
  auto& v = r->state().volume();
  auto s = v.statistics();
  struct statvfs st {};
  uint64_t block = s.io_size ? s.io_size : 4096;
  st.f_bsize = block;
  st.f_frsize = block;
  st.f_blocks = s.total_bytes.value_or(0) / block;
  st.f_bfree = s.free_bytes.value_or(0) / block;
  st.f_bavail = s.available_bytes.value_or(0) / block;
  st.f_files = s.total_files.value_or(0);
  st.f_ffree = s.free_files.value_or(0);
  st.f_favail = st.f_ffree;
  st.f_namemax = v.maximum_name_length();
  reply_statfs(r, st);
}

// Only the user's own attributes pass, without their prefix.
std::optional<std::string> user_name(const char* name) {
  std::string_view n = name;
  if (!n.starts_with(user_prefix) || n.size() == user_prefix.size()) return std::nullopt;
  return std::string(n.substr(user_prefix.size()));
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto r = request(req, ino);
  auto n = user_name(name);
  if (!n) return reply_err(r, ENODATA);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  r->state().served->get_xattr(FileName(*n), item, r->context(), [r, size](Answer<std::string> value) {
    if (!value) return reply_err(r, value.error());
    if (size == 0) return reply_xattr_size(r, value->size());
    if (value->size() > size) return reply_err(r, ERANGE);
    reply_buf(r, value->data(), value->size());
  });
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  auto r = request(req, ino);
  auto n = user_name(name);
  if (!n) return reply_err(r, EOPNOTSUPP);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  auto policy = (flags & XATTR_CREATE)    ? SetXattrPolicy::must_create
                : (flags & XATTR_REPLACE) ? SetXattrPolicy::must_replace
                                          : SetXattrPolicy::always_set;
  r->state().served->set_xattr(FileName(*n), std::string(value, size), item, policy, r->context(),
                               [r](int error) { reply_err(r, error); });
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  auto r = request(req, ino);
  auto n = user_name(name);
  if (!n) return reply_err(r, EOPNOTSUPP);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  r->state().served->set_xattr(FileName(*n), std::nullopt, item, SetXattrPolicy::remove, r->context(),
                               [r](int error) { reply_err(r, error); });
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto r = request(req, ino);
  auto item = item_or_reply(r, ino);
  if (!item) return;
  r->state().served->list_xattrs(item, r->context(), [r, size](Answer<std::vector<FileName>> names) {
    if (!names) return reply_err(r, names.error());
    std::string list;
    for (const auto& n : *names) {
      list += user_prefix;
      list += n.bytes();
      list += '\0';
    }
    if (size == 0) return reply_xattr_size(r, list.size());
    if (list.size() > size) return reply_err(r, ERANGE);
    reply_buf(r, list.data(), list.size());
  });
}

const fuse_lowlevel_ops operations = [] {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.symlink = op_symlink;
  ops.link = op_link;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  ops.create = op_create;
  return ops;
}();

// Waits for a lifecycle reply, bounded.
template <class T>
std::optional<T> await(std::chrono::milliseconds bound, const std::function<void(std::function<void(T)>)>& call) {
  auto promise = std::make_shared<std::promise<T>>();
  auto once = std::make_shared<std::once_flag>();
  auto future = promise->get_future();
  call([promise, once](T value) { std::call_once(*once, [&] { promise->set_value(std::move(value)); }); });
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

Host::Host(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Host>> Host::start(std::shared_ptr<ContextVolume> volume, HostOptions options) {
  auto state = std::make_shared<State>();
  state->served = serve(std::move(volume));
  state->options = std::move(options);
  return start_served(std::move(state));
}

Result<std::unique_ptr<Host>> Host::start(std::shared_ptr<PlainVolume> volume, HostOptions options) {
  auto state = std::make_shared<State>();
  state->served = serve(std::move(volume));
  state->options = std::move(options);
  return start_served(std::move(state));
}

Result<std::unique_ptr<Host>> Host::start_served(std::shared_ptr<State> s) {
  auto& o = s->options;
  auto mounted = await<int>(o.lifecycle_wait, [&](std::function<void(int)> done) { s->volume().mount(done); });
  if (!mounted) return std::unexpected(Error("the volume did not answer its mount"));
  if (*mounted) return std::unexpected(Error::from_errno("the volume refused its mount", *mounted));
  auto root = await<Answer<ItemRef>>(o.lifecycle_wait, [&](std::function<void(Answer<ItemRef>)> done) {
    s->served->activate(done);
  });
  if (!root) return std::unexpected(Error("the volume did not answer its activation"));
  if (!*root) return std::unexpected(Error::from_errno("the volume refused its activation", root->error()));
  s->nodes[root_node].item = **root;
  s->by_item[root->value().get()] = root_node;
  s->volume().set_kernel_cache(std::weak_ptr<KernelCache>(s));

  std::string opts = "fsname=" + escape_option(o.source) + ",subtype=" + escape_option(o.subtype) + ",default_permissions";
  if (s->volume().kernel_read_only()) opts += ",ro";
  std::vector<std::string> words = {"kest", "-o", opts};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  s->session = fuse_session_new(&args, &operations, sizeof(operations), s.get());
  fuse_opt_free_args(&args);
  auto fail = [&](Error e) -> Result<std::unique_ptr<Host>> {
    if (s->session) fuse_session_destroy(s->session);
    s->session = nullptr;
    await<int>(o.lifecycle_wait, [&](std::function<void(int)> done) {
      s->served->deactivate(DeactivateOptions{.force = true}, done);
    });
    return std::unexpected(std::move(e));
  };
  if (!s->session) return fail(Error("the FUSE session could not be made"));
  if (fuse_session_mount(s->session, o.mount_point.c_str()) != 0)
    return fail(Error("could not mount on " + o.mount_point.string()));
  raise_read_ahead(o.mount_point);
  s->serving = true;
  s->notifier = std::thread([s] { s->run_notifier(); });
  s->loop = std::thread([s] {
    (void)SessionThreads(s->session, s->options.max_threads).run();
    {
      std::unique_lock session_lock(s->session_mutex);
      s->serving = false;
    }
    {
      std::lock_guard lock(s->notify_mutex);
      s->notify_stop = true;
    }
    s->notify_cv.notify_all();
    if (s->notifier.joinable()) s->notifier.join();

    // The kernel holds nothing now: what it held is reclaimed.
    std::vector<ItemRef> held;
    {
      std::lock_guard lock(s->mutex);
      for (auto& [n, node] : s->nodes) {
        node.lookups = 0;
        if (n != root_node) held.push_back(node.item);
      }
    }
    auto wait = s->options.lifecycle_wait;
    for (auto& item : held) {
      await<int>(wait, [&](std::function<void(int)> done) { s->volume().reclaim(item, done); });
      std::lock_guard lock(s->mutex);
      s->drop_node_locked(item.get());
    }
    fuse_session_unmount(s->session);
    await<bool>(wait, [&](std::function<void(bool)> done) { s->volume().unmount([done] { done(true); }); });
    auto deactivated = await<int>(wait, [&](std::function<void(int)> done) {
      s->served->deactivate(DeactivateOptions{}, done);
    });
    if (!deactivated || *deactivated) {
      // The mount is gone either way.
      await<int>(wait, [&](std::function<void(int)> done) {
        s->served->deactivate(DeactivateOptions{.force = true}, done);
      });
    }
    if (s->options.unload) s->options.unload();
    bool replied;
    {
      std::unique_lock lock(s->mutex);
      replied = s->requests_done.wait_for(lock, wait, [&] { return s->open_requests == 0; });
    }
    if (replied) {
      fuse_session_destroy(s->session);
      s->session = nullptr;
    } else {
      // A reply may still come: the session stays, so that it lands on live memory.
      log_line("requests still unanswered at the end; the session is kept");
    }
    s->done = true;
  });
  // The connection's number, for aborting it should a lazy unmount leave it held; asked
  // once the loop serves, as the stat itself is a request.
  struct stat st {};
  if (::stat(o.mount_point.c_str(), &st) == 0) {
    s->device = st.st_dev;
  }
  return std::unique_ptr<Host>(new Host(std::move(s)));
}

void Host::wait() {
  if (state_->loop.joinable()) state_->loop.join();
}

void Host::unmount() {
  if (!state_->done) {
    if (::umount2(state_->options.mount_point.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
      log_line("lazy unmount failed: " + std::string(std::strerror(errno)));
    // A connection still held by an open file is aborted after a while.
    for (int i = 0; i < 100 && state_->serving; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (state_->serving && state_->device) {
      auto path = "/sys/fs/fuse/connections/" + std::to_string(minor(state_->device)) + "/abort";
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "1", 1);
        ::close(fd);
      }
    }
  }
  wait();
}

Host::~Host() { unmount(); }

bool Host::ended() const { return state_->done; }

HostCounters Host::counters() const {
  std::lock_guard lock(state_->mutex);
  auto c = state_->counts;
  c.nodes = state_->nodes.size();
  return c;
}

uint64_t Host::node_of(const ItemRef& item) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->by_item.find(item.get());
  return it == state_->by_item.end() ? 0 : it->second;
}

uint64_t Host::lookups(uint64_t node) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->nodes.find(node);
  return it == state_->nodes.end() ? 0 : it->second.lookups;
}

}  // namespace kest::platform::fskit
