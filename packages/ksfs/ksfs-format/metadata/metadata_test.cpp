/*
 * Checks how metadata values and property maps are encoded, decoded and limited. The Value tests
 * compare encodings with fixed bytes and feed the decoder input it must refuse; the Properties
 * tests cover key rules, depth and total size. Decoding and validation are separate steps:
 * Properties::decode accepts keys that validate_key refuses, so limits on properties take effect
 * only through validate.
 */
#include <gtest/gtest.h>

#include "ksfs-format/metadata/properties.h"
#include "ksfs-format/metadata/value.h"
#include "ksfs-format/testing/hex_bytes.h"

namespace ksfs_format::metadata {
namespace {

using testing::bytes_of;

// The empty array is already level 1, so the loop wraps it levels - 1 times and nested_arrays(8)
// has depth 8.
Value nested_arrays(int levels) {
  Value v = Array{};
  for (int i = 1; i < levels; ++i) v = Array{v};
  return v;
}

std::vector<uint8_t> encoded(const Value& v) {
  cbor::Encoder e;
  v.encode(e);
  return std::move(e).finish();
}

TEST(Value, EncodesEachKind) {
  Map map;
  // Alphabetical order would put a.xy first, so this pair of keys shows that the shorter encoded
  // key goes first.
  map["a.xy"] = Value(int64_t{1});
  map["b.x"] = Value(std::string("t"));
  // -25 is stored as -1 - 24, hence the 18 (hex for 24). Negative zero is written with the bytes
  // of positive zero.
  const std::pair<Value, const char*> cases[] = {
      {Value(), "f6"},
      {Value(true), "f5"},
      {Value(int64_t{-25}), "38 18"},
      {Value(*Finite::create(-0.0)), "fb 00 00 00 00 00 00 00 00"},
      {Value(*Finite::create(2.5)), "fb 40 04 00 00 00 00 00 00"},
      {Value(std::string("abc")), "63 61 62 63"},
      {Value(Array{Value(int64_t{1}), Value()}), "82 01 f6"},
      // b.x (3 bytes) before a.xy (4 bytes).
      {Value(map), "a2 63 62 2e 78 61 74 64 61 2e 78 79 01"},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(encoded(value), bytes_of(bytes)) << bytes;
    // The prefix matches the negative zero case alone; its sign is lost in encoding, so it is left
    // out of the round trip.
    if (std::string(bytes).rfind("fb 00", 0) != 0) {
      EXPECT_EQ(cbor::decode(bytes_of(bytes), Value::decode).value(), value) << bytes;
    }
  }
}

TEST(Value, FiniteRefusesInfinitiesAndNan) {
  // Close to the largest double but still finite, so size alone is no reason to refuse.
  EXPECT_TRUE(Finite::create(1e308));
  EXPECT_FALSE(Finite::create(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Finite::create(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Finite::create(std::numeric_limits<double>::quiet_NaN()));
}

TEST(Value, DecodeRefusals) {
  // Byte strings are refused at the top level and inside arrays and maps alike. Negative zero is
  // refused here although the encoder accepts it, because the encoder never writes that form. The
  // integer case is 2^63, one more than int64_t can hold.
  const std::pair<const char*, const char*> cases[] = {
      {"", "malformed encoding: truncated"},
      {"41 00", "invalid value: byte strings are not metadata values"},
      {"82 01 41 00", "invalid value: byte strings are not metadata values"},
      {"a1 61 61 40", "invalid value: byte strings are not metadata values"},
      {"c0 00", "malformed encoding: unsupported item"},
      {"f7", "malformed encoding: unsupported item"},
      {"f9 00 00", "malformed encoding: unsupported item"},
      {"fb 80 00 00 00 00 00 00 00", "malformed encoding: negative zero"},
      {"fb 7f f0 00 00 00 00 00 00", "malformed encoding: non-finite float"},
      {"1b 80 00 00 00 00 00 00 00", "limit exceeded: i64 range"},
      {"a2 61 62 00 61 61 00", "malformed encoding: map keys not in canonical order"},
      {"a1 01 00", "malformed encoding: unexpected item type"},
  };
  for (const auto& [bytes, text] : cases) {
    auto v = cbor::decode(bytes_of(bytes), Value::decode);
    ASSERT_FALSE(v) << bytes;
    EXPECT_EQ(v.error().text(), text) << bytes;
  }
  // Each 0x81 opens an array of one item, so this is 33 arrays around a null. The decoder's own
  // nesting limit stops it, apart from the lower depth limit in Properties::validate.
  std::vector<uint8_t> deep(33, 0x81);
  deep.push_back(0xf6);
  auto v = cbor::decode(deep, Value::decode);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "limit exceeded: nesting depth");
}

TEST(Value, Depth) {
  // Scalars count 0 and a container counts 1 even when empty; the map below adds 1 to two nested
  // arrays and gives 3.
  EXPECT_EQ(Value(int64_t{3}).depth(), 0u);
  EXPECT_EQ(Value(Array{}).depth(), 1u);
  EXPECT_EQ(Value(Map{}).depth(), 1u);
  EXPECT_EQ(nested_arrays(8).depth(), 8u);
  Map m;
  m["k"] = Value(Array{Value(Array{})});
  EXPECT_EQ(Value(m).depth(), 3u);
}

TEST(Properties, KeyRules) {
  // 2 + 126 = 128 characters, the longest key accepted; one more is refused below.
  const std::string k128 = "a." + std::string(126, 'b');
  struct Case {
    std::string key;
    bool allow_reserved;
    const char* text;  // nullptr: accepted
  };
  // The empty key reports its length and not the absent namespace, so length is checked first.
  // "systems.x" passes because a reserved name must match the whole part before the first dot.
  const Case cases[] = {
      {"a.b", false, nullptr},
      {"a.b.c", false, nullptr},
      {"x-1_2.y-_9", false, nullptr},
      {k128, false, nullptr},
      {k128 + "b", false, "invalid value: metadata key length"},
      {"", false, "invalid value: metadata key length"},
      {"ab", false, "invalid value: metadata key needs a namespace"},
      {".b", false, "invalid value: metadata key characters"},
      {"a.", false, "invalid value: metadata key characters"},
      {"A.b", false, "invalid value: metadata key characters"},
      {"a.b c", false, "invalid value: metadata key characters"},
      {"a.\xc3\xa9", false, "invalid value: metadata key characters"},
      {"system.x", false, "invalid value: reserved metadata namespace"},
      {"ksfs.x", false, "invalid value: reserved metadata namespace"},
      {"system.x", true, nullptr},
      {"ksfs.x", true, nullptr},
      {"systems.x", false, nullptr},
      {"systems.x", true, nullptr},
  };
  for (const auto& c : cases) {
    auto ok = validate_key(c.key, c.allow_reserved);
    if (c.text == nullptr) {
      EXPECT_TRUE(ok) << c.key;
    } else {
      ASSERT_FALSE(ok) << c.key;
      EXPECT_EQ(ok.error().text(), c.text) << c.key;
    }
  }
}

TEST(Properties, DepthAndSizeLimits) {
  Properties p;
  // The limit applies to each value by itself: 8 levels pass although the surrounding map would
  // make 9.
  p.entries["a.b"] = nested_arrays(8);
  EXPECT_TRUE(p.validate(false));
  p.entries["a.b"] = nested_arrays(9);
  EXPECT_EQ(p.validate(false).error().text(), "limit exceeded: metadata depth");

  // a1 63 "a.b" 79 hh hh text: 1 + 4 + 3 bytes around the text.
  Properties big;
  // The limit covers the whole encoding and not the text alone: 16376 + 8 = 16384 bytes pass, and
  // one more character is refused.
  big.entries["a.b"] = Value(std::string(16384 - 8, 'x'));
  EXPECT_EQ(big.encoded().size(), 16384u);
  EXPECT_TRUE(big.validate(false));
  big.entries["a.b"] = Value(std::string(16384 - 7, 'x'));
  EXPECT_EQ(big.validate(false).error().text(), "limit exceeded: metadata size");

  // Keys are checked before values, in key order.
  Properties both;
  // Both the key and the value break a rule, so the error text shows which check ran first.
  both.entries["Z.z"] = nested_arrays(9);
  EXPECT_EQ(both.validate(false).error().text(), "invalid value: metadata key characters");
}

TEST(Properties, DecodeNeedsAMap) {
  auto p = cbor::decode(bytes_of("a1 63 61 2e 62 f5"), Properties::decode).value();
  EXPECT_EQ(p.entries.at("a.b"), Value(true));
  // Encoding the decoded map gives back the same bytes.
  EXPECT_EQ(p.encoded(), bytes_of("a1 63 61 2e 62 f5"));
  auto array = cbor::decode(bytes_of("80"), Properties::decode);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text(), "invalid value: properties must be a map");
  // Decoding applies no key rules.
  EXPECT_TRUE(cbor::decode(bytes_of("a1 61 41 f5"), Properties::decode));
}

}  // namespace
}  // namespace ksfs_format::metadata
