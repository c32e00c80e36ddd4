/*
 * Builds the store's errors and turns them into text. The factories fill only the payload fields
 * their kind needs, and one table, indexed by kind, supplies the name and the display pattern into
 * which `display` puts that payload. Host and database failures are wrapped with their text copied
 * up, so that `text`, `debug` and `source` need not look inside the cause. `to_error` hands the
 * result to code outside the store and keeps the OS error number where there is one.
 */
#include "store/error.h"

#include <sqlite3.h>

#include <cstring>

namespace ksfs_mount::store {

IoError IoError::os(int err, std::string_view what) {
  IoError e;
  // A missing file and an interrupted call get kinds of their own; other numbers stay `Os` and are
  // told apart by `os_error()`.
  e.kind_ = err == ENOENT ? Kind::NotFound : err == EINTR ? Kind::Interrupted : Kind::Os;
  e.errno_ = err;
  e.text_ = what.empty() ? std::string(std::strerror(err)) : std::string(what) + ": " + std::strerror(err);
  return e;
}

IoError IoError::unsupported(int err, std::string_view what) {
  IoError e = os(err, what);
  // Overrides the kind that `os` chose but keeps the number and text, so a caller can fall back on
  // the kind and still report the cause.
  e.kind_ = Kind::Unsupported;
  return e;
}

IoError IoError::os_with_text(int err, std::string text) {
  // `os` runs first for the kind and number; its generated text is then replaced.
  IoError e = os(err);
  e.text_ = std::move(text);
  return e;
}

IoError IoError::unexpected_end() {
  IoError e;
  e.kind_ = Kind::UnexpectedEnd;
  e.text_ = "failed to fill whole buffer";
  return e;
}

IoError IoError::other(std::string text) {
  IoError e;
  e.kind_ = Kind::Other;
  e.text_ = std::move(text);
  return e;
}

// Compares the primary code, the low eight bits, so extended codes count too: SQLITE_CORRUPT_VTAB
// is 267, and 267 & 0xff = 11, which is SQLITE_CORRUPT.
bool DbError::damaged() const { return primary() == SQLITE_CORRUPT || primary() == SQLITE_NOTADB; }

// `display` and `debug` index this table with the numeric value of the kind, so the rows must
// stand in the order of the enum. A new kind needs its row at the same position and a larger array
// size here and in the header.
const std::array<Error::Row, 19>& Error::kinds() {
  static const std::array<Row, 19> rows = {{
      {Kind::Io, "Io", "local store: {text}"},
      {Kind::Db, "Db", "local database: {text}"},
      {Kind::Locked, "Locked", "another engine owns this state directory"},
      {Kind::Corrupt, "Corrupt", "the pending-work database is corrupt: {text}"},
      {Kind::SchemaTooNew, "SchemaTooNew",
       "this Kest is older than the one that last used this computer's pending work (schema {found}, this "
       "build reads up to {supported}): update Kest; the pending work was left as it was"},
      {Kind::NoGeneration, "NoGeneration", "no generation {generation} of {ino}"},
      {Kind::NotFound, "NotFound", "no such entry"},
      {Kind::NoAttribute, "NoAttribute", "no such extended attribute"},
      {Kind::AlreadyExists, "AlreadyExists", "the name is taken"},
      {Kind::NotEmpty, "NotEmpty", "the directory is not empty"},
      {Kind::NotDirectory, "NotDirectory", "not a directory"},
      {Kind::IsDirectory, "IsDirectory", "is a directory"},
      {Kind::InvalidName, "InvalidName", "invalid name: {text}"},
      {Kind::Cycle, "Cycle", "a directory cannot move into itself"},
      {Kind::Unportable, "Unportable", "not in the portable profile: {text}"},
      {Kind::NeedsBase, "NeedsBase", "the file's bytes are not local"},
      {Kind::OtherBranch, "OtherBranch", "repository {repo_id} is already bound on branch {branch_id}"},
      {Kind::OtherRoot, "OtherRoot", "the mount's root is repository {repo_id} on branch {branch_id}"},
      {Kind::Moved, "Moved", "the file a rename saves into changed meanwhile"},
  }};
  return rows;
}

// The text is read from the member `io_`, because the parameter has already been moved from; the
// database constructor below does the same.
Error::Error(IoError io) : kind_(Kind::Io), io_(std::move(io)) { text_ = io_.text(); }
Error::Error(DbError db) : kind_(Kind::Db), db_(std::move(db)) { text_ = db_.message(); }

Error Error::corrupt(std::string text) {
  Error e(Kind::Corrupt);
  e.text_ = std::move(text);
  return e;
}

Error Error::schema_too_new(int64_t found, int64_t supported) {
  Error e(Kind::SchemaTooNew);
  e.found_ = found;
  e.supported_ = supported;
  return e;
}

Error Error::no_generation(uint64_t ino, uint64_t generation) {
  Error e(Kind::NoGeneration);
  e.ino_ = ino;
  e.generation_ = generation;
  return e;
}

Error Error::invalid_name(std::string text) {
  Error e(Kind::InvalidName);
  e.text_ = std::move(text);
  return e;
}

Error Error::unportable(std::string text) {
  Error e(Kind::Unportable);
  e.text_ = std::move(text);
  return e;
}

Error Error::other_branch(std::string repo_id, std::string branch_id) {
  Error e(Kind::OtherBranch);
  e.repo_id_ = std::move(repo_id);
  e.branch_id_ = std::move(branch_id);
  return e;
}

Error Error::other_root(std::string repo_id, std::string branch_id) {
  Error e(Kind::OtherRoot);
  e.repo_id_ = std::move(repo_id);
  e.branch_id_ = std::move(branch_id);
  return e;
}

// Copies the pattern piece by piece, replacing each {field} by its payload. With ino 7 and
// generation 3, "no generation {generation} of {ino}" becomes "no generation 3 of 7". Payload goes
// straight to the output and is not scanned again, so braces inside a file name stay as they are.
// Every brace opened in the table must be closed, since `close` is used without a check, and a
// field name not listed here would vanish from the text.
std::string Error::display() const {
  std::string_view pattern = kinds()[static_cast<size_t>(kind_)].display;
  std::string out;
  while (!pattern.empty()) {
    size_t open = pattern.find('{');
    if (open == std::string_view::npos) break;
    size_t close = pattern.find('}', open);
    out.append(pattern.substr(0, open));
    std::string_view field = pattern.substr(open + 1, close - open - 1);
    if (field == "text")
      out += text_;
    else if (field == "found")
      out += std::to_string(found_);
    else if (field == "supported")
      out += std::to_string(supported_);
    else if (field == "ino")
      out += std::to_string(ino_);
    else if (field == "generation")
      out += std::to_string(generation_);
    else if (field == "repo_id")
      out += repo_id_;
    else if (field == "branch_id")
      out += branch_id_;
    pattern.remove_prefix(close + 1);
  }
  // What follows the last field, or the whole pattern when it has none.
  out.append(pattern);
  return out;
}

// Prints the name with the payload in a form set by the kind: `Corrupt(text)` for one text,
// `NoGeneration { ino: 7, generation: 3 }` for named fields, and the bare name otherwise. A new
// kind with payload needs a case here, or the default drops its values.
std::string Error::debug() const {
  std::string name(kinds()[static_cast<size_t>(kind_)].name);
  switch (kind_) {
    case Kind::Io:
    case Kind::Db:
    case Kind::Corrupt:
    case Kind::InvalidName:
    case Kind::Unportable:
      return name + "(" + text_ + ")";
    case Kind::SchemaTooNew:
      return name + " { found: " + std::to_string(found_) + ", supported: " + std::to_string(supported_) +
             " }";
    case Kind::NoGeneration:
      return name + " { ino: " + std::to_string(ino_) + ", generation: " + std::to_string(generation_) + " }";
    case Kind::OtherBranch:
    case Kind::OtherRoot:
      return name + " { repo_id: " + repo_id_ + ", branch_id: " + branch_id_ + " }";
    default:
      return name;
  }
}

std::string Error::source() const {
  if (kind_ == Kind::Io || kind_ == Kind::Db) return text_;
  return {};
}

kest::Error Error::to_error() const {
  kest::Error e(display());
  // I/O failures such as an unexpected end have no OS number; for them the base error's errno is
  // left unset.
  if (kind_ == Kind::Io && io_.os_error() != 0) e.set_errno(io_.os_error());
  return e;
}

}  // namespace ksfs_mount::store
