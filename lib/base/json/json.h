// JSON for records and configuration: compact writing with keys in the order given,
// and a strict reader that refuses anything a record does not define. Pure functions;
// a Strict reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/error.h"

namespace kest::json {

// Objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// Compact text (no spaces, no line breaks, no trailing newline); fails on strings that are
// not valid UTF-8.
Result<std::string> dump(const Json& value);

// Parses exactly one JSON value (surrounding whitespace allowed); refuses comments,
// trailing text and duplicate keys in any object ("duplicate key \"k\"").
Result<Json> parse(std::string_view text);

class Strict;

// Converts one value to T with the strict rules, naming it `name` in errors. T is bool,
// std::string, a signed or unsigned integer type, double, Json (any non-null value),
// Strict (an object) or std::vector<U> of any of these.
template <class T>
Result<T> as(const Json& value, std::string_view name);

// A reader of one JSON object: each field is asked for once by type, and finish() refuses
// the keys nobody asked for. The object must outlive the reader.
class Strict {
 public:
  // Fails unless `value` is an object; `name` prefixes keys in errors ("" at the top).
  static Result<Strict> object(const Json& value, std::string name = "");

  // A key that must be present and not null.
  template <class T>
  Result<T> required(std::string_view key);
  // A key that may be missing (nullopt); null is refused.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key);
  // A key that may be missing or null (both nullopt).
  template <class T>
  Result<std::optional<T>> nullable(std::string_view key);

  bool has(std::string_view key) const;
  // Fails with "unknown key \"k\"" for the first key that was not asked for.
  Result<void> finish() const;

  const Json& value() const { return *object_; }
  // The name of a key in errors: the reader's name, a dot, the key.
  std::string name_of(std::string_view key) const;

 private:
  Strict(const Json* object, std::string name) : object_(object), name_(std::move(name)) {}
  // The value at `key` (marking it read), or nullptr when missing.
  const Json* take(std::string_view key);

  const Json* object_;
  std::string name_;
  std::set<std::string, std::less<>> seen_;
};

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class U> struct is_vector<std::vector<U>> : std::true_type { using element = U; };
Error type_error(std::string_view name, std::string_view wanted);
Error range_error(std::string_view name);
Result<int64_t> signed_integer(const Json& value, std::string_view name, int64_t min, int64_t max);
Result<uint64_t> unsigned_integer(const Json& value, std::string_view name, uint64_t max);
}  // namespace detail

template <class T>
Result<T> as(const Json& value, std::string_view name) {
  if (value.is_null()) return fail("key \"" + std::string(name) + "\" must not be null");
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(detail::type_error(name, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(detail::type_error(name, "a string"));
    return value.get<std::string>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = TRY(detail::signed_integer(value, name, std::numeric_limits<T>::min(),
                                        std::numeric_limits<T>::max()));
    return static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto v = TRY(detail::unsigned_integer(value, name, std::numeric_limits<T>::max()));
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return fail(detail::type_error(name, "a number"));
    return value.get<double>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, Strict>) {
    return Strict::object(value, std::string(name));
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return fail(detail::type_error(name, "an array"));
    T out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      out.push_back(TRY(as<typename detail::is_vector<T>::element>(
          value[i], std::string(name) + "[" + std::to_string(i) + "]")));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "unsupported JSON field type");
  }
}

template <class T>
Result<T> Strict::required(std::string_view key) {
  const Json* v = take(key);
  if (!v) return fail("missing key \"" + name_of(key) + "\"");
  return as<T>(*v, name_of(key));
}

template <class T>
Result<std::optional<T>> Strict::optional(std::string_view key) {
  const Json* v = take(key);
  if (!v) return std::optional<T>();
  return std::optional<T>(TRY(as<T>(*v, name_of(key))));
}

template <class T>
Result<std::optional<T>> Strict::nullable(std::string_view key) {
  const Json* v = take(key);
  if (!v || v->is_null()) return std::optional<T>();
  return std::optional<T>(TRY(as<T>(*v, name_of(key))));
}

}  // namespace kest::json
