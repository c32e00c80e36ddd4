// Decision requests: the request reader as a table, the request id and a failing entropy
// source, the writers' checks and files, and Drive::decide handing requests to the
// follow stream of the scripted host tool on the fake clock until the volume's status
// shows the answer took effect; and on the main road (root and /dev/fuse), a held mass
// deletion on the real drive file system over fake-file-service, answered through a
// request file and the real host tool's follow stream, brings the files back.
#include "drive/decisions.h"
#include "drive/drive_testing.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <unistd.h>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/test_support.h"
#include "base/encoding/uuid.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "base/files/temporary_directory.h"
#include "drive/drive.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::lines_of;
using namespace std::chrono_literals;
using kest::async::Task;
using kest::async::testing::eventually;

const std::string kA = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kB = "7D1C2B3A-0000-4000-8000-00000000BEEF";

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DecisionReader, ReadsEitherShape) {
  struct Row {
    std::string text;
    std::string read;  // "D repository hold answer", "K key action" or the error
  } rows[] = {
      {R"({"repository":"R1","hold":-3,"answer":"restore"})", "D R1 -3 restore"},
      {R"({"answer":"delete","hold":9223372036854775807,"repository":"R1","x":1})", "D R1 9223372036854775807 delete"},
      {R"({"kept":"7.1700000000123456789","action":"remove"})", "K 7.1700000000123456789 remove"},
      // Every key of both shapes: a Decision. Any words: only the writers restrict them.
      {R"({"repository":"R","hold":1,"answer":"x","kept":"k","action":"remove"})", "D R 1 x"},
      {R"({"repository":"R","hold":"1","answer":"x","kept":"k","action":"y"})", "K k y"},
      {R"({"repository":"R1","hold":9223372036854775808,"answer":"delete"})", std::string(kNoMatch)},
      {R"({"repository":"R1","hold":1.5,"answer":"delete"})", std::string(kNoMatch)},
      {R"({"repository":"R1","hold":1})", std::string(kNoMatch)},
      {R"({"kept":7,"action":"remove"})", std::string(kNoMatch)},
      {R"({"kept":"k","action":"remove","action":"remove"})", std::string(kNoMatch)},
      {R"([])", std::string(kNoMatch)},
      {"not json", std::string(kNoMatch)},
  };
  for (const Row& row : rows) {
    auto read = read_asked(row.text);
    std::string got;
    if (!read) got = read.error().message();
    else if (auto* d = std::get_if<Decision>(&*read)) got = "D " + d->repository + " " + std::to_string(d->hold) + " " + d->answer;
    else got = "K " + std::get<KeptDecision>(*read).kept + " " + std::get<KeptDecision>(*read).action;
    EXPECT_EQ(got, row.read) << row.text;
  }
}

TEST(DecisionId, IsAnUpperCaseVersionFourUuidAndFailsWithoutEntropy) {
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  auto one = new_id(), two = new_id();
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(std::regex_match(*one, shape)) << *one;
  EXPECT_NE(*one, *two);
  auto ones = new_id([](void* bytes, size_t n) {
    std::memset(bytes, 0xff, n);
    return 0;
  });
  EXPECT_EQ(*ones, "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");

  // No entropy: an error, where a panic would end the process.
  const Entropy none = [](void*, size_t) {
    errno = ENOSYS;
    return -1;
  };
  auto failed = new_id(none);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(kNoEntropy)) << failed.error().message();
  EXPECT_EQ(failed.error().sys_errno(), ENOSYS);
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-decide-");
  auto requested = request_decision(dir.path(), "R1", 1, "delete", none);
  ASSERT_FALSE(requested);
  EXPECT_TRUE(requested.error().message().starts_with(kNoEntropy)) << requested.error().message();
  EXPECT_TRUE(entries(dir.path() / "drive" / "decisions").empty());
}

