// The read-side calls: attributes, name lookups, folder listings, link targets, current
// sizes, forgetting what was shown and fetching a folder's listing.
#include <cstring>
#include <string_view>
#include <vector>

#include "calls/mount.h"

using namespace ksfs_fskit;
namespace fs = ksfs_mount::fs;

namespace {

// Turns an engine answer into the caller's record. `out` is written only when both the answer and
// the conversion succeed.
int32_t single(KsfsMount* mount, const Answer<fs::Attr>& found, KsfsAttr* out) {
  if (!found) return status(found.error());
  auto record = mount->attr(*found);
  if (!record) return status(record.error());
  *out = *record;
  return 0;
}

// Delivers a found entry once; the record's parent is the one given, or the store's.
int32_t entry(KsfsMount* mount, const Answer<std::pair<std::string, fs::Attr>>& found,
              std::optional<uint64_t> parent, KsfsEntryFn callback, void* context) {
  // A status other than 0 means the callback was not called; ksfs_lookup_entries relies on this to
  // report a failed name once.
  if (!found) return status(found.error());
  auto record = parent ? mount->attr_in(found->second, *parent) : mount->attr(found->second);
  if (!record) return status(record.error());
  // The name and the record live only as long as this call, so a callback that needs them later
  // must copy them.
  callback(context, reinterpret_cast<const uint8_t*>(found->first.data()), found->first.size(), &*record);
  return 0;
}

}  // namespace

extern "C" {

int32_t ksfs_getattr(KsfsMount* mount, uint64_t ino, KsfsAttr* out) {
  if (mount == nullptr || out == nullptr) return EINVAL;
  return guarded([&] { return single(mount, mount->fs->getattr(ino), out); });
}

// Reads the size and time straight from the engine's attributes, without building a record.
int32_t ksfs_getattr_contents(KsfsMount* mount, uint64_t ino, uint64_t* size, int64_t* mtime_ns) {
  if (mount == nullptr || size == nullptr || mtime_ns == nullptr) return EINVAL;
  return guarded([&]() -> int32_t {
    auto found = mount->fs->getattr(ino);
    if (!found) return status(found.error());
    *size = found->size;
    *mtime_ns = found->mtime_ns;
    return 0;
  });
}

int32_t ksfs_peek_attr(KsfsMount* mount, uint64_t ino, KsfsAttr* out) {
  if (mount == nullptr || out == nullptr) return EINVAL;
  // Goes through the engine's peek where ksfs_getattr uses its getattr; the rest of the path is
  // the same.
  return guarded([&] { return single(mount, mount->fs->peek(ino), out); });
}

int32_t ksfs_lookup(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, KsfsAttr* out) {
  if (mount == nullptr || out == nullptr || !valid_text(name, name_len)) return EINVAL;
  return guarded([&] { return single(mount, mount->fs->lookup(parent, text_of(name, name_len)), out); });
}

int32_t ksfs_readdir(KsfsMount* mount, uint64_t ino, uint32_t wait, KsfsEntryFn callback, void* context) {
  if (mount == nullptr || callback == nullptr) return EINVAL;
  return guarded([&]() -> int32_t {
    // The engine's flag has the opposite sense of `wait`: a wait of 0 passes true.
    auto listing = mount->fs->listing(ino, wait == 0);
    if (!listing) return status(listing.error());
    // The attributes of the whole listing are fetched before the first callback, so a failure up
    // to here delivers no entry.
    auto attributed = mount->fs->attributed(ino, *listing);
    if (!attributed) return status(attributed.error());
    for (const auto& [name, attr] : *attributed) {
      auto record = mount->attr_in(attr, ino);
      // Ends the listing with EIO, though the entries before this one have already been delivered.
      if (!record) return EIO;
      callback(context, reinterpret_cast<const uint8_t*>(name.data()), name.size(), &*record);
    }
    return 0;
  });
}

// Delivers names with identity and kind only. It skips the step in which ksfs_readdir fetches
// attributes for the listing.
int32_t ksfs_readdir_names(KsfsMount* mount, uint64_t ino, uint32_t wait, KsfsEntryFn callback, void* context) {
  if (mount == nullptr || callback == nullptr) return EINVAL;
  return guarded([&]() -> int32_t {
    auto listing = mount->fs->listing(ino, wait == 0);
    if (!listing) return status(listing.error());
    for (const auto& [name, listed] : *listing) {
      uint64_t item = 0;
      uint32_t kind = 0;
      // A listed value holds either full attributes or just what the store knows. Both carry the
      // item's number and kind, which is all that is needed here.
      if (const auto* attr = std::get_if<fs::Attr>(&listed.value)) {
        item = attr->ino;
        kind = static_cast<uint32_t>(attr->kind.number());
      } else {
        const auto& known = std::get<fs::Listed::Store>(listed.value);
        item = known.ino;
        kind = static_cast<uint32_t>(known.kind.number());
      }
      auto ids = identifiers(mount->root, item, ino);
      if (!ids) return EIO;
      // Starts at zero, and the fields not set below stay so; a callback must not take them for
      // real attributes.
      KsfsAttr record{};
      record.ino = item;
      record.parent = ino;
      record.file_id = ids->first;
      record.parent_id = ids->second;
      record.kind = kind;
      callback(context, reinterpret_cast<const uint8_t*>(name.data()), name.size(), &record);
    }
    return 0;
  });
}

int32_t ksfs_lookup_entry(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, uint32_t wait,
                          KsfsEntryFn callback, void* context) {
  if (mount == nullptr || callback == nullptr || !valid_text(name, name_len)) return EINVAL;
  return guarded([&] {
    auto& engine = *mount->fs;
    const auto showing = engine.options().sizes_through_reader ? fs::Showing::Keep : fs::Showing::Record;
    // The waiting path neither uses `showing` nor asks for listing ahead.
    if (wait != 0) return entry(mount, engine.lookup_entry(parent, text_of(name, name_len)), parent, callback, context);
    auto found = engine.find(parent, text_of(name, name_len), false, showing);
    // The parent's subfolders are listed ahead of use once its own listing is here.
    if (found || found.error() != Errno::InProgress) engine.list_ahead(parent);
    // InProgress reaches the caller as a status, without a callback.
    return entry(mount, found, parent, callback, context);
  });
}

int32_t ksfs_lookup_entries(KsfsMount* mount, uint64_t parent, const uint8_t* const* names, const size_t* name_lens,
                            size_t count, KsfsLookedUpFn callback, void* context) {
  // The count is checked before it is used to reserve memory.
  if (mount == nullptr || callback == nullptr || top_bit(count)) return EINVAL;
  if (count > 0 && (names == nullptr || name_lens == nullptr)) return EINVAL;
  return guarded([&] {
    auto& engine = *mount->fs;
    const auto showing = engine.options().sizes_through_reader ? fs::Showing::Keep : fs::Showing::Record;
    // A name that is no text is refused alone, as its own lookup would be.
    std::vector<std::string_view> asked;
    // Maps a position in `asked` back to the caller's. If the second of three names is no text,
    // this holds 0 and 2, and the answer at position 1 is reported as index 2.
    std::vector<size_t> index;
    asked.reserve(count);
    index.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (!valid_text(names[i], name_lens[i])) {
        callback(context, i, EINVAL, nullptr, 0, nullptr);
        continue;
      }
      asked.push_back(text_of(names[i], name_lens[i]));
      index.push_back(i);
    }
    // The names have all been refused through the callback, or there were none, so the call as a
    // whole succeeds.
    if (asked.empty()) return 0;
    auto found = engine.find_all(parent, asked, showing);
    // The parent's subfolders are listed ahead of use once its own listing is here.
    bool listed = false;
    // An error other than InProgress is an answer too, so one such result is enough to show that
    // the parent's listing is here.
    for (const auto& one : found) listed = listed || one || one.error() != Errno::InProgress;
    if (listed) engine.list_ahead(parent);
    for (size_t i = 0; i < found.size(); ++i) {
      // entry() calls back without an index. This stands in as its context and adds the index and
      // a status of 0 before passing the answer on.
      struct Answered {
        size_t index;
        KsfsLookedUpFn callback;
        void* context;
        static void entry(void* self, const uint8_t* name, size_t name_len, const KsfsAttr* attr) {
          auto* a = static_cast<Answered*>(self);
          a->callback(a->context, a->index, 0, name, name_len, attr);
        }
      } answered{index[i], callback, context};
      // On failure entry() has not called back, so the line below reports the name. Each name thus
      // gets one callback, and its failure does not end the call.
      const int32_t s = entry(mount, found[i], parent, Answered::entry, &answered);
      if (s != 0) callback(context, index[i], s, nullptr, 0, nullptr);
    }
    return 0;
  });
}

