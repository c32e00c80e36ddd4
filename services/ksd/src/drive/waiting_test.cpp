#include "drive/waiting.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files/temporary_directory.h"

namespace ksd::drive {
namespace {

TEST(DriveWaiting, TheStatusFileTellsWhetherWorkRemains) {
  auto dir = *kest::files::TemporaryDirectory::create("kest-drive-");
  EXPECT_FALSE(waiting(dir.path())) << "no status file: no drive";
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"{", true},
      {"[]", true},
      {R"({"pending":0,"failing":false})", false},
      {R"({"pid":7,"state":"mounted","pending":0,"failing":false,"volumes":[{"name":"Kest","holds":[]}]})", false},
      {R"({"pending":0,"failing":false,"volumes":[{"holds":[{}]}]})", true},
      {R"({"pending":2,"failing":false})", true},
      {R"({"pending":0,"failing":true})", true},
      {R"({"pending":-1,"failing":false})", true},
      {R"({"pending":0.5,"failing":false})", true},
      {R"({"failing":false})", true},
      {R"({"pending":0})", true},
      {R"({"pending":0,"failing":false,"volumes":{}})", true},
      {R"({"pending":0,"failing":false,"volumes":[{"holds":3}]})", true},
      {R"({"pending":0,"failing":false,"volumes":[{}]})", false},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(dir.path() / "status.json", std::ios::trunc) << text;
    EXPECT_EQ(waiting(dir.path()), want) << text;
  }
  std::filesystem::remove(dir.path() / "status.json");
  std::filesystem::create_directory(dir.path() / "status.json");
  EXPECT_TRUE(waiting(dir.path())) << "an unreadable status file counts as work";
}

}  // namespace
}  // namespace ksd::drive