TEST(DecisionRequest, ChecksTheWordFirstThenThePathAndLeavesOneFile) {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-decide-");
  EXPECT_EQ(request_decision("relative", "R1", 1, "Delete").error().message(), kAnswerWords);
  EXPECT_EQ(request_kept("relative", "1.2", "Remove").error().message(), kActionWords);
  EXPECT_EQ(request_decision("relative", "R1", 1, "delete").error().message(), kRelativeSupport);
  EXPECT_FALSE(request_decision(dir.path() / "missing", "R1", 1, "delete"));  // the support folder must exist
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  ASSERT_TRUE(request_decision(dir.path(), "R1", -3, "restore"));
  auto files = entries(dir.path() / "drive" / "decisions");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), R"({"repository":"R1","hold":-3,"answer":"restore"})");
  EXPECT_EQ(testing::python_round_trip(files[0]), R"({"repository":"R1","hold":-3,"answer":"restore"})");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "drive" / "decisions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(request_kept(dir.path(), "7.-15", "remove"));
  EXPECT_EQ(entries(dir.path() / "drive" / "decisions").size(), 2u);

  // A decisions folder others can read is refused, and nothing is written there.
  fs::permissions(dir.path() / "drive" / "decisions", fs::perms::others_read, fs::perm_options::add);
  EXPECT_FALSE(request_kept(dir.path(), "7.1", "remove"));
  EXPECT_EQ(entries(dir.path() / "drive" / "decisions").size(), 2u);
}

struct Decide : ::testing::Test {
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("KEST_FAKE_HOST", host.path().c_str(), 1);
    std::ofstream(host.path() / "follow") << testing::kFollowStatusScript;
    Record r;
    r.workspace = "ws";
    r.api = "https://files.example";
    r.per_space = true;
    for (auto [id, repository, name] : {std::tuple{kA, "R1", "Design"}, std::tuple{kB, "R2", "Notes"}}) {
      VolumeRecord v;
      v.id = id;
      v.folders = {{repository, name}};
      v.expires_at = 1;
      r.volumes.push_back(v);
      drive.volumes.emplace_back(id, dir.path() / "Kest" / name);
    }
    drive.record = r;
  }
  void TearDown() override {
    drive.volumes.clear();
    ::unsetenv("KEST_FAKE_HOST");
  }

  fs::path decisions() const { return drive.folder / "decisions"; }
  // A request file as a mode writes it; its path.
  fs::path request(const std::string& name, const std::string& text) {
    fs::create_directories(decisions());
    std::ofstream(decisions() / name) << text;
    return decisions() / name;
  }
  // The status the scripted host tool prints for volume `id`, put in place at once, with
  // `updated` the fake wall clock's now.
  void report(const std::string& id, const std::string& rest) {
    const double now = std::chrono::duration<double>(fake.clock->system_now().time_since_epoch()).count();
    std::ofstream(host.path() / "status.tmp") << "{\"updated\":" << static_cast<int64_t>(now) << ",\"failing\":false," << rest << "}";
    fs::rename(host.path() / "status.tmp", host.path() / ("status-" + id));
  }
  void go_live(size_t index) {
    Volume& v = drive.volumes.at(index);
    (void)fake.rt().block_on([&]() -> Task<int> {
      v.mount = Live{drive.followers.follow(drive.tools, v.id, v.point), std::nullopt, fake.clock->system_now(),
                     fake.clock->now()};
      co_return 0;
    }());
  }
  // The volume's latest status reads `pending` (the one written last).
  void reported(size_t index, uint64_t pending) {
    ASSERT_TRUE(eventually([&] {
      auto value = drive.volumes.at(index).live()->follow.value();
      return value && value->second && value->second->pending == pending;
    }));
  }
  // Moves the fake clock in steps the follow stream's silence limit never sees, each time
  // until a line of every live volume has come in at the new time.
  void advance(std::chrono::seconds by) {
    while (by > 0s) {
      const auto step = std::min<std::chrono::seconds>(by, 5s);
      fake.clock->advance(step);
      by -= step;
      for (Volume& v : drive.volumes)
        if (Live* live = v.live())
          ASSERT_TRUE(eventually([&] {
            auto value = live->follow.value();
            return value && value->first == fake.clock->now();
          }));
    }
  }
  // One pass of Drive::decide on the fake clock, and what it logged.
  std::string pass() {
    ::testing::internal::CaptureStderr();
    (void)fake.rt().block_on([&]() -> Task<int> {
      drive.decide();
      co_return 0;
    }());
    return ::testing::internal::GetCapturedStderr();
  }
  // The decide lines the follow child has read so far, once there are `count`.
  std::vector<std::string> decided(size_t count) {
    std::vector<std::string> out;
    eventually([&] {
      out.clear();
      for (const std::string& line : lines_of(host.path() / "input"))
        if (line.find("\"decide\"") != std::string::npos) out.push_back(line);
      return out.size() >= count;
    });
    return out;
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-decide-");
  kest::files::TemporaryDirectory host = *kest::files::TemporaryDirectory::create("drive-decide-host-");
  kest::async::testing::FakeRuntime fake;
  Drive drive = *Drive::open(dir.path(), KEST_FAKE_HOST_PROGRAM, dir.path() / "Kest");
};

