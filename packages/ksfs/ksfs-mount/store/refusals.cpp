// Refusals, incidents and kept files: incidents that move bytes into recovery/, the
// kept-file list and its dismissal, the refused saves and their texts, the barriers.
#include "store/refusals.h"

#include <cstdio>
#include <limits>

#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

using kest::sqlite::Transaction;

template <class... Args>
Result<int64_t> run(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = STORE_TRY(db(connection.prepare(sql)));
  STORE_TRY(db(statement.bind_all(args...)));
  STORE_TRY(db(statement.run()));
  return connection.changes();
}

bool digits(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The last component of a source the store writes ("work/<ino>", "spool/<ino>.<g>");
// none for any other text.
std::optional<std::string_view> source_name(std::string_view source) {
  if (source.starts_with("work/")) {
    const auto name = source.substr(5);
    if (digits(name)) return name;
    return std::nullopt;
  }
  if (source.starts_with("spool/")) {
    const auto name = source.substr(6);
    const auto dot = name.find('.');
    if (dot != std::string_view::npos && digits(name.substr(0, dot)) && digits(name.substr(dot + 1)))
      return name;
  }
  return std::nullopt;
}

// A name of one component inside recovery/.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

constexpr std::array<std::string_view, 7> kIncidentTexts{
    "unreferenced_capture", "unsaved_writes",  "missing_spool",  "damaged_spool",
    "rejected_write",       "conflicted_edit", "restore_refused",
};

}  // namespace

const std::array<std::string_view, 7>& incident_texts() { return kIncidentTexts; }

std::string_view incident_text(IncidentKind kind) { return kIncidentTexts[static_cast<size_t>(kind)]; }

std::optional<IncidentKind> parse_incident_kind(std::string_view text) {
  for (size_t i = 0; i < kIncidentTexts.size(); ++i)
    if (kIncidentTexts[i] == text) return static_cast<IncidentKind>(i);
  return std::nullopt;
}

std::string Refusal::display() const {
  std::string_view reason = "Kest refused it";
  if (detail.find("limit exceeded: file size") != std::string::npos)
    reason = "it's larger than Kest accepts";
  else if (detail.find("not found") != std::string::npos)
    reason = "it was removed elsewhere";
  else if (detail.starts_with("another client changed"))
    reason = "it was changed elsewhere first";
  std::string text = name + " wasn't uploaded: " + std::string(reason) + ".";
  if (!kept)
    text += " The version you saved isn't on Kest.";
  else if (!newer_waits)
    text += " It's kept only on this computer until you change or remove it.";
  else
    text +=
        " It's kept only on this computer until you change or remove it, and a newer version from elsewhere "
        "waits until then.";
  return text;
}

