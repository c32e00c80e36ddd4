/*
 * Tests the name rules, normal forms, comparison keys, path splitting and restored names, mostly
 * through tables of inputs and expected results. The limits are tried on both sides, and non-ASCII
 * text is written as escaped UTF-8 bytes so that its exact form is visible. The ASCII short cut is
 * compared with direct utf8proc calls made by a helper that goes around it.
 */
#include "ksfs-format/name/name.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>

namespace ksfs_format::name {
namespace {

// U+1F600, 4 bytes in UTF-8 and 2 units in UTF-16.
const std::string kEmoji = "\xf0\x9f\x98\x80";
// Two spellings of the same letter: e followed by the combining acute U+0301, and the single
// character U+00E9.
const std::string kDecomposedE = "e\xcc\x81";
const std::string kComposedE = "\xc3\xa9";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NameError, TextsOfTheTable) {
  // The count matches the enumerators of NameError, so dropping a row or adding one without
  // touching this test fails. The loop then shows that text finds each row, which would fail if
  // two rows shared an error but had different texts.
  EXPECT_EQ(std::size(kNameErrors), 11u);
  for (const auto& row : kNameErrors) EXPECT_EQ(text(row.error), row.text);
  EXPECT_EQ(text(NameError::DotName), "'.' and '..' are not names");
  EXPECT_EQ(text(NameError::TooLong), "name exceeds 255 UTF-8 bytes or UTF-16 units");
}

TEST(Name, Validate) {
  struct Case {
    std::string name;
    std::optional<NameError> error;
  };
  // The byte limit is met with multi-byte text as well: 63 emoji are 252 bytes and pass, 64 are
  // 256 and fail. U+0085 and U+009F are control characters, while U+00A0 just beyond them is
  // allowed. The bytes ed a0 80 would encode a surrogate, which UTF-8 forbids, so they count as
  // NotNfc.
  const Case cases[] = {
      {"", NameError::Empty},
      {".", NameError::DotName},
      {"..", NameError::DotName},
      {"...", NameError::TrailingDotOrSpace},
      {".a", std::nullopt},
      {"report.pdf", std::nullopt},
      {std::string(255, 'a'), std::nullopt},
      {std::string(256, 'a'), NameError::TooLong},
      {repeat(kEmoji, 63), std::nullopt},
      {repeat(kEmoji, 64), NameError::TooLong},
      {"a:b", NameError::WindowsReserved},
      {"a*b", NameError::WindowsReserved},
      {"a\"b", NameError::WindowsReserved},
      {"a<b", NameError::WindowsReserved},
      {"a>b", NameError::WindowsReserved},
      {"a?b", NameError::WindowsReserved},
      {"a|b", NameError::WindowsReserved},
      {"a/b", NameError::Separator},
      {"a\\b", NameError::Separator},
      {"a\tb", NameError::ControlCharacter},
      {std::string("a\0b", 3), NameError::ControlCharacter},
      {"a\x7f", NameError::ControlCharacter},
      {"a\xc2\x85", NameError::ControlCharacter},
      {"a\xc2\x9f", NameError::ControlCharacter},
      {"a\xc2\xa0", std::nullopt},
      {"a ", NameError::TrailingDotOrSpace},
      {"a.", NameError::TrailingDotOrSpace},
      // The first failure in the rule order wins.
      {"a:b.", NameError::WindowsReserved},
      {"con.", NameError::TrailingDotOrSpace},
      {"con", NameError::DeviceName},
      {"Con.txt", NameError::DeviceName},
      {"NUL .log", NameError::DeviceName},
      {"COM1", NameError::DeviceName},
      {"lpt9.x", NameError::DeviceName},
      {"COM\xc2\xb9", NameError::DeviceName},
      {"LPT\xc2\xb3.txt", NameError::DeviceName},
      {"CON1", std::nullopt},
      {"COM10", std::nullopt},
      {"COMx", std::nullopt},
      {"CONSOLE", std::nullopt},
      {"COM\xc2\xb4", std::nullopt},
      {" .txt", std::nullopt},
      {"x" + kDecomposedE, NameError::NotNfc},
      {"x" + kComposedE, std::nullopt},
      {"\xff", NameError::NotNfc},
      {"a\xed\xa0\x80", NameError::NotNfc},
  };
  for (const auto& c : cases) {
    auto ok = validate(c.name);
    if (!c.error) {
      // The error is read only when validate failed, as a successful result holds none.
      EXPECT_TRUE(ok) << c.name << ": " << (ok ? "" : text(ok.error()));
    } else {
      // A fatal assertion, because the next line reads the error and must not run on a success.
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error(), *c.error) << c.name << ": " << text(ok.error());
    }
  }
}

