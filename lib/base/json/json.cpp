/*
 * Turns text into Json values and back, and reads objects field by field with errors that name the
 * key. parse() catches duplicate keys while the library still sees them one by one. A Strict then
 * records in seen_ each key it is asked for, and finish() compares that set with the object, so it
 * must come after the last read. The integer helpers in detail do the range checks for the as()
 * template.
 */
#include "base/json/json.h"

#include <cmath>
#include <vector>

namespace kest::json {

namespace {

// Thrown from the parser callback to stop at a duplicate key; caught in parse().
struct DuplicateKey {
  std::string key;
};

std::string quote_key(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

}  // namespace

Result<std::string> dump(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return fail(std::string("cannot write JSON: ") + e.what());
  }
}

// `open` works as a stack whose top belongs to the innermost container. In {"a":{"k":1},"k":2} the
// inner set is popped before the second "k" arrives, so that one is new to the outer set.
Result<Json> parse(std::string_view text) {
  // One set of keys per open object or array (arrays keep an empty set).
  std::vector<std::set<std::string, std::less<>>> open;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // insert() reports false for a key already in the set. Throwing ends the parse there, as
        // returning false would merely drop the value.
        if (open.empty() || !open.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return fail("duplicate key " + quote_key(d.key));
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    // A text without the closing "] " is kept whole.
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail("invalid JSON: " + std::string(what));
  }
}

Result<Strict> Strict::object(const Json& value, std::string name) {
  if (!value.is_object()) {
    if (name.empty()) return fail("the JSON value must be an object");
    return fail(detail::type_error(name, "an object"));
  }
  return Strict(&value, std::move(name));
}

std::string Strict::name_of(std::string_view key) const {
  if (name_.empty()) return std::string(key);
  return name_ + "." + std::string(key);
}

// The key counts as read even when its conversion fails later. The pointer leads into the caller's
// object and is no copy.
const Json* Strict::take(std::string_view key) {
  auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  seen_.emplace(key);
  return &*it;
}

// Does not mark the key: one that is merely tested here is still unknown to finish().
bool Strict::has(std::string_view key) const { return object_->contains(key); }

Result<void> Strict::finish() const {
  for (const auto& [key, value] : object_->items()) {
    if (!seen_.contains(key)) return fail("unknown key " + quote_key(name_of(key)));
  }
  return {};
}

namespace detail {

Error type_error(std::string_view name, std::string_view wanted) {
  return Error("key " + quote_key(name) + " must be " + std::string(wanted));
}

Error range_error(std::string_view name) { return Error("key " + quote_key(name) + " is out of range"); }

namespace {
// A float whose value is a whole number too large for any 64-bit integer: written as an
// integer that did not fit, rather than a float posing as one.
bool oversized_whole(const Json& value) {
  // 18446744073709551616 (2^64) is parsed as a float and gives true, so the error speaks of range.
  // 1e2 is whole but small, gives false and is refused as not an integer.
  if (!value.is_number_float()) return false;
  double v = value.get<double>();
  return std::isfinite(v) && v == std::floor(v) && (v >= 0x1p64 || v < -0x1p63);
}
}  // namespace

Result<int64_t> signed_integer(const Json& value, std::string_view name, int64_t min, int64_t max) {
  if (oversized_whole(value)) return fail(range_error(name));
  if (!value.is_number_integer()) return fail(type_error(name, "an integer"));
  // The parser stores non-negative integers as unsigned. They are compared as uint64_t before the
  // cast, since a value above INT64_MAX would turn negative.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) return fail(range_error(name));
    return static_cast<int64_t>(v);
  }
  int64_t v = value.get<int64_t>();
  if (v < min || v > max) return fail(range_error(name));
  return v;
}

Result<uint64_t> unsigned_integer(const Json& value, std::string_view name, uint64_t max) {
  if (oversized_whole(value)) return fail(range_error(name));
  if (!value.is_number_integer()) return fail(type_error(name, "an integer"));
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > max) return fail(range_error(name));
    return v;
  }
  int64_t v = value.get<int64_t>();
  // The sign is tested first: cast to uint64_t, -1 would become the largest value and pass a `max`
  // of UINT64_MAX.
  if (v < 0 || static_cast<uint64_t>(v) > max) return fail(range_error(name));
  return static_cast<uint64_t>(v);
}

}  // namespace detail
}  // namespace kest::json
