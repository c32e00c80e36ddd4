// The drive configuration handed to the host tool, its mount point and resource URL,
// built from the record: the bytes checked exactly and by python3's json, and the real
// KestHost storing what the drive manager sends.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/files/temporary_directory.h"
#include "drive/drive.h"
#include "drive/drive_testing.h"
#include "drive/record.h"
#include "drive/tool.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0B7E3C54-2F1A-4c9d-8E6F-123456789abc";

Record one_drive() {
  return Record{.workspace = "ws",
                .api = "https://files.example",
                .client_key = "",
                .volumes = {VolumeRecord{.id = kId, .folders = {{"r1", "Design"}, {"r2", "Notes"}}}},
                .per_space = false};
}

Record per_space(std::vector<Folder> folders) {
  return Record{.workspace = "ws",
                .api = "https://files.example",
                .client_key = "ck-1",
                .volumes = {VolumeRecord{.id = kId, .folders = std::move(folders)}},
                .per_space = true};
}

// What python3's json makes of the bytes, dumped back compactly in its order.
std::string python(const std::string& bytes) {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-config-");
  std::ofstream(dir.path() / "c.json", std::ios::binary) << bytes;
  return testing::python_round_trip(dir.path() / "c.json");
}

TEST(DriveConfiguration, BytesForEachFormAndCase) {
  struct Row {
    const char* what;
    Record record;
    bool guard;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"one drive for every Space", one_drive(), false,
       "{\"api\":\"https://files.example\",\"bindings\":[{\"path\":\"/Design\",\"workspace\":\"ws\",\"repository\":"
       "\"r1\",\"access\":\"read-write\"},{\"path\":\"/Notes\",\"workspace\":\"ws\",\"repository\":\"r2\",\"access\":"
       "\"read-write\"}],\"token\":\"tok-1\",\"readOnly\":false,\"clientKey\":null,\"deleteGuard\":false}"},
      {"a volume per Space", per_space({{"r1", "Design"}, {"r2", "Notes"}}), true,
       "{\"api\":\"https://files.example\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"r1\","
       "\"access\":\"read-write\"},{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"r2\",\"access\":"
       "\"read-write\"}],\"token\":\"tok-1\",\"readOnly\":false,\"clientKey\":\"ck-1\",\"deleteGuard\":true,"
       "\"name\":\"Design\",\"share\":0.1}"},
      {"a per-Space volume without folders", per_space({}), false,
       "{\"api\":\"https://files.example\",\"bindings\":[],\"token\":\"tok-1\",\"readOnly\":false,\"clientKey\":"
       "\"ck-1\",\"deleteGuard\":false}"},
      {"names with quotes and non-ASCII", per_space({{"r\"1", "D\u00e9sign \"2\""}}), false,
       "{\"api\":\"https://files.example\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":"
       "\"r\\\"1\",\"access\":\"read-write\"}],\"token\":\"tok-1\",\"readOnly\":false,\"clientKey\":\"ck-1\","
       "\"deleteGuard\":false,\"name\":\"D\u00e9sign \\\"2\\\"\",\"share\":0.1}"},
  };
  for (const Row& row : rows) {
    const std::string bytes = row.record.configuration(row.record.volumes[0], "tok-1", row.guard);
    EXPECT_EQ(bytes, row.bytes) << row.what;
    EXPECT_EQ(python(bytes), bytes) << row.what;
  }
}

TEST(DriveConfiguration, PointsAndResources) {
  const fs::path base = "/home/u/Kest";
  struct Row {
    Record record;
    fs::path point;
  };
  for (const Row& row : std::vector<Row>{{one_drive(), base},
                                         {per_space({{"r1", "Design"}, {"r2", "Notes"}}), base / "Design"},
                                         {per_space({}), base}}) {
    EXPECT_EQ(row.record.point(base, row.record.volumes[0]), row.point);
    EXPECT_EQ(row.record.volumes[0].resource(), "kest-drive://network/" + kId);  // the id's case kept
  }
}

TEST(DriveConfiguration, TheGuardComesFromTheDrive) {
  for (const char* value : {"1", "true", "01", " 1", ""}) {
    ::setenv("KEST_DELETE_GUARD", value, 1);
    auto dir = *kest::files::TemporaryDirectory::create("drive-guard-");
    auto drive = Drive::open(dir.path(), "/no/KestHost", dir.path() / "Kest");
    ASSERT_TRUE(drive);
    const Record r = one_drive();
    const bool on = std::string(value) == "1";
    EXPECT_NE(r.configuration(r.volumes[0], "t", drive->guard).find(on ? "\"deleteGuard\":true" : "\"deleteGuard\":false"),
              std::string::npos)
        << value;
  }
  ::unsetenv("KEST_DELETE_GUARD");
}

std::string find_in(const fs::path& root, const std::string& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) return entry.path().filename().string();
  }
  return "";
}

TEST(DriveConfiguration, TheRealHostToolStoresWhatTheDriveSends) {
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = *kest::files::TemporaryDirectory::create("drive-config-host-");
  fs::create_directory(dir.path() / "data");
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto runtime = *kest::async::Runtime::create({.workers = 2});
  const Tools tools = Tools::standard(KEST_HOST_PROGRAM);
  int n = 0;
  for (const Record& record : {one_drive(), per_space({{"r1", "Design"}})}) {
    const std::string token = "tok-stored-" + std::to_string(++n);
    const std::string bytes = record.configuration(record.volumes[0], token, true);
    auto stored = runtime->block_on(host(tools, {"--configure", record.volumes[0].id}, bytes, token));
    ASSERT_TRUE(stored) << stored.error().chain();
    // Stored under the volume id, upper-cased.
    EXPECT_EQ(find_in(dir.path() / "data", token), "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC");
  }
}

}  // namespace
}  // namespace ksd::drive
