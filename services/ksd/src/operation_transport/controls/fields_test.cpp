// The field walk of the control checks: payloads of one field, unknown numbers and
// groups, and the decode faults of malformed keys and values.
#include "operation_transport/controls/fields.h"

#include <gtest/gtest.h>

namespace ksd::operation_transport::fields {
namespace {

using compute::wire::WireType;

std::string key(uint32_t number, WireType type) {
  std::string out;
  compute::wire::put_key(out, number, type);
  return out;
}
std::string ld(uint32_t number, std::string_view bytes) {
  std::string out;
  compute::wire::put_length_delimited(out, number, bytes);
  return out;
}

TEST(Fields, NestedFindsEveryOccurrenceAndSkipsTheRest) {
  std::string message = ld(6, "a") + key(1, WireType::Varint) + "\x05" + ld(6, "bc") + key(3, WireType::StartGroup) +
                        key(1, WireType::ThirtyTwoBit) + "abcd" + key(3, WireType::EndGroup) + ld(6, "");
  auto found = nested(message, 6, "MALFORMED_INPUT");
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, (std::vector<std::string_view>{"a", "bc", ""}));
  EXPECT_TRUE(nested("", 6, "MALFORMED_INPUT")->empty());
}

TEST(Fields, Faults) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string nested_error;  // nested(bytes, 6, "MALFORMED_INPUT")
    std::string known_error;   // known_fields(bytes, 6); empty: accepted
  } cases[] = {
      {"field 6 as a varint", key(6, WireType::Varint) + "\x01", "MALFORMED_INPUT", ""},
      {"field 6 overruns", key(6, WireType::LengthDelimited) + "\x05" + "ab", "MALFORMED_INPUT", "failed to decode Protobuf message: buffer underflow"},
      {"field 7", ld(7, "x"), "", "FEATURE_UNAVAILABLE"},
      {"a group", key(2, WireType::StartGroup) + key(2, WireType::EndGroup), "", "FEATURE_UNAVAILABLE"},
      {"field number 0", std::string("\x02\x00", 2), "failed to decode Protobuf message: invalid tag value: 0",
       "failed to decode Protobuf message: invalid tag value: 0"},
      {"wire type 7", std::string("\x0f"), "failed to decode Protobuf message: invalid wire type value: 7",
       "failed to decode Protobuf message: invalid wire type value: 7"},
      {"truncated varint", key(1, WireType::Varint) + "\x80", "failed to decode Protobuf message: invalid varint",
       "failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    auto n = nested(c.bytes, 6, "MALFORMED_INPUT");
    if (c.nested_error.empty()) {
      EXPECT_TRUE(n) << c.name << ": " << n.error().chain();
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().message(), c.nested_error) << c.name;
    }
    auto k = known_fields(c.bytes, 6);
    if (c.known_error.empty()) {
      EXPECT_TRUE(k) << c.name << ": " << k.error().chain();
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error().message(), c.known_error) << c.name;
    }
  }
}

TEST(Fields, DeepGroupsHitTheNestingLimit) {
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += key(1, WireType::StartGroup);
  for (int i = 0; i < 101; ++i) deep += key(1, WireType::EndGroup);
  auto n = nested(deep, 6, "MALFORMED_INPUT");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "failed to decode Protobuf message: recursion limit reached");
}

}  // namespace
}  // namespace ksd::operation_transport::fields
