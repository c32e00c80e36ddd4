// The one error kind of every engine operation, numbered 0 to 22 for the call
// interface's table, and its conversions from store and host errors.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "store/error.h"

namespace ksfs_mount::fs {

class Errno {
 public:
  enum class Kind : uint8_t {
    NoEntry,
    Exists,
    NotEmpty,
    NotDirectory,
    IsDirectory,
    Invalid,
    NotPermitted,
    FileTooBig,
    NoSpace,
    BadHandle,
    TimedOut,
    Again,
    Stale,
    Io,
    Quota,
    Busy,
    ReadOnly,
    CrossDevice,
    Access,
    NoAttribute,
    TooBig,
    InProgress,
    UpdateRequired,
  };
  using enum Kind;

  struct Row {
    Kind kind;
    int value;              // the host errno the variant becomes
    std::string_view name;  // that errno's constant name, "ENOENT"
  };
  // One row per variant, in variant order.
  static const std::array<Row, 23>& table();

  constexpr Errno(Kind kind) : kind_(kind) {}  // NOLINT: a variant is an Errno

  constexpr Kind kind() const { return kind_; }
  constexpr uint8_t number() const { return static_cast<uint8_t>(kind_); }
  // The host errno this becomes at the call interface.
  int value() const;
  // The errno's constant name.
  std::string_view name() const;

  // The engine's answer to a store failure.
  static Errno from(const store::Error& error);

  friend constexpr bool operator==(Errno a, Errno b) { return a.kind_ == b.kind_; }
  // Test output: the errno's name.
  friend void PrintTo(Errno e, std::ostream* out) { *out << e.name(); }

 private:
  Kind kind_;
};

// The engine's answer to a failed host file call: mapped by its OS code, `Io`
// when it carries none.
Errno host(const store::IoError& error);
// The same for a bare OS error number.
Errno host(int err);

}  // namespace ksfs_mount::fs
