/*
 * Pins the exact wording of both renderings of an error, the display names of the formats and the
 * conversion to an I/O error. The errors come from the public factories, so the tests also check
 * that each factory stores its numbers where text() and debug() look for them. A change of wording
 * in error.cpp has to be made here as well.
 */
#include "ksfs-format/error.h"

#include <gtest/gtest.h>

namespace ksfs_format {
namespace {

TEST(Error, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    const char* text;
    const char* debug;
  };
  // Found and max differ in every row that has both, so swapping them would show. The last row
  // uses the largest uint64_t, 2^64 - 1, which would print differently if it passed through a
  // signed or narrower type.
  const Case cases[] = {
      {Error::malformed("truncated"), "malformed encoding: truncated", "Malformed(\"truncated\")"},
      {Error::limit("item count"), "limit exceeded: item count", "Limit(\"item count\")"},
      {Error::unknown_field(5), "unknown field 5", "UnknownField(5)"},
      {Error::missing_field(2), "missing field 2", "MissingField(2)"},
      {Error::unsupported_version(1), "unsupported format version 1", "UnsupportedVersion(1)"},
      {Error::format_too_new(Format::Manifest, 3, 2), "manifest version 3 is newer than this build reads (2); upgrade it",
       "FormatTooNew { format: Manifest, found: 3, max: 2 }"},
      {Error::format_too_new(Format::TreePage, 9, 4), "tree page version 9 is newer than this build reads (4); upgrade it",
       "FormatTooNew { format: TreePage, found: 9, max: 4 }"},
      {Error::field_too_new(4, 3), "record field 4 is newer than this build reads (3); upgrade it",
       "FieldTooNew { found: 4, max: 3 }"},
      {Error::code_too_new("chunk algorithm", 2, 1),
       "chunk algorithm code 2 is newer than this build reads (1); upgrade it",
       "CodeTooNew { table: \"chunk algorithm\", found: 2, max: 1 }"},
      {Error::items_too_new(4, 3), "4 items where this build reads 3; upgrade it", "ItemsTooNew { found: 4, max: 3 }"},
      {Error::invalid("digest hex"), "invalid value: digest hex", "Invalid(\"digest hex\")"},
      {Error::integrity("chunk digest"), "integrity failure: chunk digest", "Integrity(\"chunk digest\")"},
      {Error::unknown_field(UINT64_MAX), "unknown field 18446744073709551615", "UnknownField(18446744073709551615)"},
  };
  // Both forms are checked on the same object, since they come from separate switches that can
  // drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Error, FormatNames) {
  EXPECT_EQ(format_name(Format::TreePage), "tree page");
  EXPECT_EQ(format_name(Format::Transition), "transition");
  EXPECT_EQ(format_name(Format::Head), "head");
  EXPECT_EQ(format_name(Format::Manifest), "manifest");
}

// The message must equal text() exactly, with nothing added for the errno.
TEST(Error, TravelsAsAnInvalidDataIoError) {
  const auto io = Error::invalid("chunk length violates policy").to_io_error();
  EXPECT_EQ(io.message(), "invalid value: chunk length violates policy");
  EXPECT_EQ(io.sys_errno(), EINVAL);
}

}  // namespace
}  // namespace ksfs_format