int32_t ksfs_peek_entry(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len,
                        KsfsEntryFn callback, void* context) {
  if (mount == nullptr || callback == nullptr || !valid_text(name, name_len)) return EINVAL;
  return guarded([&] {
    // No parent is given, so the record takes the store's.
    return entry(mount, mount->fs->peek_entry(parent, text_of(name, name_len)), std::nullopt, callback, context);
  });
}

int32_t ksfs_readlink(KsfsMount* mount, uint64_t ino, uint8_t* buf, size_t capacity, uint64_t* out_len) {
  if (mount == nullptr || buf == nullptr || out_len == nullptr || top_bit(capacity)) return EINVAL;
  return guarded([&]() -> int32_t {
    auto attr = mount->fs->getattr(ino);
    if (!attr) return status(attr.error());
    // Anything but a symbolic link has no target and is refused.
    if (attr->kind.type != ksfs_mount::store::Kind::Symlink) return EINVAL;
    const std::string& target = attr->kind.target;
    // A target that does not fit is refused rather than cut. What is copied has no terminator, so
    // the caller must use the length.
    if (target.size() > capacity) return EINVAL;
    if (!target.empty()) std::memcpy(buf, target.data(), target.size());
    *out_len = target.size();
    return 0;
  });
}

int32_t ksfs_current_size(KsfsMount* mount, uint64_t ino, uint64_t* out) {
  if (mount == nullptr || out == nullptr) return EINVAL;
  return guarded([&]() -> int32_t {
    // Asks for the current size explicitly, where ksfs_getattr_contents takes what getattr shows.
    auto attr = mount->fs->attr(ino, fs::Showing::Current);
    if (!attr) return status(attr.error());
    *out = attr->size;
    return 0;
  });
}

int32_t ksfs_show_anew(KsfsMount* mount, uint64_t ino) {
  if (mount == nullptr) return EINVAL;
  return direct([&] {
    // Has no result to check, so past the null check the call reports success.
    mount->reader->unshow(mount->store->target(ino));
    return 0;
  });
}

int32_t ksfs_list(KsfsMount* mount, uint64_t ino) {
  if (mount == nullptr) return EINVAL;
  // Only the status comes back; the entries are read with the readdir calls.
  return guarded([&] { return status(mount->fs->list(ino)); });
}

}  // extern "C"
