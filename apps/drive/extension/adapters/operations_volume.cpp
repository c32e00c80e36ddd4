// The operations of the volume in the older form: argument checks, the drive volume's
// work, the open, close, write and refresh-truncation bookkeeping, and timed replies.
#include "operations_volume.h"

#include <cerrno>
#include <variant>

namespace kest_drive {

namespace {

// A handed-over local file (bit 62 of its inode): its name stays until the store has it.
constexpr uint64_t local_inode_bit = 1ull << 62;

// A timed reply of a name: the item and its name for a Named, the error otherwise.
DriveVolume::Reply<DriveVolume::Named> named(std::string operation, fskit::NamedReply reply) {
  // The reply is wrapped before any work starts, so an early refusal goes through the same timed
  // reply as a late result.
  auto answer = timed(std::move(operation), std::move(reply));
  return [answer](DriveVolume::Answer<DriveVolume::Named> n) {
    // A failure carries no item and no name, just the error number; on success the number is 0.
    if (!n) return answer(nullptr, std::nullopt, n.error());
    answer(n->item, n->name, 0);
  };
}

}  // namespace

OperationsVolume::OperationsVolume(Setup setup) : DriveVolume(std::move(setup)) {}

OperationsVolume::~OperationsVolume() = default;

// The drive volume's own activation has to return first; the root item is then answered straight
// from this call, with error 0.
void OperationsVolume::activate(fskit::ItemReply reply) {
  DriveVolume::activate();
  reply(root, 0);
}

void OperationsVolume::lookup(const fskit::FileName& name, fskit::ItemRef directory, fskit::NamedReply reply) {
  look_up(name, std::move(directory), named("lookup", std::move(reply)));
}

void OperationsVolume::get_attributes(const fskit::GetAttributesRequest&, fskit::ItemRef item,
                                      fskit::AttributesReply reply) {
  auto answer = timed("getattr", std::move(reply));
  // The attributes the host asked for are not looked at: whatever set the drive volume gives is
  // answered.
  attributes(std::move(item), [answer](Answer<fskit::ItemAttributes> a) {
    if (!a) return answer(std::nullopt, a.error());
    answer(*a, 0);
  });
}

void OperationsVolume::enumerate(fskit::ItemRef directory, fskit::DirectoryCookie cookie,
                                 fskit::DirectoryVerifier verifier, const fskit::GetAttributesRequest* attributes,
                                 fskit::DirectoryEntryPacker& packer,
                                 std::function<void(fskit::DirectoryVerifier verifier, int error)> reply) {
  auto answer = timed("readdir", std::move(reply));
  // Of the attributes request only its presence is passed on, as a flag that decides whether
  // entries are asked for with attributes; its contents play no part.
  DriveVolume::enumerate(std::move(directory), cookie, verifier, attributes != nullptr, packer,
                         [answer](Answer<fskit::DirectoryVerifier> v) {
                           if (!v) return answer(0, v.error());
                           answer(*v, 0);
                         });
}

void OperationsVolume::read(fskit::ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                            fskit::CountReply reply) {
  auto answer = timed("read", std::move(reply));
  // The drive volume takes signed numbers, and a value above INT64_MAX would turn negative in the
  // casts below. An offset of 2^63 - 1 passes, 2^63 is answered EINVAL.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    return answer(0, EINVAL);
  }
  read_bytes(std::move(item), static_cast<int64_t>(offset), static_cast<int64_t>(length), buffer,
             [answer](Answer<Transfer> done) {
               if (!done) return answer(0, done.error());
               answer(done->count, 0);
             });
}

void OperationsVolume::write(std::string contents, fskit::ItemRef item, uint64_t offset, fskit::CountReply reply) {
  auto answer = timed("write", std::move(reply));
  // Done before the offset check and before any bytes are written: from here on an announcement of
  // this file is no longer current, so set_attributes answers a later truncation to the announced
  // size with EAGAIN while the request is out. A write that is refused just below has this effect
  // too.
  if (auto d = drive_item(item)) {
    std::lock_guard g(lock);
    if (auto found = announced.find(d->ino); found != announced.end()) found->second.current = false;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) return answer(0, EINVAL);
  write_bytes(std::move(contents), std::move(item), static_cast<int64_t>(offset), [answer](Answer<Transfer> done) {
    if (!done) return answer(0, done.error());
    answer(done->count, 0);
  });
}

