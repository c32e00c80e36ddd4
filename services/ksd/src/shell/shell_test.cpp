#include "shell/shell.h"

#include <gtest/gtest.h>

namespace ksd::shell {
namespace {

ExecuteWorkingTree request(std::vector<std::string> argv, int32_t timeout_ms, std::string cwd = "") {
  ExecuteWorkingTree r;
  for (auto& a : argv) r.add_argv(a);
  r.set_timeout_ms(timeout_ms);
  r.set_cwd(cwd);
  return r;
}

TEST(ShellTest, ValidateKeepsRequestsInBounds) {
  struct Case {
    std::string name;
    ExecuteWorkingTree request;
    bool valid;
  };
  std::vector<std::string> many(257, "x");
  std::vector<std::string> most(256, "x");
  const Case cases[] = {
      {"plain", request({"ls", "-l"}, 1000), true},
      {"longest timeout", request({"ls"}, 120'000), true},
      {"shortest timeout", request({"ls"}, 1), true},
      {"256 words", request(most, 10), true},
      {"sub folder", request({"ls"}, 10, "src/lib"), true},
      {"no words", request({}, 10), false},
      {"empty program", request({""}, 10), false},
      {"257 words", request(many, 10), false},
      {"too many bytes", request({"echo", std::string(65'533, 'a')}, 10), false},
      {"NUL", request({"echo", std::string("a\0b", 3)}, 10), false},
      {"zero timeout", request({"ls"}, 0), false},
      {"timeout too long", request({"ls"}, 120'001), false},
      {"absolute cwd", request({"ls"}, 10, "/etc"), false},
      {"escaping cwd", request({"ls"}, 10, "../x"), false},
      {"dot cwd", request({"ls"}, 10, "a/./b"), false},
      {"protected cwd", request({"ls"}, 10, ".git"), false},
      {"protected cwd inside", request({"ls"}, 10, "src/.ssh/keys"), false},
      {"plain cwd", request({"ls"}, 10, "src/.gitignore-notes"), true},
  };
  for (const Case& c : cases) {
    auto result = validate(c.request);
    EXPECT_EQ(bool(result), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().chain(), "INVALID_COMMAND") << c.name;
    }
  }
}

}  // namespace
}  // namespace ksd::shell