TEST_F(Decide, AHoldAnswerIsSentEveryTenSecondsUntilAFreshStatusNoLongerHoldsIt) {
  const fs::path file = request("A.json", R"({"repository":"R1","hold":-3,"answer":"restore"})");
  // Not live yet: kept for a later pass.
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(fs::exists(file));

  go_live(0);
  // No status yet: sent at once, logged once.
  const std::string log = pass();
  EXPECT_NE(log.find("Kest drive: hold -3 answered restore\n"), std::string::npos) << log;
  EXPECT_EQ(decided(1), (std::vector<std::string>{R"({"hold":-3,"repository":"R1","answer":"restore","decide":")" + kA +
                                                  "\"}"}));
  EXPECT_EQ(pass(), "");  // within 10 s: not again
  EXPECT_EQ(decided(1).size(), 1u);

  report(kA, R"("pending":1,"holds":[{"id":-3,"repository":"R1","files":2,"bytes":5,"state":"held"}],"held":2)");
  reported(0, 1);
  advance(10s);
  report(kA, R"("pending":1,"holds":[{"id":-3,"repository":"R1","files":2,"bytes":5,"state":"held"}],"held":2)");
  EXPECT_EQ(pass(), "");  // sent again, not logged again
  EXPECT_EQ(decided(2).size(), 2u);
  EXPECT_TRUE(fs::exists(file));

  // The hold now restores; a stale status keeps the file, a fresh one deletes it.
  report(kA, R"("pending":2,"holds":[{"id":-3,"repository":"R1","files":2,"bytes":5,"state":"restoring"}])");
  reported(0, 2);
  advance(4s);
  pass();
  EXPECT_TRUE(fs::exists(file));
  report(kA, R"("pending":3,"holds":[{"id":-3,"repository":"R1","files":2,"bytes":5,"state":"restoring"}])");
  reported(0, 3);
  pass();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(drive.asked.empty());
  EXPECT_EQ(decided(2).size(), 2u);
}

TEST_F(Decide, RequestsThatCannotBeUsedAreDeletedUnsentAndOthersLeftAlone) {
  go_live(0);
  go_live(1);
  report(kA, R"("pending":0)");
  report(kB, R"("pending":0)");
  reported(0, 0);
  reported(1, 0);
  const fs::path unknown = request("1.json", R"({"repository":"R9","hold":1,"answer":"delete"})");
  const fs::path answer = request("2.json", R"({"repository":"R1","hold":1,"answer":"forget"})");
  const fs::path action = request("3.json", R"({"kept":"1.2","action":"erase"})");
  const fs::path junk = request("4.json", "not json");
  const fs::path large = request("5.json", std::string(5000, ' ') + R"({"kept":"1.2","action":"remove"})");
  const fs::path other = request("6.txt", "anything");
  const fs::path temporary = request(".tmpAbC123", R"({"kept":"1.2","action":"remove"})");
  fs::create_directory(decisions() / "7.json");  // not a regular file
  fs::create_symlink(other, decisions() / "8.json");
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(entries(decisions()), (std::vector<fs::path>{temporary, other, decisions() / "7.json"}));
  EXPECT_TRUE(decided(0).empty());
  EXPECT_TRUE(drive.asked.empty());
}

TEST_F(Decide, AKeptFileIsRemovedThroughEveryVolumeThatListsIt) {
  const std::string kept = R"("recoveryFiles":[{"id":7,"kind":"file","path":"a.txt","length":3,"keptNs":-15}])";
  // No live volume: dropped at once.
  const fs::path early = request("A.json", R"({"kept":"7.-15","action":"remove"})");
  pass();
  EXPECT_FALSE(fs::exists(early));

  go_live(0);
  go_live(1);
  report(kA, std::string(R"("pending":1,)") + kept);
  report(kB, R"("pending":1)");
  reported(0, 1);
  reported(1, 1);
  const fs::path file = request("B.json", R"({"kept":"7.-15","action":"remove"})");
  const std::string log = pass();
  EXPECT_NE(log.find("Kest drive: kept file 7 remove\n"), std::string::npos) << log;
  EXPECT_EQ(decided(1),
            (std::vector<std::string>{R"({"kept":7,"keptNs":-15,"action":"remove","decide":")" + kA + "\"}"}));
  EXPECT_TRUE(fs::exists(file));
  pass();  // recent: kept, not sent
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(decided(1).size(), 1u);

  // Volume A no longer lists it, but B's status went stale: kept.
  advance(5s);
  report(kA, R"("pending":2)");
  reported(0, 2);
  pass();
  EXPECT_TRUE(fs::exists(file));
  report(kB, R"("pending":2)");
  reported(1, 2);
  pass();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(decided(1).size(), 1u);
}

