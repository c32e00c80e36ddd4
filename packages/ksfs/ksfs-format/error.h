// The one error type of the drive record formats: damaged or non-canonical input,
// exceeded limits, record fields, data from newer builds and broken value rules.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksfs_format {

// The record formats that carry their own version numbers.
enum class Format { TreePage, Transition, Head, Manifest };

// "tree page", "transition", "head", "manifest".
std::string_view format_name(Format format);

class Error {
 public:
  enum class Kind {
    Malformed,
    Limit,
    UnknownField,
    MissingField,
    UnsupportedVersion,
    FormatTooNew,
    FieldTooNew,
    CodeTooNew,
    ItemsTooNew,
    Invalid,
    Integrity,
  };

  // An empty Malformed error; needed where a Result<void> is default-constructed.
  Error() = default;

  // Messages and table names are static texts.
  static Error malformed(std::string_view message) { return Error(Kind::Malformed, message); }
  static Error limit(std::string_view message) { return Error(Kind::Limit, message); }
  static Error invalid(std::string_view message) { return Error(Kind::Invalid, message); }
  static Error integrity(std::string_view message) { return Error(Kind::Integrity, message); }
  static Error unknown_field(uint64_t tag) { return numbered(Kind::UnknownField, tag); }
  static Error missing_field(uint64_t tag) { return numbered(Kind::MissingField, tag); }
  static Error unsupported_version(uint64_t version) { return numbered(Kind::UnsupportedVersion, version); }
  static Error format_too_new(Format format, uint64_t found, uint64_t max);
  static Error field_too_new(uint64_t found, uint64_t max);
  static Error code_too_new(std::string_view table, uint64_t found, uint64_t max);
  static Error items_too_new(uint64_t found, uint64_t max);

  Kind kind() const { return kind_; }
  // The static message of Malformed, Limit, Invalid and Integrity; the table of CodeTooNew.
  std::string_view message() const { return message_; }
  // The tag of UnknownField and MissingField, the version of UnsupportedVersion, else `found`.
  uint64_t found() const { return found_; }
  uint64_t max() const { return max_; }
  Format format() const { return format_; }

  // The display text, for example "malformed encoding: truncated".
  std::string text() const;
  // The kind and its fields, for example "FormatTooNew { format: Manifest, found: 3, max: 2 }".
  std::string debug() const;
  // The same refusal as an I/O error of the kind "invalid data" (EINVAL), showing the text.
  kest::Error to_io_error() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string_view message) : kind_(kind), message_(message) {}
  static Error numbered(Kind kind, uint64_t n) {
    Error e(kind, {});
    e.found_ = n;
    return e;
  }

  Kind kind_ = Kind::Malformed;
  std::string_view message_;
  uint64_t found_ = 0;
  uint64_t max_ = 0;
  Format format_ = Format::Manifest;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T = void>
using Result = kest::expected<T, Error>;

inline kest::unexpected<Error> fail(Error error) { return kest::unexpected<Error>(std::move(error)); }

}  // namespace ksfs_format

// Evaluates a ksfs_format::Result; on failure returns its error from the enclosing
// function (which returns a ksfs_format::Result of any type), otherwise yields the value.
#define KSFS_TRY(...)                                                              \
  ({                                                                               \
    auto&& ksfs_try_result_ = (__VA_ARGS__);                                       \
    if (!ksfs_try_result_)                                                         \
      return ::kest::unexpected<::ksfs_format::Error>(std::move(ksfs_try_result_).error()); \
    std::move(ksfs_try_result_).value();                                           \
  })
