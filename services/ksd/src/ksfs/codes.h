// The two shared working-tree rules: the code an internal error reaches the gateway
// as, and the check of a command's working folder inside its tree. Pure; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::ksfs {

// The codes that results carry as they are, in byte order.
inline constexpr std::array<std::string_view, 48> kErrorCodes = {
    "CACHE_QUOTA_PINNED",
    "CAPTURE_CHANGED",
    "CHANGESET_LIMIT",
    "CHECKSUM_MISMATCH",
    "COMMAND_OUTPUT_ERROR",
    "COMMAND_TREE_LIMIT",
    "DISK_PRESSURE",
    "DRIVE_OFF",
    "DRIVE_UNAVAILABLE",
    "FILE_CHANGED_DURING_CAPTURE",
    "FILE_CONTENT_CHANGED",
    "FILE_OPERATION_LIMIT",
    "INVALID_CAPTURE_PUBLICATION",
    "INVALID_COMMAND",
    "INVALID_COMMAND_CWD",
    "INVALID_COMMON_STATE",
    "INVALID_DIGEST",
    "INVALID_KSFS_PREPARE",
    "INVALID_MANIFEST",
    "INVALID_NAMESPACE_GRANTS",
    "INVALID_NAMESPACE_TRANSFER",
    "INVALID_RANGE_RESPONSE",
    "INVALID_TREE",
    "JAIL_UNAVAILABLE",
    "KSFS_NOT_INSTALLED",
    "KSFS_START_FAILED",
    "LOCAL_FOLDER_RECOVERY_REQUIRED",
    "MANIFEST_CHANGED",
    "MANIFEST_LIMIT",
    "NAMESPACE_REPAIR_REQUIRED",
    "OPERATION_CHANGED",
    "OPERATION_OUTCOME_UNKNOWN",
    "PATH_COLLISION",
    "PATH_NOT_REPRESENTABLE",
    "PATH_PARENT_MISSING",
    "PREVIEW_CHANGED",
    "RECONCILE_LOCAL_CHANGED",
    "RECONCILIATION_PENDING",
    "RECOVERY_REQUIRES_DISCARD",
    "SIZE_MISMATCH",
    "STALE_EPOCH",
    "STALE_WORKING_TREE",
    "TRANSFER_FAILED",
    "UNSUPPORTED_FILE_TYPE",
    "UNSUPPORTED_IMAGE",
    "WORKING_TREE_LIMIT",
    "WORKING_TREE_MISSING",
    "WORKING_TREE_RELEASED",
};

// The error's outermost message when it is one of the codes, else "FILESYSTEM_ERROR".
std::string error_code(const kest::Error& error);

// A command's working folder: a valid relative path ("PATH_NOT_REPRESENTABLE") none of
// whose components is a protected name ("INVALID_COMMAND_CWD"). Touches no file system.
kest::Result<void> command_path(std::string_view folder);

}  // namespace ksd::ksfs
