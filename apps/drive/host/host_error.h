// How the host tool's failures are told: every error is one entry "domain:code description"
// followed by the entries of its underlying errors, at most 8 in all, joined by " → ".
// A POSIX error is "NSPOSIXErrorDomain:<errno> <strerror>"; the tool's own kinds (the
// mailbox error, the removal refusals, the unreadable configuration) carry a domain, a code
// and a description of their own. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kest_drive::host {

inline constexpr std::string_view kPosixDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kRemovalDomain = "KestDriveRemovalError";
inline constexpr std::string_view kMailboxDomain = "KestDriveMailboxError";
inline constexpr std::string_view kConfigurationDomain = "KestDriveConfigurationError";
inline constexpr std::string_view kRepairDomain = "KestDriveRepairError";
// The domain of an error that names none (a text of the libraries alone).
inline constexpr std::string_view kPlainDomain = "KestErrorDomain";

// At most this many entries are told.
inline constexpr size_t kChainLimit = 8;

// A POSIX error of `err`, `what` kept as its message (never shown in the failure line).
kest::Error posix(int err, std::string_view what = "");
// An error of the tool's own `domain` with `code` and `description`, on top of the
// entries of `underlying` when one is given. A POSIX domain keeps `code` as its errno.
kest::Error own(std::string_view domain, int code, std::string description);
kest::Error own(std::string_view domain, int code, std::string description, const kest::Error& underlying);

// Whether the error is of the tool's own `domain` (and, when `code` is not -1, that code).
bool is(const kest::Error& error, std::string_view domain, int code = -1);
// The code of an error of the tool's own kinds, or of a POSIX error its errno.
int code_of(const kest::Error& error);

// The description of the error itself: strerror for a POSIX error, the own kind's text,
// else the message.
std::string description(const kest::Error& error);
// The rendered entries, the error first, at most kChainLimit.
std::vector<std::string> entries(const kest::Error& error);
// "Filesystem command failed: " and the entries joined by " → " (no line feed).
std::string failure_line(const kest::Error& error);

}  // namespace kest_drive::host
