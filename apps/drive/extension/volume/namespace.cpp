// Namespace changes: attribute changes, creates, symbolic links, renames and removals,
// each checked on the caller's thread and made as the metadata queue's block (at once on
// the caller's thread while the queue is idle).
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "drive_volume.h"

namespace kest_drive {

namespace {

// The name in canonical composition (NFC); the name itself when it cannot be composed.
std::string composed(const std::string& name) {
  // An "e" followed by a combining acute accent comes back as the single character "é". The
  // library reads up to the terminating NUL and returns a malloc'd string, or null for text that
  // is not valid UTF-8, and the copy lets it be freed here.
  auto* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str()));
  if (!out) return name;
  std::string text(reinterpret_cast<const char*>(out));
  std::free(out);
  return text;
}

// The pointer borrows from the string, so the string must outlive the engine call and its length
// has to be passed beside it.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

void DriveVolume::set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item, Reply<Changed> reply) {
  auto d = drive_item(item);
  if (!d) return reply(kest::unexpected(ENOENT));
  if (d->ino == icon_ino || read_only) return reply(kest::unexpected(EROFS));
  // The mask tells the engine which fields to apply, and consumed tells the caller which
  // attributes were taken. A request with size and mode on a file gives mask 1 | 2 = 3.
  KsfsSetAttr change{};
  uint64_t consumed = 0;
  // A size given for anything but a file is passed over and not reported as consumed.
  if (request.is_valid(fskit::attribute_size) && d->kind == KSFS_KIND_FILE) {
    change.size = request.size;
    change.mask |= 1;
    consumed |= fskit::attribute_size;
  }
  if (request.is_valid(fskit::attribute_mode)) {
    change.mode = request.mode;
    change.mask |= 2;
    consumed |= fskit::attribute_mode;
  }
  if (request.is_valid(fskit::attribute_modify_time)) {
    const auto& t = request.modify_time;
    int64_t ns;
    // Seconds and nanoseconds become one signed 64-bit count: 1 s and 500,000,000 ns give
    // 1,500,000,000. A nanosecond part out of range or an overflow refuses the whole request
    // before anything is queued, so size and mode are not applied either.
    if (t.tv_nsec < 0 || t.tv_nsec > 999'999'999 ||
        __builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(t.tv_nsec), &ns)) {
      return reply(kest::unexpected(EINVAL));
    }
    change.mtime_ns = ns;
    change.mask |= 4;
    consumed |= fskit::attribute_modify_time;
  }
  on_metadata_here([this, ino = d->ino, change, consumed, reply = std::move(reply)] {
    auto set = backend->set(ino, change);
    if (!set) return reply(kest::unexpected(set.error()));
    // Read after the set so that the reply shows the new state. An error here arrives with the
    // change already made.
    auto shown = mutation_attributes(ino);
    if (!shown) return reply(kest::unexpected(shown.error()));
    reply(Changed{*shown, consumed});
  });
}

void DriveVolume::create(const fskit::FileName& name, fskit::ItemType type, fskit::ItemRef directory,
                         fskit::SetAttributesRequest attributes, Reply<Created> reply) {
  if (read_only) return reply(kest::unexpected(EROFS));
  auto d = drive_item(directory);
  auto text = name.string();
  if (!d || !text) return reply(kest::unexpected(EINVAL));
  if (type != fskit::ItemType::file && type != fskit::ItemType::directory) return reply(kest::unexpected(ENOTSUP));
  // The icon's name in the root folder is taken by the volume's own item, so the engine is not
  // asked about it.
  if (d->ino == root->ino && same_name(*text, icon_name)) return reply(kest::unexpected(EEXIST));
  bool folder = type == fskit::ItemType::directory;
  bool mode_given = attributes.is_valid(fskit::attribute_mode);
  uint32_t mode = mode_given ? attributes.mode : folder ? 0755 : 0644;
  // The block may run after this call has returned, so it owns the composed name and the inode
  // number instead of keeping the caller's references.
  on_metadata_here([this, parent = d->ino, nfc = composed(*text), folder, mode, mode_given,
                  reply = std::move(reply)] {
    // A name the host is still asked to repair is not made again until that is done.
    for (auto& [key, request] : repair_requests) {
      // Both sides are compared in composed form, since the key holds the name as it was looked
      // up.
      if (key.parent == parent && composed(key.name) == nfc) {
        // If the engine already has the entry, the name is simply taken (EEXIST); if not, the open
        // repair is what stands in the way and the caller may try again (EAGAIN).
        auto known = backend->peek_entry(parent, nfc);
        return reply(kest::unexpected(known ? EEXIST : EAGAIN));
      }
    }
    KsfsCreate request{};
    request.parent = parent;
    // Points into the captured nfc, which lives until the block ends and so through the engine
    // call.
    request.name = bytes_of(nfc);
    request.name_len = nfc.size();
    request.mode = mode;
    request.kind = folder ? KSFS_KIND_DIRECTORY : KSFS_KIND_FILE;
    KsfsAttr made{};
    if (auto status = engine_status(ksfs_create(backend->pointer(), &request, &made)); !status) {
      return reply(kest::unexpected(status.error()));
    }
    // Only a new folder passes its inode number; other kinds pass nothing.
    made_here(nfc, parent, folder ? std::optional<uint64_t>(made.ino) : std::nullopt);
    auto created = item(made.ino, made.kind);
    // The mode counts as consumed only when the caller gave one, not when 0755 or 0644 was filled
    // in. The method needs this-> because the parameter named attributes hides it.
    reply(Created{Named{created, fskit::FileName(nfc), this->attributes(made), parent},
                  mode_given ? fskit::attribute_mode : 0});
  });
}

