// A drive for the tests of its volumes: two Space volumes (Design, Notes) under
// <dir>/Kest on the fake clock, mounted by the mount channel's stand-in, unmounted by a
// fusermount3 wrapper that logs its calls and fails while "umount-fails" holds its words,
// and the scripted host tool, whose follow child only reads unless a test scripts it
// (kFollowStatusScript prints what `status` writes); `clocked` runs a task while the fake
// clock moves on.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "base/encoding/uuid.h"
#include "base/files/temporary_directory.h"
#include "drive/drive.h"
#include "drive/drive_testing.h"
#include "drive/mounting.h"

namespace ksd::drive::testing {

namespace fs = std::filesystem;

inline std::string upper_id() {
  std::string id = kest::encoding::Uuid::random().to_string();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

inline bool can_mount() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

struct DriveFixture : ::testing::Test {
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(host);
    script("follow", "cat > /dev/null\n");
    ::setenv("KEST_FAKE_HOST", host.c_str(), 1);
    ::setenv("KEST_STANDIN_CALLS", (dir.path() / "calls").c_str(), 1);
    ::unsetenv("KEST_STANDIN");
    ::unsetenv("KEST_STANDIN_PROBE");
    fs::create_directory(base);
    fs::create_directory(dir.path() / "support");
    const fs::path wrapper = dir.path() / "fusermount3";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "echo \"$*\" >> '" << (dir.path() / "umounts").string() << "'\n"
                           << "f='" << (dir.path() / "umount-fails").string() << "'\n"
                           << "if [ -f \"$f\" ]; then cat \"$f\" >&2; exit 1; fi\n"
                           << "exec fusermount3 \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    auto opened = Drive::open(dir.path() / "support", KEST_FAKE_HOST_PROGRAM, base);
    ASSERT_TRUE(opened) << opened.error().chain();
    drive.emplace(std::move(*opened));
    drive->tools.mount = KEST_FILE_SYSTEM_STANDIN;
    drive->tools.umount = wrapper;
    drive->token = "tok-drive-1";
    drive->token_expires = 1'800'000'000'000;
    drive->token_renew = 1'750'000'000'000;
    record.workspace = "ws";
    record.api = "http://127.0.0.1:1";
    record.per_space = true;
    record.volumes = {VolumeRecord{.id = upper_id(), .folders = {{"R1", "Design"}}, .expires_at = 1'700'000'000'000},
                      VolumeRecord{.id = upper_id(), .folders = {{"R2", "Notes"}}, .expires_at = 1'700'000'000'000}};
    ASSERT_TRUE(drive->save(record));
    drive->sync_volumes(record);
  }
  void TearDown() override {
    if (drive)
      for (const Volume& v : drive->volumes)
        if (!findmnt(v.point).empty()) (void)std::system(("fusermount3 -u -z '" + v.point.string() + "'").c_str());
    for (const fs::path& p : extra_points)
      if (!findmnt(p).empty()) (void)std::system(("fusermount3 -u -z '" + p.string() + "'").c_str());
    drive.reset();
    for (const char* name : {"KEST_STANDIN", "KEST_STANDIN_PROBE", "KEST_STANDIN_CALLS", "KEST_FAKE_HOST"})
      ::unsetenv(name);
    EXPECT_TRUE(kest::async::testing::eventually([] { return MOUNTING().available() == 1; }));
  }

  // The fake host's script for one host command ("configure", "inspect", ...).
  void script(const std::string& command, const std::string& body) { std::ofstream(host / command) << body; }
  std::vector<std::string> host_calls() { return lines_of(host / "calls"); }

  template <class T>
  auto run(kest::async::Task<T> task) {
    return fake.rt().block_on(std::move(task));
  }
  // Volume `i` goes live without a mount (its follow subscription starts).
  void live(size_t i) {
    auto done = run([&]() -> kest::async::Task<kest::Result<>> { co_return drive->live(i, drive->volumes[i].id); }());
    ASSERT_TRUE(done) << done.error().chain();
  }
  // Volume `i` mounted by the stand-in and adopted.
  void mounted(size_t i) {
    auto done = run(drive->mount(i, drive->record->volumes[i]));
    ASSERT_TRUE(done) << done.error().chain();
    ASSERT_TRUE(drive->volumes[i].live()) << drive->volumes[i].message;
  }

  // The status the scripted host tool prints for volume `index` from now on; its
  // `updated` lies an hour ahead of the fake wall clock, so that it stays fresh.
  void status(size_t index, const std::string& rest) { status_of(record.volumes[index].id, rest); }
  void status_of(const std::string& id, const std::string& rest) {
    const double now = std::chrono::duration<double>(fake.clock->system_now().time_since_epoch()).count();
    std::ofstream(host / "status.tmp") << "{\"updated\":" << static_cast<int64_t>(now) + 3600
                                       << ",\"failing\":false," << rest << "}";
    fs::rename(host / "status.tmp", host / ("status-" + id));
  }
  // Runs the task while the fake clock moves on 20 ms every 2 ms of real time.
  template <class T>
  kest::async::detail::AsResult<T> clocked(kest::async::Task<T> task) {
    std::atomic<bool> done = false;
    std::optional<kest::async::detail::AsResult<T>> out;
    std::thread runner([&] {
      out.emplace(run(std::move(task)));
      done = true;
    });
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      fake.clock->advance(std::chrono::milliseconds(20));
    }
    runner.join();
    return std::move(*out);
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-volumes-");
  fs::path host = dir.path() / "host";
  fs::path base = dir.path() / "Kest";
  std::vector<fs::path> extra_points;
  kest::async::testing::FakeRuntime fake;
  std::optional<Drive> drive;
  Record record;
};

}  // namespace ksd::drive::testing
