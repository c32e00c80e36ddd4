#include "operation_transport/controls/testing.h"

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/beneath.h"
#include "base/files/private.h"
#include "compute/digest.h"
#include "processes/journal.h"

namespace ksd::operation_transport::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

Custody::Custody(std::function<kest::Result<>(kest::sqlite::Connection&)> initialize, std::string worker_program) {
  auto created = kest::async::Runtime::create({.workers = 2, .blocking_threads = 2, .clock = clock_});
  EXPECT_TRUE(created) << created.error().chain();
  runtime_ = std::move(*created);
  auto dir = kest::files::TemporaryDirectory::create("ksd-controls-");
  EXPECT_TRUE(dir) << dir.error().chain();
  temp_.emplace(std::move(*dir));
  state_ = temp_->path() / "state";
  tree_ = temp_->path() / "tree";
  EXPECT_TRUE(kest::files::ensure_private_directory(state_));
  fs::create_directories(tree_);
  processes::ManagerOptions options;
  options.worker_program = std::move(worker_program);
  auto manager = processes::Manager::open(state_ / "processes", options);
  EXPECT_TRUE(manager) << manager.error().chain();
  manager_.emplace(std::move(*manager));
  auto wire = kest::sqlite::Connection::open(wire_path());
  EXPECT_TRUE(wire) << wire.error().chain();
  wire_.emplace(std::move(*wire));
  if (initialize) {
    auto made = initialize(*wire_);
    EXPECT_TRUE(made) << made.error().chain();
  }
}

Custody::~Custody() {
  // Ends what still runs, so that no supervisor outlives the test.
  if (manager_) {
    if (auto open = manager_->snapshots("", 1000)) {
      for (const auto& snap : *open)
        if (!processes::finished(snap.phase)) (void)manager_->cancel(snap.operation_id);
      for (const auto& snap : *open)
        if (!processes::finished(snap.phase)) wait_finished(snap.operation_id, 10s);
    }
  }
  runtime_->shutdown();
}

kest::async::Task<kest::Result<>> Custody::step(JournalStep step) {
  std::function<kest::Result<>()> job = [this, step = std::move(step)]() -> kest::Result<> {
    std::lock_guard lock(mutex_);
    Journals journals{*manager_, *wire_};
    return step(journals);
  };
  co_return co_await runtime_->blocking(std::move(job));
}

kest::async::Task<kest::Result<>> Custody::record(kest::compute::v1::ConnectRequest request) {
  std::lock_guard lock(sent_mutex_);
  if (fail_sends) co_return kest::fail("queue closed");
  sent_.push_back(std::move(request));
  co_return kest::Result<>{};
}

Link Custody::link() {
  Link link;
  link.with = [this](JournalStep step) { return this->step(std::move(step)); };
  link.send = [this](kest::compute::v1::ConnectRequest request) { return record(std::move(request)); };
  link.recovery_delay = [](uint32_t seconds) { return std::chrono::milliseconds(seconds * 1000); };
  return link;
}

std::vector<kest::compute::v1::ConnectRequest> Custody::sent() {
  std::lock_guard lock(sent_mutex_);
  return sent_;
}

void Custody::clear_sent() {
  std::lock_guard lock(sent_mutex_);
  sent_.clear();
}

processes::BashCommand Custody::command(std::string source, bool stdin_open) {
  processes::BashCommand c;
  auto uuid = [] { return kest::encoding::Uuid::random().to_string(); };
  c.operation_id = uuid();
  c.tree_id = uuid();
  c.lease_id = uuid();
  c.workspace_id = uuid();
  c.session_id = uuid();
  c.command_bytes = "admitted " + c.operation_id;
  c.command_sha256 = kest::encoding::hex(compute::domain_digest(compute::Domain::NodeCommand, c.command_bytes));
  c.source = std::move(source);
  c.root = temp_->path().string();
  c.profile_id = "workspace.readonly.v1";  // several may run at once
  c.deadline_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + 60s).time_since_epoch())
          .count();
  c.max_runtime_ms = 60000;
  c.stdin_open = stdin_open;
  return c;
}

kest::Result<processes::Snapshot> Custody::launch(const processes::BashCommand& command) {
  std::lock_guard lock(mutex_);
  TRY(manager_->prepare(command, 60s));
  auto root = TRY(kest::files::open_directory(tree_.c_str()));
  int tree_lock = ::open((temp_->path() / "tree.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return manager_->start(command.operation_id, std::move(root), kest::files::Fd(tree_lock));
}

processes::Snapshot Custody::wait_finished(const std::string& operation_id, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::optional<processes::Snapshot> snap;
    size_t facts = 0;
    {
      std::lock_guard lock(mutex_);
      (void)manager_->tick();
      auto read = processes::snapshot(manager_->journal(), operation_id);
      if (read) snap = *read;
      if (auto receipts = manager_->updates(operation_id, 0, 100)) facts = receipts->size();
    }
    bool done = snap && processes::finished(snap->phase) &&
                (snap->phase != processes::Phase::completed || facts >= 4);
    if (done || std::chrono::steady_clock::now() > deadline) return snap.value_or(processes::Snapshot{});
    std::this_thread::sleep_for(10ms);
  }
}

std::string Custody::log(const std::string& operation_id) {
  auto path = [&] {
    std::lock_guard lock(mutex_);
    return manager_->log_path(operation_id);
  }();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Custody::sql(const std::string& query) {
  return shell("sqlite3 '" + wire_path().string() + "' \"" + query + "\"");
}

}  // namespace ksd::operation_transport::testing