void DriveVolume::create_symbolic_link(const fskit::FileName& name, fskit::ItemRef directory,
                                       const fskit::FileName& contents, Reply<Named> reply) {
  if (read_only) return reply(kest::unexpected(EROFS));
  auto d = drive_item(directory);
  auto text = name.string();
  auto target = contents.string();
  if (!d || !text || !target) return reply(kest::unexpected(EINVAL));
  // Only the link's name is composed; the target goes to the engine byte for byte, as it may lead
  // to names outside this volume.
  auto nfc = composed(*text);
  if (d->ino == root->ino && same_name(nfc, icon_name)) return reply(kest::unexpected(EEXIST));
  on_metadata_here([this, parent = d->ino, nfc = std::move(nfc), target = std::move(*target),
                  reply = std::move(reply)] {
    KsfsCreate request{};
    request.parent = parent;
    request.name = bytes_of(nfc);
    request.name_len = nfc.size();
    request.target = bytes_of(target);
    request.target_len = target.size();
    request.mode = 0777;
    request.kind = KSFS_KIND_SYMLINK;
    KsfsAttr made{};
    if (auto status = engine_status(ksfs_create(backend->pointer(), &request, &made)); !status) {
      return reply(kest::unexpected(status.error()));
    }
    made_here(nfc, parent, std::nullopt);
    auto created = item(made.ino, made.kind);
    reply(Named{created, fskit::FileName(nfc), attributes(made), parent});
  });
}

void DriveVolume::read_symbolic_link(fskit::ItemRef item, Reply<Link> reply) {
  auto d = drive_item(item);
  if (!d) return reply(kest::unexpected(ENOENT));
  // The icon is no link, and EINVAL is the usual readlink answer for such an item.
  if (d->ino == icon_ino) return reply(kest::unexpected(EINVAL));
  on_metadata_here([this, ino = d->ino, reply = std::move(reply)] {
    auto target = backend->readlink(ino);
    if (!target) return reply(kest::unexpected(target.error()));
    reply(Link{ino, fskit::FileName(std::move(*target))});
  });
}

void DriveVolume::rename(fskit::ItemRef item, fskit::ItemRef source_directory, const fskit::FileName& source_name,
                         const fskit::FileName& destination_name, fskit::ItemRef destination_directory,
                         fskit::ItemRef over_item, Reply<Renamed> reply) {
  if (read_only) return reply(kest::unexpected(EROFS));
  auto source = drive_item(source_directory);
  auto destination = drive_item(destination_directory);
  auto from = source_name.string();
  auto to = destination_name.string();
  if (!source || !destination || !from || !to) return reply(kest::unexpected(EINVAL));
  auto moved = drive_item(item);
  if (!moved) return reply(kest::unexpected(ENOENT));
  if (moved->ino == icon_ino) return reply(kest::unexpected(EPERM));
  // Together with the check above, this keeps the icon from being moved away or replaced by a
  // rename.
  if (destination->ino == root->ino && same_name(*to, icon_name)) return reply(kest::unexpected(EPERM));
  auto over = drive_item(over_item);
  // Only the new name is composed; the old one is passed as the caller gave it. The block is
  // mutable so that the names and the reply can be moved on instead of copied.
  on_metadata_here([this, moved, source = source->ino, from = std::move(*from), destination = destination->ino,
                  to = composed(*to), over, reply = std::move(reply)]() mutable {
    rename(moved, source, std::move(from), destination, std::move(to), over, 0, std::move(reply));
  });
}

