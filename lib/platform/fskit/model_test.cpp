/*
 * Checks the model's rules without a volume or a host: which names have a string form, which
 * results the makers refuse, and when an item lets a reclaim block run. Items are built bare, and
 * a gate is attached only where a refusal is wanted.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fskit/results.h"
#include "platform/fskit/volume.h"

namespace kest::platform::fskit {
namespace {

// The bytes must come back unchanged even where the string form is refused. The NUL case passes
// its length, 3, because a plain literal would end at the NUL and become "a".
TEST(FileName, StringFormOnlyForUtf8) {
  struct Case {
    std::string bytes;
    bool text;
  } cases[] = {
      {"plain.txt", true},       {"caf\xc3\xa9", true},   {"\xf0\x9f\x98\x80", true},
      {"\xff", false},           {"caf\xc3", false},      {"\xc0\xaf", false},  // overlong
      {"\xed\xa0\x80", false},   {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileName(c.bytes).string().has_value(), c.text) << c.bytes;
    EXPECT_EQ(FileName(c.bytes).bytes(), c.bytes);
  }
}

// The smallest set the makers accept; the cases below clear one valid bit at a time from a copy of
// it.
ItemAttributes file_attributes() {
  ItemAttributes a;
  a.valid = attribute_type | attribute_file_id;
  a.type = ItemType::file;
  a.file_id = 7;
  return a;
}

TEST(Results, MakersRefuseWhatCannotBeAnswered) {
  auto item = std::make_shared<Item>();
  auto good = file_attributes();
  ItemAttributes untyped = good;
  // The type field still says file; only its valid bit is gone, which shows that the bit counts
  // and not the leftover value.
  untyped.valid = attribute_file_id;
  ItemAttributes no_id = good;
  no_id.valid = attribute_type;

  EXPECT_TRUE(LookupItemResult::make(item, FileName("a"), good));
  EXPECT_FALSE(LookupItemResult::make(nullptr, FileName("a"), good));
  EXPECT_FALSE(LookupItemResult::make(item, FileName(""), good));
  EXPECT_FALSE(LookupItemResult::make(item, FileName("a"), untyped));
  EXPECT_FALSE(GetAttributesResult::make(no_id));
  EXPECT_FALSE(ActivateResult::make(nullptr));
  EXPECT_TRUE(CreateItemResult::make(item, FileName("a"), good, good, std::nullopt));
  EXPECT_FALSE(CreateItemResult::make(item, FileName("a"), good, untyped, FreeSpace{1}));
  EXPECT_TRUE(RenameItemResult::make(FileName("b"), good, good, good, std::nullopt, std::nullopt));
  EXPECT_FALSE(RenameItemResult::make(FileName("b"), good, good, good, untyped, std::nullopt));
  EXPECT_FALSE(RemoveItemResult::make(untyped, good, std::nullopt));
  EXPECT_FALSE(ListXattrsResult::make({FileName("ok"), FileName("")}));
}

TEST(Item, UnservedItemsAreAlwaysReclaimed) {
  Item item;
  int ran = 0;
  EXPECT_TRUE(item.try_reclaim([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

// Never runs the block, so a count of 0 proves the item left the decision to the gate.
class RefusingGate : public ReclaimGate {
 public:
  bool try_reclaim(Item&, const std::function<void()>&) override { return false; }
};

TEST(Item, AGateMayRefuseWithoutRunningTheBlock) {
  auto gate = std::make_shared<RefusingGate>();
  Item item;
  item.set_gate(gate);
  int ran = 0;
  EXPECT_FALSE(item.try_reclaim([&] { ++ran; }));
  EXPECT_EQ(ran, 0);
  // The item holds the gate weakly, so dropping this last reference destroys it.
  gate.reset();  // the host is gone: nothing holds the item any more
  EXPECT_TRUE(item.try_reclaim([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kest::platform::fskit
