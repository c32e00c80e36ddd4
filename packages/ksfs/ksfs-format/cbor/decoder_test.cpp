/*
 * Runs hand-written hex inputs and encoder-built records through the decoder and compares the
 * values read, or the exact error text. Refusal rows go through `run`, which wraps a reader in
 * `decode` so that leftover bytes count as an error too. Record cases go through `record_of`,
 * which writes keys in the order given and so can produce misordered or repeated tags, and then
 * `read_record`. The decoder borrows its input, so tests that open one directly keep the bytes in
 * a named variable.
 */
#include "ksfs-format/cbor/decoder.h"

#include <gtest/gtest.h>

#include <functional>

#include "ksfs-format/cbor/encoder.h"
#include "ksfs-format/testing/hex_bytes.h"

namespace ksfs_format::cbor {
namespace {

using testing::bytes_of;
using Reader = std::function<Result<void>(Decoder&)>;

// Readers of the table below, each discarding what it read.
template <class F>
Reader discard(F f) {
  // `f` is captured by copy, so the Reader does not depend on the argument it was made from. Only
  // the error gets out; the value is dropped.
  return [f](Decoder& d) -> Result<void> {
    KSFS_TRY(f(d));
    return {};
  };
}
// Refusal rows hold pointers to these readers, so they live at namespace scope and outlast the
// table.
const Reader kUint = discard([](Decoder& d) { return d.uint(); });
const Reader kU32 = discard([](Decoder& d) { return d.u32(); });
const Reader kInt = discard([](Decoder& d) { return d.int_(); });
const Reader kBool = discard([](Decoder& d) { return d.bool_(); });
// Needs no `discard`, since `null` already returns Result<void>; the same goes for `skip` below.
const Reader kNull = [](Decoder& d) { return d.null(); };
const Reader kFloat = discard([](Decoder& d) { return d.float_(); });
const Reader kBytes = discard([](Decoder& d) { return d.bytes(); });
// One byte more than the wrong-length row supplies: its head 4f announces 15 bytes, all present,
// so only the size comparison in `fixed` can refuse it.
const Reader kFixed = discard([](Decoder& d) { return d.fixed<16>(); });
const Reader kText = discard([](Decoder& d) { return d.text(); });
const Reader kHead = discard([](Decoder& d) { return d.head(); });
const Reader kSkip = [](Decoder& d) { return d.skip(); };
const Reader kUintArray = discard([](Decoder& d) { return d.array([](Decoder& e) { return e.uint(); }); });
const Reader kTextMap = discard([](Decoder& d) { return d.text_map([](Decoder& e) { return e.uint(); }); });

Result<void> run(const Reader& reader, const std::vector<uint8_t>& input) {
  // `decode` stores the value it read in a variable, which cannot be void, so the reader is
  // wrapped to return a dummy bool.
  auto result = decode(input, [&](Decoder& d) -> Result<bool> {
    KSFS_TRY(reader(d));
    return true;
  });
  if (!result) return fail(result.error());
  return {};
}

// `bytes` is hex for `bytes_of`, and `text` is the whole error text, so rewording a message in the
// decoder means changing rows here.
struct Refusal {
  const char* bytes;
  const Reader* reader;
  const char* text;
};

// Many rows sit one step past a limit. 18 17 spends an argument byte on 23, which fits in the head
// itself. 3b 80 00 ... stands for -1 - 2^63, one below INT64_MIN. 83 01 02 claims three entries
// with two bytes left, so the count check refuses it, while 82 01 18 passes that check and fails
// inside its second entry. 5b ff ... claims 2^64 - 1 bytes, where adding the length to a 64-bit
// position would wrap around.
TEST(Decoder, RefusesEveryDepartureFromTheCanonicalForm) {
  // The same bytes can give different errors by reader: c0 00 is a refused tag to `head` but an
  // unsupported item to `skip`. The invalid UTF-8 rows cover an overlong form (c0 80), a surrogate
  // (ed a0 80) and a code point above U+10FFFF (f4 90 80 80). A repeated map key reports the
  // ordering error, because keys must be strictly ascending.
  const Refusal cases[] = {
      {"", &kUint, "malformed encoding: truncated"},
      {"", &kSkip, "malformed encoding: truncated"},
      {"00 00", &kUint, "malformed encoding: trailing bytes"},
      {"18 17", &kUint, "malformed encoding: non-shortest integer"},
      {"19 00 ff", &kUint, "malformed encoding: non-shortest integer"},
      {"1a 00 00 ff ff", &kUint, "malformed encoding: non-shortest integer"},
      {"1b 00 00 00 00 ff ff ff ff", &kUint, "malformed encoding: non-shortest integer"},
      {"38 17", &kInt, "malformed encoding: non-shortest integer"},
      {"58 01 00", &kBytes, "malformed encoding: non-shortest integer"},
      {"79 00 01 61", &kText, "malformed encoding: non-shortest integer"},
      {"98 00", &kSkip, "malformed encoding: non-shortest integer"},
      {"19 01", &kUint, "malformed encoding: truncated"},
      {"1c", &kHead, "malformed encoding: reserved additional information"},
      {"1d", &kHead, "malformed encoding: reserved additional information"},
      {"1e", &kHead, "malformed encoding: reserved additional information"},
      {"1f", &kHead, "malformed encoding: indefinite length"},
      {"5f 41 00 ff", &kSkip, "malformed encoding: indefinite length"},
      {"7f 61 61 ff", &kSkip, "malformed encoding: indefinite length"},
      {"9f ff", &kSkip, "malformed encoding: indefinite length"},
      {"bf ff", &kSkip, "malformed encoding: indefinite length"},
      {"c0 00", &kHead, "malformed encoding: tags are not permitted"},
      {"c0 00", &kSkip, "malformed encoding: unsupported item"},
      {"d8 20 00", &kHead, "malformed encoding: tags are not permitted"},
      {"20", &kUint, "malformed encoding: unexpected item type"},
      {"1b 00 00 00 01 00 00 00 00", &kU32, "limit exceeded: u32 range"},
      {"3b 80 00 00 00 00 00 00 00", &kInt, "limit exceeded: i64 range"},
      {"1b 80 00 00 00 00 00 00 00", &kInt, "limit exceeded: i64 range"},
      {"3b 80 00 00 00 00 00 00 00", &kSkip, "limit exceeded: i64 range"},
      {"60", &kInt, "malformed encoding: unexpected item type"},
      {"f6", &kBool, "malformed encoding: expected bool"},
      {"00", &kBool, "malformed encoding: expected bool"},
      {"f5", &kNull, "malformed encoding: expected null"},
      {"f9 3c 00", &kFloat, "malformed encoding: expected float"},
      {"fa 3f 80 00 00", &kFloat, "malformed encoding: expected float"},
      {"00", &kFloat, "malformed encoding: expected float"},
      {"fb 3f f0 00", &kFloat, "malformed encoding: truncated"},
      {"fb 80 00 00 00 00 00 00 00", &kFloat, "malformed encoding: negative zero"},
      {"fb 7f f0 00 00 00 00 00 00", &kFloat, "malformed encoding: non-finite float"},
      {"fb ff f0 00 00 00 00 00 00", &kFloat, "malformed encoding: non-finite float"},
      {"fb 7f f8 00 00 00 00 00 00", &kFloat, "malformed encoding: non-finite float"},
      {"fb 7f f8 00 00 00 00 00 00", &kSkip, "malformed encoding: non-finite float"},
      {"fb 80 00 00 00 00 00 00 00", &kSkip, "malformed encoding: negative zero"},
      {"f9 3c 00", &kSkip, "malformed encoding: unsupported item"},
      {"f7", &kSkip, "malformed encoding: unsupported item"},
      {"f8 20", &kSkip, "malformed encoding: unsupported item"},
      {"60", &kBytes, "malformed encoding: unexpected item type"},
      {"43 01 02", &kBytes, "malformed encoding: truncated"},
      {"5b ff ff ff ff ff ff ff ff", &kBytes, "malformed encoding: truncated"},
      {"4f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e", &kFixed, "malformed encoding: wrong byte length"},
      {"62 c3", &kText, "malformed encoding: truncated"},
      {"62 c0 80", &kText, "malformed encoding: invalid UTF-8"},
      {"63 ed a0 80", &kText, "malformed encoding: invalid UTF-8"},
      {"64 f4 90 80 80", &kText, "malformed encoding: invalid UTF-8"},
      {"61 ff", &kSkip, "malformed encoding: invalid UTF-8"},
      {"83 01 02", &kUintArray, "malformed encoding: container longer than input"},
      {"9b 00 00 00 01 00 00 00 00", &kSkip, "malformed encoding: container longer than input"},
      {"bb ff ff ff ff ff ff ff ff", &kSkip, "malformed encoding: container longer than input"},
      {"82 01 18", &kUintArray, "malformed encoding: truncated"},
      {"a2 61 62 00 61 61 00", &kTextMap, "malformed encoding: map keys not in canonical order"},
      {"a2 61 61 00 61 61 00", &kTextMap, "malformed encoding: map keys not in canonical order"},
      {"a2 62 61 61 00 61 62 00", &kTextMap, "malformed encoding: map keys not in canonical order"},
      {"a1 01 00", &kTextMap, "malformed encoding: unexpected item type"},
      {"a2 01 00 00 00", &kSkip, "malformed encoding: map keys not in canonical order"},
      {"a2 61 61 00 01 00", &kSkip, "malformed encoding: map keys not in canonical order"},
      {"a1 20 00", &kSkip, "malformed encoding: map keys must be integers or text"},
      {"a1 40 00", &kSkip, "malformed encoding: map keys must be integers or text"},
      {"a1 80 00", &kSkip, "malformed encoding: map keys must be integers or text"},
      {"a1 a0 00", &kSkip, "malformed encoding: map keys must be integers or text"},
      {"a1 f4 00", &kSkip, "malformed encoding: map keys must be integers or text"},
      {"a1 f6 00", &kSkip, "malformed encoding: map keys must be integers or text"},
      {"a1 fb 3f f0 00 00 00 00 00 00 00", &kSkip, "malformed encoding: map keys must be integers or text"},
      {"a1 c0 00 00", &kSkip, "malformed encoding: unsupported item"},
      {"a1 f7 00", &kSkip, "malformed encoding: unsupported item"},
  };
  for (const auto& c : cases) {
    auto result = run(*c.reader, bytes_of(c.bytes));
    // ASSERT rather than EXPECT, because the next line asks for an error that a successful result
    // does not have.
    ASSERT_FALSE(result) << c.bytes;
    EXPECT_EQ(result.error().text(), c.text) << c.bytes;
  }
}

TEST(Decoder, ReadsEachKind) {
  // 24 is the smallest value that needs an argument byte, the accepted neighbour of the refused 18
  // 17.
  EXPECT_EQ(decode(bytes_of("18 18"), [](Decoder& d) { return d.uint(); }).value(), 24u);
  EXPECT_EQ(decode(bytes_of("1b ff ff ff ff ff ff ff ff"), [](Decoder& d) { return d.uint(); }).value(),
            UINT64_MAX);
  EXPECT_EQ(decode(bytes_of("1a ff ff ff ff"), [](Decoder& d) { return d.u32(); }).value(), UINT32_MAX);
  // The argument is 2^63 - 1, and -1 - (2^63 - 1) is exactly INT64_MIN; an argument one higher is
  // refused in the table above.
  EXPECT_EQ(decode(bytes_of("3b 7f ff ff ff ff ff ff ff"), [](Decoder& d) { return d.int_(); }).value(),
            INT64_MIN);
  // The argument byte 18 is 24, and -1 - 24 = -25.
  EXPECT_EQ(decode(bytes_of("38 18"), [](Decoder& d) { return d.int_(); }).value(), -25);
  EXPECT_EQ(decode(bytes_of("f5"), [](Decoder& d) { return d.bool_(); }).value(), true);
  EXPECT_EQ(decode(bytes_of("fb bf f8 00 00 00 00 00 00"), [](Decoder& d) { return d.float_(); }).value(), -1.5);
  EXPECT_EQ(decode(bytes_of("fb 00 00 00 00 00 00 00 00"), [](Decoder& d) { return d.float_(); }).value(), 0.0);
  const auto text_input = bytes_of("63 c3 a9 78");
  // Head 63 counts three UTF-8 bytes, although the text has two characters.
  EXPECT_EQ(decode(text_input, [](Decoder& d) { return d.text(); }).value(), "\u00e9x");
  const auto input = bytes_of("42 01 02");
  auto slice = decode(input, [](Decoder& d) { return d.bytes(); }).value();
  // The offset of 1 steps over the head byte 42; equal addresses show that nothing was copied.
  EXPECT_EQ(slice.data(), input.data() + 1) << "byte strings are borrowed";
  EXPECT_EQ(decode(bytes_of("83 01 02 03"), [](Decoder& d) { return d.array([](Decoder& e) { return e.uint(); }); })
                .value(),
            (std::vector<uint64_t>{1, 2, 3}));
  // b before aa: the shorter key first.
  const auto map_input = bytes_of("a2 61 62 01 62 61 61 02");
  // The keys in `map` are views into `map_input`, which has to stay alive until the checks below
  // are done.
  auto map = decode(map_input,
                    [](Decoder& d) { return d.text_map([](Decoder& e) { return e.uint(); }); })
                 .value();
  // Stops here on a wrong size, so the indexing below stays in range.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].first, "b");
  EXPECT_EQ(map[1].first, "aa");
  // skip takes whole permitted items, integer keys before text keys.
  EXPECT_TRUE(run(kSkip, bytes_of("a3 00 f6 18 18 80 61 61 a1 61 62 fb 3f f0 00 00 00 00 00 00")));
}

TEST(Decoder, TextKeyOrderIsLengthThenBytes) {
  EXPECT_EQ(text_key_order("b", "aa"), std::strong_ordering::less);
  EXPECT_EQ(text_key_order("aa", "b"), std::strong_ordering::greater);
  EXPECT_EQ(text_key_order("ab", "aa"), std::strong_ordering::greater);
  // Both keys are two bytes long, so the bytes decide: c3 must rank above 7a ('z'). Comparing them
  // as signed chars would make c3 negative and reverse the result.
  EXPECT_EQ(text_key_order("\xc3\xa9", "zz"), std::strong_ordering::greater);
  EXPECT_EQ(text_key_order("ab", "ab"), std::strong_ordering::equal);
}

// 0x81 is an array head with count 1, so each level holds the next and the last holds the integer
// 0: two levels give 81 81 00, which is [[0]].
std::vector<uint8_t> nested_arrays(size_t levels) {
  std::vector<uint8_t> out(levels, 0x81);
  out.push_back(0x00);
  return out;
}

// The limit is inclusive, and the innermost integer does not count as a level: 32 arrays around it
// pass and 33 fail.
TEST(Decoder, NestingDepthIsLimitedTo32) {
  EXPECT_TRUE(run(kSkip, nested_arrays(32)));
  auto deeper = run(kSkip, nested_arrays(33));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().text(), "limit exceeded: nesting depth");
}

TEST(Decoder, ItemCountIsLimited) {
  // An array of 2^20 zeros takes 2^20 + 1 heads.
  std::vector<uint8_t> input = {0x9a, 0x00, 0x10, 0x00, 0x00};
  // The zeros are really present, so the container count matches the input and the item limit is
  // what refuses it.
  input.resize(input.size() + (1u << 20), 0x00);
  auto result = run(kSkip, input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "limit exceeded: item count");
  // One entry fewer fits.
  std::vector<uint8_t> fits = {0x9a, 0x00, 0x0f, 0xff, 0xff};
  // 2^20 - 1 entries plus the array's own head make exactly 2^20 items, which is still allowed.
  fits.resize(fits.size() + (1u << 20) - 1, 0x00);
  EXPECT_TRUE(run(kSkip, fits));
}

// Records: keys written as given (the encoder would sort them).
std::vector<uint8_t> record_of(std::initializer_list<uint64_t> keys) {
  // Uses `map` and `uint` directly, since `record` would stop the process on the repeated tag that
  // one case needs.
  Encoder e;
  e.map(keys.size());
  for (uint64_t key : keys) {
    e.uint(key);
    // The value repeats the key, which lets `read_record` check that a value came from the field
    // it asked for.
    e.uint(key);
  }
  return std::move(e).finish();
}

// Opens the record and asks for `asked` in order, then ends it.
Result<void> read_record(const std::vector<uint8_t>& input, bool lenient, std::initializer_list<uint64_t> asked) {
  Decoder d(input);
  // The record keeps a pointer to `d`, so `d` is declared first and outlives it.
  auto record = KSFS_TRY(lenient ? d.record() : d.strict_record());
  for (uint64_t tag : asked) {
    const uint64_t value = KSFS_TRY(record.required_uint(tag));
    EXPECT_EQ(value, tag);
  }
  KSFS_TRY(record.end());
  // This path does not go through `decode`, so it makes the trailing-bytes check itself.
  if (!d.at_end()) return fail(Error::malformed("trailing bytes"));
  return {};
}

// An initializer_list does not own its elements. Brace-initializing the array of cases directly
// keeps the lists alive as long as the array; rows copied to somewhere longer-lived would dangle.
struct RecordCase {
  std::initializer_list<uint64_t> keys;
  bool lenient;
  std::initializer_list<uint64_t> asked;
  const char* text;  // nullptr: accepted
};

// The error depends on where the stray field lies. With 0 and 2 asked, a field 1 is met on the way
// to 2 and is unknown, while a field 3 in its place shows that 2 is missing. A field left over
// above the highest tag asked is reported as newer, with that highest tag in brackets; if nothing
// was asked there is no such tag, so field 1 is plainly unknown.
TEST(RecordReader, ReadsFieldsInOrderAndRefusesTheRest) {
  // Tag 128 starts the extension range: a lenient reader asked for 0 and 140 skips 130 on the way,
  // but 5 is refused even when lenient.
  const RecordCase cases[] = {
      {{0, 1, 2}, false, {0, 1, 2}, nullptr},
      {{0, 2, 1}, true, {0, 2}, "malformed encoding: record tags not strictly ascending"},
      {{0, 0}, true, {0}, "malformed encoding: record tags not strictly ascending"},
      {{0, 1, 2, 3, 4}, false, {0, 1, 2, 3}, "record field 4 is newer than this build reads (3); upgrade it"},
      {{0, 1, 200}, true, {0, 1}, nullptr},
      {{0, 1, 128, 129}, true, {0, 1}, nullptr},
      {{0, 1, 200}, false, {0, 1}, "record field 200 is newer than this build reads (1); upgrade it"},
      {{0, 1, 5}, true, {0, 1}, "record field 5 is newer than this build reads (1); upgrade it"},
      {{0, 1, 3}, true, {0, 2}, "unknown field 1"},
      {{0, 1, 3}, false, {0, 2}, "unknown field 1"},
      {{0, 3}, false, {0, 2}, "missing field 2"},
      {{0}, false, {0, 1}, "missing field 1"},
      {{1}, false, {}, "unknown field 1"},
      {{0, 2, 130}, true, {0, 2}, nullptr},
      {{0, 2, 130}, false, {0, 2}, "record field 130 is newer than this build reads (2); upgrade it"},
      {{0, 130, 140}, true, {0, 140}, nullptr},
      {{0, 130, 140}, false, {0, 140}, "unknown field 130"},
  };
  for (const auto& c : cases) {
    auto result = read_record(record_of(c.keys), c.lenient, c.asked);
    std::string keys;
    for (auto k : c.keys) keys += std::to_string(k) + " ";
    if (c.text == nullptr) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a success.
      EXPECT_TRUE(result) << keys << result.error().text();
    } else {
      ASSERT_FALSE(result) << keys;
      EXPECT_EQ(result.error().text(), c.text) << keys;
    }
  }
}

