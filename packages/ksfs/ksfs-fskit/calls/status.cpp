// What the engine is doing and the answers it waits for: syncs, pending work, quota,
// refused saves, the folder-rules note, held deletions and files kept on this computer.
#include <chrono>
#include <string>
#include <vector>

#include "calls/mount.h"

using namespace ksfs_fskit;
namespace fs = ksfs_mount::fs;
namespace store = ksfs_mount::store;

namespace {

using namespace std::chrono_literals;

// Bounds the two calls that don't wait with the remote limit: ksfs_sync and ksfs_sync_writes.
// ksfs_sync_remote gets six times as long.
constexpr auto kSyncWithin = 5s;
constexpr auto kRemoteSyncWithin = 30s;
// Spent by ksfs_kept_files in escaped bytes, plus 256 for each record. A detail can cost at most
// 512 * 6 = 3072, so a record alone exceeds the budget only through a long path.
constexpr uint64_t kKeptBudget = 32768;
// Counted before escaping, and an upper bound: the cut falls back to a character's start, so 511
// ASCII bytes followed by a two-byte character give 511.
constexpr size_t kMostDetail = 512;
constexpr std::string_view kRuleFile = ".kestignore";

// The bytes a text takes inside a JSON string whose solidus is escaped.
uint64_t escaped_length(std::string_view text) {
  uint64_t n = 0;
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative, pass the test for control
    // bytes and count 6 instead of 1.
    const auto b = static_cast<uint8_t>(c);
    if (b == '"' || b == '/' || b == '\\')
      n += 2;
    else if (b < 0x20 || b == 0x7F)
      n += 6;
    else
      n += 1;
  }
  return n;
}

// A binding's path in the volume followed by an item's path, joined with "/".
std::string joined(const std::vector<std::string>& binding, const std::vector<std::string>& item) {
  std::string out;
  for (const auto* part : {&binding, &item})
    for (const auto& component : *part) {
      // The separator depends on what is already written, not on which part a component comes
      // from. A binding at the volume's root has no components, so its item starts without a
      // slash; {a, b} with {c} gives a/b/c.
      if (!out.empty()) out += '/';
      out += component;
    }
  return out;
}

// The count includes the named first item, so 3 reads "and 2 other items". It must be at least 1:
// zero would take the plural branch and wrap around in count - 1. rules_note calls this just for
// non-empty lists.
std::string made_sentence(const std::string& first, size_t count) {
  if (count == 1)
    return first + " was made while .kestignore couldn't be read, so it syncs. Move or delete it to keep it local.";
  const std::string others =
      count == 2 ? std::string(" and 1 other item") : " and " + std::to_string(count - 1) + " other items";
  return first + others +
         " were made while .kestignore couldn't be read, so they sync. Move or delete them to keep them local.";
}

// Counts as made_sentence does, with the first item included and at least one required.
std::string kept_sentence(const std::string& first, size_t count) {
  if (count == 1) return first + " stays only on this computer since its .kestignore rule was removed.";
  const std::string others =
      count == 2 ? std::string(" and 1 other item") : " and " + std::to_string(count - 1) + " other items";
  return first + others + " stay only on this computer since their .kestignore rule was removed.";
}

// The note on the folder rules of the served layout; empty before one is served.
std::string rules_note(fs::Fs& engine) {
  auto mounted = engine.mounted();
  if (!mounted) return {};
  // One value serves the whole loop, so the notes, made items and pending spaces of each binding
  // come from the same answer, and the iterators found in it stay valid.
  const fs::Spaces spaces = engine.spaces();
  std::vector<std::string> sentences;
  std::vector<std::string> kept;
  for (const auto& bound : mounted->plan.bounds()) {
    const std::string& space = bound.local_dir;
    // Notes are looked up by the binding's local directory, but the sentence names the rule file
    // by its path in the volume. The final period is added here, so the note's text comes without
    // one.
    if (auto notes = spaces.notes.find(space); notes != spaces.notes.end())
      for (const auto& text : notes->second)
        sentences.push_back(joined(bound.names, {std::string(kRuleFile)}) + " " + text + ".");
    // Kept paths are gathered across the bindings for a single sentence, while notes and made
    // items get their own sentences per binding.
    for (const auto& path : bound.rules.kept()) kept.push_back(joined(bound.names, path));
    // Made items are left out while their space is pending. The check for an empty list also
    // protects front() and the count of at least 1 that made_sentence needs.
    if (auto made = spaces.made.find(space);
        made != spaces.made.end() && !made->second.empty() && !spaces.pending.contains(space))
      sentences.push_back(made_sentence(joined(bound.names, made->second.front()), made->second.size()));
  }
  // Added last but placed first, because its count is known only after the last binding. The path
  // it names is the first one found in the order of the bindings.
  if (!kept.empty()) sentences.insert(sentences.begin(), kept_sentence(kept.front(), kept.size()));
  std::string note;
  for (const auto& sentence : sentences) {
    if (!note.empty()) note += ' ';
    note += sentence;
  }
  return note;
}