TEST(Name, NormalizeGivesNfc) {
  EXPECT_EQ(normalize(kDecomposedE), kComposedE);
  EXPECT_TRUE(validate(normalize("x" + kDecomposedE)));
  // Pure ASCII goes through the short cut and comes back as it was.
  EXPECT_EQ(normalize("plain"), "plain");
  // A combining mark order is fixed: dot below before acute.
  EXPECT_EQ(normalize("q\xcc\x81\xcc\xa3"), "q\xcc\xa3\xcc\x81");
  EXPECT_EQ(normalize("\xff"), "\xff");
}

TEST(Name, ComparisonKey) {
  // Full folding turns ß into "ss", so the two names match although their lengths differ. The
  // literal is split because the hex escape would otherwise take the following "e" as another
  // digit.
  EXPECT_EQ(comparison_key("Stra\xc3\x9f" "e"), comparison_key("STRASSE"));
  EXPECT_EQ(comparison_key(kComposedE), comparison_key(kDecomposedE));
  EXPECT_EQ(comparison_key("\xc3\x89"), comparison_key(kDecomposedE));  // É
  EXPECT_EQ(comparison_key("Report.PDF"), "report.pdf");
  EXPECT_EQ(comparison_key("\xc3\x89t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_NE(comparison_key("a"), comparison_key("b"));
  // Greek final sigma folds to sigma.
  EXPECT_EQ(comparison_key("\xcf\x82"), comparison_key("\xce\xa3"));
}

// The library's own normal forms and folding, pass by pass as the names are keyed.
std::string library(std::string_view s, int options) {
  // Calls utf8proc directly, with no short cut for ASCII, so that it can serve as the reference
  // for map in name.cpp.
  utf8proc_uint8_t* out = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                   static_cast<utf8proc_ssize_t>(s.size()), &out, static_cast<utf8proc_option_t>(options));
  // The text is copied out before the buffer is freed. A failed pass gives "?", which shows up as
  // a mismatch for the names used here.
  std::string text =
      n >= 0 && out ? std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n)) : "?";
  std::free(out);
  return text;
}

TEST(Name, AsciiKeyedAsTheLibraryKeysIt) {
  // Same values as kNfc and kNfd, which are local to name.cpp.
  const int nfc = UTF8PROC_STABLE | UTF8PROC_COMPOSE, nfd = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE;
  // The characters @ [ ` and { sit right beside A-Z and a-z in ASCII, so a folding range that is
  // off by one would show. The explicit length 7 keeps the NUL and what follows it in the last
  // name.
  std::vector<std::string> names = {"", "Report.PDF", "a-Z_0~9 @[`{", std::string("in\0side", 7)};
  // Covers each ASCII byte, control characters included; the trailing Y gives every name a letter
  // to fold.
  for (int c = 0; c < 0x80; ++c) names.push_back(std::string{'x', static_cast<char>(c), 'Y'});
  for (const auto& name : names) {
    // PrintToString escapes control characters, which would garble the failure message if printed
    // raw.
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(normalize(name), library(name, nfc));
    // The nesting repeats the passes of comparison_key in order: decompose, fold, compose.
    EXPECT_EQ(comparison_key(name), library(library(library(name, nfd), UTF8PROC_CASEFOLD), nfc));
  }
}

