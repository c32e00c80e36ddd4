// The operations of the volume in the newer form: argument checks, the drive volume's
// work, and the result objects with the attributes and free space they carry.
#include "handler_volume.h"

#include <cerrno>

#include "platform/fskit/gather.h"

namespace kest_drive {

namespace {

// A volume-style reply that turns a value into the host's result with `make` (whose
// error is replied in its place) and passes an error on unchanged.
template <class V, class R, class F>
std::function<void(fskit::Answer<V>)> result(fskit::ResultReply<R> reply, F make) {
  // V cannot be deduced from the arguments, so callers name it, as in result<Named>(...), while R
  // and F follow from the reply and `make`. The closure is stored in a std::function, so both
  // captures must be copyable.
  return [reply = std::move(reply), make = std::move(make)](fskit::Answer<V> value) mutable {
    if (!value) return reply(kest::unexpected(value.error()));
    reply(make(std::move(*value)));
  };
}

// A made result, or EIO (logged) when the host would refuse the values; the change has
// already been made.
template <class R>
fskit::Answer<R> checked(std::optional<R> made, const char* type) {
  // An empty optional means that the result type's make() turned the values down. The caller then
  // sees EIO although the work is done, so the log line with `type` is what tells which result was
  // refused.
  if (made) return std::move(*made);
  drive_log("volume", LogLevel::error,
            log_text("Drive completed mutation result validation failed type=%s", type));
  return kest::unexpected(EIO);
}

// Any made result; a refusal of the host's rules is EIO.
template <class R>
fskit::Answer<R> made(std::optional<R> result) {
  // Unlike checked(), a refusal here leaves no log line.
  if (result) return std::move(*result);
  return kest::unexpected(EIO);
}

}  // namespace

// Mixes the two fields that equality compares, so equal keys hash alike. The multiplication may
// wrap, which is well defined for size_t.
size_t HandlerVolume::FolderNameHash::operator()(const FolderName& n) const noexcept {
  return std::hash<uint64_t>()(n.parent) * 31 + std::hash<std::string>()(n.name);
}

HandlerVolume::HandlerVolume(Setup setup, kest::async::Clock& clock)
    : DriveVolume(std::move(setup)), clock_(clock) {}

HandlerVolume::~HandlerVolume() = default;

// Nanoseconds on the injected clock's own epoch, the unit in which invalidation_retry_after is
// kept. Values compare only with others from the same clock, not with wall time.
uint64_t HandlerVolume::now_ns() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count());
}

// Takes attribute_order itself, so callers let go of that lock first, as rename and remove do with
// their inner scopes. Unreadable statistics give an empty value, not an error, so a finished
// change is still answered, just without its free space.
std::optional<fskit::FreeSpace> HandlerVolume::free_space() {
  std::lock_guard g(attribute_order);
  auto stats = backend->statistics();
  if (!stats) return std::nullopt;
  return fskit::FreeSpace{stats->available_bytes};
}

// The engine's attributes are read by item_attributes and converted by attributes() under one hold
// of attribute_order. The operations that change something use mutation_attributes instead.
HandlerVolume::Answer<fskit::ItemAttributes> HandlerVolume::current_attributes(uint64_t ino) {
  std::lock_guard g(attribute_order);
  auto a = item_attributes(ino);
  if (!a) return kest::unexpected(a.error());
  return attributes(*a);
}

// The base class is activated before the reply, so by the time the host holds the root item and
// can send operations for it, activation has run.
void HandlerVolume::activate(fskit::ResultReply<fskit::ActivateResult> reply) {
  DriveVolume::activate();
  reply(made(fskit::ActivateResult::make(root)));
}