// Directories and reads of the icon are answered without the engine; other files get an engine
// open through the truncate gate. A write open of a file with an announcement may be the host
// starting its refresh, so the metadata queue decides that first and its verdict becomes the
// `refreshing` argument of engine_open.
void OperationsVolume::open(fskit::ItemRef item, uint32_t modes, ErrorReply reply) {
  auto answer = timed<int>("open", std::move(reply));
  auto d = drive_item(item);
  if (!d) return answer(ENOENT);
  bool engine_write = false;
  bool candidate = false;
  if ((modes & fskit::open_write) != 0) {
    bool has_entry;
    {
      std::lock_guard g(lock);
      has_entry = announced.contains(d->ino);
    }
    // On a read-only drive a write open is let through just for an announced file, because the
    // host must open it for writing to truncate it. engine_write is then false, so the engine
    // itself is not asked for write access.
    if (read_only && !has_entry) return answer(EROFS);
    if (d->ino == icon_ino) return answer(EROFS);
    engine_write = !read_only;
    candidate = has_entry;
  } else if (d->ino == icon_ino) {
    return answer(0);
  }
  if (d->kind == KSFS_KIND_DIRECTORY) return answer(0);

  // The engine open, gated against refresh truncations of the file.
  auto engine_open = [this, ino = d->ino, engine_write, answer](bool refreshing) {
    on_engine([this, ino, engine_write, refreshing, answer] {
      int status = truncates.open(
          ino, refreshing,
          [&] {
            // Brings the engine's result into the form the gate works with: 0 for opened, the
            // errno otherwise.
            auto opened_now = backend->open(ino, engine_write, refreshing);
            return opened_now ? 0 : opened_now.error();
          },
          [&] { (void)backend->close(ino); });
      {
        // A refreshing open was entered in `opened` by the metadata step before the engine was
        // asked, so a failure has to take it out again. An ordinary open that fails leaves the set
        // alone, since an earlier open of the same file may still be in force.
        std::lock_guard g(lock);
        if (status == 0) {
          opened.insert(ino);
        } else if (refreshing) {
          opened.erase(ino);
        }
      }
      answer(status);
    });
  };
  // Without an announcement there is nothing to decide, so the open skips the metadata queue.
  if (!candidate) return engine_open(false);
  // Whether this open answers an announced refresh: decided where the repair state lives.
  on_metadata<bool>(
      [this, ino = d->ino] {
        kest::encoding::Uuid request;
        {
          // Looked up a second time because the lock was released since the first look: the
          // announcement may be gone, replaced or no longer current by now. The request is copied
          // so it can be used after the lock is let go.
          std::lock_guard g(lock);
          auto found = announced.find(ino);
          if (found == announced.end() || !found->second.current) return false;
          request = found->second.request;
        }
        if (!refresh_is_out(request)) return false;
        // The test and the entry are one step under the lock, so two opens cannot both become the
        // refreshing one. The insert is true for a file not yet open; with inode 7 already in the
        // set it gives false and the open goes on as an ordinary one.
        std::lock_guard g(lock);
        return opened.insert(ino).second;
      },
      engine_open);
}

