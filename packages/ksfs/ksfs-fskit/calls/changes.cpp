// The change calls: making items, changing attributes, removing and moving entries, and
// the checks-only forms of removing and moving.
#include "calls/mount.h"

using namespace ksfs_fskit;
namespace fs = ksfs_mount::fs;
namespace store = ksfs_mount::store;

namespace {

// Bit 62 is a tag inside a number and not part of its value. ksfs_setattr tests it to decide
// whether the reader is told of a new time; io.cpp uses the same bit and strips it before a local
// read, so the two constants must stay equal.
constexpr uint64_t kKeptBit = uint64_t{1} << 62;

// Shared ending of the calls that answer with attributes. Both the engine's answer and its
// conversion into a KsfsAttr can fail, and out is written only after both succeed, so a caller's
// record is untouched on error. A conversion error comes after the engine has made its change.
int32_t made(KsfsMount* mount, const Answer<fs::Attr>& attr, KsfsAttr* out) {
  if (!attr) return status(attr.error());
  auto record = mount->attr(*attr);
  if (!record) return status(record.error());
  *out = *record;
  return 0;
}

fs::ChangeMode mode_of(uint32_t wait) { return wait != 0 ? fs::ChangeMode::Wait : fs::ChangeMode::Now; }

}  // namespace

extern "C" {

// The order of the checks decides the answer: on a read-only mount a null request still gives
// EINVAL, while a bad name gives EROFS.
int32_t ksfs_create(KsfsMount* mount, const KsfsCreate* request, KsfsAttr* out) {
  if (mount == nullptr || request == nullptr || out == nullptr) return EINVAL;
  if (mount->read_only) return EROFS;
  if (!valid_text(request->name, request->name_len)) return EINVAL;
  return guarded([&]() -> int32_t {
    auto& engine = *mount->fs;
    const std::string_view name = text_of(request->name, request->name_len);
    switch (request->kind) {
      case KSFS_KIND_FILE:
        return made(mount, engine.create(request->parent, name, request->mode), out);
      case KSFS_KIND_DIRECTORY:
        return made(mount, engine.make(request->parent, name, store::Kind::directory(), request->mode), out);
      case KSFS_KIND_SYMLINK: {
        // The target is checked only here because the other kinds never look at it.
        if (!valid_text(request->target, request->target_len)) return EINVAL;
        const std::string target(text_of(request->target, request->target_len));
        // A link's mode is fixed at 0777, so the mode in the request is ignored for this kind.
        return made(mount, engine.make(request->parent, name, store::Kind::symlink(target), 0777), out);
      }
      default:
        return EINVAL;
    }
  });
}

// Changes the attributes chosen by the mask, then brings the reader's copy of the time into line,
// and answers with the resulting attributes.
int32_t ksfs_setattr(KsfsMount* mount, uint64_t ino, const KsfsSetAttr* request, KsfsAttr* out) {
  if (mount == nullptr || request == nullptr || out == nullptr) return EINVAL;
  if (mount->read_only) return EROFS;
  // Three mask bits are accepted, so 7 (4 + 2 + 1) is the largest value; 8 would set a fourth bit
  // and is refused.
  if (request->mask > 7) return EINVAL;
  return guarded([&]() -> int32_t {
    auto slot = mount->slot(ino);
    // Held until the answer is built, so no holder of the slot's lock can come between the change
    // and the touch below. The slot is declared first and therefore outlives the guard.
    auto guard = exclusive(*mount->runtime, *slot);
    const fs::SetAttr change{request->size, request->mtime_ns, request->mode, request->mask};
    auto attr = mount->fs->setattr(ino, change);
    if (attr && (request->mask & 4) != 0) {
      // The shown version of a store item carries the new time too.
      const uint64_t at = mount->store->target(mount->store->target(ino));
      if ((at & kKeptBit) == 0) mount->reader->touch(at, request->mtime_ns);
    }
    // A failed setattr also ends here: the step above was skipped, and its error becomes the
    // status.
    return made(mount, attr, out);
  });
}

// The caller says through directory which kind it expects to remove; the flag picks the engine
// call, and nothing here looks up the entry's real kind.
int32_t ksfs_remove(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, uint32_t directory,
                    uint32_t wait) {
  if (mount == nullptr) return EINVAL;
  if (mount->read_only) return EROFS;
  if (!valid_text(name, name_len)) return EINVAL;
  return guarded([&] {
    const auto entry = text_of(name, name_len);
    return status(directory != 0 ? mount->fs->remove_directory(parent, entry, mode_of(wait))
                                 : mount->fs->remove_file(parent, entry, mode_of(wait)));
  });
}

// Refuses null, read-only and bad names in the same order as ksfs_remove, so both answer alike up
// to the engine.
int32_t ksfs_prepare_remove(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len,
                            uint32_t directory) {
  if (mount == nullptr) return EINVAL;
  if (mount->read_only) return EROFS;
  if (!valid_text(name, name_len)) return EINVAL;
  return guarded([&] { return status(mount->fs->prepare_remove(parent, text_of(name, name_len), directory != 0)); });
}

int32_t ksfs_rename(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len, uint64_t new_parent,
                    const uint8_t* new_name, size_t new_name_len, uint32_t wait) {
  if (mount == nullptr) return EINVAL;
  if (mount->read_only) return EROFS;
  if (!valid_text(name, name_len) || !valid_text(new_name, new_name_len)) return EINVAL;
  return guarded([&] {
    return status(mount->fs->move_entry(parent, text_of(name, name_len), new_parent,
                                        text_of(new_name, new_name_len), mode_of(wait), false));
  });
}

// The last argument, false, matches the one ksfs_rename gives to move_entry; keep the two in step
// so that the check and the move ask the same question.
int32_t ksfs_prepare_rename(KsfsMount* mount, uint64_t parent, const uint8_t* name, size_t name_len,
                            uint64_t new_parent, const uint8_t* new_name, size_t new_name_len) {
  if (mount == nullptr) return EINVAL;
  if (mount->read_only) return EROFS;
  if (!valid_text(name, name_len) || !valid_text(new_name, new_name_len)) return EINVAL;
  return guarded([&] {
    return status(mount->fs->prepare_rename(parent, text_of(name, name_len), new_parent,
                                            text_of(new_name, new_name_len), false));
  });
}

}  // extern "C"
