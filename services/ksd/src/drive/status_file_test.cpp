// The drive's status file: the summary of the volumes as a table, every key of a volume
// with held deletions and kept files checked with python3's json, the 5 s rewrite rule on
// the fake clock, the sign-in token kept out, the previous daemon's file read back, and
// the sign-out's Left lines.
#include "drive/status_file.h"
#include "drive/drive_testing.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "base/files/temporary_directory.h"
#include "drive/drive.h"
#include "drive/waiting.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using namespace std::chrono_literals;
using kest::async::Task;

const std::string kA = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kB = "7D1C2B3A-0000-4000-8000-00000000BEEF";

// Each test gets its own directory, fake runtime and drive. Members are built in declaration
// order, so `dir` must stay ahead of `drive`, whose paths lie inside it; destruction runs the
// other way round.
struct StatusFile : ::testing::Test {
  static Record record(bool per_space, std::vector<std::pair<std::string, std::vector<Folder>>> volumes) {
    return testing::record_of(per_space, std::move(volumes));
  }
  // Drive::publish asks for the current clock, so it runs in a task on the fake runtime; that is
  // what lets fake.clock->advance move the rewrite interval.
  kest::Result<> publish() {
    return fake.rt().block_on([&]() -> Task<kest::Result<>> { co_return drive.publish(); }());
  }
  fs::path file() const { return drive.folder / "status.json"; }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-status-");
  kest::async::testing::FakeRuntime fake;
  Drive drive = *Drive::open(dir.path(), "/no/KestHost", dir.path() / "Kest");
};

// Covers the three sources of the summary: the drive itself, a lone volume without a repository,
// and the first volume with something to say. The "one drive" row has two folders but per_space is
// false, so its message carries no folder name, while the last row has one per-space volume and
// does get "Design: " in front.
TEST_F(StatusFile, TheSummaryComesFromTheVolumesInOrder) {
  const fs::path base = dir.path() / "Kest";
  struct Row {
    const char* name;
    std::optional<Record> record;
    std::vector<std::pair<std::string_view, std::string>> volumes;  // state, message
    std::string_view drive_state;
    std::string state, message;
  } rows[] = {
      {"no record", std::nullopt, {}, "starting", "starting", "Waiting for this Mac to connect to Kest."},
      {"parked and quiet", record(true, {{kA, {{"R1", "Design"}}}, {kB, {{"R2", "Notes"}}}}),
       {{"parked", "Parked."}, {"mounted", "No uploads pending."}}, "mounted", "mounted", "No uploads pending."},
      {"one uploading", record(true, {{kA, {{"R1", "Design"}}}, {kB, {{"R2", "Notes"}}}}),
       {{"parked", "Parked."}, {"mounted", "2 changes uploading."}}, "mounted", "mounted",
       "Notes: 2 changes uploading."},
      {"the first not quiet", record(true, {{kA, {{"R1", "Design"}}}, {kB, {{"R2", "Notes"}}}}),
       {{"needs_enable", "Turn it on."}, {"mounted", "2 changes uploading."}}, "mounted", "needs_enable",
       "Design: Turn it on."},
      {"one drive", record(false, {{kA, {{"R1", "Design"}, {"R2", "Notes"}}}}), {{"restarting", "Again."}}, "mounted",
       "restarting", "Again."},
      {"the drive unavailable", record(false, {{kA, {}}}), {{"mounted", "Fine."}}, "unavailable", "unavailable",
       "Waiting for this Mac to connect to Kest."},
      {"a record longer than the volumes", record(true, {{kA, {{"R1", "Design"}}}, {kB, {{"R2", "Notes"}}}}),
       {{"mounted", "1 change uploading."}}, "mounted", "mounted", "Design: 1 change uploading."},
  };
  // The rows share one drive, so the record is replaced and the volumes cleared each time round.
  for (const Row& row : rows) {
    drive.record = row.record;
    drive.volumes.clear();
    for (size_t i = 0; i < row.volumes.size(); ++i) {
      // Reads the id from the row's record at the same index, so a row that lists volumes needs a
      // record with at least as many.
      drive.volumes.emplace_back(row.record->volumes[i].id, base / std::to_string(i));
      drive.volumes.back().set(row.volumes[i].first, row.volumes[i].second);
    }
    // The drive's message is the same in each row, so seeing it in the result shows that the
    // drive's own text was chosen over a volume's.
    drive.set(row.drive_state, "Waiting for this Mac to connect to Kest.");
    const auto s = drive.status();
    EXPECT_EQ(s.state, row.state) << row.name;
    EXPECT_EQ(s.message, row.message) << row.name;
    EXPECT_EQ(s.volumes.size(), std::min(row.volumes.size(), row.record ? row.record->volumes.size() : 0)) << row.name;
  }
}