void OperationsVolume::close(fskit::ItemRef item, uint32_t kept_modes, ErrorReply reply) {
  auto answer = timed<int>("close", std::move(reply));
  auto d = drive_item(item);
  // Only the final close does any work: while some modes are kept, as when writing ends and
  // reading goes on, the file stays in `opened`. An item that is not known is answered 0 here,
  // where open answers ENOENT.
  if (!d || d->ino == icon_ino || d->kind == KSFS_KIND_DIRECTORY || kept_modes != 0) return answer(0);
  close_handle(d->ino, [this, ino = d->ino, answer] {
    // Filled under the lock and used after it, because want_refresh is called without the lock
    // held.
    std::optional<Place> place;
    {
      std::lock_guard g(lock);
      opened.erase(ino);
      // The erase both tests and clears the mark, so one remote change leads to one refresh
      // request. A file with no known place gets none, as there is no name to ask for.
      if (changed_while_open.erase(ino) > 0) {
        if (auto found = places.find(ino); found != places.end()) place = found->second;
      }
    }
    if (place) want_refresh(place->name, place->parent, true);
    answer(0);
  });
}

// Sorts size changes by the announcement. With 4096 announced, a truncation to 0 is a real change:
// it ends the announcement's currency and takes the ordinary way. A truncation to 4096 may be the
// host's refresh and is judged on the metadata queue. Requests without a size, or for files
// without an announcement, are ordinary.
void OperationsVolume::set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item,
                                      fskit::AttributesReply reply) {
  auto answer = timed("setattr", std::move(reply));
  auto d = drive_item(item);
  std::optional<Announcement> copy;
  if (d && request.is_valid(fskit::attribute_size)) {
    std::lock_guard g(lock);
    if (auto found = announced.find(d->ino); found != announced.end()) {
      if (request.size == found->second.size) {
        copy = found->second;
      } else {
        found->second.current = false;
      }
    }
  }
  if (!copy) return ordinary_set_attributes(request, std::move(item), std::move(answer));
  // A truncation to the announced size: the host's refresh of the file, when the request
  // is still outstanding and nothing changed the file since the announcement.
  metadata->async([this, d, request, copy = *copy, answer]() mutable {
    // The repair request is over, so the truncation is no longer a refresh and is carried out as
    // the change it asks for.
    if (!refresh_is_out(copy.request)) {
      {
        std::lock_guard g(lock);
        // Dropped just when it still belongs to the same request: a newer announcement may have
        // taken its place since the copy was made, and that one has to stay.
        if (auto found = announced.find(d->ino); found != announced.end() && found->second.request == copy.request) {
          announced.erase(found);
        }
      }
      return ordinary_set_attributes(request, d, std::move(answer));
    }
    // The file has changed since the announcement, so its size may no longer be the announced one;
    // the truncation is neither applied nor taken as a refresh.
    if (!copy.current) return answer(std::nullopt, EAGAIN);
    // The engine has the last word on the size. With 4096 announced and 5000 now current, or with
    // no size to be had, nothing is truncated: a new refresh is asked for where the file's place
    // is known, and the host gets EAGAIN.
    auto size = backend->current_size(d->ino);
    if (size && *size == copy.size) {
      // The gate must know of the truncation before its engine work is queued; refresh_truncation
      // ends this state with truncates.answered.
      truncates.truncating(d->ino);
      return refresh_truncation(d->ino, std::move(answer));
    }
    std::optional<Place> place;
    {
      std::lock_guard g(lock);
      if (auto found = places.find(d->ino); found != places.end()) place = found->second;
    }
    if (place) want_refresh(place->name, place->parent, true);
    answer(std::nullopt, EAGAIN);
  });
}

void OperationsVolume::ordinary_set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item,
                                               fskit::AttributesReply reply) {
  // The reply comes already timed from set_attributes, so it is not wrapped again here.
  DriveVolume::set_attributes(request, std::move(item), [reply = std::move(reply)](Answer<Changed> changed) {
    if (!changed) return reply(std::nullopt, changed.error());
    reply(changed->attributes, 0);
  });
}

