// The operation log: bytes appended as written, counts and the excerpt's cut.
#include "processes/logs/log.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

namespace ksd::processes::logs {
namespace {

TEST(Log, CountsAndExcerpt) {
  auto temp = kest::files::TemporaryDirectory::create();
  ASSERT_TRUE(temp);
  // log_file puts the ".log" suffix on the given name, so "op" becomes "op.log" inside the folder.
  auto path = log_file(temp->path(), "op");
  EXPECT_EQ(path.filename(), "op.log");
  struct Case {
    std::vector<std::string> writes;
    uint64_t tail;
    // Take the third case: its two writes make 11 bytes and the tail is 4, so "789\n" is kept and
    // 7 bytes are omitted; the closing newline is then left out of the text, yet still counted in
    // the 11.
    Excerpt expected;
  } cases[] = {
      {{"hi\n"}, 100, {"hi", 3, 1, 0, {}}},
      {{"a\nb", ""}, 100, {"a\nb", 3, 2, 0, {}}},
      {{"0123", "456789\n"}, 4, {"789", 11, 1, 7, {}}},
      // The tail begins inside "é": the cut part is left out and counted as omitted.
      {{"x\xC3\xA9y"}, 2, {"y", 4, 1, 3, {}}},
      {{}, 10, {"", 0, 0, 0, {}}},
  };
  int n = 0;
  for (auto& k : cases) {
    // A new file for each case, since opening an existing log appends to it; the raised n also
    // makes the number in a failure message start at 1.
    auto file = temp->path() / ("case" + std::to_string(n++));
    auto log = Log::open(file, k.tail);
    ASSERT_TRUE(log) << log.error().chain();
    std::string all;
    for (const auto& w : k.writes) {
      ASSERT_TRUE(log->write(w));
      all += w;
    }
    k.expected.log = file.string();
    EXPECT_EQ(log->excerpt(), k.expected) << n;
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), all);
  }
}

TEST(Log, AppendsToAnExistingLog) {
  auto temp = kest::files::TemporaryDirectory::create();
  ASSERT_TRUE(temp);
  auto file = temp->path() / "op.log";
  // The Log is a temporary that ends with the statement, so the next open meets a file that
  // already has content.
  ASSERT_TRUE(Log::open(file, 10)->write("one\n"));
  ASSERT_TRUE(Log::open(file, 10)->write("two\n"));
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "one\ntwo\n");
}

}  // namespace
}  // namespace ksd::processes::logs
