/*
 * Compares the encoder's output byte for byte with hand-written hex, then checks two rules of
 * records: the order of adding fields does not show in the output, and a repeated tag ends the
 * process. Each table row pairs a function that writes to an empty Encoder with the bytes it must
 * leave there.
 */
#include "ksfs-format/cbor/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ksfs-format/testing/hex_bytes.h"

namespace ksfs_format::cbor {
namespace {

using testing::bytes_of;

struct Case {
  const char* what;
  std::function<void(Encoder&)> write;
  const char* bytes;
};

// The integer rows sit on both sides of each change of head size: 23 fits in the head, 24 takes
// one more byte, 256 two, 65536 four and 2^32 eight.
TEST(Encoder, WritesTheCanonicalForms) {
  const Case cases[] = {
      {"uint 0", [](Encoder& e) { e.uint(0); }, "00"},
      {"uint 23", [](Encoder& e) { e.uint(23); }, "17"},
      {"uint 24", [](Encoder& e) { e.uint(24); }, "18 18"},
      {"uint 255", [](Encoder& e) { e.uint(255); }, "18 ff"},
      {"uint 256", [](Encoder& e) { e.uint(256); }, "19 01 00"},
      {"uint 65535", [](Encoder& e) { e.uint(65535); }, "19 ff ff"},
      {"uint 65536", [](Encoder& e) { e.uint(65536); }, "1a 00 01 00 00"},
      {"uint 2^32-1", [](Encoder& e) { e.uint(4294967295ULL); }, "1a ff ff ff ff"},
      {"uint 2^32", [](Encoder& e) { e.uint(4294967296ULL); }, "1b 00 00 00 01 00 00 00 00"},
      {"uint max", [](Encoder& e) { e.uint(UINT64_MAX); }, "1b ff ff ff ff ff ff ff ff"},
      {"int -1", [](Encoder& e) { e.int_(-1); }, "20"},
      {"int -24", [](Encoder& e) { e.int_(-24); }, "37"},
      {"int -25", [](Encoder& e) { e.int_(-25); }, "38 18"},
      {"int 7", [](Encoder& e) { e.int_(7); }, "07"},
      {"int min", [](Encoder& e) { e.int_(INT64_MIN); }, "3b 7f ff ff ff ff ff ff ff"},
      {"false", [](Encoder& e) { e.bool_(false); }, "f4"},
      {"true", [](Encoder& e) { e.bool_(true); }, "f5"},
      {"null", [](Encoder& e) { e.null(); }, "f6"},
      {"float 1.0", [](Encoder& e) { e.float_(1.0); }, "fb 3f f0 00 00 00 00 00 00"},
      {"float -0.0", [](Encoder& e) { e.float_(-0.0); }, "fb 00 00 00 00 00 00 00 00"},
      {"float 0.0", [](Encoder& e) { e.float_(0.0); }, "fb 00 00 00 00 00 00 00 00"},
      {"float -1.5", [](Encoder& e) { e.float_(-1.5); }, "fb bf f8 00 00 00 00 00 00"},
      {"bytes empty", [](Encoder& e) { e.bytes({}); }, "40"},
      {"bytes 01 02", [](Encoder& e) { e.bytes(bytes_of("01 02")); }, "42 01 02"},
      {"text empty", [](Encoder& e) { e.text(""); }, "60"},
      {"text abc", [](Encoder& e) { e.text("abc"); }, "63 61 62 63"},
      {"array empty", [](Encoder& e) { e.array(0); }, "80"},
      {"map head", [](Encoder& e) { e.map(2); }, "a2"},
      {"head 7/24", [](Encoder& e) { e.head(7, 24); }, "f8 18"},
      {"raw", [](Encoder& e) { e.raw(bytes_of("83 01 02 03")); }, "83 01 02 03"},
      {"record empty", [](Encoder& e) { e.record([](RecordWriter&) {}); }, "a0"},
      {"record out of order",
       [](Encoder& e) {
         e.record([](RecordWriter& r) {
           // Added first but written last: a2, then 00 02 for tag 0, then 01 01.
           r.uint(1, 1);
           r.uint(0, 2);
         });
       },
       "a2 00 02 01 01"},
      {"record fields of each kind",
       [](Encoder& e) {
         // Tags sort as numbers, giving 1, 2, 24, 300. Keys grow with the tag: 24 is written 18 18
         // and 300 is 19 01 2c. The value 21 is -2, stored as argument 1.
         e.record([](RecordWriter& r) {
           r.bool_(300, true);
           r.text(2, "x");
           r.bytes(1, bytes_of("ff"));
           r.field(24, [](Encoder& f) { f.int_(-2); });
         });
       },
       "a4 01 41 ff 02 61 78 18 18 21 19 01 2c f5"},
  };
  for (const auto& c : cases) {
    Encoder e;
    c.write(e);
    EXPECT_EQ(e.buffer(), bytes_of(c.bytes)) << c.what;
  }
}

TEST(Encoder, RecordOrderDoesNotDependOnTheOrderOfAdding) {
  Encoder up, down;
  up.record([](RecordWriter& r) {
    for (uint64_t tag = 0; tag < 30; ++tag) r.uint(tag * 1000, tag);
  });
  down.record([](RecordWriter& r) {
    // Tests before decrementing, so the body sees 29 down to 0 and the unsigned counter ends the
    // loop without using a wrapped value.
    for (uint64_t tag = 30; tag-- > 0;) r.uint(tag * 1000, tag);
  });
  EXPECT_EQ(up.buffer(), down.buffer());
}

TEST(EncoderDeathTest, DuplicateRecordTagStopsTheProcess) {
  // The statement runs in a child process, so the abort does not end the test run; the message is
  // matched against its stderr.
  EXPECT_DEATH(
      {
        Encoder e;
        e.record([](RecordWriter& r) {
          r.uint(3, 1);
          // A different type and value under tag 3 still collides, since only tags are compared.
          r.text(3, "again");
        });
      },
      "duplicate record tag");
}

}  // namespace
}  // namespace ksfs_format::cbor
