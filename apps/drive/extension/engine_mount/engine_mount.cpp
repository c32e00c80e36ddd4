/*
 * Wraps the engine's C calls in typed results. The calls on a mount pass the handle that adopt
 * took over at opening and the destructor gives back; status 0 yields the value, and other
 * statuses become an errno through engine_error, except in the journal calls, which hand on the
 * raw status. Lists and texts of unknown size arrive through callbacks into a holder on the
 * caller's stack, which is read once the call has returned. Calls run on the calling thread; the
 * forms that return a Task move opening and journal work to the engine queue.
 */
#include "engine_mount/engine_mount.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "base/async/runtime.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"

#ifndef KEST_DRIVE_CLIENT_VERSION
// A build that defines the macro keeps its own value; this one just lets client_version compile
// without it.
#define KEST_DRIVE_CLIENT_VERSION ""
#endif

namespace kest_drive {

namespace {

// The pointer is borrowed, so the text has to outlive the engine call it is passed to. Callers
// pass the text's own size beside it, which is 0 whenever the static byte is used.
const uint8_t* bytes_of(std::string_view text) {
  // A valid address even for an empty text: the calls refuse a null pointer.
  static const uint8_t kEmpty = 0;
  return text.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(text.data());
}

// Copies the engine's bytes, which need not last beyond the callback. Invalid UTF-8 is replaced on
// the way, so the result can differ from the engine's bytes in content and length.
std::string text_of(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return {};
  return kest::encoding::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

// For statuses already found to be non-zero: a 0 passed in here would come out as EIO.
template <class T>
EngineResult<T> failed(int32_t status) {
  return kest::unexpected(engine_error(status));
}

// What the callbacks of one call collect; one holder a call, seen by that call only.
struct Entries {
  std::vector<EngineMount::Entry> values;
  // Has the plain function form the C calls take, so the holder travels as `context`. The
  // attributes are copied out of the pointer. A call that lacks a name or attributes is dropped,
  // which `first` later reports as EIO if nothing else came.
  static void add(void* context, const uint8_t* name, size_t name_len, const KsfsAttr* attr) {
    if (context == nullptr || name == nullptr || attr == nullptr) return;
    static_cast<Entries*>(context)->values.push_back({text_of(name, name_len), *attr});
  }
};

struct Changes {
  std::vector<EngineMount::Change> values;
  static void add(void* context, uint32_t kind, uint64_t ino, const uint8_t* name, size_t name_len) {
    // A change with a null name is dropped, while one with a valid pointer and length 0 is kept
    // with an empty name.
    if (context == nullptr || name == nullptr) return;
    static_cast<Changes*>(context)->values.push_back({kind, ino, text_of(name, name_len)});
  }
};

struct Bytes {
  std::vector<std::string> values;
  static void add(void* context, const uint8_t* bytes, size_t len) {
    if (context == nullptr) return;
    auto& values = static_cast<Bytes*>(context)->values;
    // A null pointer still adds an empty value, so the reader can tell an empty answer from no
    // answer at all. The bytes are kept raw, because attribute values need not be text.
    if (bytes == nullptr) values.emplace_back();
    else values.emplace_back(reinterpret_cast<const char*>(bytes), len);
  }
};

struct Holds {
  std::vector<EngineMount::DeleteHold> values;
  static void add(void* context, const KsfsDeleteHold* hold) {
    if (context == nullptr || hold == nullptr) return;
    // The repository name is copied and the engine's number for `restoring` becomes a flag, so
    // nothing in the list points back into engine memory.
    static_cast<Holds*>(context)->values.push_back({hold->id, text_of(hold->repository, hold->repository_len),
                                                    hold->files, hold->bytes, hold->restoring != 0});
  }
};

// A text that is absent at length 0 and empty when only its pointer is missing.
std::optional<std::string> optional_text(const uint8_t* bytes, uint64_t length) {
  if (length == 0) return std::nullopt;
  return text_of(bytes, length);
}

struct Kept {
  std::vector<DriveKeptFile> values;
  static void add(void* context, const KsfsKeptFile* kept) {
    if (context == nullptr || kept == nullptr) return;
    // Path and detail are absent when the engine gives them length 0; the kind is a plain text and
    // would be empty in that case.
    DriveKeptFile file;
    file.id = kept->id;
    file.kind = text_of(kept->kind, kept->kind_len);
    file.path = optional_text(kept->path, kept->path_len);
    file.length = kept->length;
    file.kept_ns = kept->kept_ns;
    file.detail = optional_text(kept->detail, kept->detail_len);
    static_cast<Kept*>(context)->values.push_back(std::move(file));
  }
};

}  // namespace

// Reads one "key count" pair a line. A malformed line is passed over and the rest still count: the
// lines "a 12", "b x" and "c 3" give a = 12 and c = 3. A key that comes twice keeps its last
// count.
std::map<std::string, uint64_t> kept_by_folder(std::string_view text) {
  std::map<std::string, uint64_t> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves on before the line is judged, so the `continue` branches below cannot loop forever. A
    // last line without a newline leaves the text empty and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space), count = line.substr(space + 1);
    // The line is split at its first space, so "a b 3" would give the count "b 3"; a second space
    // makes the line malformed, and a key cannot contain one.
    if (count.empty() || count.find(' ') != std::string_view::npos) continue;
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    // The whole count has to be digits: "12x" stops early at the x, and a number beyond 64 bits
    // gives an error code. Both lines are left out rather than stored with a partial value.
    if (ec != std::errc() || ptr != count.data() + count.size()) continue;
    out[std::string(key)] = value;
  }
  return out;
}

namespace {

using EntryCall = int32_t (*)(KsfsMount*, uint64_t, uint32_t, KsfsEntryFn, void*);
using AttrCall = int32_t (*)(KsfsMount*, uint64_t, KsfsAttr*);
using ItemCall = int32_t (*)(KsfsMount*, uint64_t);

// Shared by `entries` and `names`, which differ in the C call they pass. If the call fails,
// entries collected up to then are dropped with the holder; an empty directory is a success with
// an empty list.
EngineResult<std::vector<EngineMount::Entry>> listing(KsfsMount* mount, EntryCall call, uint64_t ino, bool wait) {
  Entries holder;
  if (const int32_t s = call(mount, ino, wait ? 1 : 0, Entries::add, &holder); s != 0) return failed<std::vector<EngineMount::Entry>>(s);
  return std::move(holder.values);
}

// For calls that should report one entry. Success without a usable entry is EIO, so callers never
// get an empty Entry as if it were found; entries after the first are ignored.
EngineResult<EngineMount::Entry> first(int32_t status, Entries& holder) {
  if (status != 0) return failed<EngineMount::Entry>(status);
  if (holder.values.empty()) return kest::unexpected(EIO);
  return std::move(holder.values.front());
}

EngineResult<KsfsAttr> attribute(KsfsMount* mount, AttrCall call, uint64_t ino) {
  // Zeroed first and handed out on status 0 alone, so a failed call cannot pass on half-filled
  // attributes.
  KsfsAttr out{};
  if (const int32_t s = call(mount, ino, &out); s != 0) return failed<KsfsAttr>(s);
  return out;
}

EngineResult<> item(KsfsMount* mount, ItemCall call, uint64_t ino) { return engine_status(call(mount, ino)); }

}  // namespace

// Passes on positive numbers that the C library knows as an errno and turns the rest into EIO: 2
// stays ENOENT, while -1 or 5000 becomes EIO. Callers can therefore hand the result to the host as
// an errno.
int engine_error(int32_t status) {
  if (status > 0 && strerrorname_np(status) != nullptr) return status;
  return EIO;
}

EngineResult<> engine_status(int32_t status) {
  if (status == 0) return {};
  return kest::unexpected(engine_error(status));
}

std::string_view client_version() { return KEST_DRIVE_CLIENT_VERSION; }

kest::platform::dispatch::Queue& EngineMount::queue() { return kest::platform::dispatch::engine_queue(); }

// Decides who owns the handle after an open: a new EngineMount, whose destructor frees it, or
// nobody, because it is freed here. Success with a null handle counts as EIO, so a mount that
// exists has a handle.
EngineResult<std::shared_ptr<EngineMount>> EngineMount::adopt(int32_t status, KsfsMount* pointer, uint64_t root) {
  if (status != 0) {
    // The call leaves no handle behind a failure; free one all the same if it did.
    if (pointer != nullptr) ksfs_mount_destroy(pointer);
    return kest::unexpected(engine_error(status));
  }
  if (pointer == nullptr) return kest::unexpected(EIO);
  return std::shared_ptr<EngineMount>(new EngineMount(pointer, root));
}

// Does the whole opening on the calling thread; `open` is the queued form. Bindings that cannot be
// encoded as JSON end it with EINVAL before the engine is called.
EngineResult<std::shared_ptr<EngineMount>> EngineMount::open_now(const std::string& path, bool read_only,
                                                                 bool plain_read_only_roots,
                                                                 const DriveConfiguration& configuration) {
  kest::json::Json bindings = kest::json::Json::array();
  for (const auto& binding : configuration.bindings) bindings.push_back(binding.to_json());
  auto encoded = kest::json::dump(bindings);
  if (!encoded) return kest::unexpected(EINVAL);
  // The guard is asked for on writable mounts alone, and an unset option counts as off: read-only
  // with the option on still passes 0.
  const bool guard = !read_only && configuration.delete_guard.value_or(false);
  // A view into `configuration`, not a copy; it and `encoded` stay alive until the engine call has
  // returned. An absent key becomes an empty text, passed with length 0.
  const std::string_view key = configuration.client_key ? std::string_view(*configuration.client_key) : "";
  const std::string_view version = client_version();
  KsfsMount* pointer = nullptr;
  uint64_t root = 0;
  // The handle and the root inode come back through the last two arguments and are judged together
  // with the status in adopt. An unset share is passed as 1.0.
  const int32_t status = ksfs_network_open(
      bytes_of(path), path.size(), bytes_of(configuration.api), configuration.api.size(), bytes_of(*encoded),
      encoded->size(), bytes_of(configuration.token), configuration.token.size(), configuration.share.value_or(1.0),
      bytes_of(key), key.size(), bytes_of(version), version.size(), read_only ? 1 : 0, guard ? 1 : 0,
      plain_read_only_roots ? 1 : 0, &pointer, &root);
  return adopt(status, pointer, root);
}

kest::async::Task<EngineResult<std::shared_ptr<EngineMount>>> EngineMount::open(std::string path, bool read_only,
                                                                              bool plain_read_only_roots,
                                                                              DriveConfiguration configuration) {
  // The block runs later on the engine queue, when the caller's arguments may be gone, so it owns
  // its path and configuration.
  std::function<EngineResult<std::shared_ptr<EngineMount>>()> block =
      [path = std::move(path), read_only, plain_read_only_roots, configuration = std::move(configuration)] {
        return open_now(path, read_only, plain_read_only_roots, configuration);
      };
  return kest::platform::dispatch::run(queue(), std::move(block));
}

EngineResult<std::shared_ptr<EngineMount>> EngineMount::open_fixture(const std::string& path, bool read_only) {
  KsfsMount* pointer = nullptr;
  uint64_t root = 0;
  // Needs no configuration, but its outcome goes through the same ownership rules in adopt.
  const int32_t status = ksfs_fixture_open(bytes_of(path), path.size(), read_only ? 1 : 0, &pointer, &root);
  return adopt(status, pointer, root);
}

EngineMount::~EngineMount() {
  KsfsMount* pointer = pointer_;
  // On a thread that belongs to an async runtime the destroying is queued, so that thread does not
  // wait for it; elsewhere it is done in place. The block captures the bare pointer, not `this`,
  // because the object is gone by the time it runs.
  if (kest::async::Runtime::current() != nullptr) {
    queue().async([pointer] { ksfs_mount_destroy(pointer); });
    return;
  }
  ksfs_mount_destroy(pointer);
}

EngineResult<KsfsStats> EngineMount::statistics() const {
  KsfsStats out{};
  if (const int32_t s = ksfs_statfs(pointer_, &out); s != 0) return failed<KsfsStats>(s);
  return out;
}

EngineResult<> EngineMount::refresh(std::string_view token) const {
  // The new token goes to the existing handle, so the mount is not opened again.
  return engine_status(ksfs_set_token(pointer_, bytes_of(token), token.size()));
}

// Reports are gathered during this one call. An empty list with status 0 is a success that means
// no change was reported, not an error.
EngineResult<std::vector<EngineMount::Change>> EngineMount::changes(uint32_t waiting_ms) const {
  Changes holder;
  if (const int32_t s = ksfs_changes(pointer_, waiting_ms, Changes::add, &holder); s != 0)
    return failed<std::vector<Change>>(s);
  return std::move(holder.values);
}

EngineResult<uint64_t> EngineMount::invalidations_sent() const {
  uint64_t sent = 0;
  if (const int32_t s = ksfs_invalidations_sent(pointer_, &sent); s != 0) return failed<uint64_t>(s);
  return sent;
}

EngineResult<KsfsAttr> EngineMount::attributes(uint64_t ino) const { return attribute(pointer_, ksfs_getattr, ino); }

EngineResult<KsfsAttr> EngineMount::listed_attributes(uint64_t ino) const {
  return attribute(pointer_, ksfs_peek_attr, ino);
}

EngineResult<uint64_t> EngineMount::current_size(uint64_t ino) const {
  uint64_t size = 0;
  if (const int32_t s = ksfs_current_size(pointer_, ino, &size); s != 0) return failed<uint64_t>(s);
  return size;
}

EngineResult<std::pair<uint64_t, int64_t>> EngineMount::shown_contents(uint64_t ino) const {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  if (const int32_t s = ksfs_getattr_contents(pointer_, ino, &size, &mtime_ns); s != 0)
    return failed<std::pair<uint64_t, int64_t>>(s);
  // Size and time come from one engine call, so the pair is not put together from two separate
  // answers.
  return std::pair(size, mtime_ns);
}

EngineResult<EngineMount::Entry> EngineMount::lookup(uint64_t parent, std::string_view name, bool wait) const {
  Entries holder;
  const int32_t s =
      ksfs_lookup_entry(pointer_, parent, bytes_of(name), name.size(), wait ? 1 : 0, Entries::add, &holder);
  return first(s, holder);
}

// Gives one result for each name, in the order of `names`, whatever order the engine answers in:
// the callback's index picks the slot, and slots left empty are filled with an error at the end.
std::vector<EngineResult<EngineMount::Entry>> EngineMount::lookup_all(uint64_t parent,
                                                                     std::span<const std::string> names) const {
  struct Answers {
    std::vector<std::optional<EngineResult<Entry>>> values;
    static void add(void* context, size_t index, int32_t status, const uint8_t* name, size_t name_len,
                    const KsfsAttr* attr) {
      auto* self = static_cast<Answers*>(context);
      // An index outside the list is ignored, and so is a second answer for a slot already filled:
      // the first one stands.
      if (self == nullptr || index >= self->values.size() || self->values[index]) return;
      if (status != 0) {
        self->values[index] = failed<Entry>(status);
      } else if (name == nullptr || attr == nullptr) {
        // A success that lacks the name or the attributes cannot form an entry, so this one name
        // gets EIO and the others are not affected.
        self->values[index] = kest::unexpected(EIO);
      } else {
        self->values[index] = Entry{text_of(name, name_len), *attr};
      }
    }
  } answers;
  answers.values.resize(names.size());
  // Two parallel arrays, matched by position. The pointers borrow from `names`, which has to stay
  // unchanged until the call returns.
  std::vector<const uint8_t*> pointers;
  std::vector<size_t> lengths;
  pointers.reserve(names.size());
  lengths.reserve(names.size());
  for (const auto& name : names) {
    pointers.push_back(bytes_of(name));
    lengths.push_back(name.size());
  }
  // The overall status matters just for names that got no answer. With three names, answers for 0
  // and 2 and status 0, name 1 becomes EIO; with a failing status it gets that error, while 0 and
  // 2 keep their own results.
  const int32_t s =
      ksfs_lookup_entries(pointer_, parent, pointers.data(), lengths.data(), names.size(), Answers::add, &answers);
  std::vector<EngineResult<Entry>> out;
  out.reserve(names.size());
  for (auto& value : answers.values) {
    if (value)
      out.push_back(std::move(*value));
    else
      out.push_back(failed<Entry>(s != 0 ? s : EIO));
  }
  return out;
}

EngineResult<EngineMount::Entry> EngineMount::peek_entry(uint64_t parent, std::string_view name) const {
  Entries holder;
  const int32_t s = ksfs_peek_entry(pointer_, parent, bytes_of(name), name.size(), Entries::add, &holder);
  return first(s, holder);
}

EngineResult<std::vector<EngineMount::Entry>> EngineMount::entries(uint64_t ino, bool wait) const {
  return listing(pointer_, ksfs_readdir, ino, wait);
}

EngineResult<std::vector<EngineMount::Entry>> EngineMount::names(uint64_t ino, bool wait) const {
  return listing(pointer_, ksfs_readdir_names, ino, wait);
}

EngineResult<> EngineMount::open(uint64_t ino, bool write, bool refreshing) const {
  // The two flags are independent: a refresh on a read-only drive opens with `write` off and
  // `refreshing` on.
  return engine_status(ksfs_open_item(pointer_, ino, write ? 1 : 0, refreshing ? 1 : 0));
}

EngineResult<> EngineMount::close(uint64_t ino) const { return item(pointer_, ksfs_close_item, ino); }
EngineResult<> EngineMount::reclaim(uint64_t ino) const { return item(pointer_, ksfs_reclaim_item, ino); }
EngineResult<> EngineMount::show_anew(uint64_t ino) const { return item(pointer_, ksfs_show_anew, ino); }

EngineResult<std::string> EngineMount::read(uint64_t ino, uint64_t offset, size_t length) const {
  std::string buffer(length, '\0');
  // A valid address even for an empty buffer.
  uint8_t empty = 0;
  uint8_t* address = length == 0 ? &empty : reinterpret_cast<uint8_t*>(buffer.data());
  size_t got = 0;
  if (const int32_t s = ksfs_read(pointer_, ino, offset, address, length, &got); s != 0)
    return failed<std::string>(s);
  // Cut to what was read: asking for 4096 bytes and getting 100 gives a string of 100. The bound
  // by `length` keeps the resize from growing the string with bytes nobody read.
  buffer.resize(std::min(got, length));
  return buffer;
}

// The result is the count the engine reports, not the size of `data`, so a caller that needs the
// whole text written has to compare the two.
EngineResult<size_t> EngineMount::write(uint64_t ino, uint64_t offset, std::string_view data) const {
  size_t written = 0;
  if (const int32_t s = ksfs_write(pointer_, ino, offset, bytes_of(data), data.size(), &written); s != 0)
    return failed<size_t>(s);
  return written;
}

EngineResult<KsfsAttr> EngineMount::set(uint64_t ino, const KsfsSetAttr& request) const {
  KsfsAttr out{};
  if (const int32_t s = ksfs_setattr(pointer_, ino, &request, &out); s != 0) return failed<KsfsAttr>(s);
  return out;
}

EngineResult<std::string> EngineMount::readlink(uint64_t ino) const {
  constexpr size_t kTarget = 4096;
  std::vector<uint8_t> buffer(kTarget, 0);
  uint64_t length = 0;
  if (const int32_t s = ksfs_readlink(pointer_, ino, buffer.data(), buffer.size(), &length); s != 0)
    return failed<std::string>(s);
  // The reported length is held to the buffer size, so that a length of 5000 would read 4096 bytes
  // and not run past the end.
  return text_of(buffer.data(), std::min<uint64_t>(length, kTarget));
}

EngineResult<> EngineMount::prepare_remove(uint64_t parent, std::string_view name, bool directory) const {
  return engine_status(ksfs_prepare_remove(pointer_, parent, bytes_of(name), name.size(), directory ? 1 : 0));
}

EngineResult<std::string> EngineMount::xattr(uint64_t ino, std::string_view name) const {
  Bytes holder;
  if (const int32_t s = ksfs_getxattr(pointer_, ino, bytes_of(name), name.size(), Bytes::add, &holder); s != 0)
    return failed<std::string>(s);
  // An attribute with an empty value still comes as one callback and gives an empty string;
  // success with no callback at all is EIO.
  if (holder.values.empty()) return kest::unexpected(EIO);
  return std::move(holder.values.front());
}

EngineResult<std::vector<std::string>> EngineMount::xattr_names(uint64_t ino) const {
  Bytes holder;
  if (const int32_t s = ksfs_listxattr(pointer_, ino, Bytes::add, &holder); s != 0)
    return failed<std::vector<std::string>>(s);
  // The collector keeps raw bytes, so the names are made valid UTF-8 here; attribute values are
  // left as they are.
  std::vector<std::string> names;
  names.reserve(holder.values.size());
  for (const auto& value : holder.values) names.push_back(kest::encoding::lossy_utf8(value));
  return names;
}

EngineResult<> EngineMount::set_xattr(uint64_t ino, std::string_view name, std::string_view value, int32_t how) const {
  return engine_status(
      ksfs_setxattr(pointer_, ino, bytes_of(name), name.size(), bytes_of(value), value.size(), how));
}

EngineResult<> EngineMount::sync() const { return engine_status(ksfs_sync(pointer_)); }
EngineResult<> EngineMount::sync_remote() const { return engine_status(ksfs_sync_remote(pointer_)); }

// Built from two engine calls, one after the other, so the quota flag is not taken at the same
// instant as the count. If either fails, the whole answer fails. The engine's numbers become
// flags, any non-zero value meaning true.
EngineResult<EngineMount::Pending> EngineMount::pending() const {
  Pending out;
  uint32_t failing = 0, update_required = 0, quota_held = 0;
  if (const int32_t s = ksfs_pending(pointer_, &out.count, &failing, &update_required); s != 0)
    return failed<Pending>(s);
  if (const int32_t s = ksfs_quota_held(pointer_, &quota_held); s != 0) return failed<Pending>(s);
  out.failing = failing != 0;
  out.update_required = update_required != 0;
  out.quota_held = quota_held != 0;
  return out;
}

EngineResult<EngineMount::Refusals> EngineMount::refusals() const {
  constexpr size_t kText = 1024;
  std::vector<uint8_t> buffer(kText, 0);
  Refusals out;
  size_t length = 0;
  if (const int32_t s = ksfs_refusals(pointer_, &out.count, buffer.data(), buffer.size(), &length); s != 0)
    return failed<Refusals>(s);
  // The text is taken when there are refusals at all; with a count of 0 `first` stays as it was
  // built, whatever the buffer holds.
  if (out.count != 0) out.first = text_of(buffer.data(), std::min(length, kText));
  return out;
}

EngineResult<std::optional<std::string>> EngineMount::rules_note() const {
  constexpr size_t kText = 1024;
  std::vector<uint8_t> buffer(kText, 0);
  size_t length = 0;
  if (const int32_t s = ksfs_rules_note(pointer_, buffer.data(), buffer.size(), &length); s != 0)
    return failed<std::optional<std::string>>(s);
  // Keeps three outcomes apart: an error, a success without a note and a success with one. The
  // optional is spelled out so that "no note" is returned as a value.
  if (length == 0) return std::optional<std::string>();
  return std::optional<std::string>(text_of(buffer.data(), std::min(length, kText)));
}

EngineResult<EngineMount::DeleteHolds> EngineMount::delete_holds() const {
  Holds holder;
  DeleteHolds out;
  if (const int32_t s = ksfs_delete_holds(pointer_, &out.files, &out.waiting, Holds::add, &holder); s != 0)
    return failed<DeleteHolds>(s);
  // The totals were written straight into `out` by the call, while the list was collected beside
  // it and joins them once the call has succeeded.
  out.holds = std::move(holder.values);
  return out;
}

EngineResult<EngineMount::KeptFiles> EngineMount::kept_files(uint64_t most) const {
  Kept holder;
  KeptFiles out;
  // The total is the engine's own number and not the length of the collected list, so the two need
  // not agree.
  if (const int32_t s = ksfs_kept_files(pointer_, most, &out.total, Kept::add, &holder); s != 0)
    return failed<KeptFiles>(s);
  out.files = std::move(holder.values);
  return out;
}

EngineResult<bool> EngineMount::decide_deletes(int64_t id, std::string_view repository, bool restore) const {
  uint32_t applied = 0;
  if (const int32_t s =
          ksfs_decide_deletes(pointer_, id, bytes_of(repository), repository.size(), restore ? 1 : 0, &applied);
      s != 0)
    return failed<bool>(s);
  // False is not a failure: the call went through but the engine did not apply the decision.
  // Errors come as the other side of the result.
  return applied != 0;
}

EngineResult<bool> EngineMount::remove_kept(int64_t id, int64_t kept_ns) const {
  uint32_t removed = 0;
  // The file is named by its id and its kept time together. As with decide_deletes, false means a
  // successful call that removed nothing.
  if (const int32_t s = ksfs_remove_kept(pointer_, id, kept_ns, &removed); s != 0) return failed<bool>(s);
  return removed != 0;
}

// Works on a path, without a mounted handle, and returns the engine's status as it is, not mapped
// by engine_error.
int32_t EngineMount::trim_journal_now(const std::string& path) {
  return ksfs_journal_trim(bytes_of(path), path.size());
}

// The status is stored rather than turned into an error, and the other fields are filled in either
// case. Callers therefore have to look at `status` first: after a failure the rest may be just the
// zeros set here.
DriveRemoval EngineMount::inspect_journal_now(const std::string& path) {
  constexpr size_t kExample = 1024, kKept = 16384;
  std::vector<uint8_t> example(kExample, 0), kept(kKept, 0);
  KsfsJournalCounts counts{};
  uint64_t size = 0;
  uint32_t mounted = 0;
  size_t example_len = 0, kept_len = 0;
  DriveRemoval out;
  out.status = ksfs_journal_inspect(bytes_of(path), path.size(), &counts, &size, &mounted, example.data(),
                                    example.size(), &example_len, kept.data(), kept.size(), &kept_len);
  out.changes = counts.changes;
  out.bytes = counts.bytes;
  out.recovery_files = counts.recovery_files;
  out.recovery_bytes = counts.recovery_bytes;
  out.kept_files = counts.kept_files;
  out.kept_bytes = counts.kept_bytes;
  out.size = size;
  out.mounted = mounted != 0;
  // With no example reported the field keeps its initial state and is not set to an empty text.
  if (example_len != 0) out.example = text_of(example.data(), std::min(example_len, kExample));
  out.kept_by = kept_by_folder(text_of(kept.data(), std::min(kept_len, kKept)));
  // The 32 bytes become 64 hex digits.
  out.kept_identity = kest::encoding::hex(std::span<const uint8_t>(counts.kept_identity, 32));
  return out;
}

// Fills in the status and the counts alone; the size, mounted flag, example and folder counts that
// inspect_journal_now gives keep their initial values here.
DriveRemoval EngineMount::remove_journal_now(const std::string& path, DriveRemovalForce force,
                                             const std::optional<std::array<uint8_t, 32>>& kept) {
  KsfsJournalCounts counts{};
  DriveRemoval out;
  // An absent `kept` goes over as a null pointer, where the path goes through bytes_of and has a
  // valid address even when empty.
  out.status = ksfs_journal_remove(bytes_of(path), path.size(), static_cast<uint32_t>(force),
                                   kept ? kept->data() : nullptr, &counts);
  out.changes = counts.changes;
  out.bytes = counts.bytes;
  out.recovery_files = counts.recovery_files;
  out.recovery_bytes = counts.recovery_bytes;
  out.kept_files = counts.kept_files;
  out.kept_bytes = counts.kept_bytes;
  return out;
}

kest::async::Task<int32_t> EngineMount::trim_journal(std::string path) {
  // The path is moved into the block, which runs on the engine queue and may outlast the caller's
  // string.
  std::function<int32_t()> block = [path = std::move(path)] { return trim_journal_now(path); };
  return kest::platform::dispatch::run(queue(), std::move(block));
}

kest::async::Task<DriveRemoval> EngineMount::inspect_journal(std::string path) {
  std::function<DriveRemoval()> block = [path = std::move(path)] { return inspect_journal_now(path); };
  return kest::platform::dispatch::run(queue(), std::move(block));
}

kest::async::Task<DriveRemoval> EngineMount::remove_journal(std::string path, DriveRemovalForce force,
                                                            std::optional<std::array<uint8_t, 32>> kept) {
  // The force and the optional bytes are captured as copies along with the path, so the queued
  // removal acts on what was asked for at the time of the call.
  std::function<DriveRemoval()> block = [path = std::move(path), force, kept] {
    return remove_journal_now(path, force, kept);
  };
  return kest::platform::dispatch::run(queue(), std::move(block));
}

}  // namespace kest_drive
