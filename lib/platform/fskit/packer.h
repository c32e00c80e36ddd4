// The packer a volume fills during a folder enumeration: one call an entry, refused
// (false) once the kernel's buffer is full. Called on the enumerating thread only.
#pragma once

#include <cstdint>

#include "platform/fskit/attributes.h"
#include "platform/fskit/item.h"

namespace kest::platform::fskit {

using DirectoryCookie = uint64_t;
using DirectoryVerifier = uint64_t;

// The directory error a stale cookie or verifier earns; the host answers it as EINVAL.
inline constexpr int invalid_directory_cookie = 4506;

class DirectoryEntryPacker {
 public:
  virtual ~DirectoryEntryPacker() = default;
  // Packs one entry; `next_cookie` resumes after it. `attributes` may be null when the
  // enumeration did not ask for them. Answers false, packing nothing, when it is full.
  virtual bool pack_entry(const FileName& name, ItemType type, uint64_t item_id,
                          DirectoryCookie next_cookie, const ItemAttributes* attributes) = 0;
};

}  // namespace kest::platform::fskit
