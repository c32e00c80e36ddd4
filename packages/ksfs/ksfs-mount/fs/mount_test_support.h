// A served engine over a real store whose background tasks run on a runtime reading the
// store's fake clock, for the tests of the capture tasks and the sync waits.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fs/fs.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs::testing {

namespace v1 = kest::ksfs::v1;
using namespace std::chrono_literals;

// A served engine whose background tasks run on a runtime reading the drive's clock.
struct Mount {
  store::testing::Drive d;
  std::unique_ptr<kest::async::Runtime> runtime;
  std::shared_ptr<Fs> fs;
  size_t sleepers = 2;  // idle capture and checkpoints, between rounds

  explicit Mount(bool deferred, Fs::Background background = {}, size_t quiet = 2, Options options = {})
      : sleepers(quiet) {
    if (deferred) EXPECT_TRUE(d.store->defer_acknowledgments());
    EXPECT_TRUE(d.store->resync(store::Repository{"w", "r", "b"}, "rev1", 5, false));
    auto created = kest::async::Runtime::create(
        {.workers = 2, .blocking_threads = 2,
         .clock = std::shared_ptr<kest::async::Clock>(std::shared_ptr<void>(), &d.clock)});
    EXPECT_TRUE(created);
    runtime = std::move(*created);
    serve(std::move(options), std::move(background));
  }
  // A new engine over the store, replacing the one before; without tasks when `tasks` is off.
  void serve(Options options, Fs::Background background = {}, bool tasks = true) {
    fs.reset();
    v1::ResolvedLayout layout;
    auto* b = layout.add_bindings();
    b->mutable_binding()->set_mount_path("/");
    b->mutable_binding()->set_repo_id("r");
    b->mutable_binding()->set_branch_id("b");
    b->mutable_repository()->mutable_ref()->set_workspace_id("w");
    b->mutable_repository()->mutable_ref()->set_repo_id("r");
    b->set_root_node_id("top");
    b->set_effective_access(v1::BINDING_ACCESS_READ_WRITE);
    auto plan = Plan::make(layout, {});
    EXPECT_TRUE(plan);
    auto made = Fs::serving(d.store, std::move(options), [this](uint64_t dir) { return list(dir); }, std::move(*plan),
                            tasks ? runtime.get() : nullptr, std::move(background));
    EXPECT_TRUE(made);
    fs = *made;
    EXPECT_TRUE(fs->listing(1, false));
    if (tasks) EXPECT_TRUE(d.clock.wait_for_sleepers(sleepers, 5s));
  }
  // The tasks end before the clock goes with the drive.
  ~Mount() {
    fs.reset();
    runtime.reset();
  }

  Answer<> list(uint64_t dir) {
    const std::vector<v1::Entry> none;
    auto filled = d.store->fill(dir, "rev1", 6, none, true);
    if (!filled) return refuse(Errno::from(filled.error()));
    return {};
  }
  // A new file, open, with `bytes` written; its inode and handle.
  std::pair<uint64_t, uint64_t> written(const std::string& name, const std::string& bytes) {
    auto made = fs->create(1, name, 0644);
    EXPECT_TRUE(made);
    auto handle = fs->open(made->ino);
    EXPECT_TRUE(handle);
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    EXPECT_EQ(fs->write(data, *handle, 0), data.size());
    return {made->ino, *handle};
  }
  // Moves time on and waits until every task sleeps again.
  void advance(std::chrono::nanoseconds by) {
    d.clock.advance(by);
    ASSERT_TRUE(d.clock.wait_for_sleepers(sleepers, 5s));
    std::this_thread::sleep_for(20ms);
  }
  // Generations captured of the inode, read back from state.db.
  int generations(uint64_t ino) const {
    return std::stoi(d.state("SELECT count(*) FROM generations WHERE ino = " + std::to_string(ino) + ";"));
  }
};

}  // namespace ksfs_mount::fs::testing
