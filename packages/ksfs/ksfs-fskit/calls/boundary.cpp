// What every call shares: argument checks, identifiers, attribute records, the slots'
// map and guards, and the calls that need no mount.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "calls/mount.h"
#include "ksfs_proto/async_call.h"
#include "ksfs-format/name/name.h"
#include "ksfs-format/utf8.h"

namespace ksfs_fskit {

// A null pointer is refused even with length 0: an empty text still needs a pointer.
bool valid_text(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr || top_bit(len)) return false;
  return ksfs_format::utf8::valid(text_of(bytes, len));
}

// Backs up over continuation bytes so that no code point is split: C3 A9 cut at 1 gives 0. A text
// that fits is kept whole.
size_t cut(std::string_view text, size_t most) {
  size_t n = std::min(most, text.size());
  while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

size_t copy_text(std::string_view text, uint8_t* buffer, size_t capacity) {
  const size_t n = cut(text, capacity);
  if (n > 0) std::memcpy(buffer, text.data(), n);
  return n;
}

// With root inode 1 the numbers move up by one to make room for the root's pair {2, 1}: inode 7 in
// folder 1 gives {8, 2}. All ones has no successor and is refused rather than wrapped to 0. With
// another root the numbers pass unchanged, and the root's parent is 1 whatever was passed.
std::optional<std::pair<uint64_t, uint64_t>> identifiers(uint64_t root, uint64_t ino, uint64_t parent) {
  constexpr uint64_t kNone = ~uint64_t{0};
  if (root == 1) {
    if (ino == kNone) return std::nullopt;
    if (ino == 1) return std::pair<uint64_t, uint64_t>{2, 1};
    if (parent == kNone) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{ino + 1, parent + 1};
  }
  return std::pair<uint64_t, uint64_t>{ino, ino == root ? 1 : parent};
}

namespace {

kest::async::Task<std::optional<kest::async::ExclusiveGuard>> take_exclusive(kest::async::RwLock* lock) {
  auto guard = co_await lock->exclusive();
  if (!guard) co_return std::nullopt;
  co_return std::move(*guard);
}

kest::async::Task<std::optional<kest::async::SharedGuard>> take_shared(kest::async::RwLock* lock) {
  auto guard = co_await lock->shared();
  if (!guard) co_return std::nullopt;
  co_return std::move(*guard);
}

}  // namespace

// A free lock is taken without entering the runtime; only a contended one waits there.
kest::async::ExclusiveGuard exclusive(kest::async::Runtime& runtime, Slot& slot) {
  if (auto now = slot.lock.try_exclusive()) return std::move(*now);
  auto guard = await(runtime, take_exclusive(&slot.lock));
  if (!guard) throw InternalFault{};
  return std::move(*guard);
}

kest::async::SharedGuard shared(kest::async::Runtime& runtime, Slot& slot) {
  if (auto now = slot.lock.try_shared()) return std::move(*now);
  auto guard = await(runtime, take_shared(&slot.lock));
  if (!guard) throw InternalFault{};
  return std::move(*guard);
}

}  // namespace ksfs_fskit

using namespace ksfs_fskit;

