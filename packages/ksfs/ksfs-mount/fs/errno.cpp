/*
 * Turns store failures and host errno values into the engine's one error kind, and that kind back
 * into a host errno and its name. The way back indexes a table by the kind's number, so the order
 * of the rows matters. The way in loses detail: several causes can share one kind, and whatever
 * has no mapping becomes Io.
 */
#include "fs/errno.h"

#include <cerrno>

namespace ksfs_mount::fs {

const std::array<Errno::Row, 23>& Errno::table() {
  // value() and name() index this array by kind number without a search, so a new kind needs its
  // row at the same position as in the enum, and the array size raised with it.
  static const std::array<Row, 23> rows = {{
      {NoEntry, ENOENT, "ENOENT"},
      {Exists, EEXIST, "EEXIST"},
      {NotEmpty, ENOTEMPTY, "ENOTEMPTY"},
      {NotDirectory, ENOTDIR, "ENOTDIR"},
      {IsDirectory, EISDIR, "EISDIR"},
      {Invalid, EINVAL, "EINVAL"},
      {NotPermitted, EPERM, "EPERM"},
      {FileTooBig, EFBIG, "EFBIG"},
      {NoSpace, ENOSPC, "ENOSPC"},
      {BadHandle, EBADF, "EBADF"},
      {TimedOut, ETIMEDOUT, "ETIMEDOUT"},
      {Again, EAGAIN, "EAGAIN"},
      {Stale, ESTALE, "ESTALE"},
      {Io, EIO, "EIO"},
      {Quota, EDQUOT, "EDQUOT"},
      {Busy, EBUSY, "EBUSY"},
      {ReadOnly, EROFS, "EROFS"},
      {CrossDevice, EXDEV, "EXDEV"},
      {Access, EACCES, "EACCES"},
      {NoAttribute, ENODATA, "ENODATA"},
      {TooBig, E2BIG, "E2BIG"},
      {InProgress, EINPROGRESS, "EINPROGRESS"},
      {UpdateRequired, EPROTO, "EPROTO"},
  }};
  return rows;
}

int Errno::value() const { return table()[number()].value; }

std::string_view Errno::name() const { return table()[number()].name; }

Errno Errno::from(const store::Error& error) {
  using K = store::Error::Kind;
  switch (error.kind()) {
    case K::NoGeneration:
    case K::NotFound:
      return NoEntry;
    case K::NoAttribute:
      return NoAttribute;
    case K::AlreadyExists:
      return Exists;
    case K::NotEmpty:
      return NotEmpty;
    case K::NotDirectory:
      return NotDirectory;
    case K::IsDirectory:
      return IsDirectory;
    case K::InvalidName:
    case K::Cycle:
      return Invalid;
    case K::Unportable:
      return NotPermitted;
    case K::Moved:
      return Busy;
    case K::Io:
      // Only a full disk is told apart here. Another OS code inside a store failure becomes Io:
      // EACCES gives Io, while host(EACCES) gives Access.
      return error.io()->storage_full() ? NoSpace : Io;
    default:
      return Io;
  }
}

Errno host(int err) {
  struct Mapping {
    int err;
    Errno::Kind kind;
  };
  static constexpr Mapping mappings[] = {
      {EPERM, Errno::NotPermitted}, {ENOENT, Errno::NoEntry},     {EACCES, Errno::Access},
      {EEXIST, Errno::Exists},      {EXDEV, Errno::CrossDevice},  {ENOTDIR, Errno::NotDirectory},
      {EISDIR, Errno::IsDirectory}, {EINVAL, Errno::Invalid},     {ELOOP, Errno::Invalid},
      {ENOSPC, Errno::NoSpace},     {ENOTEMPTY, Errno::NotEmpty}, {ESTALE, Errno::Stale},
      {ENODATA, Errno::NoAttribute},
  };
  // Having a row in table() does not mean a code is mapped here: EBUSY and EROFS match no entry
  // and fall through to Io.
  for (const Mapping& m : mappings)
    if (m.err == err) return m.kind;
  return Errno::Io;
}

Errno host(const store::IoError& error) {
  if (error.os_error() == 0) return Errno::Io;
  return host(error.os_error());
}

}  // namespace ksfs_mount::fs
