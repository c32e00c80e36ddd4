// Receipts and the runtime: the journal entry of each fact, the wire journal's
// store-once rule, the custody mutex's poisoning, and the open's refusals.
#include "operation_transport/receipts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/async/test_support.h"
#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "compute/codec.h"
#include "compute/digest.h"
#include "operation_transport/steps.h"
#include "processes/journal.h"

namespace ksd::operation_transport {
namespace {

namespace fs = std::filesystem;
namespace facts = processes::facts;
namespace v1 = kest::compute::v1;
using namespace std::chrono_literals;

TEST(JournalEntry, EachFactByTheTable) {
  struct Case {
    const char* what;
    processes::Fact fact;
    v1::JournalEntryKind kind;
    std::optional<int32_t> exit_code;
    std::string outcome, reason_code, process_id;
  };
  const std::optional<std::string> pid = "p-1";
  const Case cases[] = {
      {"prepared", facts::Prepared{}, v1::JOURNAL_ENTRY_KIND_PREPARED, std::nullopt, "", "", ""},
      {"started", facts::Started{"p-1", 10}, v1::JOURNAL_ENTRY_KIND_STARTED, std::nullopt, "", "", "p-1"},
      {"exit 0", facts::Exited{0, std::nullopt, "exited"}, v1::JOURNAL_ENTRY_KIND_EXITED, 0, "completed", "",
       "p-1"},
      {"signal 9", facts::Exited{std::nullopt, 9, "exited"}, v1::JOURNAL_ENTRY_KIND_EXITED, 137, "completed",
       "", "p-1"},
      {"timed out", facts::Exited{std::nullopt, 9, "timed_out"}, v1::JOURNAL_ENTRY_KIND_EXITED, 137,
       "timed_out", "", "p-1"},
      {"lease", facts::Exited{std::nullopt, 9, "lease_or_deadline_expired"}, v1::JOURNAL_ENTRY_KIND_EXITED,
       137, "timed_out", "", "p-1"},
      {"exited before launch", facts::Exited{std::nullopt, std::nullopt, "cancelled_before_launch"},
       v1::JOURNAL_ENTRY_KIND_EXITED, std::nullopt, "outcome_unknown", "", "p-1"},
      {"unknown reason", facts::Exited{1, std::nullopt, "signaled"}, v1::JOURNAL_ENTRY_KIND_EXITED, 1,
       "outcome_unknown", "", "p-1"},
      {"not started, cancelled", facts::NotStarted{"cancelled_before_launch"},
       v1::JOURNAL_ENTRY_KIND_NOT_STARTED, std::nullopt, "cancelled", "cancelled_before_launch", ""},
      {"not started, tree", facts::NotStarted{"WORKING_TREE_MISSING"}, v1::JOURNAL_ENTRY_KIND_NOT_STARTED,
       std::nullopt, "failed", "WORKING_TREE_MISSING", ""},
      {"outcome unknown", facts::OutcomeUnknown{"supervisor_lost"}, v1::JOURNAL_ENTRY_KIND_OUTCOME_UNKNOWN,
       std::nullopt, "outcome_unknown", "", "p-1"},
  };
  for (const auto& c : cases) {
    const auto entry = journal_entry(c.fact, pid);
    EXPECT_EQ(entry.kind(), c.kind) << c.what;
    EXPECT_EQ(
        entry.result().has_exit_code() ? std::optional<int32_t>(entry.result().exit_code()) : std::nullopt,
        c.exit_code)
        << c.what;
    EXPECT_EQ(entry.outcome(), c.outcome) << c.what;
    EXPECT_EQ(entry.reason_code(), c.reason_code) << c.what;
    EXPECT_EQ(entry.result().process_id(), c.process_id) << c.what;
  }
  const auto closed = journal_entry(facts::OutputClosed{true, std::nullopt}, std::nullopt);
  EXPECT_EQ(closed.kind(), v1::JOURNAL_ENTRY_KIND_OUTPUT_CLOSED);
  EXPECT_FALSE(closed.result().started());
  EXPECT_TRUE(closed.result().output_incomplete());
  EXPECT_EQ(closed.result().output(), "");
  EXPECT_EQ(closed.result().log_path(), "");
  processes::logs::Excerpt excerpt{"hi", 3, 1, 0, "/state/processes/logs/op.log"};
  const auto with_text = journal_entry(facts::OutputClosed{false, excerpt}, pid);
  EXPECT_TRUE(with_text.result().started());
  EXPECT_EQ(with_text.result().output(), "hi");
  EXPECT_EQ(with_text.result().output_bytes(), 3);
  EXPECT_EQ(with_text.result().log_path(), "$KEST_LOGS/op.log");
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kest::files::ensure_private_directory(state())); }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path processes() const { return state() / "processes"; }
  kest::Result<std::shared_ptr<Runtime>> open() {
    processes::ManagerOptions options;
    options.worker_program = "/bin/false";
    return Runtime::open(processes(), {}, options);
  }
  // A prepared operation that nothing launches.
  processes::BashCommand prepared(Runtime& runtime) {
    processes::BashCommand c;
    c.operation_id = kest::encoding::Uuid::random().to_string();
    c.tree_id = c.lease_id = c.workspace_id = kest::encoding::Uuid::random().to_string();
    c.session_id = kest::encoding::Uuid::random().to_string();
    v1::AdmittedNodeCommand admitted;
    admitted.set_operation_id(c.operation_id);
    admitted.set_session_id(c.session_id);
    c.command_bytes = compute::encode_to_string(admitted);
    c.command_sha256 =
        kest::encoding::hex(compute::domain_digest(compute::Domain::NodeCommand, c.command_bytes));
    c.source = "true";
    c.root = "/tmp";
    c.profile_id = "workspace.readonly.v1";
    c.deadline_unix_ms = 4'000'000'000'000;
    c.max_runtime_ms = 1000;
    auto step = [&](Custody& custody) { return custody.manager.prepare(c, 60s); };
    EXPECT_TRUE(runtime.run_locked(step));
    return c;
  }
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-runtime-"));
};

