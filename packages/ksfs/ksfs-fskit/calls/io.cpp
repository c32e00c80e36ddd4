// Reading and writing a file's bytes through the inode's open slot: reads share it and
// leave an implicit handle behind; writes hold it alone.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calls/mount.h"

using namespace ksfs_fskit;
namespace fs = ksfs_mount::fs;

namespace {

constexpr uint64_t kKeptBit = uint64_t{1} << 62;

// The read's bytes; a read of a remote version puts them into `into` instead, when given.
Answer<std::vector<uint8_t>> read_through(KsfsMount* mount, uint64_t number, uint64_t offset, uint64_t len,
                                          ksfs_mount::read::Reader::Into* into = nullptr) {
  auto& engine = *mount->fs;
  const uint64_t h = engine.handed(number).second;
  if ((h & kKeptBit) != 0) {
    auto mounted = engine.mounted();
    if (!mounted) return fs::refuse(Errno::Stale);
    auto bytes = mounted->local->read(h & ~kKeptBit, offset, len);
    if (!bytes) return fs::refuse(fs::host(bytes.error().sys_errno()));
    return std::move(*bytes);
  }
  auto handle = engine.handle(h);
  if (!handle) return fs::refuse(handle.error());
  // The read's store steps run on this thread, which waits for it anyway.
  return await(*mount->runtime, mount->reader->read(*handle, offset, len, into));
}

// Reports a read's place to the folder walks, whose prefetch tasks start on the runtime.
kest::async::Task<void> report_walked(std::shared_ptr<ksfs_mount::read::Reader> reader, uint64_t ino,
                                      std::pair<uint64_t, std::string> place) {
  reader->walked(ino, place.first, place.second);
  co_return;
}

// The handle numbered `number` for the warm road: bound here first, from its inode's
// kept plan, when it has no source yet and that needs no wait.
std::shared_ptr<ksfs_mount::read::Handle> warm_handle(KsfsMount* mount, uint64_t number) {
  auto& engine = *mount->fs;
  if ((engine.handed(number).second & kKeptBit) != 0) return nullptr;
  auto handle = engine.handle(number);
  if (!handle) return nullptr;
  if (auto bound = mount->reader->bind_now(**handle); bound && bound->place)
    mount->runtime->spawn(report_walked(mount->reader, (*handle)->ino(), std::move(*bound->place)));
  return std::move(*handle);
}

// The warm road: a read of the handle numbered `number` answered from verified chunk
// files straight into `buf`, or none.
std::optional<size_t> read_cached(KsfsMount* mount, uint64_t number, uint64_t offset, uint8_t* buf, size_t len) {
  auto handle = warm_handle(mount, number);
  if (!handle) return std::nullopt;
  return mount->reader->read_cached(*handle, offset, std::span<uint8_t>(buf, len));
}

}  // namespace

struct KsfsView {
  ksfs_mount::read::Reader::CachedView view;
  std::vector<KsfsSlice> slices;
};

extern "C" {

int32_t ksfs_read(KsfsMount* mount, uint64_t ino, uint64_t offset, uint8_t* buf, size_t len, size_t* out_len) {
  if (mount == nullptr || out_len == nullptr || (buf == nullptr && len != 0) || top_bit(len)) return EINVAL;
  *out_len = 0;
  return guarded([&]() -> int32_t {
    auto got = mount->io<size_t>(ino, false, [&](uint64_t number) -> Answer<size_t> {
      if (auto warm = read_cached(mount, number, offset, buf, len)) return *warm;
      // The chunks' bytes go straight into the caller's buffer.
      ksfs_mount::read::Reader::Into into{std::span<uint8_t>(buf, len), std::nullopt};
      auto bytes = read_through(mount, number, offset, len, &into);
      if (!bytes) return fs::refuse(bytes.error());
      if (into.wrote) return *into.wrote;
      if (bytes->size() > len) return fs::refuse(Errno::Io);
      if (!bytes->empty()) std::memcpy(buf, bytes->data(), bytes->size());
      return bytes->size();
    });
    if (!got) return status(got.error());
    *out_len = *got;
    return 0;
  });
}

int32_t ksfs_read_cached(KsfsMount* mount, uint64_t ino, uint64_t offset, uint8_t* buf, size_t len,
                         size_t* out_len) {
  if (mount == nullptr || out_len == nullptr || (buf == nullptr && len != 0) || top_bit(len)) return EINVAL;
  *out_len = 0;
  return guarded([&]() -> int32_t {
    auto slot = mount->existing_slot(ino);
    if (!slot) return EAGAIN;
    auto guard = slot->lock.try_shared();
    if (!guard || !slot->held) return EAGAIN;
    auto got = read_cached(mount, slot->held->handle, offset, buf, len);
    if (!got) return EAGAIN;
    *out_len = *got;
    return 0;
  });
}

int32_t ksfs_view_cached(KsfsMount* mount, uint64_t ino, uint64_t offset, size_t len, KsfsView** out) {
  if (mount == nullptr || out == nullptr || top_bit(len)) return EINVAL;
  *out = nullptr;
  return guarded([&]() -> int32_t {
    auto slot = mount->existing_slot(ino);
    if (!slot) return EAGAIN;
    auto guard = slot->lock.try_shared();
    if (!guard || !slot->held) return EAGAIN;
    auto handle = warm_handle(mount, slot->held->handle);
    if (!handle) return EAGAIN;
    auto view = mount->reader->view_cached(*handle, offset, len);
    if (!view) return EAGAIN;
    auto made = std::make_unique<KsfsView>();
    made->view = std::move(*view);
    made->slices.reserve(made->view.pieces.size());
    for (const auto& piece : made->view.pieces) made->slices.push_back(KsfsSlice{piece.data(), piece.size()});
    *out = made.release();
    return 0;
  });
}

const KsfsSlice* ksfs_view_slices(const KsfsView* view, size_t* count) {
  if (view == nullptr) {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  if (count != nullptr) *count = view->slices.size();
  return view->slices.data();
}

void ksfs_view_release(KsfsView* view) { delete view; }

int32_t ksfs_write(KsfsMount* mount, uint64_t ino, uint64_t offset, const uint8_t* data, size_t len,
                   size_t* written) {
  if (mount == nullptr || written == nullptr || (data == nullptr && len != 0) || top_bit(len)) return EINVAL;
  *written = 0;
  if (mount->read_only) return EROFS;
  return guarded([&]() -> int32_t {
    mount->fs->pace(*mount->runtime, ino, len);
    const std::span<const uint8_t> bytes(data, len);
    auto count = mount->io<uint64_t>(ino, true, [&](uint64_t number) { return mount->fs->write(bytes, number, offset); });
    if (!count) return status(count.error());
    *written = *count;
    return 0;
  });
}

}  // extern "C"
