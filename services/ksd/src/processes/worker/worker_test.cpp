// The supervisor's checks before launch: the id before any path, and the stop order.
#include "processes/worker/worker.h"

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/temporary_directory.h"
#include "compute/digest.h"
#include "processes/manager.h"

namespace ksd::processes::worker {
namespace {

using namespace std::chrono_literals;

TEST(Worker, RefusesAnOperationIdThatIsNotAUuid) {
  for (const char* id : {"../../etc", "", "0000", "4F0E5C1A-0000-4000-8000-000000000000x"}) {
    auto result = worker_main("/nonexistent", id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().message(), "INVALID_OPERATION_ID") << id;
  }
}

TEST(Worker, StopOrder) {
  auto temp = kest::files::TemporaryDirectory::create("ksd-worker-");
  ASSERT_TRUE(temp);
  auto manager = Manager::open(temp->path() / "processes");
  ASSERT_TRUE(manager) << manager.error().chain();
  BashCommand c;
  auto id = [] { return kest::encoding::Uuid::random().to_string(); };
  c.operation_id = id();
  c.tree_id = id();
  c.lease_id = id();
  c.workspace_id = id();
  c.session_id = id();
  c.command_bytes = "x";
  c.command_sha256 = kest::encoding::hex(compute::domain_digest(compute::Domain::NodeCommand, c.command_bytes));
  c.source = "true";
  c.root = "/";
  c.profile_id = "workspace.readonly.v1";
  c.deadline_unix_ms = 1;
  c.max_runtime_ms = 1;
  ASSERT_TRUE(manager->prepare(c, 60s));
  auto& journal = manager->journal();
  auto cancelled = Stop::not_started(Phase::cancelled, "cancelled_before_launch");
  EXPECT_EQ(stopped(journal, c.operation_id, true, true).value(), Stop::manager_lost());
  EXPECT_EQ(stopped(journal, c.operation_id, true, false).value(), cancelled);
  EXPECT_EQ(stopped(journal, c.operation_id, false, false).value(), std::nullopt);
  EXPECT_EQ(stopped(journal, id(), false, false).error().message(), "PROCESS_UNKNOWN");
  // An expired lease stops the launch; a stored cancel request comes before it.
  ASSERT_TRUE(journal.exec("UPDATE leases SET expires_unix_ms = 1"));
  EXPECT_EQ(stopped(journal, c.operation_id, false, false).value(),
            Stop::not_started(Phase::timed_out, "lease_expired_before_launch"));
  ASSERT_TRUE(journal.exec("UPDATE operations SET snapshot = json_set(snapshot, '$.cancel_requested', json('true'))"));
  EXPECT_EQ(stopped(journal, c.operation_id, false, false).value(), cancelled);
  ASSERT_TRUE(record(journal, c.operation_id, cancelled));
  auto snap = snapshot(journal, c.operation_id).value();
  EXPECT_EQ(snap.phase, Phase::cancelled);
  EXPECT_EQ(snap.daemon_sequence, 2u);
}

}  // namespace
}  // namespace ksd::processes::worker