TEST_F(Decide, NothingHappensWithoutARecord) {
  drive.record.reset();
  const fs::path file = request("A.json", "not json");
  pass();
  EXPECT_TRUE(fs::exists(file));
}

TEST(DecideRoad, ARestoreAnswerBringsHeldDeletionsBack) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  ::signal(SIGPIPE, SIG_IGN);
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-decide-road-");
  const fs::path seed = dir.path() / "seed", service = dir.path() / "service";
  fs::create_directories(seed / "bulk");
  for (int i = 0; i < 80; ++i) std::ofstream(seed / "bulk" / ("f" + std::to_string(i))) << "file " << i;
  std::ofstream(seed / "readme.txt") << "read me\n";
  auto fake = testing::FakeFileService::start(service, seed);
  ASSERT_TRUE(fake) << fake.error().chain();
  const std::string origin = (*fake)->origin, token = (*fake)->token;
  for (const char* name : {"support", "Kest"}) fs::create_directories(dir.path() / name);
  testing::use_private_homes(dir.path());

  auto runtime = *kest::async::Runtime::create({.workers = 2});
  {
    Drive drive = *Drive::open(dir.path() / "support", KEST_HOST_PROGRAM, dir.path() / "Kest");
    drive.tools.mount = KEST_FILE_SYSTEM_PROGRAM;
    drive.token = token;
    Record record;
    record.workspace = "ws";
    record.api = origin;
    record.per_space = true;
    std::string id = kest::encoding::Uuid::random().to_string();
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    record.volumes = {VolumeRecord{.id = id, .folders = {{"repo", "Design"}}, .expires_at = 1}};
    drive.record = record;
    drive.sync_volumes(record);
    auto configured =
        runtime->block_on(drive.host({"--configure", id}, record.configuration(record.volumes[0], token, true)));
    ASSERT_TRUE(configured) << configured.error().chain();
    auto mounted = runtime->block_on(drive.mount(0, record.volumes[0]));
    ASSERT_TRUE(mounted) << mounted.error().chain();
    Volume& v = drive.volumes[0];
    ASSERT_TRUE(v.live()) << v.state << ": " << v.message;
    const fs::path bulk = v.point / "bulk";
    const auto count = [&] {
      std::error_code ec;
      size_t n = 0;
      for (auto it = fs::directory_iterator(bulk, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return count() == 80; }, 30s));

    // The mass deletion is held: its files stay on the service until the user answers.
    ASSERT_EQ(std::system(("timeout 30 sh -c 'rm -f \"" + bulk.string() + "\"/f*'").c_str()), 0);
    std::optional<ReportedHold> held;
    ASSERT_TRUE(eventually(
        [&] {
          auto [status, fresh] = runtime->block_on([&]() -> Task<std::pair<std::optional<Reported>, bool>> {
            co_return v.live()->follow.latest();
          }()).value();
          if (status && !status->holds.empty() && status->holds[0].files == 80 && status->holds[0].state == "held")
            held = status->holds[0];
          return held.has_value();
        },
        60s));
    EXPECT_EQ(count(), 0u);

    // The answer as `ksd --decide-deletes` leaves it, relayed by the drive's passes.
    ASSERT_TRUE(request_decision(dir.path() / "support", held->repository, held->id, "restore"));
    const fs::path decisions = dir.path() / "support" / "drive" / "decisions";
    ASSERT_EQ(entries(decisions).size(), 1u);
    ::testing::internal::CaptureStderr();
    const bool answered = eventually(
        [&] {
          (void)runtime->block_on([&]() -> Task<int> {
            drive.decide();
            co_return 0;
          }());
          return entries(decisions).empty() && count() == 80;
        },
        60s);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answered) << count() << " files, " << entries(decisions).size() << " requests";
    EXPECT_NE(log.find("Kest drive: hold " + std::to_string(held->id) + " answered restore\n"), std::string::npos)
        << log;
    EXPECT_EQ(read_file(bulk / "f7"), "file 7");

    (void)std::system(("fusermount3 -u -z '" + v.point.string() + "'").c_str());
    EXPECT_TRUE(eventually([&] { return testing::findmnt(v.point).empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return !testing::file_system_running(record.volumes[0].resource()); }, 30s));
  }
  testing::drop_private_homes();
}

}  // namespace
}  // namespace ksd::drive