TEST(Name, SplitPath) {
  using V = std::vector<std::string_view>;
  // No components at all means the root, whether the path is empty or only slashes.
  EXPECT_EQ(split_path("").value(), V{});
  EXPECT_EQ(split_path("///").value(), V{});
  EXPECT_EQ(split_path("/a/b").value(), (V{"a", "b"}));
  EXPECT_EQ(split_path("a/b").value(), (V{"a", "b"}));
  // Only leading slashes are skipped; a doubled or trailing slash makes an empty component.
  EXPECT_EQ(split_path("a//b").error(), NameError::Empty);
  EXPECT_EQ(split_path("a/").error(), NameError::Empty);
  EXPECT_EQ(split_path("a/../b").error(), NameError::DotName);
  EXPECT_EQ(split_path("a/c:d").error(), NameError::WindowsReserved);

  // 255 times "a/" plus "a" is 256 components in only 511 bytes, far from the path length limit,
  // so just the depth rule is at work.
  std::string deep256 = repeat("a/", 255) + "a";
  EXPECT_EQ(split_path(deep256).value().size(), 256u);
  EXPECT_EQ(split_path(deep256 + "/a").error(), NameError::TooDeep);

  // 16,384 bytes in components of 200 bytes: within the length limit, so the next
  // rule decides (more than 256 components would be TooDeep; these are 82).
  std::string longest;
  while (longest.size() + 201 <= 16384) longest += "/" + std::string(200, 'x');
  // The loop adds 81 components of 201 bytes with their slashes, 16,281 bytes in all. The last one
  // fills the remaining 103 bytes with a slash and 102 letters.
  longest += "/" + std::string(16384 - longest.size() - 1, 'y');
  ASSERT_EQ(longest.size(), 16384u);
  EXPECT_TRUE(split_path(longest));
  EXPECT_EQ(split_path(longest + "y").error(), NameError::PathTooLong);
  // Components are borrowed from the path.
  const std::string path = "/a/b";
  // In "/a/b" the "b" is at offset 3, and equal addresses prove that nothing was copied.
  EXPECT_EQ(split_path(path).value()[1].data(), path.data() + 3);
}

TEST(Name, Restored) {
  struct Case {
    std::string name;
    uint64_t n;
    std::string result;
  };
  // The cases cover a plain marker for 1, a number from 2 up, a leading dot that starts no
  // extension, a double extension that splits at the last dot, and the largest uint64_t.
  const Case cases[] = {
      {"report.pdf", 1, "report (restored).pdf"},
      {"a.txt", 2, "a (restored 2).txt"},
      {".profile", 3, ".profile (restored 3)"},
      {"notes", 1, "notes (restored)"},
      {"a.tar.gz", 1, "a.tar (restored).gz"},
      {"x", 18446744073709551615ULL, "x (restored 18446744073709551615)"},
  };
  for (const auto& c : cases) EXPECT_EQ(restored(c.name, c.n).value(), c.result) << c.name;

  // 250 characters and .txt: the stem is shortened until the candidate fits.
  const std::string long_name = std::string(250, 's') + ".txt";
  const auto shortened = restored(long_name, 1).value();
  // The marker " (restored)" is 11 bytes, so the first candidate has 250 + 11 + 4 = 265. Ten
  // letters are dropped, leaving 240.
  EXPECT_EQ(shortened, std::string(255 - 4 - 11, 's') + " (restored).txt");
  EXPECT_EQ(shortened.size(), 255u);

  // Whole characters are dropped, never bytes of one.
  const std::string wide = repeat(kEmoji, 62) + ".txt";
  const auto narrowed = restored(wide, 1).value();
  EXPECT_TRUE(validate(narrowed));
  // The first candidate has 248 + 11 + 4 = 263 bytes, 8 too many, which is exactly two emoji. The
  // 60 left make 240 + 15 = 255.
  EXPECT_EQ(narrowed, repeat(kEmoji, 60) + " (restored).txt");
}

}  // namespace
}  // namespace ksfs_format::name
