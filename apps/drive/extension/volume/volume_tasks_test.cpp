// The tasks of an activated drive volume, its status record and its repair requests,
// over a real engine (the fixture, or a drive of the stateful fake file service), with
// the mailbox read back from its folder and the tasks on a fake clock.
#include "volume_tasks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/async/test_support.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "drive_resource.h"
#include "fake_file_service.h"
#include "model.h"
#include "stopping.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using kest::async::testing::eventually;
using kest::encoding::Uuid;
using Record = DriveKeychain::Record;
using namespace std::chrono_literals;

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Every volume log line, kept for the test.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  Lines() {
    set_drive_log_sink({[this](std::string_view, LogLevel, const std::string& line) {
                          std::lock_guard guard(mutex);
                          lines.push_back(line);
                        },
                        false});
  }
  ~Lines() { set_drive_log_sink({}); }
  size_t count(std::string_view line) {
    std::lock_guard guard(mutex);
    return std::count(lines.begin(), lines.end(), std::string(line));
  }
  std::string all() {
    std::lock_guard guard(mutex);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
  bool has_prefix(std::string_view prefix) {
    std::lock_guard guard(mutex);
    for (const auto& line : lines)
      if (line.starts_with(prefix)) return true;
    return false;
  }
};

// A volume over an engine, its mailbox in a folder of the test, its tasks on a fake clock.
struct Harness {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("volume-tasks-");
  kest::async::testing::FakeRuntime tasks{2};
  DriveKeychain mailbox{std::string(kKeychainGroup), dir.path() / "keychain"};
  Uuid drive = Uuid::random();
  std::shared_ptr<DriveVolume> volume;

  void open(std::shared_ptr<EngineMount> engine, bool read_only = false) {
    DriveVolume::Setup setup{std::move(engine), read_only, drive, "Drive", 1.0, false, "icon", mailbox};
    volume = std::make_shared<DriveVolume>(std::move(setup));
    volume->task_runtime = &tasks.rt();
  }
  void open_fixture(bool read_only = false) {
    auto engine = EngineMount::open_fixture((dir.path() / "engine").string(), read_only);
    ASSERT_TRUE(engine) << engine.error();
    open(std::move(*engine), read_only);
  }
  // Ends the volume's tasks as a deactivation does, and waits until no task holds the
  // volume before the runtime goes.
  ~Harness() {
    if (!volume) return;
    Stopping::clear();
    {
      std::lock_guard guard(volume->lock);
      volume->credential_refresh.reset();
      volume->invalidation_task.reset();
    }
    EXPECT_TRUE(eventually([&] { return volume.use_count() == 1; }, 5s));
  }