// One attempt at the rename, run again with a higher count after each preparation the engine asks
// for. It replies once: with the result, with the first error other than EINPROGRESS, or with a
// failed preparation.
void DriveVolume::rename(DriveItemRef moved, uint64_t source, std::string from, uint64_t destination, std::string to,
                         DriveItemRef over, int tries, Reply<Renamed> reply) {
  std::optional<Renamed::Replaced> replaced;
  if (over) {
    // The replaced item's attributes are read first, because after the rename its name no longer
    // leads to it.
    auto before = backend->listed_attributes(over->ino);
    if (!before) return reply(kest::unexpected(before.error()));
    replaced = Renamed::Replaced{over->ino, *before};
  }
  // The last argument is 0 for tries 0, 1 and 2 and becomes 1 from try 3, the fourth attempt.
  auto status = engine_status(ksfs_rename(backend->pointer(), source, bytes_of(from), from.size(), destination,
                                          bytes_of(to), to.size(), tries > 2 ? 1 : 0));
  if (status) {
    made_here(to, destination, moved->kind == KSFS_KIND_DIRECTORY ? std::optional<uint64_t>(moved->ino) : std::nullopt);
    return reply(Renamed{fskit::FileName(to), moved->ino, source, destination, replaced});
  }
  if (status.error() != EINPROGRESS) return reply(kest::unexpected(status.error()));
  // Keeps tries + 1 below from overflowing, which is undefined for a signed int.
  if (tries == std::numeric_limits<int>::max()) std::abort();
  // The callbacks take copies: the reply is needed by both the failure and the retry, and the
  // names by both the preparation and the retry.
  prepared(
      [source, from, destination, to](EngineMount& m) {
        return engine_status(ksfs_prepare_rename(m.pointer(), source, bytes_of(from), from.size(), destination,
                                                 bytes_of(to), to.size()));
      },
      [reply](int e) { reply(kest::unexpected(e)); },
      [this, moved, source, from, destination, to, over, tries, reply] {
        rename(moved, source, from, destination, to, over, tries + 1, reply);
      });
}

void DriveVolume::remove(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory,
                         Reply<Removed> reply) {
  if (read_only) return reply(kest::unexpected(EROFS));
  auto gone = drive_item(item);
  auto folder = drive_item(directory);
  auto text = name.string();
  if (!gone || !folder || !text) return reply(kest::unexpected(EINVAL));
  if (gone->ino == icon_ino) return reply(kest::unexpected(EPERM));
  on_metadata_here([this, gone, text = std::move(*text), folder = folder->ino, reply = std::move(reply)]() mutable {
    remove(gone, std::move(text), folder, 0, std::move(reply));
  });
}

// Works like the private rename: try, prepare on EINPROGRESS, try again with a higher count.
void DriveVolume::remove(DriveItemRef gone, std::string name, uint64_t directory, int tries, Reply<Removed> reply) {
  // Read anew on each try, so the reply carries the attributes from just before the removal that
  // succeeded.
  auto before = backend->listed_attributes(gone->ino);
  if (!before) return reply(kest::unexpected(before.error()));
  bool folder = gone->kind == KSFS_KIND_DIRECTORY;
  // The folder flag comes from the item's known kind, and the last argument turns to 1 from the
  // fourth attempt, as in rename.
  auto status = engine_status(
      ksfs_remove(backend->pointer(), directory, bytes_of(name), name.size(), folder ? 1 : 0, tries > 2 ? 1 : 0));
  if (status) return reply(Removed{gone->ino, directory, *before});
  if (status.error() != EINPROGRESS) return reply(kest::unexpected(status.error()));
  if (tries == std::numeric_limits<int>::max()) std::abort();
  prepared([directory, name, folder](EngineMount& m) { return m.prepare_remove(directory, name, folder); },
           [reply](int e) { reply(kest::unexpected(e)); },
           [this, gone, name, directory, tries, reply] { remove(gone, name, directory, tries + 1, reply); });
}

}  // namespace kest_drive
