/*
 * Builds the errors that set a number found in the data against the highest one this build reads,
 * and renders every kind of error in two forms. text() gives a sentence for people and debug()
 * gives the kind with its fields; both switch on the kind and print what that kind's factory
 * filled in. to_io_error() carries text() into the I/O error type, while the stream operator
 * prints debug().
 */
#include "ksfs-format/error.h"

#include <cerrno>

namespace ksfs_format {

namespace {

// name is the wording used by text(), debug the spelling used by debug().
struct FormatRow {
  Format format;
  std::string_view name;
  std::string_view debug;
};

constexpr FormatRow kFormats[] = {
    {Format::TreePage, "tree page", "TreePage"},
    {Format::Transition, "transition", "Transition"},
    {Format::Head, "head", "Head"},
    {Format::Manifest, "manifest", "Manifest"},
};

const FormatRow& row_of(Format format) {
  for (const auto& row : kFormats)
    if (row.format == format) return row;
  // Reached only by a value without a row. Index 3 is the Manifest row, so reordering the table
  // changes this fallback.
  return kFormats[3];
}

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::string_view format_name(Format format) { return row_of(format).name; }

// The constructor sets just the kind and the message, so the other fields are filled in
// afterwards.
Error Error::format_too_new(Format format, uint64_t found, uint64_t max) {
  Error e(Kind::FormatTooNew, {});
  e.format_ = format;
  e.found_ = found;
  e.max_ = max;
  return e;
}

// format_ keeps its default, Manifest. operator== compares it too, but it is the same in every
// error made here.
Error Error::field_too_new(uint64_t found, uint64_t max) {
  Error e(Kind::FieldTooNew, {});
  e.found_ = found;
  e.max_ = max;
  return e;
}

// The table name is kept as a view in message_, so its characters must outlive the error and its
// copies.
Error Error::code_too_new(std::string_view table, uint64_t found, uint64_t max) {
  Error e(Kind::CodeTooNew, table);
  e.found_ = found;
  e.max_ = max;
  return e;
}

Error Error::items_too_new(uint64_t found, uint64_t max) {
  Error e(Kind::ItemsTooNew, {});
  e.found_ = found;
  e.max_ = max;
  return e;
}

std::string Error::text() const {
  using std::to_string;
  // Built before the switch for any kind, but appended by three of them. ItemsTooNew words its
  // limit itself, and the remaining kinds leave max_ at 0.
  const std::string newer =
      " is newer than this build reads (" + to_string(max_) + "); upgrade it";
  switch (kind_) {
    case Kind::Malformed: return "malformed encoding: " + std::string(message_);
    case Kind::Limit: return "limit exceeded: " + std::string(message_);
    case Kind::UnknownField: return "unknown field " + to_string(found_);
    case Kind::MissingField: return "missing field " + to_string(found_);
    case Kind::UnsupportedVersion: return "unsupported format version " + to_string(found_);
    case Kind::FormatTooNew:
      return std::string(format_name(format_)) + " version " + to_string(found_) + newer;
    case Kind::FieldTooNew: return "record field " + to_string(found_) + newer;
    case Kind::CodeTooNew: return std::string(message_) + " code " + to_string(found_) + newer;
    case Kind::ItemsTooNew:
      return to_string(found_) + " items where this build reads " + to_string(max_) + "; upgrade it";
    case Kind::Invalid: return "invalid value: " + std::string(message_);
    case Kind::Integrity: return "integrity failure: " + std::string(message_);
  }
  // Every enumerator has returned above; this covers a kind_ outside the enumeration.
  return {};
}

std::string Error::debug() const {
  using std::to_string;
  switch (kind_) {
    case Kind::Malformed: return "Malformed(" + quote(message_) + ")";
    case Kind::Limit: return "Limit(" + quote(message_) + ")";
    case Kind::UnknownField: return "UnknownField(" + to_string(found_) + ")";
    case Kind::MissingField: return "MissingField(" + to_string(found_) + ")";
    case Kind::UnsupportedVersion: return "UnsupportedVersion(" + to_string(found_) + ")";
    // TreePage appears as "TreePage" here and as "tree page" in text().
    case Kind::FormatTooNew:
      return "FormatTooNew { format: " + std::string(row_of(format_).debug) +
             ", found: " + to_string(found_) + ", max: " + to_string(max_) + " }";
    case Kind::FieldTooNew:
      return "FieldTooNew { found: " + to_string(found_) + ", max: " + to_string(max_) + " }";
    case Kind::CodeTooNew:
      return "CodeTooNew { table: " + quote(message_) + ", found: " + to_string(found_) +
             ", max: " + to_string(max_) + " }";
    case Kind::ItemsTooNew:
      return "ItemsTooNew { found: " + to_string(found_) + ", max: " + to_string(max_) + " }";
    case Kind::Invalid: return "Invalid(" + quote(message_) + ")";
    case Kind::Integrity: return "Integrity(" + quote(message_) + ")";
  }
  return {};
}

// The errno is EINVAL for every kind, so past this point the kinds differ only in their message.
kest::Error Error::to_io_error() const { return kest::Error(text()).set_errno(EINVAL); }

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.debug(); }

}  // namespace ksfs_format
