/*
 * Hashes a layout folder's path into an inode, so equal components give equal numbers in every
 * run.
 */
#include "fs/plan.h"

#include "base/crypto/sha256.h"

namespace ksfs_mount::fs {

uint64_t synthetic_ino(std::span<const std::string> components) {
  if (components.empty()) return 1;
  std::string joined;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) joined += '/';
    joined += components[i];
  }
  auto digest = kest::crypto::sha256(std::string_view(joined));
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | digest[i];
  // The result lies from 2^61 to 2^62 - 1, never the root's 1.
  return (x & ((uint64_t{1} << 61) - 1)) | (uint64_t{1} << 61);
}

}  // namespace ksfs_mount::fs