Result<std::vector<Kept>> kept_rows(Connection& state, uint64_t limit) {
  const int64_t bound = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
  auto select = STORE_TRY(
      db(state.prepare("SELECT id, kind, recovery_name, path, kept_ns, detail FROM incidents WHERE "
                       "recovery_name IS NOT NULL AND moved = 1 AND kept_ns IS NOT NULL ORDER BY kept_ns, id "
                       "LIMIT ?1")));
  STORE_TRY(db(select.bind_all(bound)));
  std::vector<Kept> rows;
  while (STORE_TRY(db(select.step()))) {
    Columns c(select);
    Kept row;
    row.id = STORE_TRY(c.i64(0));
    const auto kind = parse_incident_kind(STORE_TRY(c.text(1)).str());
    if (!kind) return fail(c.mismatch(1, "incident kind"));
    row.kind = *kind;
    row.recovery_name = STORE_TRY(c.text(2)).str();
    if (auto path = STORE_TRY(c.opt_text(3))) row.path = path->str();
    row.kept_ns = STORE_TRY(c.i64(4));
    if (auto detail = STORE_TRY(c.opt_text(5))) row.detail = detail->str();
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<std::string>> kept_name(Connection& state, int64_t id, int64_t kept_ns) {
  auto select = STORE_TRY(db(state.prepare(
      "SELECT recovery_name FROM incidents WHERE id = ?1 AND kept_ns = ?2 AND recovery_name IS NOT NULL AND "
      "moved = 1")));
  STORE_TRY(db(select.bind_all(id, kept_ns)));
  if (!STORE_TRY(db(select.step()))) return std::optional<std::string>();
  return std::optional(STORE_TRY(Columns(select).text(0)).str());
}

Result<void> Store::to_recovery(Locked& locked, std::string_view source, bool unsaved,
                                std::optional<uint64_t> ino) {
  const auto last = source_name(source);
  if (!last) return fail(IoError::other("not a pending-work file: " + std::string(source)));
  std::optional<int64_t> i;
  if (ino) i = STORE_TRY(as_signed(*ino));
  auto& state = locked->state;
  std::string recovery_name;
  int64_t id = 0;
  {
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    STORE_TRY(run(state, "INSERT INTO incidents (kind, ino, source, moved) VALUES (?1, ?2, ?3, 0)",
                  incident_text(unsaved ? IncidentKind::UnsavedWrites : IncidentKind::UnreferencedCapture), i,
                  source));
    id = state.last_insert_rowid();
    recovery_name = std::to_string(id) + "-" + std::string(*last);
    STORE_TRY(run(state, "UPDATE incidents SET recovery_name = ?1 WHERE id = ?2", recovery_name, id));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(durable());
  return finish_move(locked, id, source, recovery_name);
}

Result<void> Store::set_aside(uint64_t ino) {
  auto locked = lock();
  STORE_TRY(to_recovery(locked, "work/" + std::to_string(ino), true, ino));
  STORE_TRY(run(locked->state, "DELETE FROM dirty WHERE ino = ?1", STORE_TRY(as_signed(ino))));
  locked->dirty.erase(ino);
  return {};
}

Result<void> Store::forget_kept(Locked& locked, const Path& recovery_dir, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  STORE_TRY(disk_->sync_dir(recovery_dir));
  auto& state = locked->state;
  auto transaction = STORE_TRY(db(Transaction::begin(state)));
  for (int64_t id : ids)
    STORE_TRY(run(state, "UPDATE incidents SET recovery_name = NULL, acknowledged = 1 WHERE id = ?1", id));
  STORE_TRY(db(transaction.commit()));
  return {};
}

Result<int64_t> Store::kept_count() {
  auto locked = lock();
  return STORE_TRY(query_int(locked->state,
                             "SELECT count(*) FROM incidents WHERE recovery_name IS NOT NULL AND kept_ns IS NOT "
                             "NULL"))
      .value_or(0);
}

Result<std::vector<KeptFile>> Store::kept_files(uint64_t limit) {
  auto locked = lock();
  auto rows = STORE_TRY(kept_rows(locked->state, limit));
  std::vector<KeptFile> out;
  for (auto& row : rows) {
    if (!plain_name(row.recovery_name)) {
      std::fprintf(stderr, "incident %lld names no file of recovery/\n", static_cast<long long>(row.id));
      continue;
    }
    const auto length = STORE_TRY(disk_->len(state_dir_ / "recovery" / row.recovery_name));
    if (!length) continue;
    out.push_back(KeptFile{std::move(row.path), std::move(row.detail), row.id, *length, row.kept_ns, row.kind});
  }
  return out;
}

Result<bool> Store::dismiss_kept(int64_t id, int64_t kept_ns) {
  auto locked = lock();
  const auto name = STORE_TRY(kept_name(locked->state, id, kept_ns));
  if (!name) return false;
  if (!plain_name(*name)) {
    std::fprintf(stderr, "incident %lld names no file of recovery/\n", static_cast<long long>(id));
    return false;
  }
  const Path recovery = state_dir_ / "recovery";
  if (auto removed = disk_->remove(recovery / *name); !removed && !removed.error().not_found()) {
    std::fprintf(stderr, "recovery/%s could not be removed: %s\n", name->c_str(),
                 Error(removed.error()).display().c_str());
    return false;
  }
  const int64_t ids[] = {id};
  STORE_TRY(forget_kept(locked, recovery, ids));
  return true;
}

}  // namespace ksfs_mount::store
