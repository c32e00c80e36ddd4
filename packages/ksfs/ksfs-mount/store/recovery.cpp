// Recovery at every opening: reconciles spool/, work/ and recovery/ with the rows that
// describe them, so that every byte the person wrote stays on its way to the service,
// stays in recovery/ with an incident, or goes because nothing needs it any more.
#include "store/recovery.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

// What the host listing puts where a name is not valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A listed name that names its file again: one whose bytes were replaced while listing
// would match no file, so it is never turned into a row nor used as a path.
bool exact(std::string_view name) { return name.find(kReplacement) == std::string_view::npos; }

// One path component of the store's own making.
bool plain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && exact(name);
}

// The decimal number that is the whole of `text`, without sign or leading zeros.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The inode a spool file name starts with: the decimal number before its first full
// stop, an optional plus sign first; none for a name without one.
std::optional<uint64_t> spool_ino(std::string_view name) {
  std::string_view digits = name.substr(0, name.find('.'));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A spool file name of the shape the store writes, "<inode>.<generation>".
bool spool_shape(std::string_view name) {
  const auto dot = name.find('.');
  return dot != std::string_view::npos && digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

// A source path of the shapes the store writes: "work/<inode>" or "spool/<inode>.<generation>".
bool known_source(std::string_view source) {
  if (source.starts_with("work/")) return digits(source.substr(5));
  if (source.starts_with("spool/")) return spool_shape(source.substr(6));
  return false;
}

void left_alone(int64_t incident, std::string_view why) {
  std::fprintf(stderr, "recovery: incident %lld left alone: %.*s\n", static_cast<long long>(incident),
               static_cast<int>(why.size()), why.data());
}

void skipped(std::string_view folder, std::string_view name) {
  std::fprintf(stderr, "recovery: %.*s/ holds a name that is not valid UTF-8 (%.*s); left alone\n",
               static_cast<int>(folder.size()), folder.data(), static_cast<int>(name.size()), name.data());
}

DbResult<Captured> generation_row(Statement& row) {
  Columns c(row);
  return Captured{COLUMN(c.u64(0)), COLUMN(c.u64(1)), COLUMN(c.u64(2))};
}

}  // namespace

Result<std::vector<Captured>> pending(Connection& state) {
  return STORE_TRY(collect<Captured>(
      state, "SELECT ino, generation, length FROM generations WHERE phase != 'reclaimable' ORDER BY ino, generation",
      generation_row));
}

Result<std::vector<uint64_t>> Store::recover(bool deferred, bool fresh) {
  auto locked = lock();
  auto& state = locked->state;
  const Path spool_dir = state_dir_ / "spool";
  const Path work_dir = state_dir_ / "work";
  const Path recovery_dir = state_dir_ / "recovery";
  std::set<uint64_t> recapture;

  // 1. Moves into recovery/ that an earlier run began: its row is durable, so the file
  // is renamed (when still at its source) and the row marked moved.
  {
    struct Move {
      int64_t id;
      std::optional<std::string> source, name;
    };
    auto moves = STORE_TRY(collect<Move>(state, "SELECT id, source, recovery_name FROM incidents WHERE moved = 0",
                                         [](Statement& row) -> DbResult<Move> {
                                           Columns c(row);
                                           Move m{COLUMN(c.i64(0)), {}, {}};
                                           if (auto s = COLUMN(c.opt_text(1))) m.source = s->str();
                                           if (auto n = COLUMN(c.opt_text(2))) m.name = n->str();
                                           return m;
                                         }));
    for (const Move& move : moves) {
      if (!move.source || !known_source(*move.source)) {
        left_alone(move.id, "its source is not a pending-work file");
        continue;
      }
      if (!move.name || !plain(*move.name)) {
        left_alone(move.id, "its recovery name is not a file name of recovery/");
        continue;
      }
      STORE_TRY(finish_move(locked, move.id, *move.source, *move.name));
    }
  }

  // 2. Reclaims cut short: the reclaimable phase is durable before any file goes.
  {
    auto reclaimable = STORE_TRY(collect<Captured>(
        state, "SELECT ino, generation, length FROM generations WHERE phase = 'reclaimable'", generation_row));
    if (!reclaimable.empty()) {
      STORE_TRY(durable());
      STORE_TRY(remove_spool(reclaimable));
      STORE_TRY(forget_reclaimed(locked, reclaimable));
    }
  }

  // 3. With acknowledgments deferred, a dirty file's working copy holds acknowledged
  // writes: it stays and is captured again.
  if (deferred) {
    auto dirty = STORE_TRY(collect<uint64_t>(
        state, "SELECT d.ino FROM dirty d JOIN items i ON i.ino = d.ino WHERE i.unlinked_seq IS NULL",
        [](Statement& row) -> DbResult<uint64_t> { return Columns(row).u64(0); }));
    for (uint64_t ino : dirty)
      if (STORE_TRY(disk_->len(work(ino)))) recapture.insert(ino);
  }

  // 4. The spool folder against the spool rows.
  {
    auto rows = STORE_TRY(collect<std::string>(state, "SELECT name FROM spool",
                                               [](Statement& row) -> DbResult<std::string> {
                                                 return COLUMN(Columns(row).text(0)).str();
                                               }));
    const std::set<std::string> spool_names(rows.begin(), rows.end());
    const auto names = STORE_TRY(disk_->list(spool_dir));
    for (const std::string& name : names) {
      if (!exact(name)) {
        skipped("spool", name);
        continue;
      }
      const uint64_t links = STORE_TRY(disk_->links(spool_dir / name));
      if (spool_names.contains(name)) {
        // Still sharing its bytes with a working copy: the generation gets its own.
        if (links > 1) STORE_TRY(unshare_spool(name));
        continue;
      }
      const auto ino = spool_ino(name);
      if (links > 1 || (ino && recapture.contains(*ino)))
        STORE_TRY(disk_->remove(spool_dir / name));
      else if (spool_shape(name))
        STORE_TRY(to_recovery(locked, "spool/" + name, false, std::nullopt));
      else
        std::fprintf(stderr, "recovery: spool/%s is no capture of the store; left alone\n", name.c_str());
    }
  }

  // 5. Dirty files not captured again: their working copies are kept aside.
  {
    auto dirty = STORE_TRY(collect<uint64_t>(state, "SELECT ino FROM dirty", [](Statement& row) -> DbResult<uint64_t> {
      return Columns(row).u64(0);
    }));
    for (uint64_t ino : dirty) {
      if (recapture.contains(ino)) continue;
      if (STORE_TRY(disk_->len(work(ino)))) STORE_TRY(to_recovery(locked, "work/" + std::to_string(ino), true, ino));
      STORE_TRY(run(state, "DELETE FROM dirty WHERE ino = ?1", STORE_TRY(as_signed(ino))));
      locked->dirty.erase(ino);
    }
  }

  // 6. The work folder keeps only what is captured again. A store whose state.db was just
  // made has no rows for what work/ holds: its working copies are kept aside instead.
  const auto work_names = STORE_TRY(disk_->list(work_dir));
  for (const std::string& name : work_names) {
    if (!exact(name)) {
      skipped("work", name);
      continue;
    }
    const auto ino = decimal(name);
    if (ino && recapture.contains(*ino)) continue;
    if (ino && fresh)
      STORE_TRY(to_recovery(locked, "work/" + name, true, std::nullopt));
    else
      STORE_TRY(disk_->remove(work_dir / name));
    if (ino) work_gone(*ino);
  }
  STORE_TRY(disk_->sync_dir(work_dir));

  // 7. Files in recovery/ that no incident names become kept files.
  {
    auto rows = STORE_TRY(collect<std::string>(
        state, "SELECT recovery_name FROM incidents WHERE recovery_name IS NOT NULL",
        [](Statement& row) -> DbResult<std::string> { return COLUMN(Columns(row).text(0)).str(); }));
    const std::set<std::string> recovery_names(rows.begin(), rows.end());
    const auto names = STORE_TRY(disk_->list(recovery_dir));
    for (const std::string& name : names) {
      if (!exact(name)) {
        skipped("recovery", name);
        continue;
      }
      if (!recovery_names.contains(name))
        STORE_TRY(run(state, "INSERT INTO incidents (kind, recovery_name) VALUES (?1, ?2)", "unreferenced_capture",
                      name));
    }
  }

  // 8. Kept files moved in are listed from now on.
  STORE_TRY(run(state,
                "UPDATE incidents SET kept_ns = ?1 WHERE recovery_name IS NOT NULL AND moved = 1 AND kept_ns IS NULL",
                disk_->now_ns()));

  // 9. Kept files that vanished are forgotten.
  {
    std::vector<int64_t> gone;
    const auto kept_files = STORE_TRY(kept_rows(state, std::numeric_limits<uint64_t>::max()));
    for (const Kept& kept : kept_files) {
      if (!plain(kept.recovery_name)) {
        left_alone(kept.id, "its recovery name is not a file name of recovery/");
        continue;
      }
      auto length = disk_->len(recovery_dir / kept.recovery_name);
      if (length && !*length) gone.push_back(kept.id);
    }
    STORE_TRY(forget_kept(locked, recovery_dir, gone));
  }

  // 10. Pending generations whose spool file is missing or of another length.
  {
    auto rows = STORE_TRY(collect<std::pair<uint64_t, uint64_t>>(
        state, "SELECT ino, generation FROM incidents WHERE generation IS NOT NULL",
        [](Statement& row) -> DbResult<std::pair<uint64_t, uint64_t>> {
          Columns c(row);
          if (c.is_null(0)) return std::pair<uint64_t, uint64_t>{0, COLUMN(c.u64(1))};
          return std::pair{COLUMN(c.u64(0)), COLUMN(c.u64(1))};
        }));
    const std::set<std::pair<uint64_t, uint64_t>> incident_generations(rows.begin(), rows.end());
    const auto generations = STORE_TRY(pending(state));
    for (const Captured& g : generations) {
      if (incident_generations.contains({g.ino, g.generation})) continue;
      auto length = STORE_TRY(disk_->len(spool(g.ino, g.generation)));
      std::optional<std::string_view> kind;
      if (!length)
        kind = "missing_spool";
      else if (*length != g.length)
        kind = "damaged_spool";
      if (kind)
        STORE_TRY(run(state, "INSERT INTO incidents (kind, ino, generation) VALUES (?1, ?2, ?3)", *kind,
                      STORE_TRY(as_signed(g.ino)), STORE_TRY(as_signed(g.generation))));
    }
  }

  // 11. Releasing the lock publishes what recovery changed.
  locked.unlock();
  return std::vector<uint64_t>(recapture.begin(), recapture.end());
}

}  // namespace ksfs_mount::store
