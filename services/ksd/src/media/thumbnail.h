// The body of the internal mode `ksd image-thumbnail --directory D`: reads D/"source",
// writes the lossless WebP thumbnail D/"thumbnail.webp" (never replacing one) and prints
// one encoded ImageThumbnailResult. Blocking; runs on the blocking pool in its own process.
//
// "source" is read within 64 MiB and previewed at 512 pixels with its ThumbHash; the WebP is
// written to a temporary name, synced and linked to "thumbnail.webp" with
// `renameat2(RENAME_NOREPLACE)`, so no partial file is ever left under that name.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error/error.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::media {

inline constexpr uint64_t kMaxSourceBytes = 67108864;
inline constexpr uint32_t kThumbnailSide = 512;
inline constexpr uint64_t kMaxThumbnailBytes = 2097152;

// Makes the thumbnail and its result; an error with an errno is an input or output
// failure of the files, any other error a refusal of the image.
kest::Result<kest::compute::v1::ImageThumbnailResult> make_thumbnail(const std::filesystem::path& directory);

// The mode body: the result on standard output and success, or the input or output
// error with nothing printed.
kest::Result<void> image_thumbnail(const std::filesystem::path& directory);

}  // namespace ksd::media
