/*
 * Checks the shared flush with callbacks held at a gate, and the lookup that turns the drive's
 * shown view into a folder or the reason there is none. The gate keeps four flushes running while
 * the test asks for a fifth. The lookup tests change one view step by step, so each expectation
 * depends on the edits above it.
 */
#include "drive/sync.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "drive/shown.h"

namespace {

using namespace std::chrono_literals;
using ksd::drive::Flush;

TEST(DriveSync, OneFlushAVolumeAndAtMostFourAtOnce) {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> calls{0};
  auto blocked = [&](const std::filesystem::path&) {
    calls.fetch_add(1);
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return open; });
    return true;
  };
  auto a = ksd::drive::sync("a", "/a", blocked, 1);
  auto a_again = ksd::drive::sync("a", "/a", blocked, 1);  // shares the running flush
  // The same volume under another mount identity is a flush of its own, so a, a_new_mount, b and c
  // take the four places and d finds none.
  auto a_new_mount = ksd::drive::sync("a", "/a", blocked, 2);
  auto b = ksd::drive::sync("b", "/b", blocked, 1);
  auto c = ksd::drive::sync("c", "/c", blocked, 1);
  auto busy = ksd::drive::sync("d", "/d", blocked, 1);
  // The busy answer is ready while the gate is still shut: it does not queue for a place.
  ASSERT_EQ(busy.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(busy.get(), Flush::busy);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a callback between its check and its wait cannot miss the
    // notification.
    open = true;
  }
  released.notify_all();
  for (auto* f : {&a, &a_again, &a_new_mount, &b, &c}) EXPECT_EQ(f->get(), Flush::flushed);
  // Five futures but four calls, since a and a_again shared one.
  EXPECT_EQ(calls.load(), 4);
  // A place is free by now, because a flush gives its place back before its future becomes ready.
  auto failed = ksd::drive::sync("e", "/e", [](const std::filesystem::path&) { return false; }, 1);
  EXPECT_EQ(failed.get(), Flush::not_flushed);
}

TEST(DriveShown, FolderKinds) {
  using ksd::drive::Absent;
  ksd::drive::Shown shown;
  auto kind = [&](std::string_view repository) {
    auto got = ksd::drive::folder(shown, repository);
    // The value -1 means a folder was found, which no expected kind of absence uses.
    return std::holds_alternative<Absent>(got) ? std::get<Absent>(got).kind : -1;
  };
  EXPECT_EQ(kind("r"), 2);  // no drive
  ksd::drive::ShownVolume v;
  v.repository_id = "other";
  v.state = "mounted";
  v.mounted = true;
  v.mount_point = "/k/other";
  shown.volumes.push_back(v);
  EXPECT_EQ(kind("r"), 1);
  EXPECT_EQ(kind("other"), -1);
  for (auto [state, expected] : {std::pair{"needs_enable", 0}, {"extension_missing", 0}, {"mounting", 1},
                                  {"blocked", 2}, {"stopped", 2}, {"unavailable", 2}}) {
    shown.volumes[0].state = state;
    shown.volumes[0].mounted = false;
    EXPECT_EQ(kind("other"), expected) << state;
  }
}

TEST(DriveShown, WhyASpaceHasNoFolder) {
  using ksd::drive::Absent;
  ksd::drive::Shown shown;
  shown.state = "unavailable";
  shown.message = "the drive is not mounted (Kest is unreachable.)";
  auto absent = [&](std::string_view repository) {
    auto got = ksd::drive::folder(shown, repository);
    return std::holds_alternative<Absent>(got) ? std::get<Absent>(got) : Absent{-1, "a folder"};
  };
  EXPECT_EQ(absent("r").kind, 2);
  EXPECT_EQ(absent("r").message, shown.message);
  shown.state = "starting";
  shown.message.clear();
  EXPECT_EQ(absent("r").kind, 1);
  EXPECT_EQ(absent("r").message, "the drive is not mounted");

  ksd::drive::ShownVolume v;
  v.id = "V1";
  v.repository_id = "r";
  v.state = "mounting";
  v.message = "the drive is not mounted (Mounting…)";
  v.mount_point = "/k/r";
  shown.volumes.push_back(v);
  shown.unmounted = {"far"};
  shown.waiting = {"r"};
  // The one volume is mounting and r is also in the waiting list: the list's message is shown, not
  // the volume's own.
  EXPECT_EQ(absent("r").kind, 1);
  EXPECT_EQ(absent("r").message, "it mounts once a less recently used Space's volume, which it replaces, has finished");
  EXPECT_EQ(absent("far").message, "only the 10 most recently used Spaces mount on this Mac");
  EXPECT_EQ(absent("new").kind, 1) << "the first volume's state word";
  EXPECT_EQ(absent("new").message, v.message);
  shown.volumes[0].state = "needs_enable";
  EXPECT_EQ(absent("new").kind, 0);
  shown.volumes[0].state = "mounted";
  shown.volumes[0].mounted = true;
  // r is still in the waiting list here, yet its mounted volume gives the folder.
  EXPECT_EQ(std::get<std::filesystem::path>(ksd::drive::folder(shown, "r")), "/k/r");
  EXPECT_EQ(absent("new").message, "the drive does not show this Space yet");
}

}  // namespace
