// The tagged-object reader: the tag anywhere, and its faults with their texts.
#include "compute/tagged_object.h"

#include <gtest/gtest.h>

namespace ksd::compute {
namespace {

// Fixes the tag and the two variants that the expected error texts below mention.
kest::Result<TaggedObject> read(std::string_view text) { return read_tagged_object(text, "type", {"write", "resize"}); }

TEST(TaggedObject, TheTagMayStandAnywhere) {
  // The tag stands first, last, and in the middle with blanks and a line break around its colon.
  const char* texts[] = {
      R"({"type":"write","bytes":[104,105],"eof":true})",
      R"({"bytes":[104,105],"eof":true,"type":"write"})",
      R"({"bytes":[104,105], "type" 	:
 "write","eof":true})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read_back = read(text);
    ASSERT_TRUE(read_back.has_value()) << read_back.error().message();
    EXPECT_EQ(read_back->variant, "write");
    // The dump shows that the tag is gone and that the other entries kept their order.
    EXPECT_EQ(read_back->fields.dump(), R"({"bytes":[104,105],"eof":true})");
  }
}

TEST(TaggedObject, FaultsHaveTheirTexts) {
  struct Row {
    const char* text;
    const char* error;
  };
  // The order of checks decides the text when a row has two faults: for `paste` followed by a
  // second tag, the first tag's value is judged before the second key arrives, so the unknown
  // variant wins.
  const Row rows[] = {
      {R"({"type":"write","bytes":[],"type":"write"})", "duplicate field `type`"},
      // The duplicate is found before its value is read.
      {R"({"type":"resize","type":5})", "duplicate field `type`"},
      {R"({"bytes":[],"eof":false})", "missing field `type`"},
      {R"({"type":"paste","type":"write"})", "unknown variant `paste`, expected `write` or `resize`"},
      {R"({"type":7})", "invalid type: expected variant identifier"},
      {R"({"type":"write","eof":true,"eof":false})", "duplicate field `eof`"},
      {R"(["type"])", "invalid type: expected an object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto result = read(row.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), row.error);
  }
  // For cut-off JSON only the failure is checked, because the rest of that message is the parser's
  // own wording.
  EXPECT_FALSE(read(R"({"type":"write")").has_value());
}

}  // namespace
}  // namespace ksd::compute
