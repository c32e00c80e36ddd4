// Record versions: the version a versioned record declares in its field 0, and the
// typed hash of a record under that version. Never fails; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "ksfs-format/hash/typed.h"

namespace ksfs_format::version {

struct Versions {
  // The version assumed for a record that declares none.
  uint32_t current = 0;

  // Field 0 of the record when it is an unsigned integer below 2^32, else `current`.
  uint32_t declared(std::span<const uint8_t> record) const;
  hash::Digest digest(hash::HashDomain domain, std::span<const uint8_t> record) const {
    return hash::typed(domain, declared(record), record);
  }
};

}  // namespace ksfs_format::version
