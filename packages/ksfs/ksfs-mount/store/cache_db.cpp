/*
 * Opens the cache database and keeps it in step with the chunk files beside it. An opening is
 * tried once; if the failure counts as damage, the database and the chunk folder are deleted
 * together and the opening is tried a second time. Other failures go to the caller with the files
 * untouched. A separate sweep deletes chunk files that the database does not list, and it needs
 * the connection that the opening returned.
 */
#include "store/cache_db.h"

#include <sqlite3.h>

#include <system_error>

#include "store/disk.h"
#include "store/schema.h"

namespace ksfs_mount::store {
namespace {

DbResult<Connection> attempt(const std::filesystem::path& cache_dir, bool unclean) {
  const auto path = cache_dir / "cache.db";
  if (auto made = ensure_private_file(path); !made)
    return kest::unexpected(DbError(SQLITE_CANTOPEN, made.error().text()));
  auto connection = open_database(path, kest::sqlite::OpenMode::read_write_create);
  if (!connection) return connection;
  if (unclean) {
    // The check yields the text "ok" or a description of the damage, which is passed on as the
    // error's detail.
    auto check = query_text(*connection, "PRAGMA quick_check");
    if (!check) return kest::unexpected(check.error());
    if (!*check || **check != "ok") return kest::unexpected(DbError(SQLITE_CORRUPT, check->value_or("")));
  }
  auto version = query_int(*connection, "PRAGMA user_version");
  if (!version) return kest::unexpected(version.error());
  auto tables = query_int(*connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!tables) return kest::unexpected(tables.error());
  int64_t v = version->value_or(0);
  // A file with no tables counts as new whatever its version says. A current database runs the
  // script again too, so its statements must tolerate tables that already exist.
  if (v == CACHE_SCHEMA || tables->value_or(0) == 0) {
    // The journal mode is set ahead of BEGIN because SQLite cannot change it inside a transaction.
    // The version is written in the same transaction as the tables, so a crash leaves both or
    // neither.
    std::string batch = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; BEGIN; ";
    batch += CACHE_SCRIPT;
    batch += " PRAGMA user_version = " + std::to_string(CACHE_SCHEMA) + "; COMMIT;";
    auto ran = db(connection->exec(batch));
    if (!ran) {
      (void)connection->exec("ROLLBACK");
      return kest::unexpected(ran.error());
    }
    return connection;
  }
  // Another schema version is reported as corruption so that open_cache rebuilds the database.
  return kest::unexpected(DbError(SQLITE_CORRUPT, "cache schema " + std::to_string(v)));
}

}  // namespace

Result<Connection> open_cache(const std::filesystem::path& cache_dir, bool unclean) {
  auto first = attempt(cache_dir, unclean);
  if (first) return std::move(*first);
  if (!first.error().damaged()) return fail(first.error());
  // The -wal and -shm files must go with the database, as a leftover log does not belong to the
  // new file. Errors are ignored here; the second attempt meets whatever could not be removed.
  for (const char* name : {"cache.db", "cache.db-wal", "cache.db-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(cache_dir / name, ignored);
  }
  std::error_code ec;
  // The rows that described the chunks went with the database, so the files are of no use. Failing
  // to remove them ends the opening.
  std::filesystem::remove_all(cache_dir / "chunks", ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(IoError::os(ec.value(), "remove " + (cache_dir / "chunks").string()));
  auto second = attempt(cache_dir, unclean);
  if (!second) return fail(second.error());
  return std::move(*second);
}

Result<void> forget_unlisted_chunks(Connection& cache, const std::filesystem::path& cache_dir) {
  RealDisk disk;
  const auto chunks = cache_dir / "chunks";
  auto prefixes = disk.list(chunks);
  if (!prefixes) {
    // A missing chunk folder means nothing was cached yet, so there is nothing to sweep.
    if (prefixes.error().os_error() == ENOENT) return {};
    return fail(prefixes.error());
  }
  auto listed = STORE_TRY(db(cache.prepare("SELECT 1 FROM chunks WHERE digest = ?1")));
  auto remove_stray = [&](const std::filesystem::path& path) -> Result<void> {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(IoError::os(ec.value(), "remove " + path.string()));
    return {};
  };
  for (const auto& prefix : *prefixes) {
    const auto folder = chunks / prefix;
    auto names = disk.list(folder);
    if (!names) {
      // Anything but a folder here is debris in a disposable place: it goes.
      if (names.error().os_error() == ENOTDIR) {
        STORE_TRY(remove_stray(folder));
        continue;
      }
      return fail(names.error());
    }
    for (const auto& name : *names) {
      // One prepared statement serves all files, and SQLite refuses new bindings until it has been
      // reset.
      listed.reset();
      listed.clear_bindings();
      STORE_TRY(db(listed.bind(1, name)));
      bool known = STORE_TRY(db(listed.step()));
      if (!known) STORE_TRY(remove_stray(folder / name));
    }
  }
  return {};
}

}  // namespace ksfs_mount::store
