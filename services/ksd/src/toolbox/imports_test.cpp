// The imports record.
#include "toolbox/imports.h"

#include <gtest/gtest.h>

namespace ksd::toolbox {
namespace {

TEST(Imports, WrittenInKeyOrderAndReadStrictly) {
  Imports imports{"3.11.17", {{"numpy", "2.4.6"}, {"PIL", "13.0.0"}, {"cv2", ""}}, {{"pyvips", "no libvips"}}};
  auto text = kest::json::dump(to_json(imports));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"python":"3.11.17","modules":{"PIL":"13.0.0","cv2":"","numpy":"2.4.6"},"missing":{"pyvips":"no libvips"}})");
  auto back = parse_imports(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, imports);
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"python":"3","modules":{},"missing":{},"extra":[1]})", true},
      {R"({"python":"3","modules":{}})", false},
      {R"({"python":3,"modules":{},"missing":{}})", false},
      {R"({"python":"3","modules":{"a":1},"missing":{}})", false},
      {R"({"python":"3","modules":[],"missing":{}})", false},
      {R"([])", false},
      {R"({"python":"3",)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_imports(c.text).has_value(), c.ok) << c.text;
}

TEST(Imports, TheProbeProgramIs201Bytes) { EXPECT_EQ(kProbe.size(), 201u); }

TEST(Unloadable, IsRecognisedAndReadsAsItsText) {
  auto error = unloadable_error("its Python couldn't import NumPy: x");
  EXPECT_TRUE(is_unloadable(error));
  EXPECT_EQ(error.chain(), "its Python couldn't import NumPy: x");
  EXPECT_FALSE(is_unloadable(kest::Error("other")));
}

}  // namespace
}  // namespace ksd::toolbox