void HandlerVolume::reclaim(fskit::ItemRef item, ErrorReply reply) {
  auto answer = timed<int>("reclaim", std::move(reply));
  auto d = drive_item(item);
  // An item that is not the drive's and the root both count as reclaimed: the answer is 0 and
  // nothing is forgotten.
  if (!d || d == root) return answer(0);
  // The rest runs on the metadata queue, so `d` is captured by value to keep the item alive until
  // then.
  metadata->async([this, d, answer = std::move(answer)] {
    int kept = 0;
    // try_reclaim decides whether the item may go, and its result lands in let_go. The callback
    // forgets the item first and then drops the recorded folder name under `lock`, which is taken
    // after forget() because that call may reach the engine. An error from forget() is kept for
    // the answer, and the name is dropped even then.
    bool let_go = d->try_reclaim([&] {
      auto forgotten = forget(d);
      if (!forgotten) kept = forgotten.error();
      std::lock_guard g(lock);
      drop_folder_name_locked(d->ino);
    });
    // A refused file becomes due for revocation, no earlier than 100 ms from now, so that the
    // kernel is asked again to let go of it. Folders and the icon are left alone, and nothing is
    // queued once the volume is no longer active.
    if (!let_go && d->kind == KSFS_KIND_FILE && d->ino != icon_ino) {
      drive_log("volume", LogLevel::normal,
                log_text("Drive reclaim refused ino=%llu", static_cast<unsigned long long>(d->ino)));
      std::lock_guard g(lock);
      if (active) defer_revocation_locked(d->ino);
    }
    // A refusal by itself is still answered with 0, since `kept` changes only when forget() fails.
    answer(kept);
  });
}

void HandlerVolume::lookup(const fskit::FileName& name, fskit::ItemRef directory, const fskit::Context&,
                           fskit::ResultReply<fskit::LookupItemResult> reply) {
  // look_up yields a Named, and the wrapped reply turns it into the host's result. The timer is
  // started here, before the work, so it covers the whole lookup.
  look_up(name, std::move(directory),
          result<Named>(timed("lookup", std::move(reply)), [](Named n) {
            return made(fskit::LookupItemResult::make(n.item, std::move(n.name), n.attributes));
          }));
}

void HandlerVolume::lookup_all(std::vector<fskit::FileName> names, fskit::ItemRef directory, const fskit::Context&,
                               std::function<void(std::vector<fskit::Answer<fskit::LookupItemResult>>)> reply) {
  // Each name's answer is timed as a lookup's.
  fskit::Gather<fskit::Answer<fskit::LookupItemResult>> gather(names.size(), std::move(reply));
  // One reply per name, in the order of the names, each tied to its own slot of the gathered
  // answer. They are built before look_up_all because `names` is moved into that call.
  std::vector<std::function<void(fskit::Answer<Named>)>> answers;
  answers.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    answers.push_back(result<Named>(timed("lookup", gather.reply(i)), [](Named n) {
      return made(fskit::LookupItemResult::make(n.item, std::move(n.name), n.attributes));
    }));
  gather.started();
  look_up_all(std::move(names), std::move(directory), [answers = std::move(answers)](std::vector<fskit::Answer<Named>> all) {
    // The loop runs over the replies and not over `all`, so every slot is filled even when fewer
    // answers come back. With three names and two answers, the third slot gets EIO; without that
    // the gathered reply would wait for it.
    for (size_t i = 0; i < answers.size(); ++i)
      answers[i](i < all.size() ? std::move(all[i]) : fskit::Answer<Named>(kest::unexpected(EIO)));
  });
}

void HandlerVolume::get_xattr(const fskit::FileName& name, fskit::ItemRef item, const fskit::Context&,
                              fskit::ResultReply<fskit::GetXattrResult> reply) {
  // The value arrives as a string and is moved into the result, so it is not copied again here.
  xattr(name, std::move(item), result<std::string>(timed("getxattr", std::move(reply)), [](std::string value) {
          return made(fskit::GetXattrResult::make(std::move(value)));
        }));
}

