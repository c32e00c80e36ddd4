/*
 * Checks the Base64, UUID, hexadecimal and UTF-8 conversions. Fixed tables pin down exact output
 * and the refusal of malformed input, while random values are sent out and back to show that
 * nothing is lost. Table loops print the offending input on most failures of a refusal or validity
 * check, so a broken row can be found.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/encoding/uuid.h"

namespace kest::encoding {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Rows are checked in both directions, padded in the standard alphabet and bare in the URL one.
// Their lengths leave zero, one or two bytes after the last full group. The bytes FB FF BF split
// into the digits 62, 63, 62, 63, the two on which the alphabets differ.
TEST(Base64, KnownTextsInEachForm) {
  struct Case {
    std::string_view bytes, standard_padded, url_bare;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, A::standard, P::padded), c.standard_padded);
    EXPECT_EQ(base64_encode(c.bytes, A::url, P::none), c.url_bare);
    // value() throws if the text was refused, which fails the test instead of comparing an empty
    // result.
    EXPECT_EQ(text_of(base64_decode(c.standard_padded, A::standard, P::padded).value()), c.bytes);
    EXPECT_EQ(text_of(base64_decode(c.url_bare, A::url, P::none).value()), c.bytes);
  }
}

// The sizes run through each remainder modulo three, in all four pairings of alphabet and padding.
// A refused text also fails here, since nullopt never equals a vector.
TEST(Base64, RoundTripsRandomBytesInEveryForm) {
  for (size_t size = 0; size < 70; ++size) {
    auto bytes = crypto::random_bytes(size);
    for (A a : {A::standard, A::url})
      for (P p : {P::none, P::padded}) EXPECT_EQ(base64_decode(base64_encode(bytes, a, p), a, p), bytes);
  }
}

// Several rows would yield bytes under a laxer decoder. In "Zh" the digits 25 and 33 make 0x661:
// the byte 0x66 is complete, but the leftover bits are 0001 and not zero.
TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  struct Case {
    std::string_view text;
    A alphabet;
    P padding;
  };
  // The row with an embedded zero byte states its length, because a string_view made from the bare
  // literal would stop after "Zm".
  const Case cases[] = {
      {"Zg", A::standard, P::padded},     // padding missing
      {"Zg=", A::standard, P::padded},    // padding short
      {"Zg===", A::standard, P::padded},  // padding long
      {"Z===", A::standard, P::padded},   // one digit in the last group
      {"Zh==", A::standard, P::padded},   // trailing bits not zero
      {"Zm9=", A::standard, P::padded},   // trailing bits not zero
      {"Zm8==", A::standard, P::padded},  // length not a multiple of four
      {"Zg==Zg==", A::standard, P::padded},
      {"Zg==", A::standard, P::none},     // padding where none belongs
      {"Zh", A::url, P::none},
      {"Z", A::url, P::none},
      {"Zm9v\n", A::standard, P::padded},  // whitespace
      {" Zm9v", A::standard, P::none},
      {"-_8=", A::standard, P::padded},   // URL digits in the standard alphabet
      {"+/8", A::url, P::none},           // standard digits in the URL alphabet
      {std::string_view("Zm\0v", 4), A::standard, P::padded},
  };
  for (const auto& c : cases) EXPECT_FALSE(base64_decode(c.text, c.alphabet, c.padding)) << c.text;
}

TEST(Uuid, RandomAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = Uuid::random();
    auto text = u.to_string();
    EXPECT_EQ(u.version(), 4);
    // Index 14 starts the third group (8 + 1 + 4 + 1 characters precede it) and holds the version.
    // Index 19 starts the fourth, where the variant's top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  // The set drops duplicates, so a full count means that no value came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesOnlyTheHyphenatedForm) {
  auto u = Uuid::parse("123E4567-e89b-12d3-A456-426614174000");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(u->version(), 1);
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  // Five of these rows are 36 characters long, so they pass the length check and reach the hyphen
  // and digit checks: an underscore for a hyphen, a hyphen one place early, braces, and a final
  // 'g' among them.
  for (std::string_view bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                               "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                               "123e456-7e89b-12d3-a456-426614174000", "{23e4567-e89b-12d3-a456-42661417400}",
                               "123e4567-e89b-12d3-a456-42661417400g"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Hex, RoundTripsAndRefusesBadText) {
  auto bytes = crypto::random_bytes(40);
  auto text = hex(bytes);
  EXPECT_TRUE(is_lower_hex(text, 80));
  EXPECT_EQ(unhex(text), bytes);
  EXPECT_FALSE(unhex("abc"));
  EXPECT_FALSE(unhex("zz"));
  EXPECT_FALSE(is_lower_hex("AB", 2));
}

// The rows sit on both sides of the limits for lead and second bytes. The one starting with eight
// digits lets the eight-byte ASCII step run once before the cut sequence is met.
TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryIllFormedSequence) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC euro", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong three-byte form
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                   // lone continuation
      {"ok\xC3", false},                 // cut short
      {"12345678\xE2\x82", false},       // cut short after a fast ASCII run
      {"\xC3\x28", false},              // bad continuation
      {"\xFF", false},
  };
  // The input is printed as hexadecimal because ill-formed bytes may not be readable in a
  // terminal.
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_utf8(text), ok) << hex(std::span(
      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// E2 82 could begin a character, so the pair gets one replacement. E0 80 could not, as the byte
// after E0 must be at least A0, so E0, 80 and AF get one each.
TEST(Utf8, LossyDecodingReplacesEachIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  // The literal "a\xFF" "b" is split because b is itself a hexadecimal digit and would be read as
  // part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                          // a cut three-byte sequence is one part
      {"ok\xC3", "ok" + r},
      {"\xE0\x80\xAF", r + r + r},             // overlong: every byte stands alone
      {"\xED\xA0\x80x", r + r + r + "x"},      // surrogate
      {"\xF0\x9F\x98x", r + "x"},              // four-byte start, then ASCII
      {"\xC3\x28", r + "("},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(lossy_utf8(text), want) << hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(is_utf8(lossy_utf8(text)));
  }
}

}  // namespace
}  // namespace kest::encoding