TEST_F(RuntimeTest, AReceiptIsStoredOnceAndItsBytesAreKept) {
  auto runtime = *open();
  const auto c = prepared(*runtime);
  auto next = [&](Custody& custody) { return next_receipt(custody, c.operation_id); };
  auto first = runtime->run_locked(next);
  ASSERT_TRUE(first && *first) << first.error().chain();
  EXPECT_EQ((*first)->sequence, 1u);
  EXPECT_EQ((*first)->session_id, c.session_id);
  auto second = runtime->run_locked(next);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload, (*first)->payload);
  auto count = [](Custody& custody) -> kest::Result<int64_t> {
    auto stmt = TRY(custody.wire.prepare("SELECT count(*) FROM receipts"));
    TRY(stmt.step());
    return stmt.column_int64(0);
  };
  EXPECT_EQ(*runtime->run_locked(count), 1);

  // A manager that now tells sequence 1 otherwise is refused; the row stays.
  auto tamper = [](Custody& custody) { return custody.wire.exec("UPDATE receipts SET fact = X'7B7D'"); };
  ASSERT_TRUE(runtime->run_locked(tamper));
  EXPECT_EQ(runtime->run_locked(next).error().message(), "RECEIPT_CHANGED");

  // Acknowledged: nothing more to send.
  auto ack = [&](Custody& custody) { return acknowledge(custody, c.operation_id, 1); };
  auto acked = runtime->run_locked(ack);
  ASSERT_TRUE(acked);
  EXPECT_FALSE(acked->released) << "a prepared operation is not released";
  EXPECT_EQ(acked->lane, "foreground");
  auto none = runtime->run_locked(next);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(RuntimeTest, AThrowingStepPoisonsTheCustody) {
  auto runtime = *open();
  auto boom = [](Custody&) -> kest::Result<void> { throw std::runtime_error("boom"); };
  EXPECT_EQ(runtime->run_locked(boom).error().message(), "PROCESS_MANAGER_FAILED");
  bool ran = false;
  auto later = [&](Custody&) -> kest::Result<void> {
    ran = true;
    return {};
  };
  EXPECT_EQ(runtime->run_locked(later).error().message(), "PROCESS_MANAGER_FAILED");
  EXPECT_FALSE(ran);
}

TEST_F(RuntimeTest, SupervisionTicksUntilAStepFails) {
  auto runtime = *open();
  kest::async::testing::FakeRuntime fake;
  std::atomic<bool> ended{false};
  kest::Error error;
  auto run = [](std::shared_ptr<Runtime> runtime, std::atomic<bool>* ended, kest::Error* error) -> kest::async::Task<void> {
    *error = co_await runtime->supervise();
    *ended = true;
  };
  fake.rt().spawn(run(runtime, &ended, &error));
  // Ticks go on while the steps succeed.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fake.clock->wait_for_sleepers(1, 2000ms));
    fake.clock->advance(50ms);
  }
  EXPECT_FALSE(ended);
  auto boom = [](Custody&) -> kest::Result<void> { throw std::runtime_error("boom"); };
  (void)runtime->run_locked(boom);
  fake.clock->advance(50ms);
  ASSERT_TRUE(kest::async::testing::eventually([&] { return ended.load(); }));
  EXPECT_EQ(error.message(), "PROCESS_MANAGER_FAILED");
}

TEST_F(RuntimeTest, TheWireJournalIsPrivateAndRefusedThroughALinkOrWhenNewer) {
  {
    auto runtime = open();
    ASSERT_TRUE(runtime) << runtime.error().chain();
    struct stat st {};
    ASSERT_EQ(::stat((processes() / "wire.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  fs::rename(processes() / "wire.sqlite", dir_.path() / "elsewhere.sqlite");
  fs::create_symlink(dir_.path() / "elsewhere.sqlite", processes() / "wire.sqlite");
  EXPECT_FALSE(open());
  fs::remove(processes() / "wire.sqlite");
  {
    auto newer = kest::sqlite::Connection::open(processes() / "wire.sqlite");
    ASSERT_TRUE(newer);
    ASSERT_TRUE(newer->set_user_version(5));
  }
  ::chmod((processes() / "wire.sqlite").c_str(), 0600);
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("JOURNAL_FORMAT_UNSUPPORTED")) << refused.error().chain();
  auto look = kest::sqlite::Connection::open(processes() / "wire.sqlite");
  auto tables = look->prepare("SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(tables && tables->step());
  EXPECT_EQ(tables->column_int64(0), 0) << "no table made in a newer journal";
}

}  // namespace
}  // namespace ksd::operation_transport
