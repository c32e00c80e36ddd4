/*
 * Checks the names given to items moved aside: where the tag goes around dots, and how a stem
 * gives way when the result would be too long.
 */
#include "fs/labelled.h"

#include <gtest/gtest.h>

#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {
namespace {

TEST(Labelled, Names) {
  struct Case {
    std::string name;
    uint64_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"report.txt", 3, "report (conflict 3).txt"},
      {"Makefile", 1, "Makefile (conflict 1)"},
      {".kestignore", 2, ".kestignore (conflict 2)"},
      {"a.tar.gz", 1, "a.tar (conflict 1).gz"},
      {"notes.md", 12, "notes (conflict 12).md"},
      {"x." + std::string(252, 'e'), 1, "(conflict 1)"},  // no stem fits beside the extension
  };
  for (const auto& c : cases) EXPECT_EQ(labelled(c.name, kConflictLabel, c.n), c.expected) << c.name;
}

TEST(Labelled, LongStemsLoseWholeCharactersFromTheirEnd) {
  // 120 two-byte characters: 240 bytes of stem, a 4-byte extension.
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "\xc3\xa9";
  const std::string name = stem + ".txt";
  ASSERT_TRUE(ksfs_format::name::validate(name));
  // The tag with its blank takes 14 bytes, so 240 + 14 + 4 = 258 exceeds 255; two characters go
  // and 236 bytes of stem remain, 254 in all.
  const std::string got = labelled(name, kConflictLabel, 12);
  EXPECT_TRUE(ksfs_format::name::validate(got));
  EXPECT_LE(got.size(), 255u);
  EXPECT_TRUE(got.ends_with(" (conflict 12).txt"));
  const std::string kept = got.substr(0, got.size() - std::string(" (conflict 12).txt").size());
  // An odd size would mean a character cut in half.
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(kept, stem.substr(0, kept.size()));
  EXPECT_GT(kept.size(), 200u);
}

}  // namespace
}  // namespace ksfs_mount::fs