void HandlerVolume::set_xattr(const fskit::FileName& name, std::optional<std::string> value, fskit::ItemRef item,
                              fskit::SetXattrPolicy policy, const fskit::Context&,
                              fskit::ResultReply<fskit::SetXattrResult> reply) {
  auto answer = timed("setxattr", std::move(reply));
  DriveVolume::set_xattr(name, std::move(value), std::move(item), policy, [this, answer](int error) {
    // Here the base class reports a plain error number, with 0 for success, so the result()
    // wrapper does not fit and the two cases are split by hand. Free space is read after the
    // change, on the success path only.
    if (error != 0) return answer(kest::unexpected(error));
    answer(made(fskit::SetXattrResult::make(free_space())));
  });
}

void HandlerVolume::list_xattrs(fskit::ItemRef item, const fskit::Context&,
                                fskit::ResultReply<fskit::ListXattrsResult> reply) {
  xattr_names(std::move(item), result<std::vector<fskit::FileName>>(
                                   timed("listxattr", std::move(reply)), [](std::vector<fskit::FileName> names) {
                                     return made(fskit::ListXattrsResult::make(std::move(names)));
                                   }));
}

void HandlerVolume::get_attributes(const fskit::GetAttributesRequest&, fskit::ItemRef item, const fskit::Context&,
                                   fskit::ResultReply<fskit::GetAttributesResult> reply) {
  // The request is ignored: the full set of attributes is answered whichever ones the host asked
  // for.
  attributes(std::move(item), result<fskit::ItemAttributes>(timed("getattr", std::move(reply)),
                                                            [](fskit::ItemAttributes a) {
                                                              return made(fskit::GetAttributesResult::make(a));
                                                            }));
}

void HandlerVolume::enumerate(fskit::ItemRef directory, fskit::DirectoryCookie cookie,
                              fskit::DirectoryVerifier verifier, const fskit::GetAttributesRequest* attributes,
                              fskit::DirectoryEntryPacker& packer, const fskit::Context&,
                              fskit::ResultReply<fskit::EnumerateDirectoryResult> reply) {
  // Just the presence of an attribute request is passed on; a null pointer asks for entries
  // without attributes. The entries themselves go into `packer`, which must outlive the operation,
  // and the reply carries no more than the verifier.
  DriveVolume::enumerate(std::move(directory), cookie, verifier, attributes != nullptr, packer,
                         result<fskit::DirectoryVerifier>(timed("readdir", std::move(reply)),
                                                          [](fskit::DirectoryVerifier v) {
                                                            return made(fskit::EnumerateDirectoryResult::make(v));
                                                          }));
}

void HandlerVolume::read(fskit::ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                         fskit::ResultReply<fskit::ReadFileResult> reply) {
  auto answer = timed("read", std::move(reply));
  // The engine side takes signed 64-bit values. An offset of 2^63 would turn negative in the cast
  // below, so it is refused with EINVAL; 2^63 - 1 is the largest value let through. Offset and
  // length are checked separately, not their sum.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    return answer(kest::unexpected(EINVAL));
  }
  // `buffer` is a view, so its owner must keep it alive until the reply.
  read_bytes(std::move(item), static_cast<int64_t>(offset), static_cast<int64_t>(length), buffer,
             [this, answer](Answer<Transfer> done) {
               if (!done) return answer(kest::unexpected(done.error()));
               // The bytes are in the buffer already; a failed attribute read is still the answer.
               auto shown = current_attributes(done->ino);
               if (!shown) return answer(kest::unexpected(shown.error()));
               answer(made(fskit::ReadFileResult::make(done->count, *shown)));
             });
}

void HandlerVolume::read_count(fskit::ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                               fskit::ResultReply<uint64_t> reply) {
  // Timed under the same label as read(), so both forms count as one operation. The range check is
  // the same too, but no attributes are read afterwards, which saves taking attribute_order.
  auto answer = timed("read", std::move(reply));
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    return answer(kest::unexpected(EINVAL));
  }
  read_bytes(std::move(item), static_cast<int64_t>(offset), static_cast<int64_t>(length), buffer,
             [answer](Answer<Transfer> done) {
               if (!done) return answer(kest::unexpected(done.error()));
               answer(done->count);
             });
}