  fs::path record_file(Record record) {
    return dir.path() / "keychain" / std::string(kKeychainGroup) /
           (mailbox.prefix() + "." + std::string(DriveKeychain::suffix(record))) / upper(drive);
  }
  template <class T>
  std::optional<T> read(Record record) {
    std::ifstream in(record_file(record), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto json = kest::json::parse(text.str());
    EXPECT_TRUE(json) << text.str();
    auto value = T::from_json(*json);
    EXPECT_TRUE(value) << value.error().chain();
    return *value;
  }
  // Moves the tasks' clock on in steps of 250 ms until `done` (10 s of real time at most).
  bool ticking(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      tasks.clock->advance(250ms);
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  // One repair pass run from the test thread.
  size_t pass(std::vector<EngineMount::Change> batch = {}) {
    auto result = tasks.rt().block_on(volume->refresh_repairs(std::move(batch), drive));
    EXPECT_TRUE(result) << result.error().chain();
    return result ? *result : 99;
  }
  // Runs `body` on the volume's metadata queue and waits for it.
  template <class F>
  auto on_metadata(F body) {
    auto promise = std::make_shared<std::promise<decltype(body())>>();
    auto future = promise->get_future();
    volume->metadata->async([promise, &body] { promise->set_value(body()); });
    return future.get();
  }
  KsfsAttr create(uint64_t parent, std::string_view name, uint32_t kind) {
    KsfsCreate request{parent, u8(name), name.size(), nullptr, 0, 0644, kind};
    KsfsAttr out{};
    EXPECT_EQ(ksfs_create(volume->backend->pointer(), &request, &out), 0) << name;
    return out;
  }
};

// A drive of the stateful fake: "docs/a.txt", or the files f0 to f9 of ten bytes alone.
struct Service {
  kest::files::TemporaryDirectory seed = *kest::files::TemporaryDirectory::create("volume-seed-");
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  explicit Service(std::string token, bool ten_files = false) {
    if (ten_files) {
      for (int i = 0; i < 10; ++i) std::ofstream(seed.path() / ("f" + std::to_string(i))) << "0123456789";
    } else {
      fs::create_directories(seed.path() / "docs");
      std::ofstream(seed.path() / "docs" / "a.txt") << "a\n";
    }
    auto model = std::make_shared<fake_file_service::Model>();
    EXPECT_TRUE(model->seed(seed.path()));
    fake_file_service::Options options;
    options.model = model;
    options.token = std::move(token);
    fake = std::move(*fake_file_service::FakeFileService::start(options));
  }
  DriveConfiguration configuration(std::string token) const {
    DriveConfiguration c;
    c.api = fake->origin();
    DriveBinding binding;
    binding.path = "/";
    binding.workspace = "ws";
    binding.repository = "repo";
    c.bindings = {binding};
    c.token = std::move(token);
    return c;
  }
};

TEST(VolumeTasks, AnActivatedVolumePublishesItsStatusAtOnceAndNothingOnceClosed) {
  Lines log;
  Harness h;
  h.open_fixture();
  // Answers that cannot be read: with nothing held and nothing kept they are never read.
  ASSERT_TRUE(h.mailbox.save_text(Record::delete_decisions, h.drive, "{not json"));
  h.volume->activate();
  EXPECT_TRUE(log.count("Drive activate id=" + upper(h.drive) + " readOnly=false missingNamePurge=off") == 1);

  ASSERT_TRUE(eventually([&] { return fs::exists(h.record_file(Record::mount_status)); }));
  auto status = h.read<DriveMountStatus>(Record::mount_status);
  ASSERT_TRUE(status);
  // What the engine reports, as it reports it.
  const auto pending = h.volume->backend->pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(status->pending, pending->count);
  EXPECT_FALSE(status->failing);
  EXPECT_EQ(status->ended, false);
  EXPECT_EQ(status->refused, 0u);
  EXPECT_EQ(status->repairs, 0u);
  EXPECT_EQ(status->held, 0u);
  EXPECT_EQ(status->holds, std::vector<DriveDeleteHold>{});
  EXPECT_EQ(status->recovery, 0u);
  EXPECT_EQ(status->update_required, false);
  EXPECT_FALSE(status->closed);
  EXPECT_FALSE(status->quota_held);
  // The first repair pass wrote the volume's epoch with nothing open.
  auto repairs = h.read<DriveRepairRequests>(Record::repair_requests);
  ASSERT_TRUE(repairs);
  EXPECT_EQ(repairs->epoch, h.volume->repair_epoch);
  EXPECT_TRUE(repairs->requests.empty());

  // A refresh asked for opens a request: the status says so at once, before a second
  // has passed on the tasks' clock.
  h.volume->want_refresh("payload.bin", h.volume->backend->root(), true);
  ASSERT_TRUE(eventually([&] {
    auto now = h.read<DriveMountStatus>(Record::mount_status);
    return now && now->repairs == 1u;
  }));
  EXPECT_EQ(h.read<DriveRepairRequests>(Record::repair_requests)->requests.size(), 1u);
  EXPECT_EQ(log.count("Drive could not apply the answers to its holds"), 0u);

  // An unmount began: the next status says so.
  {
    std::lock_guard guard(h.volume->lock);
    h.volume->ending = true;
  }
  ASSERT_TRUE(fs::remove(h.record_file(Record::mount_status)));
  ASSERT_TRUE(h.ticking([&] { return fs::exists(h.record_file(Record::mount_status)); })) << log.all();
  EXPECT_EQ(h.read<DriveMountStatus>(Record::mount_status)->ended, true);

  // Closed: the polling goes on, but writes no status.
  {
    std::lock_guard guard(h.volume->lock);
    h.volume->closed = true;
  }
  ASSERT_TRUE(fs::remove(h.record_file(Record::mount_status)));
  for (int i = 0; i < 3; ++i) {
    h.tasks.clock->advance(1s);
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_FALSE(fs::exists(h.record_file(Record::mount_status)));

  // The end of the mount is written all the same.
  ASSERT_TRUE(h.volume->save_end(h.drive));
  auto end = h.read<DriveMountStatus>(Record::mount_status);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->closed, true);
  EXPECT_EQ(end->ended, true);
  EXPECT_FALSE(end->failing);
  EXPECT_EQ(end->repairs, 0u);
}

TEST(VolumeTasks, TheCredentialRefreshKeepsTryingAnEngineThatRefusesEveryFiveSeconds) {
  Lines log;
  Harness h;
  h.open_fixture();  // an engine without a file service takes no token
  h.volume->activate();
  ASSERT_TRUE(h.tasks.clock->wait_for_sleepers(1, 5s));
  for (size_t pass = 1; pass <= 2; ++pass) {
    h.tasks.clock->advance(4s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count("Drive credential refresh failed"), pass - 1);
    h.tasks.clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return log.count("Drive credential refresh failed") == pass; }));
  }
}

