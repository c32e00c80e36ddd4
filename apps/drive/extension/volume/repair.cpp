// Repair requests of the volume: the pass the change polling task runs after each batch
// of remote changes, and the refresh entry points of the adapter without context.
#include "mailbox_call.h"
#include "repair_book.h"
#include "volume_tasks.h"

namespace kest_drive {
namespace {

namespace dispatch = kest::platform::dispatch;
using Record = DriveKeychain::Record;
using Book = RepairBook<DriveVolume>;
using Key = DriveVolume::NegativeName;

// Missing names that now exist, and whether candidates were left for lack of room.
struct Looked {
  std::vector<Book::Found> found;
  // Handed to build, which then asks for a full scan in the next pass.
  bool more = false;
};

// Folders the entry changes of a batch name, as the engine now shows them.
std::vector<Book::Placed> changed_folders(const EngineMount& engine, const std::vector<EngineMount::Change>& batch) {
  std::vector<Book::Placed> out;
  for (const auto& change : batch) {
    if (change.kind != 1) continue;
    // Looked up now instead of trusting the change, so an entry that has since gone or is no
    // folder is left out. The name recorded is the engine's spelling.
    auto entry = engine.peek_entry(change.ino, change.name);
    if (entry && entry->attributes.kind == KSFS_KIND_DIRECTORY)
      out.push_back({change.ino, entry->attributes.ino, entry->name});
  }
  return out;
}

// Which candidates exist now, up to the room, each with its folder's file id.
Looked existing(const EngineMount& engine, const Book::Candidates& candidates) {
  Looked out;
  for (const auto& name : candidates.names) {
    // Checked before the lookup, so more says that names were left, not that they exist. With room
    // 2 and five names of which the first and third exist, the loop stops at the fourth.
    if (out.found.size() >= candidates.room) {
      out.more = true;
      break;
    }
    if (!engine.peek_entry(name.parent, name.name)) continue;
    auto folder = engine.attributes(name.parent);
    if (!folder) continue;
    out.found.push_back({name, folder->file_id});
  }
  return out;
}

// The taken refreshes the engine can still answer; the others are dropped.
std::vector<Book::Refresh> answerable_refreshes(const EngineMount& engine,
                                                const std::vector<std::pair<Key, bool>>& taken) {
  std::vector<Book::Refresh> out;
  for (const auto& [name, size] : taken) {
    auto folder = engine.attributes(name.parent);
    if (!folder) continue;
    // A name refresh needs only its folder; a size refresh also needs the file itself, its present
    // size and its file id.
    if (!size) {
      out.push_back({name, folder->file_id, DriveRepairRequest::Name{}});
      continue;
    }
    auto entry = engine.peek_entry(name.parent, name.name);
    if (!entry || entry->attributes.kind != KSFS_KIND_FILE) continue;
    auto current = engine.current_size(entry->attributes.ino);
    if (!current) continue;
    out.push_back({name, folder->file_id, DriveRepairRequest::Size{*current, entry->attributes.file_id}});
  }
  return out;
}

}  // namespace

// One repair pass. Book steps run on the metadata queue, engine questions through the backend and
// mailbox calls through mailbox_call, one after another. Other metadata work can run between the
// steps, so build checks the engine's answers against the current state again. The lambdas may
// refer to locals because the coroutine's frame keeps them alive until each step has been awaited.
kest::async::Task<kest::Result<size_t>> DriveVolume::refresh_repairs(std::vector<EngineMount::Change> batch,
                                                                     kest::encoding::Uuid id) {
  Book book(*this, root->ino);
  dispatch::Queue& queue = *metadata;

  std::function<bool()> any_open = [&book] { return book.any_open(); };
  auto open_step = dispatch::run<bool>(queue, std::move(any_open));
  const bool open = co_await std::move(open_step);

  // The host's completions matter only while something is open.
  std::optional<DriveRepairCompletion> completion;
  if (open) {
    const DriveKeychain* mailbox = &keychain;
    auto read = [mailbox, id] { return mailbox->read<DriveRepairCompletion>(Record::repair_completion, id); };
    auto read_step = mailbox_call(std::move(read));
    auto record = co_await std::move(read_step);
    // Ends the pass before the book has changed anything, so the next pass starts from the same
    // state.
    if (!record) co_return kest::unexpected<kest::Error>(std::move(record).error());
    completion = std::move(*record);
  }

  // Runs even with no completion read, because it also clears directories_placed for the new pass.
  std::function<bool()> settle = [&book, &completion] { return book.apply_completion(completion); };
  auto settle_step = dispatch::run<bool>(queue, std::move(settle));
  const bool completion_changed = co_await std::move(settle_step);

  auto folders_body = [&batch](EngineMount& engine) { return changed_folders(engine, batch); };
  auto folders_step = backend->run(std::move(folders_body));
  const auto folders = co_await std::move(folders_step);

  std::set<uint64_t> inos;
  bool everything = false;
  for (const auto& change : batch) {
    // For an entry change this is the folder holding the entry, which choose compares with the
    // parent of each missing name.
    inos.insert(change.ino);
    if (change.kind == 3) everything = true;
  }
  std::function<Book::Candidates()> choose = [&] { return book.choose(folders, inos, everything); };
  auto choose_step = dispatch::run<Book::Candidates>(queue, std::move(choose));
  const auto candidates = co_await std::move(choose_step);

  Looked looked;
  if (!candidates.names.empty()) {
    auto look_body = [&candidates](EngineMount& engine) { return existing(engine, candidates); };
    auto look_step = backend->run(std::move(look_body));
    looked = co_await std::move(look_step);
  }

  // The names found exist again, so their folders are purged of missing names; the set names a
  // folder once however many were found in it.
  if (missing_name_purge != MissingNamePurge::off && !looked.found.empty()) {
    std::set<uint64_t> folders_of;
    for (const auto& found : looked.found) folders_of.insert(found.name.parent);
    purge_missing_names(folders_of);
  }

  // Taking removes them from the wanted list. Those the engine cannot answer are dropped for good,
  // while build puts back those that do not fit.
  std::function<std::vector<std::pair<Key, bool>>()> take = [&book] { return book.take_wanted(); };
  auto take_step = dispatch::run<std::vector<std::pair<Key, bool>>>(queue, std::move(take));
  const auto taken = co_await std::move(take_step);

  std::vector<Book::Refresh> refreshes;
  if (!taken.empty()) {
    auto refresh_body = [&taken](EngineMount& engine) { return answerable_refreshes(engine, taken); };
    auto refresh_step = backend->run(std::move(refresh_body));
    refreshes = co_await std::move(refresh_step);
  }

  std::function<std::optional<DriveRepairRequests>()> build = [&] {
    return book.build(completion_changed, looked.more, looked.found, refreshes);
  };
  auto build_step = dispatch::run<std::optional<DriveRepairRequests>>(queue, std::move(build));
  const auto list = co_await std::move(build_step);

  if (list) {
    const DriveKeychain* mailbox = &keychain;
    auto save = [mailbox, id, record = *list] { return mailbox->save(record, Record::repair_requests, id); };
    auto save_step = mailbox_call(std::move(save));
    auto saved = co_await std::move(save_step);
    // Returning before the list is marked as published makes the next pass build it again.
    if (!saved) co_return kest::unexpected<kest::Error>(std::move(saved).error());
    std::function<void()> mark = [&book, &list] { book.published(*list); };
    auto mark_step = dispatch::run<void>(queue, std::move(mark));
    co_await std::move(mark_step);
  }

  // Counts wanted refreshes too, so the result can be above zero with no request published.
  std::function<size_t()> count = [&book] { return book.open_count(); };
  auto count_step = dispatch::run<size_t>(queue, std::move(count));
  co_return co_await std::move(count_step);
}

// The book holds only references to the volume's state, so a temporary one serves as well as the
// one in a pass. It reads that state directly, so the caller must be on the metadata queue.
bool DriveVolume::fits(const DriveRepairRequest& request) { return Book(*this, root->ino).fits(request); }

void DriveVolume::want_refresh(const std::string& name, uint64_t folder, bool size) {
  // Returns at once and leaves the wish for a later pass to take. The key copies the name, as the
  // caller's string may be gone when the block runs.
  metadata->async([this, key = Key{folder, name}, size] { Book(*this, root->ino).want_refresh(key, size); });
}

std::optional<DriveRepairRequest> DriveVolume::refresh_out(const std::string& name, uint64_t folder) {
  return Book(*this, root->ino).refresh_out(name, folder);
}

bool DriveVolume::refresh_is_out(const kest::encoding::Uuid& id) { return Book(*this, root->ino).refresh_is_out(id); }

}  // namespace kest_drive