// Shows the file anew, closes its handle, shows it anew once more and then answers the attributes
// read after that. No size is set anywhere on this way. Every exit has to go through `finish`, or
// the gate would not learn that the truncation is over.
void OperationsVolume::refresh_truncation(uint64_t ino, fskit::AttributesReply reply) {
  // Whatever the outcome, the gate lets ordinary opens of the file through again at the end.
  auto finish = [this, ino, reply](std::optional<fskit::ItemAttributes> attributes, int error) {
    reply(std::move(attributes), error);
    truncates.answered(ino);
  };
  on_engine([this, ino, finish] {
    if (auto shown = backend->show_anew(ino); !shown) return finish(std::nullopt, shown.error());
    close_handle(ino, [this, ino, finish] {
      if (auto shown = backend->show_anew(ino); !shown) return finish(std::nullopt, shown.error());
      {
        // The debt is struck off once both showings have worked; an error before this point leaves
        // the file owed a refresh.
        std::lock_guard g(lock);
        owed.erase(ino);
      }
      Answer<fskit::ItemAttributes> current;
      {
        // The attributes are read and converted under attribute_order, and the reply waits until
        // that is released.
        std::lock_guard g(attribute_order);
        auto a = item_attributes(ino);
        if (a) current = attributes(*a);
        else current = kest::unexpected(a.error());
      }
      if (!current) return finish(std::nullopt, current.error());
      // The size is answered as it stands: the kernel takes the truncation as done.
      finish(*current, 0);
    });
  });
}

void OperationsVolume::create(const fskit::FileName& name, fskit::ItemType type, fskit::ItemRef directory,
                              fskit::SetAttributesRequest attributes, fskit::NamedReply reply) {
  auto answer = named("create", std::move(reply));
  // Copied now because `name` is a reference and the callback may run after this call has
  // returned. A name without a text form gives none, and then no place is recorded.
  auto given = name.string();
  DriveVolume::create(name, type, std::move(directory), attributes,
                      [this, given, answer](Answer<Created> created) {
                        if (!created) return answer(kest::unexpected(created.error()));
                        auto& n = created->named;
                        if (given) {
                          // The place is set before the answer, so it is already there when the
                          // host acts on the new item.
                          std::lock_guard g(lock);
                          place_locked(n.item->ino, Place(n.parent, *given));
                        }
                        answer(std::move(n));
                      });
}

void OperationsVolume::create_symbolic_link(const fskit::FileName& name, fskit::ItemRef directory,
                                            fskit::SetAttributesRequest, const fskit::FileName& contents,
                                            fskit::NamedReply reply) {
  DriveVolume::create_symbolic_link(name, std::move(directory), contents, named("symlink", std::move(reply)));
}

void OperationsVolume::create_link(fskit::ItemRef, const fskit::FileName&, fskit::ItemRef,
                                   std::function<void(std::optional<fskit::FileName> name, int error)> reply) {
  auto answer = timed("link", std::move(reply));
  // Hard links are refused without asking the engine: EROFS on a read-only drive, ENOTSUP on any
  // other.
  answer(std::nullopt, read_only ? EROFS : ENOTSUP);
}

void OperationsVolume::read_symbolic_link(
    fskit::ItemRef item, std::function<void(std::optional<fskit::FileName> contents, int error)> reply) {
  auto answer = timed("readlink", std::move(reply));
  DriveVolume::read_symbolic_link(std::move(item), [answer](Answer<Link> link) {
    if (!link) return answer(std::nullopt, link.error());
    answer(std::move(link->contents), 0);
  });
}

void OperationsVolume::rename(fskit::ItemRef item, fskit::ItemRef source_directory, const fskit::FileName& source_name,
                              const fskit::FileName& destination_name, fskit::ItemRef destination_directory,
                              fskit::ItemRef over_item,
                              std::function<void(std::optional<fskit::FileName> name, int error)> reply) {
  auto answer = timed("rename", std::move(reply));
  auto given = destination_name.string();
  // The drive volume checks the arguments (read-only, names, the icon) and composes the
  // new name.
  DriveVolume::rename(std::move(item), std::move(source_directory), source_name, destination_name,
                      std::move(destination_directory), std::move(over_item),
                      [this, given, answer](Answer<Renamed> renamed) {
                        if (!renamed) return answer(std::nullopt, renamed.error());
                        // The place takes the folder and item from the result but the name as the
                        // host gave it; the reply carries the drive volume's composed name
                        // instead.
                        if (given) {
                          std::lock_guard g(lock);
                          place_locked(renamed->item, Place(renamed->destination, *given));
                        }
                        answer(std::move(renamed->name), 0);
                      });
}