// Sets the record, the volume and its report to different values, so that each key in the output
// can be traced to its source.
TEST_F(StatusFile, EveryKeyOfAVolumeAsPython3ReadsIt) {
  const fs::path base = dir.path() / "Kest";
  drive.record = record(true, {{kA, {{"R1", "Design"}, {"R2", "Notes"}}}});
  drive.record->volumes[0].kept = 4;
  drive.record->volumes[0].size = 1000;
  // The sole cause of "failing":true in the expected text, since the report below does not set
  // `failing` or `refused`.
  drive.record->volumes[0].refused = 1;
  drive.volumes.emplace_back(kA, base / "Design");
  // The reference stays valid because no volume is added after this; growing the vector could move
  // its elements.
  Volume& v = drive.volumes[0];
  v.set("ejected", "Ejected with secret-token-9 in it.");
  // Enough by itself to give update_required on the volume and, through it, on the drive.
  v.update = true;
  Reported r;
  r.updated = 1'700'000'000;
  r.pending = 0;
  r.quota_held = true;  // only while something is pending
  r.held = 3;
  r.held_changes = 5;
  // R2 is a folder of this volume, so its hold is named "Notes"; R7 is not, so its repository id
  // stands in as the name.
  r.holds = {{4, "R2", 3, 9, "held"}, {-2, "R7", 1, 1, "restoring"}};
  r.recovery = 2;
  // The first entry checks that the key keeps all nanoseconds, the second that a negative time
  // rounds toward zero: -1.5 s gives -1. Between them, `path` and `detail` each appear once as
  // text and once as null.
  r.recovery_files = {{7, "file", "a/b.txt", 12, 1'700'000'000'123'456'789, std::nullopt},
                      {8, "folder", std::nullopt, 0, -1'500'000'000, "gone"}};
  r.repair_blocked = true;
  v.reported = r;
  // The volume message above contains this text, so it has to come out as [redacted] both in the
  // volume and in the summary copied from it.
  drive.token = "secret-token-9";
  drive.set("mounted", "");

  ASSERT_TRUE(publish());
  const std::string pid = std::to_string(::getpid());
  const std::string point = base.string();
  // The drive's `held` of 3 is the sum over its one volume, and `updated` comes from the fake
  // system clock in milliseconds, not from the report's own `updated`.
  EXPECT_EQ(testing::python_round_trip(file()),
            "{\"pid\":" + pid + ",\"version\":\"0.1.0\",\"state\":\"ejected\",\"point\":\"" + point +
                "\",\"pending\":0,\"failing\":true,\"held\":3,\"update_required\":true,\"quota_held\":false,"
                "\"message\":\"Design: Ejected with [redacted] in it.\",\"updated\":1700000000000,\"volumes\":[{"
                "\"repository\":\"R1\",\"name\":\"Design\",\"point\":\"" + point + "/Design\",\"state\":\"ejected\","
                "\"pending\":0,\"failing\":true,\"message\":\"Ejected with [redacted] in it.\",\"kept\":4,\"size\":1000,"
                "\"held\":3,\"held_changes\":5,\"holds\":[{\"id\":4,\"repository\":\"R2\",\"name\":\"Notes\",\"files\":3,"
                "\"bytes\":9,\"state\":\"held\"},{\"id\":-2,\"repository\":\"R7\",\"name\":\"R7\",\"files\":1,\"bytes\":1,"
                "\"state\":\"restoring\"}],\"recovery\":2,\"recovery_files\":[{\"key\":\"7.1700000000123456789\","
                "\"kind\":\"file\",\"path\":\"a/b.txt\",\"length\":12,\"kept\":1700000000,\"detail\":null},{\"key\":"
                "\"8.-1500000000\",\"kind\":\"folder\",\"path\":null,\"length\":0,\"kept\":-1,\"detail\":\"gone\"}],"
                "\"update_required\":true,\"quota_held\":false,\"repairs_blocked\":true}]}");
  // The bytes are compact, in that order, and the pending check reads them as work.
  EXPECT_EQ(read_file(file()), testing::python_round_trip(file()));
  // `pending` is 0 in this file, so a true answer has to come from its other keys.
  EXPECT_TRUE(waiting(drive.folder));
  // Nothing but the file is left in the drive folder from the write.
  for (const auto& e : fs::directory_iterator(drive.folder)) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp"));
}

// Writes fall at 0 s, 4 s and 9 s. Removing the file before a publish makes a write visible:
// publish goes by its memory of the last write, not by whether the file exists, so a skipped write
// leaves the path empty.
TEST_F(StatusFile, AnUnchangedStatusIsRewrittenOnlyEveryFiveSeconds) {
  drive.record = record(false, {{kA, {}}});
  drive.volumes.emplace_back(kA, dir.path() / "Kest");
  drive.volumes[0].set("mounted", "No uploads pending.");
  ASSERT_TRUE(publish());
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_FALSE(waiting(drive.folder));  // nothing pending, failing or held
  fs::remove(file());
  fake.clock->advance(4s);
  ASSERT_TRUE(publish());
  EXPECT_FALSE(fs::exists(file()));  // unchanged within 5 s: not written
  drive.volumes[0].set("mounted", "1 change uploading.");
  ASSERT_TRUE(publish());
  EXPECT_NE(read_file(file()).find("\"message\":\"1 change uploading.\""), std::string::npos);  // a change: at once
  fs::remove(file());
  fake.clock->advance(4s);
  ASSERT_TRUE(publish());
  EXPECT_FALSE(fs::exists(file()));
  // Now exactly 5 s after the write that the change caused at 4 s, the boundary at which the
  // strict comparison stops holding the rewrite back.
  fake.clock->advance(1s);
  ASSERT_TRUE(publish());
  EXPECT_TRUE(fs::exists(file()));  // 5 s since the last write
}

// The clock does not move between the two publishes, so the second write goes through because the
// failure left nothing in `published`, not because 5 s passed.
TEST_F(StatusFile, AFailedWriteIsReturnedAndWrittenAgainNextTime) {
  drive.record = record(false, {{kA, {}}});
  drive.volumes.emplace_back(kA, dir.path() / "Kest");
  fs::create_directory(file());  // status.json cannot be replaced while it is a folder that holds something
  std::ofstream(file() / "x") << "x";
  EXPECT_FALSE(publish());
  EXPECT_FALSE(drive.published);
  for (const auto& e : fs::directory_iterator(drive.folder)) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp"));
  fs::remove_all(file());
  ASSERT_TRUE(publish());
  EXPECT_TRUE(fs::is_regular_file(file()));
}

// Besides the three states that count as in use, the rows cover a missing file, an empty one, a
// `state` that is a number and a duplicated `state` key; these four must answer false.
TEST_F(StatusFile, ThePreviousDaemonsFileTellsWhetherTheDriveWasInUse) {
  struct Row {
    std::optional<std::string> text;
    bool in_use;
  } rows[] = {
      {std::nullopt, false},
      {R"({"state":"restarting"})", true},
      {R"({"pid":1,"state":"mounted","volumes":[]})", true},
      {R"({"state":"stopped"})", true},
      {R"({"state":"parked"})", false},
      {R"({"state":"ejected"})", false},
      {R"({"state":3})", false},
      {R"({"state":"mounted","state":"mounted"})", false},
      {"", false},
  };
  for (const Row& row : rows) {
    // Removing a path that does not exist is no error, which the first rows rely on.
    fs::remove(file());
    // The unnamed stream closes at the end of the statement, so the text is on disk before
    // went_unejected reads it.
    if (row.text) std::ofstream(file()) << *row.text;
    EXPECT_EQ(drive.went_unejected(), row.in_use) << row.text.value_or("(none)");
  }
}

TEST(LeftLine, PrintsEachNewValueOnce) {
  LeftLines lines;
  // Filled by position: 3 is `pending`, then the flags in declaration order, so reordering the
  // members of Left would change what this means.
  Left left{3, false, false, false, false, false};
  EXPECT_EQ(lines.line(left),
            "{\"pending\":3,\"failing\":false,\"ejecting\":false,\"kept\":false,\"storage_full\":false,\"busy\":false}\n");
  EXPECT_EQ(lines.line(left), "");
  // Two fields change before the next call, which must yield one line holding both.
  left.busy = true;
  left.ejecting = true;
  EXPECT_EQ(lines.line(left),
            "{\"pending\":3,\"failing\":false,\"ejecting\":true,\"kept\":false,\"storage_full\":false,\"busy\":true}\n");
}

}  // namespace
}  // namespace ksd::drive