void HandlerVolume::open(fskit::ItemRef item, uint32_t modes, uint32_t, const fskit::Context&,
                         fskit::ResultReply<fskit::OpenItemResult> reply) {
  auto answer = timed("open", std::move(reply));
  auto d = drive_item(item);
  if (!d) return answer(kest::unexpected(ENOENT));
  bool writing = (modes & fskit::open_write) != 0;
  // Write access to a read-only volume is refused before anything is recorded in `accessing`, so
  // this path has nothing to undo.
  if (read_only && writing) return answer(kest::unexpected(EROFS));
  // The icon is answered without the engine and without an entry in `accessing`; close() skips it
  // in the same way.
  if (d->ino == icon_ino) {
    if (writing) return answer(kest::unexpected(EROFS));
    return answer(made(fskit::OpenItemResult::make(0)));
  }
  {
    // The inode is recorded before the engine is asked, so a revocation that comes up while the
    // open is under way already finds the item open and waits.
    std::lock_guard g(lock);
    accessing.insert(d->ino);
  }
  // A folder needs no engine handle. Its entry in `accessing` stays until close() removes it.
  if (d->kind == KSFS_KIND_DIRECTORY) return answer(made(fskit::OpenItemResult::make(0)));
  on_engine_here([this, d, writing, answer] {
    auto opened = backend->open(d->ino, writing, false);
    if (opened) return answer(made(fskit::OpenItemResult::make(0)));
    // A file the kernel was shown empty whose contents came since: what the kernel holds
    // is stale, so the item is revoked once the refusal is out.
    bool filled = opened.error() == EAGAIN;
    DriveItemRef revoking;
    {
      // The failed open takes back the entry made above. In the same hold of the lock, an EAGAIN
      // also takes the item out of the pending set if its revocation is due, so no other thread
      // can take the same one.
      std::lock_guard g(lock);
      accessing.erase(d->ino);
      if (filled) revoking = take_due_locked(d->ino);
    }
    if (filled) {
      drive_log("volume", LogLevel::normal,
                log_text("Drive open refused ino=%llu reason=filled-since-shown-empty revoking=%d",
                         static_cast<unsigned long long>(d->ino), revoking ? 1 : 0));
    }
    answer(kest::unexpected(opened.error()));
    // Runs after the answer and outside `lock`. It is empty when nothing was pending or the retry
    // time has not come yet.
    if (revoking) revoke(revoking);
  });
}

// The inode must leave `accessing` and the due revocation be taken in one hold of the lock, or
// another thread could act between the two. Clearing invalidated_open lets the next open be
// invalidated afresh. The caller revokes after this returns, with the lock released.
DriveItemRef HandlerVolume::take_closed(uint64_t ino) {
  std::lock_guard g(lock);
  accessing.erase(ino);
  invalidated_open.erase(ino);
  return take_due_locked(ino);
}

void HandlerVolume::upgrade(fskit::ItemRef, uint32_t, const fskit::Context&,
                            fskit::ResultReply<fskit::UpgradeItemResult> reply) {
  auto answer = timed("upgrade", std::move(reply));
  answer(made(fskit::UpgradeItemResult::make(0)));
}

void HandlerVolume::close(fskit::ItemRef item, const fskit::Context&, ErrorReply reply) {
  auto answer = timed<int>("close", std::move(reply));
  auto d = drive_item(item);
  // Matches open(): the icon was never recorded, so there is nothing to release.
  if (!d || d->ino == icon_ino) return answer(0);
  // A revocation that waited for the close is asked for before the answer (the host sends
  // it once the answer is out).
  if (d->kind == KSFS_KIND_DIRECTORY) {
    // No engine handle was opened for a folder, so close_handle is skipped.
    if (auto due = take_closed(d->ino)) revoke(due);
    return answer(0);
  }
  // For a file, the inode counts as open until close_handle calls back; only then is a waiting
  // revocation taken. The inode number is captured because the callback needs nothing else of the
  // item.
  close_handle(d->ino, [this, ino = d->ino, answer] {
    if (auto due = take_closed(ino)) revoke(due);
    answer(0);
  });
}

