// The gateway's answer on the fake clock: the sign-in's shortest life, the record it wants
// in both forms (recent Spaces, parked and left-out ones, names kept or made unique), the
// API origin; what applies at once to volumes that are not mounted, read back from
// drive.json by python3; and the sign-in handed to the volumes through the scripted host
// tool, with a failed hand-over's text redacted.
#include "drive/signin.h"

#include <gtest/gtest.h>

#include "drive/volume_testing.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::drive {
namespace {

namespace v1 = kest::compute::v1;
using namespace std::chrono_literals;
using testing::lines_of;
using testing::python_round_trip;
using testing::read_file;

// The fake clock's wall time, in milliseconds.
constexpr int64_t kNow = 1'700'000'000'000;

struct SignIn : testing::DriveFixture {
  // The lambda's closure is a temporary, and the coroutine reads `response` through it. That holds
  // because `run` hands back the finished result within the same full expression; a task kept for
  // later would read a dead closure.
  kest::Result<> answer(const v1::DriveResponse& response) {
    return run([&]() -> kest::async::Task<kest::Result<>> { co_return drive->answer(response); }());
  }
  kest::Result<> apply() {
    return run([&]() -> kest::async::Task<kest::Result<>> { co_return drive->apply_unmounted(); }());
  }
  // Returns nothing because a failed hand-over is not an error of the call: tests read
  // `undelivered`, `deliver_backoff` and the stored record instead.
  void deliver() { (void)run([&]() -> kest::async::Task<kest::Result<>> {
      co_await drive->deliver();
      co_return kest::Result<>{};
    }()); }
  // Without a second argument the sign-in lasts an hour, well above the ten minutes needed, so
  // tests that are not about expiry need not think of it.
  static v1::DriveResponse response(bool per_space, int64_t expires_ms = kNow + 3'600'000) {
    v1::DriveResponse r;
    r.set_workspace_id("ws");
    r.set_api_origin("http://127.0.0.1:1/api");
    r.set_token("tok-drive-2");
    r.mutable_expires_at()->set_seconds(expires_ms / 1000);
    // The milliseconds are split over two protobuf fields: 1'700'000'599'999 becomes 1'700'000'599
    // seconds and 999'000'000 nanoseconds. Leaving out the nanoseconds would lose the single
    // millisecond the expiry test depends on.
    r.mutable_expires_at()->set_nanos(static_cast<int32_t>(expires_ms % 1000) * 1'000'000);
    r.set_space_level_mounts(per_space);
    return r;
  }
  // `used` is in whole seconds, unlike the milliseconds elsewhere here. Without it `used_at` stays
  // unset, and the Space ranks behind those that have a time.
  static void space(v1::DriveResponse& r, const std::string& id, const std::string& name,
                    std::optional<int64_t> used = std::nullopt) {
    auto* s = r.add_spaces();
    s->set_repository_id(id);
    s->set_name(name);
    if (used) s->mutable_used_at()->set_seconds(*used);
  }
};

TEST_F(SignIn, ASignInMustLastTenMinutesAndRenewsHalfWay) {
  struct Row {
    std::optional<int64_t> expires;  // ms after now; none: no expiry
    bool kept;
  };
  // The limit is inclusive: 599'999 ms is one short and refused, 600'000 is kept. A missing expiry
  // is refused like one already past.
  const Row rows[] = {{599'999, false}, {std::nullopt, false}, {-1, false}, {600'000, true}};
  for (const Row& row : rows) {
    // All rows share one drive, so the token and the pending record are put back first; otherwise
    // a kept row could make a later one pass or fail.
    drive->token = "tok-drive-1";
    drive->pending.reset();
    auto r = response(true, kNow + row.expires.value_or(0));
    if (!row.expires) r.clear_expires_at();
    space(r, "R1", "Design", 5);
    auto taken = answer(r);
    EXPECT_EQ(taken.has_value(), row.kept) << row.expires.value_or(0);
    // A refused sign-in stops the whole answer: the earlier token stays, and the Space list with
    // it makes no pending record either.
    if (!row.kept) {
      EXPECT_EQ(taken.error().chain(), std::string(kSignInTooShort));
      EXPECT_EQ(drive->token, "tok-drive-1");
      EXPECT_FALSE(drive->pending);
      continue;
    }
    EXPECT_EQ(drive->token, "tok-drive-2");
    EXPECT_EQ(drive->token_expires, kNow + 600'000);
    // Half of the 600'000 ms that are left is 300'000, counted from now and not from when the
    // token was issued.
    EXPECT_EQ(drive->token_renew, kNow + 300'000);
  }
  // No token: only the record side changes.
  auto r = response(true);
  // With no token there is no lifetime to check, so the missing expiry is no failure here, while
  // in the rows above it was.
  r.clear_token();
  r.clear_expires_at();
  space(r, "R3", "Plans", 5);
  ASSERT_TRUE(answer(r));
  EXPECT_EQ(drive->token, "tok-drive-2");
  ASSERT_TRUE(drive->pending);
  // R3 is the answer's one Space and comes first; volumes whose Space has left the answer go
  // behind, as the next test checks with R2.
  EXPECT_EQ(drive->pending->volumes.front().folders, (std::vector<Folder>{{"R3", "Plans"}}));
}

TEST_F(SignIn, TheTenMostRecentSpacesGetVolumesTheOthersAreParkedOrLeftOut) {
  // R1 (Design, had a volume) and R12 (new) are the two oldest; R2 (Notes) disappears.
  auto r = response(true);
  space(r, "R1", "Design", 1);
  // Nine Spaces used at 103 to 111 take nine of the ten places, which leaves one for the two that
  // tie at 102.
  for (int i = 3; i <= 11; ++i) space(r, "R" + std::to_string(i), "Space " + std::to_string(i), 100 + i);
  space(r, "R12", "Old", std::nullopt);
  space(r, "R13", "Tied", 102);  // tied at the tenth place with R14, earlier in the answer
  space(r, "R14", "Tied", 102);
  // Counts are put on R1's stored entry to see that parking by an answer carries them over;
  // zeroing them would lose what is known about files the volume still holds.
  record.volumes[0].kept = 4;
  record.volumes[0].size = 9;
  ASSERT_TRUE(drive->save(record));
  ASSERT_TRUE(answer(r));
  const Record& p = *drive->pending;
  // R3..R11 (9) and R13 are recent; R14 lost the tie, R12 is oldest: both left out.
  EXPECT_EQ(drive->unmounted, (std::vector<std::string>{"R12", "R14"}));
  // The list holds the answer's Spaces whether they get a volume or not: R1, R3 to R11, R12, R13
  // and R14 make 13. R2 has a volume but is no longer among them.
  EXPECT_EQ(drive->spaces.size(), 13u);
  ASSERT_EQ(p.volumes.size(), 12u);  // R1 parked, ten recent, R2 parked at the end
  EXPECT_EQ(p.volumes[0].id, record.volumes[0].id);
  EXPECT_TRUE(p.volumes[0].parked);
  EXPECT_EQ(p.volumes[0].folders, (std::vector<Folder>{{"R1", "Design"}}));
  EXPECT_EQ(p.volumes[0].kept, 4u);
  EXPECT_EQ(p.volumes[0].size, 9u);
  // A parked entry keeps its old sign-in time, while the new volumes below start at 0, which
  // `deliver` reads as never configured.
  EXPECT_EQ(p.volumes[0].expires_at, record.volumes[0].expires_at);
  for (size_t i = 1; i <= 10; ++i) {
    EXPECT_FALSE(p.volumes[i].parked) << i;
    EXPECT_EQ(p.volumes[i].expires_at, 0) << i;
    EXPECT_EQ(p.volumes[i].id.size(), 36u);
  }
  EXPECT_EQ(p.volumes[10].folders, (std::vector<Folder>{{"R13", "Tied"}}));
  EXPECT_EQ(p.volumes[11].id, record.volumes[1].id);
  EXPECT_TRUE(p.volumes[11].parked);
  EXPECT_EQ(p.volumes[11].folders, record.volumes[1].folders);
  // The answer's URL ends in "/api"; the record keeps the origin without the path.
  EXPECT_EQ(p.api, "http://127.0.0.1:1");
}

TEST_F(SignIn, ARecentSpaceRenamedGetsANameFreeOfTheOthersButNotItsOwn) {
  struct Row {
    std::string r1_name, r2_name;
    std::string r1_folder, r2_folder;
  };
  const Row rows[] = {
      {"Design", "Notes", "Design", "Notes"},   // unchanged: its own name is not counted
      {"Notes", "Notes", "Notes 2", "Notes"},   // R1 meets R2's name; R2 keeps its own
      {"Ideas", "Notes", "Ideas", "Notes"},
  };
  // `answer` leaves the stored record alone and fills `pending`, so each row is compared with the
  // same two volumes, Design and Notes.
  for (const Row& row : rows) {
    auto r = response(true);
    space(r, "R1", row.r1_name, 2);
    space(r, "R2", row.r2_name, 1);
    ASSERT_TRUE(answer(r));
    // An answer that wants what is already stored leaves `pending` empty, and then the stored
    // record is the wanted one.
    const Record want = drive->pending ? *drive->pending : *drive->record;
    EXPECT_EQ(want.volumes[0].folders[0].name, row.r1_folder) << row.r1_name;
    EXPECT_EQ(want.volumes[1].folders[0].name, row.r2_folder) << row.r2_name;
    EXPECT_EQ(want.volumes[0].id, record.volumes[0].id);
    // The first row is the one that matches the stored drive. Its token is new all the same, so a
    // new sign-in by itself is no reason for a pending record.
    EXPECT_EQ(drive->pending.has_value(), row.r1_folder != "Design") << "the same drive leaves nothing pending";
  }
}

TEST_F(SignIn, OneDriveKeepsItsVolumeAndTheNamesOfTheSpacesItHad) {
  // The stored folders are in another order than the answer, and R2's name differs from the
  // gateway's, so both order and names can be told apart below.
  Record single{.workspace = "ws", .api = "http://127.0.0.1:1",
                .volumes = {VolumeRecord{.id = testing::upper_id(), .folders = {{"R2", "My notes"}, {"R1", "Design"}},
                                         .expires_at = kNow}}};
  ASSERT_TRUE(drive->save(single));
  auto r = response(false);
  space(r, "R1", "Renamed", 1);
  space(r, "R3", "Design", 2);
  space(r, "R2", "Notes", 3);
  ASSERT_TRUE(answer(r));
  ASSERT_TRUE(drive->pending);
  const VolumeRecord& v = drive->pending->volumes.at(0);
  EXPECT_EQ(drive->pending->volumes.size(), 1u);
  EXPECT_EQ(v.id, single.volumes[0].id);
  // R1 keeps "Design" although the gateway now calls it "Renamed", so R3, which asks for "Design",
  // becomes "Design 2". In the form with a volume for each Space a new name is taken over instead.
  EXPECT_EQ(v.folders, (std::vector<Folder>{{"R1", "Design"}, {"R3", "Design 2"}, {"R2", "My notes"}}));
  // The volume's id stays but its sign-in time goes from `kNow` to 0, since the changed folders
  // need a new configuration.
  EXPECT_EQ(v.expires_at, 0);
  EXPECT_TRUE(drive->unmounted.empty());
}

TEST_F(SignIn, TheApiIsTheOriginOfTheAnswersUrl) {
  struct Row {
    std::string text;
    std::optional<std::string> origin;  // none: "invalid API origin"
  };
  // Ports 443 and 80 go because they are their schemes' defaults, and 8443 stays. Port 99999 is
  // above 65535 and makes the URL unreadable. Spaces and line ends around the text, and tabs or
  // line ends inside it, are dropped before reading, so "8\n443" is port 8443. The last host has a
  // letter outside ASCII and is refused, not converted.
  const Row rows[] = {
      {"https://API.example.com:443/v1/files", "https://api.example.com"},
      {"http://files.example.com:80", "http://files.example.com"},
      {"https://files.example.com:8443/x?y", "https://files.example.com:8443"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"files.example.com", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://host:99999/", std::nullopt},
      {"", std::nullopt},
      {" https://files.example.com/\n", "https://files.example.com"},
      {"https://fil\tes.example.com:8\n443", "https://files.example.com:8443"},
      {"https://b\xc3\xbccher.example/", std::nullopt},
  };
  for (const Row& row : rows) {
    auto origin = api_origin(row.text);
    if (row.origin) {
      ASSERT_TRUE(origin) << row.text << ": " << origin.error().chain();
      EXPECT_EQ(*origin, *row.origin);
    } else {
      ASSERT_FALSE(origin) << row.text;
      // `message` is the outermost text alone; the reason beneath it differs from row to row and
      // would show in `chain`.
      EXPECT_EQ(origin.error().message(), std::string(kInvalidOrigin)) << row.text;
    }
  }
  // A bad origin still keeps the sign-in and the Space lists, and nothing becomes pending.
  auto r = response(true);
  r.set_api_origin("not a url");
  space(r, "R9", "New", std::nullopt);
  // The error comes after the token and the Space list have been taken, so a caller must not read
  // a failed `answer` as nothing having changed.
  ASSERT_FALSE(answer(r));
  EXPECT_EQ(drive->token, "tok-drive-2");
  EXPECT_EQ(drive->spaces, (std::vector<std::string>{"R9"}));
  EXPECT_TRUE(drive->unmounted.empty());
  EXPECT_FALSE(drive->pending);
}

TEST_F(SignIn, VolumesThatAreNotMountedChangeAtOnceUpToTenMounted) {
  // Nine mounted volumes beside two parked ones; the answer unparks both and adds one.
  record.volumes[1].parked = true;
  record.volumes[1].expires_at = kNow;
  // R1 and R3 to R10 make the nine mounted ones. R2 sits at index 1 and R11 at index 10, both
  // parked, so one place under the limit of ten is free.
  for (int i = 3; i <= 10; ++i)
    record.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R" + std::to_string(i), "S" + std::to_string(i)}}});
  record.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R11", "Eleven"}}, .parked = true});
  ASSERT_TRUE(drive->save(record));
  Record want = record;
  want.volumes[1].parked = false;
  want.volumes[1].folders = {{"R2", "Notes again"}};
  want.volumes[1].expires_at = kNow;
  want.volumes[10].parked = false;
  want.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R12", "Twelve"}}});
  // `pending` is set directly, without `answer`, so that the entries can carry sign-in times and
  // states chosen for this test.
  drive->pending = want;
  ASSERT_TRUE(apply());
  const Record& now = *drive->record;
  ASSERT_EQ(now.volumes.size(), 11u);
  EXPECT_FALSE(now.volumes[1].parked);
  EXPECT_EQ(now.volumes[1].folders, want.volumes[1].folders);
  EXPECT_EQ(now.volumes[1].expires_at, 0) << "an unparked volume is configured afresh";
  EXPECT_TRUE(now.volumes[10].parked) << "the tenth mounted volume was taken by R2";
  // R2 comes first in the record and takes the free place; R11 and R12 would be the eleventh and
  // twelfth mounted volumes and wait, named by repository and folder.
  EXPECT_EQ(drive->waiting, (std::vector<std::pair<std::string, std::string>>{{"R11", "Eleven"}, {"R12", "Twelve"}}));
  EXPECT_TRUE(drive->pending) << "what waits stays pending";
  const std::string stored = python_round_trip(drive->folder / "drive.json");
  EXPECT_NE(stored.find("Notes again"), std::string::npos) << stored;
  // A waiting new volume is not written to drive.json: it exists in `pending` alone until a place
  // is free.
  EXPECT_EQ(stored.find("Twelve"), std::string::npos) << stored;

  // Another workspace changes nothing here.
  want.workspace = "other";
  drive->pending = want;
  // Success here means no failure, not that something was applied: the pending record of another
  // workspace is passed over.
  ASSERT_TRUE(apply());
  EXPECT_EQ(drive->record->workspace, "ws");
}

TEST_F(SignIn, ARecordWithoutVolumesTakesThePendingOneWithoutSignIns) {
  Record empty = record;
  empty.volumes.clear();
  ASSERT_TRUE(drive->save(empty));
  // With no volumes stored there is nothing mounted to protect, so the pending record is taken
  // whole and `pending` is emptied. The ids are kept, but the sign-in times are set to 0 so that
  // `deliver` configures each volume.
  drive->pending = record;
  ASSERT_TRUE(apply());
  ASSERT_EQ(drive->record->volumes.size(), 2u);
  EXPECT_EQ(drive->record->volumes[0].expires_at, 0);
  EXPECT_EQ(drive->record->volumes[0].id, record.volumes[0].id);
  EXPECT_FALSE(drive->pending);
  EXPECT_NE(python_round_trip(drive->folder / "drive.json").find(record.volumes[1].id), std::string::npos);
}

TEST_F(SignIn, TheSignInReachesEachVolumeOnStandardInputAndAFailureBacksOff) {
  // The script copies its standard input to a file named after the volume id, so the test can read
  // what each volume was given.
  script("configure", "cat > \"$KEST_FAKE_HOST/configured-$1\"\n");
  script("refresh", "cat > \"$KEST_FAKE_HOST/refreshed-$1\"\n");
  drive->token = "tok-drive-2";
  drive->token_expires = kNow + 3'600'000;
  drive->token_renew = kNow + 1'800'000;
  // The stored time decides the command: 0 means "--configure", a time other than the current
  // sign-in's means "--refresh", and an equal one means no run. The parked entry is passed over
  // although its time is 0 too.
  record.volumes[0].expires_at = 0;                     // never configured
  record.volumes[1].expires_at = kNow + 3'600'000;      // current: skipped
  record.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R3", "Old"}}, .expires_at = kNow});
  record.volumes.push_back(VolumeRecord{.id = testing::upper_id(), .folders = {{"R4", "Parked"}}, .parked = true});
  ASSERT_TRUE(drive->save(record));
  drive->undelivered = "an earlier failure";
  deliver();
  EXPECT_EQ(host_calls(), (std::vector<std::string>{"--filesystem --configure " + record.volumes[0].id,
                                                    "--filesystem --refresh " + record.volumes[2].id}));
  const std::string configured = read_file(host / ("configured-" + record.volumes[0].id));
  // The token travels on standard input; the argument lines compared above hold just the command
  // and the id.
  EXPECT_NE(configured.find("\"token\":\"tok-drive-2\""), std::string::npos) << configured;
  EXPECT_TRUE(std::filesystem::exists(host / ("refreshed-" + record.volumes[2].id)));
  for (size_t i : {0, 1, 2}) {
    EXPECT_EQ(drive->record->volumes[i].expires_at, kNow + 3'600'000) << i;
    // Volume 1 was skipped as current, so its `renew_at` keeps the 0 it had, while the two that
    // took the sign-in also get its renewal time.
    EXPECT_EQ(drive->record->volumes[i].renew_at, i == 1 ? 0 : kNow + 1'800'000) << i;
  }
  EXPECT_EQ(drive->record->volumes[3].expires_at, 0);
  EXPECT_FALSE(drive->undelivered);
  EXPECT_NE(python_round_trip(drive->folder / "drive.json").find(std::to_string(kNow + 1'800'000)), std::string::npos);

  // A newer sign-in the tool refuses, quoting it: the text is redacted and the next
  // try waits 30 s.
  script("refresh", "cat > /dev/null; echo \"refused tok-drive-3 and Bearer abc\" >&2; exit 3\n");
  drive->token = "tok-drive-3";
  // The later expiry puts all three unparked volumes behind, volume 1 included, which was current
  // in the first round.
  drive->token_expires = kNow + 7'200'000;
  deliver();
  ASSERT_TRUE(drive->undelivered);
  // Two forms are redacted: the drive's own token wherever it stands, and whatever follows
  // "Bearer", here "abc", which the drive never held.
  EXPECT_EQ(*drive->undelivered, std::string(kUndeliverable) + "--refresh failed: refused [redacted] and Bearer [redacted]");
  EXPECT_EQ(drive->deliver_backoff.delay, 30s);
  // A refused sign-in is not recorded as delivered. The old time stays behind the new one, and
  // that is what makes the next `deliver` try again.
  EXPECT_EQ(drive->record->volumes[0].expires_at, kNow + 3'600'000);
  const size_t calls = host_calls().size();
  deliver();
  EXPECT_EQ(host_calls().size(), calls) << "no run before the back-off has passed";
  fake.clock->advance(30s);
  script("refresh", "cat > /dev/null\n");
  deliver();
  // Three more runs, one for each unparked volume. The success also clears the failure text and
  // sets the delay back to 0.
  EXPECT_EQ(host_calls().size(), calls + 3);
  EXPECT_FALSE(drive->undelivered);
  EXPECT_EQ(drive->deliver_backoff.delay, 0s);
}

TEST_F(SignIn, TheFirstRecordIsStoredWhenTheSignInComes) {
  ASSERT_TRUE(std::filesystem::remove(drive->folder / "drive.json"));
  // Both the file and the record in memory have to go, or the drive would not count as having no
  // record yet.
  drive->record.reset();
  drive->pending = record;
  // Times of 0 send both volumes to "--configure", the one command this test scripts.
  drive->pending->volumes[0].expires_at = drive->pending->volumes[1].expires_at = 0;
  script("configure", "cat > /dev/null\n");
  drive->token_expires = kNow + 3'600'000;
  deliver();
  ASSERT_TRUE(drive->record);
  EXPECT_EQ(host_calls().size(), 2u);
  EXPECT_FALSE(drive->pending);
  EXPECT_NE(python_round_trip(drive->folder / "drive.json").find("Design"), std::string::npos);
}

}  // namespace
}  // namespace ksd::drive