TEST(VolumeTasks, ANewTokenInTheDrivesRecordReachesTheEngineWithinOnePass) {
  Service holder("first");
  auto& service = holder.fake;
  Lines log;
  Harness h;
  DriveConfiguration configuration = holder.configuration("first");
  auto opened = h.tasks.rt().block_on(
      EngineMount::open((h.dir.path() / "engine").string(), false, false, configuration));
  ASSERT_TRUE(opened && *opened) << opened->error();
  h.open(std::move(**opened));

  // The daemon signs in anew: the service wants the new token, the record holds it.
  service->set_token("second");
  configuration.token = "second";
  configuration.share = 0.5;
  ASSERT_TRUE(h.mailbox.save(configuration, Record::network, h.drive));
  h.volume->activate();
  ASSERT_TRUE(h.tasks.clock->wait_for_sleepers(1, 5s));
  const size_t before = service->requests().size();
  h.tasks.clock->advance(5s);
  // The pass is over when the task sleeps again.
  ASSERT_TRUE(eventually([&] { return h.tasks.clock->sleepers() >= 1; }));
  // The next request the engine sends carries it: a folder not listed yet lists.
  const auto docs = h.volume->backend->lookup(h.volume->backend->root(), "docs", true);
  ASSERT_TRUE(docs) << docs.error();
  auto listed = h.volume->backend->entries(docs->attributes.ino, true);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const std::string digest = kest::encoding::hex(kest::crypto::sha256("Bearer second"));
  auto requests = service->requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests.back().authorization_sha256, digest);
  EXPECT_EQ(log.count("Drive credential refresh failed"), 0u);
}

