// DriveItem: the object the kernel holds for one engine inode of a mounted drive. The
// volume makes exactly one per inode it has answered and keeps it in its item table;
// both fields are fixed at construction. Any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/fskit/item.h"

namespace kest_drive {

class DriveItem : public kest::platform::fskit::Item {
 public:
  DriveItem(uint64_t ino, uint32_t kind) : ino(ino), kind(kind) {}

  // The engine's inode number.
  const uint64_t ino;
  // The engine kind: 2 folder, 3 symbolic link, any other value a file.
  const uint32_t kind;
};

using DriveItemRef = std::shared_ptr<DriveItem>;

// The item as a DriveItem, or null when the host handed something else.
inline DriveItemRef drive_item(const kest::platform::fskit::ItemRef& item) {
  return std::dynamic_pointer_cast<DriveItem>(item);
}

}  // namespace kest_drive