KsfsMount::~KsfsMount() {
  if (background) {
    // The wait runs on the runtime, so this comes while the runtime still exists. If it cannot be
    // waited for, the background work is at least told to stop.
    auto stopping = background->stop_and_wait();
    if (!runtime->block_on(std::move(stopping))) background->stop();
    background.reset();
  }
  fs.reset();
  reader.reset();
  remote.reset();
  // The service's completions of cancelled calls end on the runtime: it stays until
  // they have (5 s at most).
  for (int i = 0; i < 2500 && ksfs_proto::calls_in_flight() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  runtime.reset();
  slots.clear();
  invalidations.reset();
  // The store closes last; a destructor has nobody to report a failure to.
  if (store) (void)ksfs_mount::store::Store::close(std::move(store));
}

std::shared_ptr<Slot> KsfsMount::slot(uint64_t ino) {
  std::lock_guard lock(slots_mutex);
  auto& entry = slots[ino];
  if (!entry) entry = std::make_shared<Slot>();
  return entry;
}

// Uses `find`, as indexing the map would create an empty entry.
std::shared_ptr<Slot> KsfsMount::existing_slot(uint64_t ino) {
  std::lock_guard lock(slots_mutex);
  auto it = slots.find(ino);
  return it == slots.end() ? nullptr : it->second;
}

// Erases the slot only when it is idle: no other reference, a free lock, no handle, no opening
// under way and nobody waiting. `slot` comes by value so that the caller's reference can be
// dropped before counting. The map may already hold a newer slot for the same inode, which is left
// alone.
void KsfsMount::let_go(uint64_t ino, std::shared_ptr<Slot> slot) {
  std::lock_guard lock(slots_mutex);
  auto it = slots.find(ino);
  if (it == slots.end() || it->second != slot) return;
  slot.reset();
  // Slots are handed out only under slots_mutex: the map's is then the only one left.
  if (it->second.use_count() != 1) return;
  auto guard = it->second->lock.try_exclusive();
  if (!guard || it->second->held) return;
  {
    std::lock_guard opening(it->second->opening_mutex);
    if (it->second->opening || !it->second->waiting.empty()) return;
  }
  // The guard belongs to a lock inside the slot that `erase` destroys, so it goes first.
  guard.reset();
  slots.erase(it);
}

// Reuses a handle from an explicit open, but replaces one left by a read. `held` is emptied before
// the close, so a failed close or open leaves no dead handle in the slot.
Answer<uint64_t> KsfsMount::handle(Slot& slot, uint64_t ino) {
  using ksfs_mount::fs::refuse;
  if (slot.held && !slot.held->by_read) return slot.held->handle;
  if (slot.held) {
    const uint64_t implicit = slot.held->handle;
    slot.held.reset();
    if (auto closed = fs->close(implicit); !closed) return refuse(closed.error());
  }
  auto opened = fs->open(ino);
  if (!opened) return refuse(opened.error());
  slot.held = Held{*opened, false};
  return *opened;
}

Answer<KsfsAttr> KsfsMount::attr_in(const ksfs_mount::fs::Attr& a, uint64_t parent) const {
  auto ids = identifiers(root, a.ino, parent);
  if (!ids) return ksfs_mount::fs::refuse(Errno::Io);
  KsfsAttr out{};
  out.ino = a.ino;
  out.parent = parent;
  out.file_id = ids->first;
  out.parent_id = ids->second;
  out.size = a.size;
  out.mtime_ns = a.mtime_ns;
  out.mode = a.mode;
  out.kind = static_cast<uint32_t>(a.kind.number());
  return out;
}

// The parent is the first part of the place the store has for the item; without a place the root
// stands in.
Answer<KsfsAttr> KsfsMount::attr(const ksfs_mount::fs::Attr& a) {
  const uint64_t target = store->target(a.ino);
  auto place = store->view_place(target);
  if (!place) return ksfs_mount::fs::refuse(Errno::from(place.error()));
  return attr_in(a, *place ? (*place)->first : root);
}

extern "C" {

// Once `out` is known to be non-null it is set to 0, so refused texts also leave 0 there.
int32_t ksfs_names_equal(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, int32_t* out) {
  if (out == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    *out = 0;
    if (!valid_text(a, a_len) || !valid_text(b, b_len)) return EINVAL;
    *out = ksfs_format::name::comparison_key(text_of(a, a_len)) == ksfs_format::name::comparison_key(text_of(b, b_len))
               ? 1
               : 0;
    return 0;
  });
}

uint64_t ksfs_max_file_bytes(void) { return ksfs_mount::fs::kMaxFileBytes; }

void ksfs_mount_destroy(KsfsMount* mount) {
  try {
    delete mount;
  } catch (...) {
  }
}

}  // extern "C"