void HandlerVolume::write(std::string contents, fskit::ItemRef item, uint64_t offset,
                          fskit::ResultReply<fskit::WriteFileResult> reply) {
  auto answer = timed("write", std::move(reply));
  // The same signed limit as in read(): larger offsets would become negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return answer(kest::unexpected(EINVAL));
  write_bytes(std::move(contents), std::move(item), static_cast<int64_t>(offset),
              [this, answer](Answer<Transfer> done) {
                if (!done) return answer(kest::unexpected(done.error()));
                // The attributes are read after the bytes are in, so the answer shows the size and
                // times that this write left behind.
                auto shown = mutation_attributes(done->ino);
                if (!shown) return answer(kest::unexpected(shown.error()));
                auto space = free_space();
                answer(checked(fskit::WriteFileResult::make(done->count, *shown, space), "FSWriteFileResult"));
              });
}

void HandlerVolume::write_count(std::string contents, fskit::ItemRef item, uint64_t offset,
                                fskit::ResultReply<uint64_t> reply) {
  // Shares the label and the offset limit with write(), but answers the byte count alone, with no
  // attribute or free-space reads.
  auto answer = timed("write", std::move(reply));
  if (offset > static_cast<uint64_t>(INT64_MAX)) return answer(kest::unexpected(EINVAL));
  write_bytes(std::move(contents), std::move(item), static_cast<int64_t>(offset), [answer](Answer<Transfer> done) {
    if (!done) return answer(kest::unexpected(done.error()));
    answer(done->count);
  });
}

void HandlerVolume::set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item, const fskit::Context&,
                                   fskit::ResultReply<fskit::SetAttributesResult> reply) {
  DriveVolume::set_attributes(request, std::move(item),
                              result<Changed>(timed("setattr", std::move(reply)), [this](Changed changed) {
                                // The new attributes already come with Changed, so free space is
                                // the one extra read. It may be empty without failing the answer.
                                auto space = free_space();
                                return checked(fskit::SetAttributesResult::make(changed.attributes, space),
                                               "FSSetAttributesResult");
                              }));
}

void HandlerVolume::create(const fskit::FileName& name, fskit::ItemType type, fskit::ItemRef directory,
                           fskit::SetAttributesRequest attributes, const fskit::Context&,
                           fskit::ResultReply<fskit::CreateItemResult> reply) {
  DriveVolume::create(
      name, type, std::move(directory), attributes,
      result<Created>(timed("create", std::move(reply)), [this](Created created) -> Answer<fskit::CreateItemResult> {
        auto& n = created.named;
        // The parent's attributes change with a new entry, so they are read again and returned
        // beside the new item's. The lambda spells out its return type because its two returns, an
        // error and a result, have different types.
        auto folder = mutation_attributes(n.parent);
        if (!folder) return kest::unexpected(folder.error());
        auto space = free_space();
        return checked(fskit::CreateItemResult::make(n.item, std::move(n.name), n.attributes, *folder, space),
                       "FSCreateItemResult");
      }));
}

void HandlerVolume::create_symbolic_link(const fskit::FileName& name, fskit::ItemRef directory,
                                         fskit::SetAttributesRequest, const fskit::FileName& contents,
                                         const fskit::Context&, fskit::ResultReply<fskit::CreateItemResult> reply) {
  DriveVolume::create_symbolic_link(
      name, std::move(directory), contents,
      result<Named>(timed("symlink", std::move(reply)), [this](Named n) -> Answer<fskit::CreateItemResult> {
        // As in create(), the parent is read again after the change. Any failure replaces the
        // result with the engine's error.
        auto folder = mutation_attributes(n.parent);
        if (!folder) return kest::unexpected(folder.error());
        auto space = free_space();
        return checked(fskit::CreateItemResult::make(n.item, std::move(n.name), n.attributes, *folder, space),
                       "FSCreateSymlinkResult");
      }));
}