TEST(VolumeTasks, AHeldMassDeleteShowsInTheStatusAndTheHostsRestoreAnswerBringsTheFilesBack) {
  Service service("secret", true);
  Lines log;
  Harness h;
  auto configuration = service.configuration("secret");
  configuration.delete_guard = true;
  auto opened =
      h.tasks.rt().block_on(EngineMount::open((h.dir.path() / "engine").string(), false, false, configuration));
  ASSERT_TRUE(opened && *opened) << opened->error();
  DriveVolume::Setup setup{std::move(**opened), false, h.drive, "Drive", 1.0, true, "icon", h.mailbox};
  h.volume = std::make_shared<DriveVolume>(std::move(setup));
  h.volume->task_runtime = &h.tasks.rt();
  ASSERT_TRUE(h.mailbox.save(configuration, Record::network, h.drive));
  // Emptying the drive of its ten files holds the burst.
  KsfsMount* mount = h.volume->backend->pointer();
  const uint64_t root = h.volume->backend->root();
  ASSERT_EQ(ksfs_list(mount, root), 0);
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(ksfs_remove(mount, root, u8(name), name.size(), 0, 1), 0) << name;
  }
  h.volume->activate();

  // The status shows the burst held; no answer yet, so nothing is decided.
  std::optional<DriveMountStatus> status;
  ASSERT_TRUE(h.ticking([&] {
    status = h.read<DriveMountStatus>(Record::mount_status);
    return status && status->holds && !status->holds->empty();
  })) << log.all();
  ASSERT_EQ(status->holds->size(), 1u);
  const DriveDeleteHold hold = status->holds->front();
  EXPECT_EQ(hold.state, "held");
  EXPECT_EQ(hold.files, 10u);
  EXPECT_EQ(hold.bytes, 100u);
  EXPECT_EQ(status->held, 10u);
  EXPECT_EQ(h.volume->backend->lookup(root, "f3", true).error(), ENOENT);

  // The host writes the user's answer: a stale one for another repository first, then
  // the real one; only the real one is applied, once.
  using A = DriveDeleteDecision::Answer;
  DriveDeleteDecisions answers;
  answers.decisions = {{hold.id, hold.repository + "-other", A::delete_files}, {hold.id, hold.repository, A::restore}};
  ASSERT_TRUE(h.mailbox.save(answers, Record::delete_decisions, h.drive));
  const std::string applied = "Drive hold " + std::to_string(hold.id) + " answered restore";
  ASSERT_TRUE(h.ticking([&] { return log.count(applied) == 1; })) << log.all();
  EXPECT_FALSE(log.has_prefix("Drive hold " + std::to_string(hold.id) + " answered delete"));
  ASSERT_TRUE(h.ticking([&] {
    status = h.read<DriveMountStatus>(Record::mount_status);
    return status && status->holds &&
           (status->holds->empty() || status->holds->front().state == "restoring");
  })) << log.all();
  ASSERT_TRUE(h.ticking([&] { return h.volume->backend->lookup(root, "f3", true).has_value(); }));
  EXPECT_EQ(*h.volume->backend->read(h.volume->backend->lookup(root, "f3", true)->attributes.ino, 0, 100),
            "0123456789");
  for (int i = 0; i < 4; ++i) {
    h.tasks.clock->advance(1s);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(log.count(applied), 1u);
}

TEST(VolumeTasks, AMissingNameThatAppearsIsRequestedUntilTheHostCompletesIt) {
  Harness h;
  h.open_fixture();
  const uint64_t root = h.volume->backend->root();
  const uint64_t root_id = h.volume->backend->attributes(root)->file_id;
  // The kernel was told "later.txt" is missing; then it appears.
  h.on_metadata([&] {
    h.volume->negative_names.insert({root, "later.txt"});
    h.volume->fresh_negatives.insert({root, "later.txt"});
    return 0;
  });
  h.create(root, "later.txt", KSFS_KIND_FILE);

  EXPECT_EQ(h.pass(), 1u);
  auto list = h.read<DriveRepairRequests>(Record::repair_requests);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->epoch, h.volume->repair_epoch);
  ASSERT_EQ(list->requests.size(), 1u);
  const auto request = list->requests[0];
  EXPECT_EQ(request.components, std::vector<std::string>{"later.txt"});
  EXPECT_EQ(request.parent_id, root_id);
  EXPECT_FALSE(request.refresh);

  // Nothing changed: nothing written.
  ASSERT_TRUE(fs::remove(h.record_file(Record::repair_requests)));
  EXPECT_EQ(h.pass(), 1u);
  EXPECT_FALSE(fs::exists(h.record_file(Record::repair_requests)));

  // A completion of another volume's epoch changes nothing; this one's closes it.
  ASSERT_TRUE(h.mailbox.save(DriveRepairCompletion{Uuid::random(), {request.id}}, Record::repair_completion, h.drive));
  EXPECT_EQ(h.pass(), 1u);
  ASSERT_TRUE(h.mailbox.save(DriveRepairCompletion{h.volume->repair_epoch, {request.id}}, Record::repair_completion,
                             h.drive));
  EXPECT_EQ(h.pass(), 0u);
  EXPECT_TRUE(h.read<DriveRepairRequests>(Record::repair_requests)->requests.empty());
  // Attempted: not asked again while its folder does not change; a change there does.
  EXPECT_EQ(h.pass(), 0u);
  EXPECT_EQ(h.pass({{1, root, "later.txt"}}), 1u);
}

