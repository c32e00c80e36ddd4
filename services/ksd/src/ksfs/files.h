// File operations on working trees: read, write, list and create entries and read
// several at once, always through the confined walk of `ksfs/path`, refusing links,
// hard-linked files and protected names; writes are synced and replacements atomic.
// Blocking; call from the blocking pool.
//
// `read_image` scales images over 256 KiB with `kest_media` under the process-wide
// `read_image_lock::SCALING`, flattened onto white and encoded as JPEG at 85, then 70, then shrunk
// by the 0.75 rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "media.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::ksfs::files {

namespace v1 = kest::compute::v1;

inline constexpr uint64_t kMaxFileBytes = 262144;
inline constexpr size_t kMaxEntries = 256;
inline constexpr size_t kMaxPaths = 64;
inline constexpr uint64_t kMaxBatchFileBytes = 65536;
inline constexpr size_t kMaxBatchResultBytes = 2359296;
inline constexpr uint64_t kMaxImageBytes = 67108864;
inline constexpr uint32_t kScaledImageSide = 1568;

// Held while an image is decoded, scaled and encoded: one at a time in the process.
namespace read_image_lock {
inline std::mutex SCALING;
}

// Each colour channel over white by its alpha, in exact integer arithmetic: RGB.
kest_media::Picture flatten_onto_white(const kest_media::Picture& rgba);

// A JPEG of at most 262,144 bytes: quality 85, then 70, then the picture shrunk by the
// 0.75 rule and tried again, down to 1 x 1 at the least.
kest::Result<std::string> fitting_jpeg(const kest_media::Picture& flat);

// "b3:" and the lower-case hexadecimal BLAKE3 hash of `bytes`.
std::string digest(std::string_view bytes);

// `relative` and no protected component but ".kest"; "PATH_NOT_REPRESENTABLE".
kest::Result<void> safe_path(std::string_view text);

// The folder of `text` opened below the root, and the last component.
kest::Result<std::pair<kest::files::Fd, std::string>> parent(int root_fd, std::string_view text);

// At most 262,144 bytes of the regular file at `text` ("FILE_OPERATION_LIMIT" beyond).
kest::Result<std::string> read_file(int root_fd, std::string_view text);

// The entries of an open folder, sorted by the bytes of their names.
kest::Result<std::vector<v1::WorkingTreeDirectoryEntry>> list_directory(int folder_fd);

// Runs `operation` on the tree below `root_fd`; `command_id` names a replacement's
// temporary file.
kest::Result<v1::WorkingTreeFileResult> apply(int root_fd, std::string_view command_id,
                                              const v1::WorkingTreeFileOperation& operation);

// The code a failed operation reaches the gateway as.
std::string file_error(const kest::Error& error);

// Opens the root, runs `apply`, and gives the result or one error code.
kest::expected<v1::WorkingTreeFileResult, std::string> apply_in_place(const std::filesystem::path& root,
                                                                      std::string_view command_id,
                                                                      const v1::WorkingTreeFileOperation& operation);

}  // namespace ksd::ksfs::files
