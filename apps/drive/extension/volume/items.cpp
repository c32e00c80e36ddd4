// The item table, lookup and enumeration, and the name bookkeeping they keep.
#include <cerrno>

#include "platform/fskit/gather.h"

#include "drive_volume.h"

namespace kest_drive {

namespace {

// A full set turns new misses away instead of evicting old ones; the lookup still answers ENOENT,
// the name just goes unrecorded.
constexpr size_t kNegativeNamesMost = 4096;
constexpr size_t kListingsMost = 64;
// Counted over all stored listings together. A single listing larger than this is still kept,
// since eviction in `enumerate` stops at the one just stored.
constexpr size_t kListedEntriesMost = 500'000;

bool sidecar(std::string_view name) { return name.starts_with("._"); }

fskit::ItemType item_type(uint32_t kind) {
  if (kind == KSFS_KIND_DIRECTORY) return fskit::ItemType::directory;
  if (kind == KSFS_KIND_SYMLINK) return fskit::ItemType::symlink;
  return fskit::ItemType::file;
}

}  // namespace

// The engine decides which spellings count as one name, so callers must not replace this with a
// byte comparison. A failed comparison counts as different.
bool DriveVolume::same_name(std::string_view a, std::string_view b) {
  int32_t equal = 0;
  int32_t status = ksfs_names_equal(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                                    reinterpret_cast<const uint8_t*>(b.data()), b.size(), &equal);
  return status == 0 && equal == 1;
}

// Attributes for a file the engine does not know. The time and the parent's file id come from the
// root attributes passed in, the size from the icon bytes held in memory, and fields not set here
// stay zero.
KsfsAttr DriveVolume::icon_attributes(const KsfsAttr& root_attributes) const {
  KsfsAttr a{};
  a.ino = icon_ino;
  a.parent = root->ino;
  a.file_id = icon_file_id;
  a.parent_id = root_attributes.file_id;
  a.size = icon.size();
  a.mtime_ns = root_attributes.mtime_ns;
  a.mode = 0444;
  a.kind = KSFS_KIND_FILE;
  return a;
}

// Hands out one shared object per inode for as long as the table holds it. `kind` matters only on
// the first call; later calls return the existing object unchanged.
DriveItemRef DriveVolume::item(uint64_t ino, uint32_t kind) {
  std::lock_guard g(lock);
  // Emplacing by key alone leaves an empty pointer for a new inode, which is filled before the
  // lock is released, so no other holder of the lock sees it empty.
  auto [at, made] = items.try_emplace(ino);
  if (made) at->second = std::make_shared<DriveItem>(ino, kind);
  return at->second;
}

// The engine lets go first: if it refuses, the table entry stays and the error is returned. The
// icon has no engine inode, so it skips that step.
DriveVolume::Answer<void> DriveVolume::forget(const DriveItemRef& item) {
  if (item->ino != icon_ino) {
    if (auto reclaimed = backend->reclaim(item->ino); !reclaimed) return kest::unexpected(reclaimed.error());
  }
  std::lock_guard g(lock);
  // Compares the object as well as the inode, so that forgetting an old item does not remove a
  // newer one stored under the same number.
  if (auto at = items.find(item->ino); at != items.end() && at->second == item) items.erase(at);
  return {};
}

void DriveVolume::reclaim(fskit::ItemRef item, ErrorReply reply) {
  auto answer = timed<int>("reclaim", std::move(reply));
  auto d = drive_item(item);
  // The root stays in the table for the volume's life as far as this call goes: reclaiming it, or
  // an item that is not ours, answers success and does nothing.
  if (!d || d == root) return answer(0);
  on_metadata_queue([this, d, answer = std::move(answer)] {
    auto forgotten = forget(d);
    answer(forgotten ? 0 : forgotten.error());
  });
}

void DriveVolume::place(uint64_t directory, uint64_t parent, const std::string& name) {
  // Only a known directory whose parent or name changed marks the repair requests for a rescan.
  // With 7 stored as {2, "a"}, placing it as {2, "b"} marks them; placing {2, "b"} again, or a
  // directory seen for the first time, does not.
  if (auto at = directory_parents.find(directory);
      at != directory_parents.end() && (at->second.first != parent || at->second.second != name)) {
    for (auto& [key, request] : repair_requests) repair_needs_rescan.insert(key);
  }
  directory_parents[directory] = {parent, name};
  directories_placed.insert(directory);
}

void DriveVolume::made_here(const std::string& name, uint64_t parent, std::optional<uint64_t> directory) {
  if (directory) place(*directory, parent, name);
  // A cheap pass on parent numbers first, so that a folder without recorded misses costs no name
  // comparisons in the engine.
  bool any = false;
  for (auto& n : negative_names) {
    if (n.parent == parent) {
      any = true;
      break;
    }
  }
  if (!any) return;
  NegativeName key{parent, name};
  negative_names.erase(key);
  repair_attempted.erase(key);
  fresh_negatives.erase(key);
  // The exact spelling is gone by now. What still matches was missed under another spelling the
  // engine holds equal; it stays in `negative_names` and is marked fresh.
  for (auto& n : negative_names) {
    if (n.parent == parent && same_name(n.name, name)) fresh_negatives.insert(n);
  }
}

void DriveVolume::look_up(const fskit::FileName& name, fskit::ItemRef directory, Reply<Named> reply) {
  auto d = drive_item(directory);
  auto text = name.string();
  if (!d || !text) return reply(kest::unexpected(EINVAL));
  on_metadata_here([this, text = std::move(*text), parent = d->ino, reply = std::move(reply)]() mutable {
    {
      std::lock_guard g(lock);
      // Counted here, not in the overload below, so that a lookup retried after a listing counts
      // once.
      ++lookups;
    }
    look_up(std::move(text), parent, 0, std::move(reply));
  });
}

void DriveVolume::look_up_all(std::vector<fskit::FileName> names, fskit::ItemRef directory,
                              std::function<void(std::vector<Answer<Named>>)> reply) {
  auto d = drive_item(directory);
  if (!d) {
    std::vector<Answer<Named>> refused(names.size(), kest::unexpected(EINVAL));
    return reply(std::move(refused));
  }
  on_metadata_here([this, names = std::move(names), parent = d->ino, reply = std::move(reply)]() mutable {
    // Each name is answered as `look_up` answers it; the engine is asked once for those
    // that are text, and a name its answer leaves to a later try (a folder not listed
    // yet) goes on alone.
    fskit::Gather<Answer<Named>> gather(names.size(), std::move(reply));
    std::vector<std::string> texts;
    // Maps positions in `texts` back to positions in `names`. If the second of three names is not
    // text, `asked` is {0, 2}, and the engine's answer 1 goes to reply 2.
    std::vector<size_t> asked;
    for (size_t i = 0; i < names.size(); ++i) {
      auto text = names[i].string();
      if (!text) {
        gather.reply(i)(kest::unexpected(EINVAL));
        continue;
      }
      texts.push_back(std::move(*text));
      asked.push_back(i);
    }
    if (!texts.empty()) {
      {
        std::lock_guard g(lock);
        lookups += texts.size();
      }
      auto mark = lookup_mark();
      std::vector<EngineResult<EngineMount::Entry>> entries;
      std::vector<fskit::ItemAttributes> converted(texts.size());
      {
        // Held over both the engine's read and the conversion, so that no other holder comes
        // between them. It must be released before `looked_up_one`, which takes it again for the
        // icon.
        std::lock_guard g(attribute_order);
        entries = backend->lookup_all(parent, texts);
        for (size_t k = 0; k < entries.size(); ++k)
          if (entries[k]) converted[k] = attributes(entries[k]->attributes);
      }
      for (size_t k = 0; k < texts.size(); ++k) {
        // An engine answer shorter than the request still gives every name a reply.
        if (k >= entries.size()) {
          gather.reply(asked[k])(kest::unexpected(EIO));
          continue;
        }
        looked_up_one(std::move(texts[k]), parent, 0, mark, std::move(entries[k]), converted[k], gather.reply(asked[k]));
      }
    }
    gather.started();
  });
}

void DriveVolume::look_up(std::string name, uint64_t parent, int tries, Reply<Named> reply) {
  auto mark = lookup_mark();
  EngineResult<EngineMount::Entry> entry;
  fskit::ItemAttributes converted;
  {
    std::lock_guard g(attribute_order);
    // The last argument turns true on the fourth attempt: `tries` 0, 1 and 2 pass false, 3 passes
    // true.
    entry = backend->lookup(parent, name, tries > 2);
    if (entry) converted = attributes(entry->attributes);
  }
  looked_up_one(std::move(name), parent, tries, mark, std::move(entry), converted, std::move(reply));
}

// The common end of single and batched lookups. `mark` must be taken before the engine was asked,
// as both callers do.
void DriveVolume::looked_up_one(std::string name, uint64_t parent, int tries, std::optional<uint64_t> mark,
                                EngineResult<EngineMount::Entry> entry, const fskit::ItemAttributes& found_attributes,
                                Reply<Named> reply) {
  fskit::ItemAttributes converted = found_attributes;
  if (entry) {
    NegativeName key{parent, name};
    negative_names.erase(key);
    repair_attempted.erase(key);
    const auto& a = entry->attributes;
    // Placement and the reply use the engine's spelling of the name; `naming` and `looked_up` get
    // the spelling that was asked for.
    if (a.kind == KSFS_KIND_DIRECTORY) place(a.ino, parent, entry->name);
    auto found = item(a.ino, a.kind);
    naming(a.ino, parent, name);
    reply(Named{found, fskit::FileName(entry->name), converted, parent});
    looked_up(a.ino, parent, name, mark);
    return;
  }
  int error = entry.error();
  if (error == EINPROGRESS) {
    // The parent is not listed yet: list it, then ask again from the start with a new mark.
    // `reply` is copied because both the failure and the retry callback need it.
    prepared([parent](EngineMount& m) { return engine_status(ksfs_list(m.pointer(), parent)); },
             [reply](int e) { reply(kest::unexpected(e)); },
             [this, name, parent, tries, reply] { look_up(name, parent, tries + 1, reply); });
    return;
  }
  // Tried only after the engine reports no such name, so a real file with the icon's name wins.
  if (error == ENOENT && icon_shown && parent == root->ino && same_name(name, icon_name)) {
    auto icon_item = item(icon_ino, KSFS_KIND_FILE);
    EngineResult<KsfsAttr> root_attributes;
    {
      std::lock_guard g(attribute_order);
      root_attributes = backend->attributes(root->ino);
      if (root_attributes) converted = attributes(icon_attributes(*root_attributes));
    }
    if (root_attributes) {
      return reply(Named{icon_item, fskit::FileName(std::string(icon_name)), converted, parent});
    }
    // The root's error replaces ENOENT, so a failure of another kind is not recorded below as a
    // missing name.
    error = root_attributes.error();
  }
  if (error == ENOENT) {
    // Sidecar names are counted as misses but not remembered, which keeps them from filling the
    // bounded set.
    if (negative_names.size() < kNegativeNamesMost && !sidecar(name)) {
      NegativeName key{parent, name};
      negative_names.insert(key);
      repair_attempted.erase(key);
      fresh_negatives.insert(key);
    }
    std::lock_guard g(lock);
    ++misses;
    if (sidecar(name)) ++sidecar_misses;
  }
  reply(kest::unexpected(error));
}

void DriveVolume::enumerate(fskit::ItemRef directory, fskit::DirectoryCookie cookie, fskit::DirectoryVerifier verifier,
                            bool attributes, fskit::DirectoryEntryPacker& packer,
                            Reply<fskit::DirectoryVerifier> reply) {
  auto d = drive_item(directory);
  if (!d) return reply(kest::unexpected(EINVAL));
  if (d->ino == icon_ino) return reply(kest::unexpected(ENOTDIR));
  // The packer is captured by address, so the caller's object must live until the reply.
  on_metadata_here([this, ino = d->ino, cookie, verifier, attributes, packer = &packer,
                   reply = std::move(reply)]() mutable {
    enumerate(ino, cookie, verifier, attributes, packer, 0, std::move(reply));
  });
}

void DriveVolume::enumerate(uint64_t directory, fskit::DirectoryCookie cookie, fskit::DirectoryVerifier verifier,
                            bool with_attributes, fskit::DirectoryEntryPacker* packer, int tries,
                            Reply<fskit::DirectoryVerifier> reply) {
  ++listing_uses;
  // Cookie 0 takes a new snapshot under a new verifier. Later cookies are positions in that stored
  // snapshot, so changes to the folder between calls do not shift them.
  if (cookie == 0) {
    verifier = listing_uses;
    auto entries = with_attributes ? backend->entries(directory, tries > 2) : backend->names(directory, tries > 2);
    if (!entries && entries.error() == EINPROGRESS) {
      prepared([directory](EngineMount& m) { return engine_status(ksfs_list(m.pointer(), directory)); },
               [reply](int e) { reply(kest::unexpected(e)); },
               [this, directory, cookie, verifier, with_attributes, packer, tries, reply] {
                 enumerate(directory, cookie, verifier, with_attributes, packer, tries + 1, reply);
               });
      return;
    }
    if (!entries) return reply(kest::unexpected(entries.error()));
    if (directory == root->ino && icon_shown) {
      bool shown = false;
      for (auto& e : *entries) {
        if (same_name(e.name, icon_name)) {
          shown = true;
          break;
        }
      }
      if (!shown) {
        auto root_attributes = backend->attributes(root->ino);
        if (!root_attributes) return reply(kest::unexpected(root_attributes.error()));
        entries->push_back(EngineMount::Entry{std::string(icon_name), icon_attributes(*root_attributes)});
      }
    }
    listings[verifier] = Listing{directory, std::move(*entries), verifier};
    // Least recently used out, never the one just stored.
    for (;;) {
      size_t listed = 0;
      for (auto& [v, l] : listings) listed += l.entries.size();
      if (listings.size() <= kListingsMost && listed <= kListedEntriesMost) break;
      auto oldest = listings.begin();
      for (auto at = listings.begin(); at != listings.end(); ++at) {
        if (at->second.used < oldest->second.used) oldest = at;
      }
      // The new listing carries the highest use count, so it is the oldest only when it is alone;
      // stopping here keeps it however large it is.
      if (oldest->first == verifier) break;
      listings.erase(oldest);
    }
  }
  auto at = listings.find(verifier);
  // A cookie equal to the entry count is valid and packs nothing, which ends the listing. An
  // evicted snapshot, or one of another directory, is refused.
  if (at == listings.end() || at->second.directory != directory || cookie > at->second.entries.size()) {
    return reply(kest::unexpected(fskit::invalid_directory_cookie));
  }
  Listing& listing = at->second;
  listing.used = listing_uses;
  const auto& entries = listing.entries;
  for (size_t i = cookie; i < entries.size(); ++i) {
    const auto& e = entries[i];
    fskit::ItemAttributes converted;
    if (with_attributes) {
      if (e.attributes.ino == icon_ino) {
        // The engine holds no inode for the icon: its attributes are made up here.
        converted = attributes(e.attributes);
      } else {
        std::lock_guard g(attribute_order);
        // Attributes are asked for again at packing time, so a later page does not repeat those of
        // the snapshot.
        auto a = backend->listed_attributes(e.attributes.ino);
        if (!a) {
          // An entry that vanished since the snapshot is left out, but its position stays used, so
          // the cookies of the others hold.
          if (a.error() == ESTALE || a.error() == ENOENT) continue;
          return reply(kest::unexpected(a.error()));
        }
        converted = attributes(*a);
      }
    }
    // The cookie names the next entry to read. If the packer refuses index 2, the last cookie
    // packed was 2, and a call with it resumes at that same entry.
    bool packed = packer->pack_entry(fskit::FileName(e.name), item_type(e.attributes.kind), e.attributes.file_id,
                                     i + 1, with_attributes ? &converted : nullptr);
    if (!packed) break;
  }
  reply(verifier);
}

}  // namespace kest_drive
