/*
 * Reads a record's version from its field 0 and falls back to `current` when the record or that
 * field is unusable.
 */
#include "ksfs-format/version/versions.h"

#include "ksfs-format/cbor/decoder.h"

namespace ksfs_format::version {

uint32_t Versions::declared(std::span<const uint8_t> record) const {
  cbor::Decoder d(record);
  auto reader = d.record();
  if (!reader) return current;
  auto version = reader->required_uint(0);
  if (!version || *version > UINT32_MAX) return current;
  return static_cast<uint32_t>(*version);
}

}  // namespace ksfs_format::version