// Has static storage, so its address stays valid for a receiver of an empty text; its value is not
// meant to be read, as the length is 0.
const uint8_t kNothing = 0;

// A text of a record: borrowed bytes, or a dangling non-null pointer and length 0.
std::pair<const uint8_t*, uint64_t> borrowed(std::string_view text) {
  // A default string_view has a null data pointer, which would otherwise reach the callback. For
  // other texts the pointer is good only while the text's owner lives and is unchanged.
  if (text.empty()) return {&kNothing, 0};
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" {

int32_t ksfs_sync(KsfsMount* mount) {
  if (mount == nullptr) return EINVAL;
  return guarded([&] { return status(mount->fs->syncfs(kSyncWithin)); });
}

int32_t ksfs_sync_writes(KsfsMount* mount) {
  if (mount == nullptr) return EINVAL;
  return guarded([&] { return status(mount->fs->sync_writes(kSyncWithin)); });
}

int32_t ksfs_sync_remote(KsfsMount* mount) {
  if (mount == nullptr) return EINVAL;
  return guarded([&] { return status(mount->fs->sync_remote(kRemoteSyncWithin)); });
}

// Without a remote, as on the fixture, update_required is 0. The three results are written
// together once the pending work has been read, so an error leaves the caller's values as they
// were.
int32_t ksfs_pending(KsfsMount* mount, uint64_t* count, uint32_t* failing, uint32_t* update_required) {
  if (mount == nullptr || count == nullptr || failing == nullptr || update_required == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    auto pending = mount->fs->pending();
    if (!pending) return status(pending.error());
    // Only the presence of a reason is told; its text is not passed on.
    const bool failed = mount->fs->reason().get().has_value();
    *count = pending->size();
    *failing = failed ? 1 : 0;
    *update_required = mount->remote && mount->remote->update_required() ? 1 : 0;
    return 0;
  });
}

int32_t ksfs_quota_held(KsfsMount* mount, uint32_t* held) {
  if (mount == nullptr || held == nullptr) return EINVAL;
  return direct([&] {
    *held = mount->store->quota_hold() ? 1 : 0;
    return 0;
  });
}

int32_t ksfs_refusals(KsfsMount* mount, uint64_t* count, uint8_t* buffer, size_t capacity, size_t* length) {
  if (mount == nullptr || count == nullptr || length == nullptr || !valid_buffer(buffer, capacity)) return EINVAL;
  return direct([&]() -> int32_t {
    auto refusals = mount->store->refusals();
    if (!refusals) return status(Errno::from(refusals.error()));
    // front() needs an element, hence the check for empty. The length is that of the copied part,
    // not of the whole sentence: a sentence starting with a two-byte character copies 0 bytes into
    // a buffer of 1.
    const size_t copied = refusals->empty() ? 0 : copy_text(refusals->front().display(), buffer, capacity);
    *count = refusals->size();
    *length = copied;
    return 0;
  });
}

int32_t ksfs_rules_note(KsfsMount* mount, uint8_t* buffer, size_t capacity, size_t* length) {
  if (mount == nullptr || length == nullptr || !valid_buffer(buffer, capacity)) return EINVAL;
  return direct([&] {
    *length = copy_text(rules_note(*mount->fs), buffer, capacity);
    return 0;
  });
}

// The callback runs on this thread before the call returns. Its record and the repository bytes
// are borrowed from this call, so a receiver that keeps them must copy them. The two totals are
// written after the last callback.
int32_t ksfs_delete_holds(KsfsMount* mount, uint64_t* files, uint64_t* waiting, KsfsHoldFn callback, void* context) {
  if (mount == nullptr || files == nullptr || waiting == nullptr || callback == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    auto holds = mount->store->delete_holds();
    if (!holds) return status(Errno::from(holds.error()));
    // Without holds both totals are 0 and the two further queries are skipped.
    if (holds->empty()) {
      *files = 0;
      *waiting = 0;
      return 0;
    }
    // Read before the first callback, so that a failed query returns an error without having
    // delivered part of the holds.
    auto held = mount->store->held_files();
    if (!held) return status(Errno::from(held.error()));
    const uint64_t held_up = mount->store->held_up().size();
    for (const auto& hold : *holds) {
      const auto [repository, repository_len] = borrowed(hold.repository.repo_id);
      const KsfsDeleteHold record{hold.id, repository, repository_len, hold.files, hold.bytes,
                                  hold.state == store::HoldState::Restoring ? 1u : 0u};
      callback(context, &record);
    }
    *files = *held;
    *waiting = held_up;
    return 0;
  });
}

