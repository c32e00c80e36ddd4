// Where the volume in the older form last showed each item, what it makes of remote
// changes (repair refreshes of places whose name or size may now be stale in the kernel),
// what a reclaim drops, and the host's size-refresh announcements.
#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "operations_volume.h"

namespace kest_drive {

namespace {

// A handed-over local file (bit 62 of its inode): its name stays until the store has it.
constexpr uint64_t local_inode_bit = 1ull << 62;

std::string composed(const std::string& name) {
  // Composing makes both spellings of a name compare alike: "e" followed by U+0301 becomes the
  // single U+00E9. utf8proc returns null for text it cannot map, such as invalid UTF-8, and the
  // name is then used as it is.
  auto* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str()));
  if (!out) return name;
  std::string text(reinterpret_cast<const char*>(out));
  // utf8proc allocates the result with malloc, so it is released with free once it has been
  // copied.
  std::free(out);
  return text;
}

// UTF-8 text with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Skips a single byte, so a valid character right after a bad one is still found: the bytes FF
    // 41 give U+FFFD and then "A". Each replacement takes three bytes, so the output can outgrow
    // the reserved size.
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      p += 1;
      left -= 1;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    left -= n;
  }
  return out;
}

// Decimal digits, optionally after one plus sign, that fit 64 bits.
std::optional<uint64_t> decimal(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed here. "+12" gives 12, while "+" and "++12"
  // are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12a"; the error check covers values beyond 64
  // bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The key is built from this->name because the parameter has been moved from. Members are
// initialised in declaration order, so `name` must be declared before `key_`.
OperationsVolume::Place::Place(uint64_t parent, std::string name)
    : parent(parent), name(std::move(name)), key_(composed(this->name)) {}

// Hashes the composed key and not the name as given, so both spellings of a name fall together.
size_t OperationsVolume::Place::hash() const noexcept {
  return std::hash<uint64_t>()(parent) * 31 + std::hash<std::string>()(key_);
}

// Keeps `places` (inode to place) and `placed` (place to inode) exact inverses. The inode's old
// place goes first, and an empty `place` stops there.
void OperationsVolume::place_locked(uint64_t ino, std::optional<Place> place) {
  if (auto found = places.find(ino); found != places.end()) {
    placed.erase(found->second);
    places.erase(found);
  }
  if (!place) return;
  // A place shows one inode at a time. If inode 5 held the place and 7 is now put there, 5 loses
  // its entry in both maps.
  if (auto other = placed.find(*place); other != placed.end()) {
    if (other->second != ino) places.erase(other->second);
    placed.erase(other);
  }
  placed.emplace(*place, ino);
  places.insert_or_assign(ino, std::move(*place));
}

void OperationsVolume::displace_locked(uint64_t ino, const Place& place) {
  auto found = placed.find(place);
  // Callers release the lock while they ask the engine, so a lookup may have put another inode
  // here meanwhile; that newer entry must stay.
  if (found == placed.end() || found->second != ino) return;
  placed.erase(found);
  places.erase(ino);
}

void OperationsVolume::naming(uint64_t ino, uint64_t parent, const std::string& name) {
  bool ask = false;
  {
    std::lock_guard g(lock);
    place_locked(ino, Place(parent, name));
    // Decided under the lock, but the request is made after it is released. An open file is not
    // asked for.
    ask = owed.contains(ino) && !opened.contains(ino);
  }
  // Asked again at every lookup until a refresh truncation answers it.
  if (ask) want_refresh(name, parent, true);
}

DriveVolume::Answer<void> OperationsVolume::forget(const DriveItemRef& item) {
  {
    std::lock_guard g(lock);
    // An open file stays: its final close is still to come.
    if (opened.contains(item->ino)) return {};
    place_locked(item->ino, std::nullopt);
    changed_while_open.erase(item->ino);
    owed.erase(item->ino);
  }
  // The engine is called without the lock, and the icon is not passed to it. On an error the item
  // stays in the table, though its place is already gone.
  if (item->ino != icon_ino) {
    if (auto reclaimed = backend->reclaim(item->ino); !reclaimed) return kest::unexpected(reclaimed.error());
  }
  std::lock_guard g(lock);
  // The table may have gained a new object for this inode while the lock was free, so the entry is
  // erased only if it is still this item.
  if (auto found = items.find(item->ino); found != items.end() && found->second == item) items.erase(found);
  return {};
}

void OperationsVolume::remote_changes(const std::vector<EngineMount::Change>& changes) {
  DriveVolume::remote_changes(changes);
  auto kind_of = [this](uint64_t ino) -> uint32_t {  // under lock; 0 when not in the table
    auto found = items.find(ino);
    return found == items.end() ? 0 : found->second->kind;
  };
  for (const auto& change : changes) {
    if (change.kind == 2) {
      std::optional<Place> place;
      {
        std::lock_guard g(lock);
        // An announcement made before this change no longer describes the file's size.
        if (auto found = announced.find(change.ino); found != announced.end()) found->second.current = false;
        if (kind_of(change.ino) == KSFS_KIND_FILE) {
          owed.insert(change.ino);
          // An open file gets no refresh now; it is noted for its final close instead.
          if (opened.contains(change.ino)) {
            changed_while_open.insert(change.ino);
          } else if (auto found = places.find(change.ino); found != places.end()) {
            place = found->second;
          }
        }
      }
      if (place) want_refresh(place->name, place->parent, true);
    } else if (change.kind == 1) {
      // In this branch `ino` is the folder and `name` the changed entry. A place that was never
      // shown needs no repair.
      Place where(change.ino, change.name);
      uint64_t shown = 0;
      {
        std::lock_guard g(lock);
        auto found = placed.find(where);
        if (found == placed.end()) continue;
        shown = found->second;
      }
      if ((shown & local_inode_bit) != 0) continue;
      auto entry = backend->peek_entry(change.ino, change.name);
      // The name still leads to the inode that was shown, so nothing is stale.
      if (entry && entry->attributes.ino == shown) continue;
      {
        std::lock_guard g(lock);
        displace_locked(shown, where);
      }
      want_refresh(change.name, change.ino, false);
    } else {
      // Other changes name no single item, so each shown place is checked. Copies are gathered
      // under the lock, because the engine and the refresh requests must be reached without it.
      std::vector<std::pair<uint64_t, Place>> folders;
      std::vector<Place> files;
      {
        std::lock_guard g(lock);
        for (auto& [ino, entry] : announced) entry.current = false;
        for (const auto& [ino, place] : places) {
          uint32_t kind = kind_of(ino);
          if (kind == KSFS_KIND_FILE) {
            owed.insert(ino);
            if (!opened.contains(ino)) files.push_back(place);
          } else if (kind == KSFS_KIND_DIRECTORY) {
            folders.emplace_back(ino, place);
          }
        }
        changed_while_open.insert(opened.begin(), opened.end());
      }
      for (const auto& [ino, place] : folders) {
        auto entry = backend->peek_entry(place.parent, place.name);
        // A folder still found at its place is left alone; a moved or missing one is displaced and
        // its old name refreshed.
        if (entry && entry->attributes.ino == ino) continue;
        {
          std::lock_guard g(lock);
          displace_locked(ino, place);
        }
        want_refresh(place.name, place.parent, false);
      }
      for (const auto& place : files) want_refresh(place.name, place.parent, true);
    }
  }
}

int OperationsVolume::announce(const std::optional<std::string>& value, uint64_t folder) {
  std::string text = lossy_utf8(value.value_or(std::string()));
  // The value reads "size:name" and is split at the first colon, so "120:a:b" means size 120 and
  // name "a:b". A missing value has no colon and gives EINVAL.
  auto colon = text.find(':');
  if (colon == std::string::npos) return EINVAL;
  auto size = decimal(std::string_view(text).substr(0, colon));
  if (!size) return EINVAL;
  std::string name = text.substr(colon + 1);

  auto request = refresh_out(name, folder);
  if (!request) return ESTALE;
  // The announcement must answer a size request that is still out, with the very size it asked
  // for.
  const auto* refresh = request->refresh ? std::get_if<DriveRepairRequest::Size>(&*request->refresh) : nullptr;
  if (!refresh || refresh->size != *size || request->components.empty()) return ESTALE;
  const std::string& last = request->components.back();
  auto entry = backend->peek_entry(folder, last);
  if (!entry) return ESTALE;
  // The name may lead to a different file by now, so the file's identity is compared as well.
  if (entry->attributes.kind != KSFS_KIND_FILE || entry->attributes.file_id != refresh->file) return ESTALE;
  uint64_t file = entry->attributes.ino;

  std::vector<kest::encoding::Uuid> requests;
  {
    std::lock_guard g(lock);
    auto shown = placed.find(Place(folder, last));
    if (shown == placed.end() || shown->second != file) return ENOENT;
    if (opened.contains(file)) {
      // Its final close asks for a size refresh again.
      changed_while_open.insert(file);
      return EBUSY;
    }
    // Just the request ids are copied, for the check made outside the lock.
    for (const auto& [ino, entry] : announced) requests.push_back(entry.request);
  }
  // Which earlier announcements still answer an outstanding request (metadata-queue state,
  // read outside the lock).
  std::vector<kest::encoding::Uuid> settled;
  for (const auto& id : requests) {
    if (!refresh_is_out(id)) settled.push_back(id);
  }
  std::lock_guard g(lock);
  // Matching by request id spares any announcement that was added while the lock was free.
  std::erase_if(announced, [&](const auto& entry) {
    return std::find(settled.begin(), settled.end(), entry.second.request) != settled.end();
  });
  announced.insert_or_assign(file, Announcement{*size, request->id, true});
  return 0;
}

}  // namespace kest_drive
