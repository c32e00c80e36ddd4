/*
 * Checks the mode table and the parser together, through parse, find and word_of. One accepted
 * word list for each row ties the order of the table to the order of the variant. Further tests
 * follow the conversion of values, the limits of the hold number, and the answers to lists that
 * are cut short or one word too long. Failures are compared by their message and by having no
 * causes.
 */
#include "main/modes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ksd::modes {
namespace {

// The size check comes first, since a later comparison uses one index for both the table and the
// variant. The shapes are listed in row order, so a mode added in the middle needs its shape at
// the same place.
TEST(KsdModes, TableNamesEveryModeOnceAndInvocationOrder) {
  ASSERT_EQ(kModes.size(), std::variant_size_v<Invocation>);
  for (const auto& mode : kModes) {
    // Comparing addresses also finds duplicates: for a second row with the same word, find would
    // return the first row and the pointers would differ.
    EXPECT_EQ(find(mode.word), &mode);
    if (!mode.usage.empty()) {
      EXPECT_TRUE(mode.usage.starts_with("usage: ksd ")) << mode.word;
    }
  }
  // A minimal accepted shape of each mode selects the mode of its own row.
  const std::vector<Words> shapes = {
      {"--config", "c", "--state-dir", "d"},
      {"--managed", "--config", "c", "--state-dir", "d"},
      {"--lifecycle-worker", "--config", "c", "--state-dir", "d", "--filesystem-dir", "f", "--update-dir",
       "u", "--instance", "i"},
      {"--desktop"},
      {"--sign-out", "--support-dir", "s"},
      {"--retire", "--support-dir", "s", "--to", "p"},
      {"--decide-kept", "--support-dir", "s", "k", "remove"},
      {"--decide-deletes", "--support-dir", "s", "r", "1", "delete"},
      {"--request-update", "--state-dir", "d"},
      {"--request-restart", "--state-dir", "d"},
      {"--release-info"},
      {"--load"},
      {"--check"},
      {"--toolbox", "--support-dir", "s"},
      {"--install-toolbox", "--support-dir", "s", "--hosts", "h"},
      {"--agents"},
      {"--drive-extension"},
      {"helper-guard"},
      {"process-worker", "--state-dir", "d", "--operation", "o"},
      {"jail-command", "--root", "r"},
      {"image-thumbnail", "--directory", "d"},
      {"install-runtime", "chromium.v1", "--state-dir", "d"},
      {"native-agent"},
      {"agent-exec"},
      {"agent-shell"},
      {"agent-guard"},
  };
  // The loop below indexes kModes with the position of the shape, so a missing shape has to stop
  // the test here.
  ASSERT_EQ(shapes.size(), kModes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    auto invocation = parse(shapes[i]);
    ASSERT_TRUE(invocation) << shapes[i][0] << ": " << invocation.error().message();
    // The index shows which struct parse built, and the next check shows that the index leads back
    // to the same word.
    EXPECT_EQ(invocation->index(), i);
    EXPECT_EQ(word_of(*invocation), kModes[i].word);
  }
}

// Each part takes a conversion that changes or keeps its input in a way the struct's type alone
// does not show.
TEST(KsdModes, ValueWordsAreConverted) {
  auto deletes = parse({"--decide-deletes", "--support-dir", "/s\xFF", "re\xFFpo", "+12", "restore"});
  ASSERT_TRUE(deletes);
  auto& d = std::get<DecideDeletes>(*deletes);
  EXPECT_EQ(d.support_dir.native(), "/s\xFF");  // a path keeps its bytes
  // The byte FF is not valid UTF-8, so the text conversion puts the three bytes of U+FFFD in its
  // place. The path above keeps the same byte as it came.
  EXPECT_EQ(d.repository, "re\xEF\xBF\xBDpo");
  EXPECT_EQ(d.hold, 12);

  auto toolbox = parse({"--install-toolbox", "--support-dir", "s", "--hosts", "a,,b"});
  ASSERT_TRUE(toolbox);
  // The empty piece between two commas is kept as a host and not dropped.
  EXPECT_EQ(std::get<InstallToolbox>(*toolbox).hosts, (std::vector<std::string>{"a", "", "b"}));

  auto check = parse({"--check", "--", "true"});
  ASSERT_TRUE(check);
  EXPECT_EQ(std::get<Check>(*check).words, (Words{"--", "true"}));

  auto load = parse({"--load"});
  ASSERT_TRUE(load);
  // With no directory given, the current one is used.
  EXPECT_EQ(std::get<Load>(*load).state_dir, Path("."));

  auto desktop = parse({"--desktop", "--support-dir", "s", "--log-dir", "l", "--lifeline"});
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(std::get<Desktop>(*desktop).lifeline);
  EXPECT_FALSE(std::get<Desktop>(*parse({"--desktop", "--support-dir", "s"})).lifeline);

  auto agent = parse({"native-agent", "x", "--y"});
  ASSERT_TRUE(agent);
  EXPECT_EQ(std::get<NativeAgent>(*agent).words, (Words{"native-agent", "x", "--y"}));

  auto extension = parse({"--drive-extension", "anything", "else"});
  // The two extra words are accepted, since this mode does not look at its count.
  ASSERT_TRUE(extension);
  EXPECT_TRUE(std::holds_alternative<DriveExtension>(*extension));

  auto retire = parse({"--retire", "--support-dir", "s", "--to", "p", "--discard-kept", "c\xFF"});
  ASSERT_TRUE(retire);
  EXPECT_EQ(std::get<Retire>(*retire).discard_kept, "c\xEF\xBF\xBD");
}

// The cases sit on both sides of each limit. 9223372036854775808 fits an unsigned 64-bit number
// but not a positive hold, while the same digits after '-' are the smallest hold.
// 18446744073709551616 is 2^64, so it does not fit even the unsigned magnitude.
TEST(KsdModes, AHoldIsASignedSixtyFourBitNumber) {
  const std::string kUsage =
      "usage: ksd --decide-deletes --support-dir private-directory repository hold delete|restore";
  struct Case {
    std::string word;
    std::optional<int64_t> hold;  // none: the usage text
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"--3", std::nullopt},
      {"+-3", std::nullopt},
      {"-+3", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"3-", std::nullopt},
      {" 3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    // All the words but the hold are right, so a failure can come from nothing else.
    auto invocation = parse({"--decide-deletes", "--support-dir", "s", "r", c.word, "restore"});
    if (!c.hold) {
      ASSERT_FALSE(invocation) << c.word;
      EXPECT_EQ(invocation.error().message(), kUsage) << c.word;
      // A failed result has no value, so the checks on the hold below must be skipped.
      continue;
    }
    ASSERT_TRUE(invocation) << c.word;
    EXPECT_EQ(std::get<DecideDeletes>(*invocation).hold, *c.hold) << c.word;
  }
}

// Each shape is the longest form of its mode. It is cut to every length from the mode word alone
// up to full, then tried once more with a word added.
TEST(KsdModes, EveryCutOrLengthenedShapeIsAnsweredWithAPlainText) {
  const std::vector<Words> shapes = {
      {"--lifecycle-worker", "--config", "c", "--state-dir", "d", "--filesystem-dir", "f", "--update-dir",
       "u", "--instance", "i"},
      {"--request-update", "--state-dir", "d", "--manifest", "m", "--artifact", "a"},
      {"--desktop", "--support-dir", "s", "--log-dir", "l", "--lifeline"},
      {"--retire", "--support-dir", "s", "--to", "p", "--discard-kept", "c"},
      {"--decide-deletes", "--support-dir", "s", "r", "1", "delete"},
      {"install-runtime", "chromium.v1", "--state-dir", "d"},
      {"process-worker", "--state-dir", "d", "--operation", "o"},
  };
  for (const auto& shape : shapes) {
    for (size_t n = 1; n <= shape.size() + 1; ++n) {
      // The min keeps the end iterator inside the shape in the last round, where n is one more
      // than its size; the extra word is then added.
      Words words(shape.begin(), shape.begin() + std::min(n, shape.size()));
      if (n > shape.size()) words.push_back("extra");
      auto invocation = parse(words);
      if (!invocation) {
        // A message must be there even for `--lifecycle-worker`, whose usage in the table is
        // empty.
        EXPECT_FALSE(invocation.error().message().empty()) << shape[0] << " " << n;
        EXPECT_TRUE(invocation.error().causes().empty());
      }
      // Some cuts are complete shorter forms. `--request-update` is whole at 3 words, `--desktop`
      // at 1 and 3, and `--retire` at 5; other cuts must fail.
      EXPECT_EQ(invocation.has_value(), n == shape.size() || (shape[0] == "--request-update" && n == 3) ||
                                            (shape[0] == "--desktop" && (n == 1 || n == 3)) ||
                                            (shape[0] == "--retire" && n == 5))
          << shape[0] << " " << n;
    }
  }
}

// The single word is a known mode with its values missing, so the text comes from the `--config`
// branch and not from the check for unknown words.
TEST(KsdModes, ShapeErrorsHaveNoCauses) {
  auto error = parse({"--config"});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), kConfigUsage);
  EXPECT_TRUE(error.error().causes().empty());
}

}  // namespace
}  // namespace ksd::modes
