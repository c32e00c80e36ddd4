/*
 * Writes metadata values as CBOR, reads them back and measures their nesting. Writing visits the
 * variant and reading picks a branch from the first byte; both recurse through arrays and maps.
 * Maps go through encode_map in both places that write them, so nested maps and top-level
 * properties share one key order.
 */
#include "ksfs-format/metadata/value.h"

#include <algorithm>
#include <cmath>

namespace ksfs_format::metadata {

std::optional<Finite> Finite::create(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return Finite(x);
}

void encode_map(const Map& map, cbor::Encoder& e) {
  // Pointers are sorted instead of entries, so no key or value is copied. They stay valid because
  // the map is not changed meanwhile.
  std::vector<const Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return cbor::text_key_order(a->first, b->first) == std::strong_ordering::less;
  });
  e.map(entries.size());
  for (const auto* entry : entries) {
    e.text(entry->first);
    entry->second.encode(e);
  }
}

void Value::encode(cbor::Encoder& e) const {
  struct Visitor {
    cbor::Encoder& e;
    void operator()(const Null&) { e.null(); }
    void operator()(bool b) { e.bool_(b); }
    void operator()(int64_t n) { e.int_(n); }
    void operator()(const Finite& x) { e.float_(x.get()); }
    void operator()(const std::string& s) { e.text(s); }
    void operator()(const Array& a) {
      e.array(a.size());
      for (const auto& member : a) member.encode(e);
    }
    void operator()(const Map& m) { encode_map(m, e); }
  };
  std::visit(Visitor{e}, v);
}

Result<Value> Value::decode(cbor::Decoder& d) {
  const auto first = d.peek();
  if (!first) return fail(Error::malformed("truncated"));
  // The top three bits of the first byte are the CBOR major type: 0x20 >> 5 is 1, a negative
  // integer. The byte is only peeked at, so the typed read that follows still sees the whole item.
  switch (*first >> 5) {
    case 0:
    case 1:
      return Value(KSFS_TRY(d.int_()));
    case 2:
      return fail(Error::invalid("byte strings are not metadata values"));
    case 3:
      return Value(std::string(KSFS_TRY(d.text())));
    case 4:
      return Value(KSFS_TRY(d.array(Value::decode)));
    case 5: {
      auto entries = KSFS_TRY(d.text_map(Value::decode));
      Map map;
      for (auto& [key, value] : entries) map.emplace(std::string(key), std::move(value));
      return Value(std::move(map));
    }
    case 6:
      return fail(Error::malformed("unsupported item"));
    default:
      break;
  }
  // What is left is major type 7, where the low bits choose the item, so the whole byte is
  // compared. Only 64-bit floats (0xfb) are taken; the shorter forms 0xf9 and 0xfa end in the
  // default branch, as does undefined, 0xf7.
  switch (*first) {
    case 0xf4:
    case 0xf5:
      return Value(KSFS_TRY(d.bool_()));
    case 0xf6:
      KSFS_TRY(d.null());
      return Value();
    case 0xfb:
      // The reader refuses non-finite floats, so create always succeeds here.
      return Value(*Finite::create(KSFS_TRY(d.float_())));
    default:
      return fail(Error::malformed("unsupported item"));
  }
}

// An empty array or map already counts 1, as deepest starts at 0; [[1]] gives 0 + 1 + 1 = 2.
uint32_t Value::depth() const {
  if (const auto* a = std::get_if<Array>(&v)) {
    uint32_t deepest = 0;
    for (const auto& member : *a) deepest = std::max(deepest, member.depth());
    return deepest + 1;
  }
  if (const auto* m = std::get_if<Map>(&v)) {
    uint32_t deepest = 0;
    for (const auto& [key, member] : *m) deepest = std::max(deepest, member.depth());
    return deepest + 1;
  }
  return 0;
}

}  // namespace ksfs_format::metadata