void OperationsVolume::remove(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory,
                              ErrorReply reply) {
  auto answer = timed<int>("remove", std::move(reply));
  // The outstanding refreshes are looked up on the metadata queue. The name is captured as a copy,
  // since the caller's reference need not last that long.
  metadata->async([this, item, name, directory, answer] {
    auto gone = drive_item(item);
    auto folder = drive_item(directory);
    auto text = name.string();
    // Only a name refresh is the host's repair of a stale name. With a size refresh out
    // (the file changed on the service, or the drive just uploaded it) the name still
    // names the file: it is removed as usual.
    auto out = gone && folder && text ? refresh_out(*text, folder->ino) : std::nullopt;
    if (out && out->refresh && std::holds_alternative<DriveRepairRequest::Name>(*out->refresh)) {
      // The host repairs a stale name: only the kernel's name goes, once the engine no
      // longer has that item under it.
      auto entry = backend->peek_entry(folder->ino, *text);
      // Any failure but ENOENT leaves open whether the engine still has the item under this name,
      // so the name stays and the host is told to try again.
      if (!entry && entry.error() != ENOENT) return answer(EAGAIN);
      // If the name now leads to inode 9 and the host removes inode 7, the old name may go: the
      // place is dropped and 0 answered, with nothing removed in the engine. If it still leads to
      // 7, or 7 were a handed-over local file while an entry exists, the answer is EAGAIN.
      if (entry && (entry->attributes.ino == gone->ino || (gone->ino & local_inode_bit) != 0)) return answer(EAGAIN);
      {
        std::lock_guard g(lock);
        displace_locked(gone->ino, Place(folder->ino, *text));
      }
      return answer(0);
    }
    DriveVolume::remove(item, name, directory, [this, answer](Answer<Removed> removed) {
      if (!removed) return answer(removed.error());
      {
        std::lock_guard g(lock);
        // After a real removal the place goes whatever name it holds, unlike the displacing above,
        // which spares a place that has moved on.
        place_locked(removed->item, std::nullopt);
      }
      answer(0);
    });
  });
}

void OperationsVolume::get_xattr(const fskit::FileName& name, fskit::ItemRef item,
                                 std::function<void(std::optional<std::string> value, int error)> reply) {
  auto answer = timed("getxattr", std::move(reply));
  xattr(name, std::move(item), [answer](Answer<std::string> value) {
    if (!value) return answer(std::nullopt, value.error());
    answer(std::move(*value), 0);
  });
}

void OperationsVolume::set_xattr(const fskit::FileName& name, std::optional<std::string> value, fskit::ItemRef item,
                                 fskit::SetXattrPolicy policy, ErrorReply reply) {
  auto answer = timed<int>("setxattr", std::move(reply));
  auto d = drive_item(item);
  // Both conditions count: the same attribute name on a file, or another name on a folder, is
  // stored the ordinary way.
  if (d && d->kind == KSFS_KIND_DIRECTORY && name.string() == std::string(refresh_attribute_name)) {
    // An announcement, accepted on a read-only drive too; never stored.
    return metadata->async(
        [this, value = std::move(value), folder = d->ino, answer] { answer(announce(value, folder)); });
  }
  DriveVolume::set_xattr(name, std::move(value), std::move(item), policy, std::move(answer));
}

void OperationsVolume::list_xattrs(
    fskit::ItemRef item, std::function<void(std::optional<std::vector<fskit::FileName>> names, int error)> reply) {
  auto answer = timed("listxattr", std::move(reply));
  xattr_names(std::move(item), [answer](Answer<std::vector<fskit::FileName>> names) {
    if (!names) return answer(std::nullopt, names.error());
    answer(std::move(*names), 0);
  });
}

}  // namespace kest_drive
