// Extended attributes of a mount's items: a store item's live in the store, a kept
// item's on its host file; the layout's own folders have none. Never waits.
#include <cstring>

#include "calls/mount.h"

using namespace ksfs_fskit;
namespace fs = ksfs_mount::fs;

namespace {

// Item numbers with bit 62 set are tried against their host file first; all other numbers go
// straight to the store.
constexpr uint64_t kKeptBit = uint64_t{1} << 62;
// Checked only when setting: a value of 65536 bytes passes, 65537 gives E2BIG.
constexpr size_t kMaxValue = 65536;

// False also when mounted() gives nothing, so the callers then carry on to the host file or the
// store.
bool layout_folder(KsfsMount* mount, uint64_t target) {
  auto mounted = mount->fs->mounted();
  return mounted && mounted->dir(target);
}

}  // namespace

extern "C" {

// On success the callback runs exactly once, before the return. Its bytes belong to a local value,
// so it must copy what it wants to keep.
int32_t ksfs_getxattr(KsfsMount* mount, uint64_t ino, const uint8_t* name, size_t name_len, KsfsBytesFn callback,
                      void* context) {
  if (mount == nullptr || callback == nullptr || !valid_text(name, name_len)) return EINVAL;
  return direct([&]() -> int32_t {
    const std::string_view key = text_of(name, name_len);
    const uint64_t target = mount->store->target(ino);
    if (layout_folder(mount, target)) return ENODATA;
    // Two layers: an empty optional means the host-file side gave no answer and the store is
    // asked, while an error held inside it is final and is returned.
    std::optional<Answer<std::vector<uint8_t>>> value;
    if ((target & kKeptBit) != 0) value = mount->fs->local_xattr(target, key);
    if (!value) {
      auto stored = mount->store->xattr(mount->store->target(target), key);
      value = stored ? Answer<std::vector<uint8_t>>(std::move(*stored)) : fs::refuse(Errno::from(stored.error()));
    }
    if (!*value) return status((*value).error());
    callback(context, (*value)->data(), (*value)->size());
    return 0;
  });
}

// The callback runs once per name, with an explicit length. A layout folder succeeds with no
// calls, where a get on it answers ENODATA.
int32_t ksfs_listxattr(KsfsMount* mount, uint64_t ino, KsfsBytesFn callback, void* context) {
  if (mount == nullptr || callback == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    const uint64_t target = mount->store->target(ino);
    if (layout_folder(mount, target)) return 0;
    std::optional<Answer<std::vector<std::string>>> names;
    if ((target & kKeptBit) != 0) names = mount->fs->local_xattr_names(target);
    if (!names) {
      auto stored = mount->store->xattr_names(mount->store->target(target));
      names = stored ? Answer<std::vector<std::string>>(std::move(*stored)) : fs::refuse(Errno::from(stored.error()));
    }
    if (!*names) return status((*names).error());
    for (const auto& n : **names) callback(context, reinterpret_cast<const uint8_t*>(n.data()), n.size());
    return 0;
  });
}

// A `how` of 3 removes the attribute; 0 to 2 are passed on as the set mode. On a read-only mount
// EROFS comes before any complaint about the name or `how`.
int32_t ksfs_setxattr(KsfsMount* mount, uint64_t ino, const uint8_t* name, size_t name_len, const uint8_t* value,
                      size_t value_len, int32_t how) {
  if (mount == nullptr) return EINVAL;
  // Null with length 0 is accepted and sets an empty value.
  if ((value == nullptr && value_len != 0) || (value != nullptr && top_bit(value_len))) return EINVAL;
  if (mount->read_only) return EROFS;
  if (!valid_text(name, name_len)) return EINVAL;
  if (how < 0 || how > 3) return EINVAL;
  const bool removal = how == 3;
  if (name_len == 0) return EINVAL;
  if (std::memchr(name, 0, name_len) != nullptr) return EINVAL;
  if (!removal && value_len > kMaxValue) return E2BIG;
  return direct([&]() -> int32_t {
    const std::string_view key = text_of(name, name_len);
    const uint64_t target = mount->store->target(ino);
    if (auto settable = mount->fs->settable(target); !settable) return status(settable.error());
    if ((target & kKeptBit) != 0) {
      // No value means removal, while an engaged but empty vector sets a zero-length value, so the
      // two must stay distinct.
      std::optional<std::vector<uint8_t>> bytes;
      if (!removal) bytes.emplace(value, value + value_len);
      // Any answer here, success included, ends the call; only an empty one falls through to the
      // store.
      if (auto done = mount->fs->local_set_xattr(target, key, bytes, removal ? 0 : how)) return status(*done);
    }
    std::optional<std::span<const uint8_t>> bytes;
    if (!removal) bytes.emplace(value, value_len);
    auto set = mount->store->set_xattr(mount->store->target(target), key, bytes,
                                       static_cast<uint8_t>(removal ? 0 : how));
    return set ? 0 : status(Errno::from(set.error()));
  });
}

}  // extern "C"
