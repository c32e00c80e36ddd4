/*
 * Checks property maps against the key rules and limits, and moves them to and from CBOR. Decoding
 * asks only that the item is a map, so a decoded Properties can still break the key rules or
 * limits until validate has passed it. validate measures the size by running the same encoder that
 * writes the map.
 */
#include "ksfs-format/metadata/properties.h"

namespace ksfs_format::metadata {

namespace {

bool key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

Result<void> validate_key(std::string_view key, bool allow_reserved) {
  if (key.empty() || key.size() > MAX_KEY_BYTES) return fail(Error::invalid("metadata key length"));
  // The first dot splits the key and later dots stay in the name: "system.a.b" has namespace
  // "system" and name "a.b".
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return fail(Error::invalid("metadata key needs a namespace"));
  const std::string_view ns = key.substr(0, dot);
  const std::string_view name = key.substr(dot + 1);
  if (ns.empty() || name.empty()) return fail(Error::invalid("metadata key characters"));
  for (char c : key)
    if (!key_character(c)) return fail(Error::invalid("metadata key characters"));
  // The whole namespace is compared, so "systems.x" passes while "system.x" is refused.
  if (!allow_reserved)
    for (auto reserved : RESERVED_NAMESPACES)
      if (ns == reserved) return fail(Error::invalid("reserved metadata namespace"));
  return {};
}

Result<void> Properties::validate(bool allow_reserved) const {
  for (const auto& [key, value] : entries) {
    KSFS_TRY(validate_key(key, allow_reserved));
    // Depth counts from the value, not from the property map around it: arrays nested 8 deep pass,
    // 9 deep fail.
    if (value.depth() > MAX_DEPTH) return fail(Error::limit("metadata depth"));
  }
  if (encoded().size() > MAX_ENCODED_BYTES) return fail(Error::limit("metadata size"));
  return {};
}

std::vector<uint8_t> Properties::encoded() const {
  cbor::Encoder e;
  encode(e);
  return std::move(e).finish();
}

Result<Properties> Properties::decode(cbor::Decoder& d) {
  Value value = KSFS_TRY(Value::decode(d));
  // The pointer refers into the local value, which lets the map be moved out rather than copied.
  auto* map = std::get_if<Map>(&value.v);
  if (!map) return fail(Error::invalid("properties must be a map"));
  return Properties{std::move(*map)};
}

}  // namespace ksfs_format::metadata