TEST(VolumeTasks, ASizeRefreshCarriesTheFilesCurrentSizeAndIdAndIsFoundWithoutCase) {
  Harness h;
  h.open_fixture();
  const uint64_t root = h.volume->backend->root();
  const auto payload = *h.volume->backend->lookup(root, "payload.bin", true);
  h.create(root, "folder", KSFS_KIND_DIRECTORY);
  h.volume->want_refresh("payload.bin", root, true);
  h.volume->want_refresh("folder", root, true);    // no file: dropped
  h.volume->want_refresh("missing", root, true);   // not there: dropped
  EXPECT_EQ(h.pass(), 1u);

  auto list = h.read<DriveRepairRequests>(Record::repair_requests);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->requests.size(), 1u);
  const auto& request = list->requests[0];
  EXPECT_EQ(request.components, std::vector<std::string>{"payload.bin"});
  ASSERT_TRUE(request.refresh);
  const auto* size = std::get_if<DriveRepairRequest::Size>(&*request.refresh);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->size, payload.attributes.size);
  EXPECT_EQ(size->file, payload.attributes.file_id);
  EXPECT_EQ(request.announced(), std::to_string(payload.attributes.size) + ":payload.bin");

  auto out = h.on_metadata([&] { return h.volume->refresh_out("PAYLOAD.BIN", root); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->id, request.id);
  EXPECT_TRUE(h.on_metadata([&] { return h.volume->refresh_is_out(request.id); }));
  EXPECT_FALSE(h.on_metadata([&] { return h.volume->refresh_out("payload.bin", root + 7).has_value(); }));
}

TEST(VolumeTasks, RemoteChangesAreCountedInOneLineAndAnEmptyBatchLogsNothing) {
  Lines log;
  Harness h;
  h.open_fixture();
  h.volume->remote_changes({});
  EXPECT_FALSE(log.has_prefix("Drive changes"));
  h.volume->remote_changes({{1, 1, "a"}, {1, 1, "b"}, {2, 5, ""}});
  EXPECT_EQ(log.count("Drive changes id=" + upper(h.drive) + " entries=2 inodes=1 all=0"), 1u);
}

TEST(VolumeTasks, ThePollWaitsUntilTheNextStatusIsDueAndLessWhileRequestsAreOpen) {
  const auto t = std::chrono::steady_clock::time_point(100s);
  struct Case {
    std::chrono::milliseconds since_status;
    size_t open;
    uint32_t wait;
  } cases[] = {
      {2000ms, 0, 0}, {1000ms, 0, 0}, {0ms, 0, 1000}, {300ms, 0, 700}, {0ms, 3, 100}, {950ms, 3, 50}, {1500ms, 3, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(poll_wait_ms(t - c.since_status, t, c.open), c.wait) << c.since_status.count() << " " << c.open;
  EXPECT_EQ(poll_wait_ms(t - 300us, t, 0), 1000u);  // rounded up
}

TEST(VolumeTasks, OnlyAnswersThatStillMatchAPendingHoldOrAListedKeptFileAreSent) {
  EngineMount::DeleteHolds holds{5, 2, {{1, "r1", 3, 30, false}, {2, "r2", 2, 20, true}}};
  EngineMount::KeptFiles kept{25, {{7, "unsaved_writes", "/a", 1, 700, std::nullopt}}};
  using A = DriveDeleteDecision::Answer;
  DriveDeleteDecisions decisions;
  decisions.decisions = {{1, "r1", A::restore}, {2, "r2", A::delete_files}, {9, "r1", A::delete_files},
                         {1, "other", A::delete_files}};
  decisions.kept = std::vector<DriveKeptDecision>{{7, 701, DriveKeptDecision::Action::remove},
                                                  {7, 700, DriveKeptDecision::Action::remove},
                                                  {8, 800, DriveKeptDecision::Action::remove}};
  const auto sent = matching_answers(holds, kept, decisions);
  // A restoring hold and an unlisted id are passed over; both answers for the pending
  // hold go (the engine checks the repository); the kept file needs its kept time.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (HostAnswer{HostAnswer::Kind::hold, 1, "r1", true, 0}));
  EXPECT_EQ(sent[1], (HostAnswer{HostAnswer::Kind::hold, 1, "other", false, 0}));
  EXPECT_EQ(sent[2], (HostAnswer{HostAnswer::Kind::kept, 7, "", false, 700}));

  EXPECT_TRUE(answerable(holds, kept));
  EXPECT_FALSE(answerable({0, 0, {{2, "r2", 2, 20, true}}}, {}));
}

}  // namespace
}  // namespace kest_drive
