/*
 * Pins down what Chosen::parse accepts and the exact words of its refusals. One test runs a table
 * of bad texts and compares kind, text and display; another covers text that the JSON reader
 * itself rejects. The last compares whole records through the defaulted equality of Chosen, so a
 * new member takes part in the comparison by itself.
 */
#include "layout/chosen.h"

#include <gtest/gtest.h>

namespace ksfs_mount::layout {
namespace {

TEST(Chosen, Refusals) {
  struct Case {
    std::string text, message;
  };
  // Some texts have two faults, to fix the order of the checks: the one with the escaped quote in
  // its key also lacks a path, and the unknown key wins.
  const Case cases[] = {
      {R"({"path":"/"})", "not an array"},
      {R"([1])", "a binding is not an object"},
      {R"([{"path":"/","workspace":"w","repository":"r","zeta":1,"alpha":2}])", "unknown key \"alpha\""},
      {R"([{"workspace":"w","repository":"r","b\"x":1}])", "unknown key \"b\\\"x\""},
      {R"([{"workspace":"w","repository":"r"}])", "a binding has no path"},
      {R"([{"path":"/","repository":"r"}])", "a binding has no workspace"},
      {R"([{"path":"/","workspace":"w"}])", "a binding has no repository"},
      {R"([{"path":1,"workspace":"w","repository":"r"}])", "path is not a string"},
      {R"([{"path":"/","workspace":null,"repository":"r"}])", "workspace is not a string"},
      {R"([{"path":"/","workspace":"w","repository":[]}])", "repository is not a string"},
      {R"([{"path":"/","workspace":"w","repository":"r","branch":5}])", "branch is not a string"},
      {R"([{"path":"/","workspace":"w","repository":"r","access":true}])", "access is not a string"},
      {R"([{"path":"/","workspace":"w","repository":"r","access":"READ-ONLY"}])", "unknown access \"READ-ONLY\""},
      {R"([{"path":"/","workspace":"w","repository":"r","local_only":null}])", "local_only is not a list of strings"},
      {R"([{"path":"/","workspace":"w","repository":"r","local_only":["a",1]}])",
       "local_only is not a list of strings"},
      {R"([{"path":"/","workspace":"w","repository":"r","local_only":"a"}])", "local_only is not a list of strings"},
      // The first refused element ends the reading.
      {R"([{"path":"/","workspace":"w","repository":"r"},2])", "a binding is not an object"},
  };
  for (const auto& c : cases) {
    auto parsed = Chosen::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), Error::Bindings);
    EXPECT_EQ(parsed.error().text(), c.message) << c.text;
    EXPECT_EQ(parsed.error().display(), "invalid bindings: " + c.message);
  }
}

TEST(Chosen, SyntaxErrorsCarryTheReadersMessage) {
  auto parsed = Chosen::parse("[{");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), Error::Bindings);
  EXPECT_FALSE(parsed.error().text().empty());
  EXPECT_TRUE(parsed.error().display().starts_with("invalid bindings: "));
}

TEST(Chosen, Records) {
  // The second record shows that empty strings pass for the required keys, and the third that key
  // order in the object does not matter.
  auto parsed = Chosen::parse(R"([
    {"path":"/Work/Site","workspace":"w","repository":"r","branch":"main","access":"read-only","local_only":["dist/"]},
    {"path":"","workspace":"","repository":"","access":"","local_only":[]},
    {"repository":"r2","workspace":"w2","path":"/P","branch":"","access":"read-write"}
  ])");
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_EQ(parsed->size(), 3u);
  // The braces fill the members in declaration order, local_only before writable, so reordering
  // Chosen changes what these values mean.
  EXPECT_EQ((*parsed)[0], (Chosen{"/Work/Site", "w", "r", "main", {"dist/"}, false}));
  EXPECT_EQ((*parsed)[1], (Chosen{"", "", "", "", {}, true}));
  EXPECT_EQ((*parsed)[2], (Chosen{"/P", "w2", "r2", "", {}, true}));
  auto plain = Chosen::parse(R"([{"path":"/P","workspace":"w2","repository":"r2"}])");
  ASSERT_TRUE(plain);
  // Leaving out branch and access gives the same record as an empty branch and read-write.
  EXPECT_EQ((*plain)[0], (*parsed)[2]);
  auto empty = Chosen::parse("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace ksfs_mount::layout