TEST(RecordReader, PeekPassAndSkipRest) {
  {
    // An optional field looked at first, then read.
    auto input = record_of({0, 1});
    Decoder d(input);
    auto record = d.strict_record().value();
    EXPECT_EQ(record.required_uint(0).value(), 0u);
    EXPECT_EQ(record.peek_tag().value(), std::optional<uint64_t>(1));
    // The second look must give the same tag: peeking leaves the key pending, and `required_uint`
    // then takes it without reading another.
    EXPECT_EQ(record.peek_tag().value(), std::optional<uint64_t>(1));
    EXPECT_EQ(record.required_uint(1).value(), 1u);
    EXPECT_EQ(record.peek_tag().value(), std::nullopt);
    EXPECT_TRUE(record.end());
  }
  {
    // A lenient reader passes an extension field; a strict one refuses it.
    auto input = record_of({0, 150});
    for (bool lenient : {true, false}) {
      // A fresh decoder for each mode, since reading moves its position.
      Decoder d(input);
      auto record = (lenient ? d.record() : d.strict_record()).value();
      EXPECT_EQ(record.required_uint(0).value(), 0u);
      // Peeking reports the tag in both modes; the refusal comes only from `pass`.
      EXPECT_EQ(record.peek_tag().value(), std::optional<uint64_t>(150));
      auto passed = record.pass(150);
      if (lenient) {
        EXPECT_TRUE(passed);
        EXPECT_TRUE(record.end());
        EXPECT_TRUE(d.at_end());
      } else {
        ASSERT_FALSE(passed);
        EXPECT_EQ(passed.error().text(), "record field 150 is newer than this build reads (0); upgrade it");
      }
    }
  }
  {
    // skip_rest leaves the decoder after the record and still checks the keys.
    Encoder e;
    e.array(2);
    // `raw` places the finished record as the first array entry, and the 9 after it shows where
    // the decoder stands afterwards.
    e.raw(record_of({0, 1, 7, 300}));
    e.uint(9);
    auto input = std::move(e).finish();
    Decoder d(input);
    ASSERT_EQ(d.container(4).value(), 2u);
    auto record = d.strict_record().value();
    EXPECT_EQ(record.required_uint(0).value(), 0u);
    EXPECT_EQ(record.peek_tag().value(), std::optional<uint64_t>(1));
    // Field 1 is pending here, its key consumed but its value not, so skipping must start with
    // that value. Unasked tags 7 and 300 pass even though the record is strict.
    EXPECT_TRUE(record.skip_rest());
    EXPECT_EQ(d.uint().value(), 9u);
    // Pairs with the `container` call above, which entered the array by hand.
    d.leave();
    EXPECT_TRUE(d.at_end());

    auto bad = record_of({0, 2, 1});
    Decoder b(bad);
    auto r = b.record().value();
    auto skipped = r.skip_rest();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().text(), "malformed encoding: record tags not strictly ascending");
  }
  {
    // Record keys must be unsigned integers.
    auto input = bytes_of("a1 61 61 00");
    Decoder d(input);
    // Opening succeeds because only the map head is read; the text key is met by `peek_tag`.
    auto record = d.record().value();
    auto key = record.peek_tag();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "malformed encoding: unexpected item type");
  }
}

}  // namespace
}  // namespace ksfs_format::cbor