// A nonzero restore brings the held files back, zero releases their deletions. An answer that no
// longer fits is not an error: the call returns 0 with applied set to 0.
int32_t ksfs_decide_deletes(KsfsMount* mount, int64_t id, const uint8_t* repository, size_t repository_len,
                            uint32_t restore, uint32_t* applied) {
  if (mount == nullptr || applied == nullptr || !valid_text(repository, repository_len)) return EINVAL;
  return direct([&]() -> int32_t {
    auto holds = mount->store->delete_holds();
    if (!holds) return status(Errno::from(holds.error()));
    const std::string_view wanted = text_of(repository, repository_len);
    bool found = false;
    // Both the number and the repository must match, so an answer given for one repository's hold
    // can't reach a hold of another that has the same number.
    for (const auto& hold : *holds) found = found || (hold.id == id && hold.repository.repo_id == wanted);
    if (!found) {
      *applied = 0;
      return 0;
    }
    // The list above may be out of date by now, so the result of decide has the last word: when it
    // is false, the write-back isn't woken and applied is 0.
    auto decided = mount->store->decide(id, restore != 0);
    if (!decided) return status(Errno::from(decided.error()));
    // The released deletions or the restorations start at once.
    if (*decided) mount->fs->wake_writeback();
    *applied = *decided ? 1 : 0;
    return 0;
  });
}

int32_t ksfs_kept_files(KsfsMount* mount, uint64_t most, uint64_t* total, KsfsKeptFn callback, void* context) {
  if (mount == nullptr || total == nullptr || callback == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    // The total comes from its own query, so neither `most` nor the delivery budget lowers it.
    auto count = mount->store->kept_count();
    if (!count) return status(Errno::from(count.error()));
    std::vector<store::KeptFile> files;
    if (*count > 0) {
      auto listed = mount->store->kept_files(most);
      if (!listed) return status(Errno::from(listed.error()));
      files = std::move(*listed);
    }
    // One delivery is bounded to what its texts would take as JSON.
    struct Delivered {
      const store::KeptFile* file;
      std::string_view detail;
    };
    std::vector<Delivered> delivered;
    uint64_t left = kKeptBudget;
    for (const auto& file : files) {
      std::string_view detail = file.detail ? std::string_view(*file.detail) : std::string_view();
      // Cut before the cost is worked out, so that bytes which aren't delivered don't use up the
      // budget.
      detail = detail.substr(0, cut(detail, kMostDetail));
      const std::string_view path = file.path ? std::string_view(*file.path) : std::string_view();
      // The flat 256 stands for the rest of the record. A plain path of 300 bytes without a detail
      // costs 556, so 58 such files take 32248 and leave 520.
      const uint64_t cost = 256 + escaped_length(path) + escaped_length(detail);
      // Skips this file but goes on, since a later, smaller one may still fit: with 520 left, a
      // five-byte path costs 261. The check also keeps the unsigned subtraction below from
      // wrapping.
      if (cost > left) continue;
      left -= cost;
      // Holds a pointer into files and a view of a text in it, so files must not change from here
      // until the last callback.
      delivered.push_back({&file, detail});
    }
    for (const auto& [file, detail] : delivered) {
      const auto kind = borrowed(store::incident_text(file->kind));
      const auto path = borrowed(file->path ? std::string_view(*file->path) : std::string_view());
      const auto cut_detail = borrowed(detail);
      // Lives for one callback, and its texts are borrowed. Absent paths and details arrive as
      // length 0 with a pointer that isn't null.
      const KsfsKeptFile record{file->id,         kind.first,      kind.second,       path.first, path.second,
                                file->length,     file->kept_ns,   cut_detail.first,  cut_detail.second};
      callback(context, &record);
    }
    *total = static_cast<uint64_t>(*count);
    return 0;
  });
}

// The time of keeping has to match along with the id. When no copy fits both, the call still
// returns 0 and reports removed as 0.
int32_t ksfs_remove_kept(KsfsMount* mount, int64_t id, int64_t kept_ns, uint32_t* removed) {
  if (mount == nullptr || removed == nullptr) return EINVAL;
  return direct([&]() -> int32_t {
    auto dismissed = mount->store->dismiss_kept(id, kept_ns);
    if (!dismissed) return status(Errno::from(dismissed.error()));
    *removed = *dismissed ? 1 : 0;
    return 0;
  });
}

}  // extern "C"