void HandlerVolume::create_link(fskit::ItemRef, const fskit::FileName&, fskit::ItemRef, const fskit::Context&,
                                fskit::ResultReply<fskit::FileName> reply) {
  auto answer = timed("link", std::move(reply));
  // Hard links are not offered at all; a read-only volume gives that as the reason first.
  answer(kest::unexpected(read_only ? EROFS : ENOTSUP));
}

void HandlerVolume::read_symbolic_link(fskit::ItemRef item, const fskit::Context&,
                                       fskit::ResultReply<fskit::ReadSymlinkResult> reply) {
  DriveVolume::read_symbolic_link(
      std::move(item),
      result<Link>(timed("readlink", std::move(reply)), [this](Link link) -> Answer<fskit::ReadSymlinkResult> {
        // The link's contents are already at hand; the attributes are read fresh because the
        // result needs both.
        auto shown = current_attributes(link.ino);
        if (!shown) return kest::unexpected(shown.error());
        return made(fskit::ReadSymlinkResult::make(std::move(link.contents), *shown));
      }));
}

void HandlerVolume::rename(fskit::ItemRef item, fskit::ItemRef source_directory, const fskit::FileName& source_name,
                           const fskit::FileName& destination_name, fskit::ItemRef destination_directory,
                           fskit::ItemRef over_item, const fskit::Context&,
                           fskit::ResultReply<fskit::RenameItemResult> reply) {
  // The drive volume checks the arguments (read-only, names, the icon) and composes the
  // new name.
  DriveVolume::rename(
      std::move(item), std::move(source_directory), source_name, destination_name,
      std::move(destination_directory), std::move(over_item),
      result<Renamed>(timed("rename", std::move(reply)), [this](Renamed r) -> Answer<fskit::RenameItemResult> {
        // The moved item and both folders are read again in turn, and the first failure ends the
        // answer. For a rename within one folder, source and destination are the same inode and
        // are simply read twice.
        auto moved = mutation_attributes(r.item);
        if (!moved) return kest::unexpected(moved.error());
        auto source = mutation_attributes(r.source);
        if (!source) return kest::unexpected(source.error());
        auto destination = mutation_attributes(r.destination);
        if (!destination) return kest::unexpected(destination.error());
        std::optional<fskit::ItemAttributes> over;
        if (r.replaced) {
          // The replaced item may already be unknown to the engine, so the attributes that came
          // with the rename stand in when the new read fails. The link count is set to 0 either
          // way, to show that this name is gone. The scope ends the hold on attribute_order before
          // free_space takes it.
          std::lock_guard g(attribute_order);
          auto anew = item_attributes(r.replaced->ino);
          over = attributes(anew ? *anew : r.replaced->attributes);
          over->link_count = 0;
        }
        auto space = free_space();
        return checked(fskit::RenameItemResult::make(std::move(r.name), *moved, *source, *destination, over, space),
                       "FSRenameItemResult");
      }));
}

void HandlerVolume::remove(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory,
                           const fskit::Context&, fskit::ResultReply<fskit::RemoveItemResult> reply) {
  DriveVolume::remove(
      std::move(item), name, std::move(directory),
      result<Removed>(timed("remove", std::move(reply)), [this](Removed r) -> Answer<fskit::RemoveItemResult> {
        fskit::ItemAttributes gone;
        {
          std::lock_guard g(attribute_order);
          // Prefers a fresh read and falls back to the attributes from before the removal, so a
          // removed item the engine no longer knows does not fail the answer.
          auto anew = item_attributes(r.item);
          gone = attributes(anew ? *anew : r.before);
        }
        // Set after either source, since both may still count the removed name.
        gone.link_count = 0;
        auto folder = mutation_attributes(r.directory);
        if (!folder) return kest::unexpected(folder.error());
        auto space = free_space();
        return checked(fskit::RemoveItemResult::make(gone, *folder, space), "FSRemoveItemResult");
      }));
}

}  // namespace kest_drive
