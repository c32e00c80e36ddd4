// Metadata values: the CBOR data model without byte strings and with finite floats
// only, with their canonical encoding (text map keys in text_key_order) and reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ksfs-format/cbor/decoder.h"
#include "ksfs-format/cbor/encoder.h"
#include "ksfs-format/error.h"

namespace ksfs_format::metadata {

// A double that is neither infinite nor NaN.
class Finite {
 public:
  static std::optional<Finite> create(double x);
  double get() const { return x_; }
  friend bool operator==(const Finite&, const Finite&) = default;

 private:
  explicit Finite(double x) : x_(x) {}
  double x_ = 0;
};

struct Value;
using Array = std::vector<Value>;
// Ordered bytewise by key in memory; encoded in text_key_order.
using Map = std::map<std::string, Value>;
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

struct Value {
  std::variant<Null, bool, int64_t, Finite, std::string, Array, Map> v;

  Value() : v(Null{}) {}
  template <class T>
    requires std::is_constructible_v<decltype(v), T&&>
  Value(T&& x) : v(std::forward<T>(x)) {}

  void encode(cbor::Encoder& e) const;
  static Result<Value> decode(cbor::Decoder& d);
  // 0 for scalars; 1 plus the deepest member for arrays and maps.
  uint32_t depth() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// Writes a map head and the entries with keys in text_key_order.
void encode_map(const Map& map, cbor::Encoder& e);

}  // namespace ksfs_format::metadata
