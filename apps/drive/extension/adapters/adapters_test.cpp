// The two volume forms over a real engine (the engine fixture behind EngineMount):
// mounted for real through the FUSE host and driven by ordinary programs (root and
// /dev/fuse; every mount is lazily unmounted in teardown), and called directly with a
// recording kernel cache for the coherency rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "handler_volume.h"
#include "operations_volume.h"
#include "platform/fskit/host.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fskit::FileName;

struct Ran {
  int status;
  std::string output;
};

// Runs a shell command line, its standard error folded into the output.
Ran sh(const std::string& command) {
  std::string line = command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Calls `start` with a reply and waits (bounded) for the answer.
template <class T>
T wait_for(const std::function<void(std::function<void(T)>)>& start) {
  auto answered = std::make_shared<std::promise<T>>();
  auto future = answered->get_future();
  start([answered](T value) { answered->set_value(std::move(value)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The kernel's cache as the volume sees it: records each call and answers a scripted
// error (0 once the script is used up).
struct RecordingCache : fskit::KernelCache {
  struct Call {
    uint64_t ino;
    uint32_t action;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<int> script;
  int set_cache_state(const fskit::ItemRef& item, uint32_t mode, uint32_t type, uint32_t action) override {
    std::lock_guard g(mutex);
    auto d = drive_item(item);
    calls.push_back({d ? d->ino : 0, action});
    if (script.empty()) return 0;
    int e = script.front();
    script.erase(script.begin());
    return e;
  }
  std::vector<uint64_t> revoked() {
    std::lock_guard g(mutex);
    std::vector<uint64_t> out;
    for (auto& c : calls)
      if (c.action == fskit::coherency_revoke) out.push_back(c.ino);
    return out;
  }
  void clear() {
    std::lock_guard g(mutex);
    calls.clear();
  }
};

// Refuses every reclaim, as the host does when the kernel looked the item up again.
struct RefusingGate : fskit::ReclaimGate {
  bool try_reclaim(fskit::Item&, const std::function<void()>&) override { return false; }
};

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/drive-adapters-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

template <class V, class... A>
std::shared_ptr<V> drive_volume(const TempDir& dir, bool read_only, A&&... more) {
  fs::create_directories(dir.path / "engine");
  auto opened = EngineMount::open_fixture((dir.path / "engine").string(), read_only);
  EXPECT_TRUE(opened) << (opened ? 0 : opened.error());
  if (!opened) return nullptr;
  auto icon = DriveVolume::icon_bytes();
  EXPECT_TRUE(icon);
  return std::make_shared<V>(
      DriveVolume::Setup{*opened, read_only, kest::encoding::Uuid::random(), "Drive", 1.0, false, *icon,
                         DriveKeychain("local.com.kest.desktop.drive", dir.path / "keychain")},
      std::forward<A>(more)...);
}

// ---- HandlerVolume called directly, with a recording kernel cache.

class HandlerCoherency : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = drive_volume<HandlerVolume>(dir_, false, clock_);
    ASSERT_TRUE(volume_);
    volume_->set_kernel_cache(cache_);
    std::lock_guard g(volume_->lock);
    volume_->active = true;
  }
  void TearDown() override {
    if (!volume_) return;
    std::lock_guard g(volume_->lock);
    volume_->active = false;
  }

  DriveItemRef look_up(const DriveItemRef& folder, const std::string& name) {
    auto a = wait_for<fskit::Answer<fskit::LookupItemResult>>([&](auto reply) {
      volume_->lookup(FileName(name), folder, {}, reply);
    });
    EXPECT_TRUE(a) << name << ": " << (a ? 0 : a.error());
    return a ? drive_item(a->item) : nullptr;
  }
  DriveItemRef create(const std::string& name, fskit::ItemType type) {
    auto a = wait_for<fskit::Answer<fskit::CreateItemResult>>([&](auto reply) {
      volume_->create(FileName(name), type, volume_->root, {}, {}, reply);
    });
    EXPECT_TRUE(a) << name << ": " << (a ? 0 : a.error());
    return a ? drive_item(a->item) : nullptr;
  }
  int open(const fskit::ItemRef& item, uint32_t modes) {
    auto a = wait_for<fskit::Answer<fskit::OpenItemResult>>([&](auto reply) {
      volume_->open(item, modes, 0, {}, reply);
    });
    return a ? 0 : a.error();
  }
  void close(const DriveItemRef& item) {
    EXPECT_EQ(wait_for<int>([&](auto reply) { volume_->close(item, {}, reply); }), 0);
  }
  bool accessing(uint64_t ino) {
    std::lock_guard g(volume_->lock);
    return volume_->accessing.contains(ino);
  }
  bool pending(uint64_t ino) {
    std::lock_guard g(volume_->lock);
    return volume_->pending_invalidations.contains(ino);
  }

  TempDir dir_;
  kest::async::FakeClock clock_;
  std::shared_ptr<RecordingCache> cache_ = std::make_shared<RecordingCache>();
  std::shared_ptr<HandlerVolume> volume_;
};

TEST_F(HandlerCoherency, AFileHeldOpenIsRevokedOnlyAtTheFirstPassAfterItsClose) {
  auto file = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(file);
  ASSERT_EQ(open(file, fskit::open_read), 0);
  ASSERT_EQ(open(file, fskit::open_read), 0);
  EXPECT_TRUE(accessing(file->ino));
  for (int i = 0; i < 3; ++i) volume_->remote_changes({{2, file->ino, ""}});
  EXPECT_TRUE(cache_->revoked().empty());
  EXPECT_TRUE(pending(file->ino));

  // Opened twice, closed once: the kernel holds it no more.
  close(file);
  EXPECT_FALSE(accessing(file->ino));
  volume_->remote_changes({});
  EXPECT_EQ(cache_->revoked(), std::vector<uint64_t>{file->ino});
  EXPECT_FALSE(pending(file->ino));
  volume_->remote_changes({});
  EXPECT_EQ(cache_->revoked().size(), 1u);
}

TEST_F(HandlerCoherency, EverythingChangedRevokesEveryItemThatIsNotOpen) {
  auto file = look_up(volume_->root, "payload.bin");
  auto folder = create("docs", fskit::ItemType::directory);
  auto other = create("other.txt", fskit::ItemType::file);
  ASSERT_TRUE(file && folder && other);
  ASSERT_EQ(open(other, fskit::open_read | fskit::open_write), 0);
  volume_->remote_changes({{3, 0, ""}});
  auto revoked = cache_->revoked();
  std::sort(revoked.begin(), revoked.end());
  std::vector<uint64_t> expected{volume_->root->ino, file->ino, folder->ino};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(revoked, expected);
  EXPECT_TRUE(pending(other->ino));
  close(other);
}

TEST_F(HandlerCoherency, ARefusedRevocationIsTriedAgainOneSecondLaterAndADroppedItemNever) {
  auto file = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(file);
  cache_->script = {EIO};
  volume_->remote_changes({{2, file->ino, ""}});
  EXPECT_EQ(cache_->revoked().size(), 1u);
  EXPECT_TRUE(pending(file->ino));
  clock_.advance(999ms);
  volume_->remote_changes({});
  EXPECT_EQ(cache_->revoked().size(), 1u);
  clock_.advance(1ms);
  volume_->remote_changes({});
  EXPECT_EQ(cache_->revoked().size(), 2u);
  EXPECT_FALSE(pending(file->ino));

  // Pending, then forgotten: left out without a revocation.
  cache_->clear();
  cache_->script = {EIO};
  volume_->remote_changes({{2, file->ino, ""}});
  ASSERT_TRUE(pending(file->ino));
  EXPECT_EQ(wait_for<int>([&](auto reply) { volume_->reclaim(file, reply); }), 0);
  clock_.advance(2s);
  volume_->remote_changes({});
  EXPECT_EQ(cache_->revoked().size(), 1u);
  EXPECT_FALSE(pending(file->ino));
}

TEST_F(HandlerCoherency, AFolderLookedUpUnderANameThatNowLeadsElsewhereRevokesEverythingAndTheFolder) {
  auto folder = create("a", fskit::ItemType::directory);
  ASSERT_TRUE(folder);
  ASSERT_EQ(look_up(volume_->root, "a"), folder);
  auto file = look_up(volume_->root, "payload.bin");

  // The name still leads to the folder: only the folder of the change is revoked.
  volume_->remote_changes({{1, volume_->root->ino, "a"}});
  EXPECT_EQ(cache_->revoked(), std::vector<uint64_t>{volume_->root->ino});
  cache_->clear();

  // Moved away behind the volume's back.
  ASSERT_EQ(ksfs_rename(volume_->backend->pointer(), volume_->root->ino, u8("a"), 1, volume_->root->ino, u8("b"), 1, 1),
            0);
  volume_->remote_changes({{1, volume_->root->ino, "a"}});
  auto revoked = cache_->revoked();
  ASSERT_EQ(revoked.size(), 4u);
  // Every item of the table, then the vanished folder directly.
  std::vector<uint64_t> first(revoked.begin(), revoked.end() - 1);
  std::sort(first.begin(), first.end());
  std::vector<uint64_t> expected{volume_->root->ino, folder->ino, file->ino};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(first, expected);
  EXPECT_EQ(revoked.back(), folder->ino);
  std::lock_guard g(volume_->lock);
  EXPECT_TRUE(volume_->folder_names.empty());
  EXPECT_TRUE(volume_->named_folders.empty());
}

TEST_F(HandlerCoherency, AChangeOfTheIconsNameInAnyLetterCaseRevokesTheIconToo) {
  auto icon = look_up(volume_->root, ".VolumeIcon.icns");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->ino, icon_ino);
  volume_->remote_changes({{1, volume_->root->ino, ".volumeicon.ICNS"}});
  auto revoked = cache_->revoked();
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(revoked, (std::vector<uint64_t>{volume_->root->ino, icon_ino}));
}

TEST_F(HandlerCoherency, ARefusedReclaimOfAFileDefersItsRevocationByATenthOfASecond) {
  auto file = look_up(volume_->root, "payload.bin");
  auto folder = create("d", fskit::ItemType::directory);
  ASSERT_TRUE(file && folder);
  auto gate = std::make_shared<RefusingGate>();
  file->set_gate(gate);
  folder->set_gate(gate);
  EXPECT_EQ(wait_for<int>([&](auto reply) { volume_->reclaim(file, reply); }), 0);
  EXPECT_EQ(wait_for<int>([&](auto reply) { volume_->reclaim(folder, reply); }), 0);
  EXPECT_TRUE(pending(file->ino));
  EXPECT_FALSE(pending(folder->ino));
  volume_->remote_changes({});
  EXPECT_TRUE(cache_->revoked().empty());
  clock_.advance(100ms);
  volume_->remote_changes({});
  EXPECT_EQ(cache_->revoked(), std::vector<uint64_t>{file->ino});
}

TEST_F(HandlerCoherency, WhileInactiveNothingIsMarkedOrRevokedButOpensAreStillCounted) {
  auto file = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(file);
  {
    std::lock_guard g(volume_->lock);
    volume_->active = false;
  }
  ASSERT_EQ(open(file, fskit::open_read), 0);
  EXPECT_TRUE(accessing(file->ino));
  close(file);
  volume_->remote_changes({{3, 0, ""}});
  EXPECT_FALSE(pending(file->ino));
  EXPECT_TRUE(cache_->revoked().empty());
}

TEST_F(HandlerCoherency, TheAnswersMadeWithoutTheEngine) {
  auto icon = look_up(volume_->root, ".VolumeIcon.icns");
  auto folder = create("f", fskit::ItemType::directory);
  ASSERT_TRUE(icon && folder);
  // The icon opens for reading without being marked open, never for writing.
  EXPECT_EQ(open(icon, fskit::open_read), 0);
  EXPECT_FALSE(accessing(icon_ino));
  EXPECT_EQ(open(icon, fskit::open_read | fskit::open_write), EROFS);
  // A folder is marked open until its close.
  EXPECT_EQ(open(folder, fskit::open_read), 0);
  EXPECT_TRUE(accessing(folder->ino));
  close(folder);
  EXPECT_FALSE(accessing(folder->ino));
  // Upgrades always pass with coherency 0; hard links are refused.
  auto upgraded = wait_for<fskit::Answer<fskit::UpgradeItemResult>>(
      [&](auto reply) { volume_->upgrade(icon, 7, {}, reply); });
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->granted_coherency, 0u);
  auto link = wait_for<fskit::Answer<fskit::FileName>>(
      [&](auto reply) { volume_->create_link(folder, FileName("x"), volume_->root, {}, reply); });
  EXPECT_EQ(link.error(), ENOTSUP);
  // Not an item of this volume.
  EXPECT_EQ(open(std::make_shared<fskit::Item>(), fskit::open_read), ENOENT);
}

TEST_F(HandlerCoherency, AChangeAnswersFreshAttributesAndTheReplacedItemsWithNoLinks) {
  auto a = create("a.txt", fskit::ItemType::file);
  auto b = create("b.txt", fskit::ItemType::file);
  ASSERT_TRUE(a && b);
  auto written = wait_for<fskit::Answer<fskit::WriteFileResult>>(
      [&](auto reply) { volume_->write("hello", a, 0, reply); });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->bytes_written, 5u);
  EXPECT_EQ(written->attributes.size, 5u);
  // The engine folder's available bytes (the disk is shared: only their presence is fixed).
  ASSERT_TRUE(written->free_space);
  EXPECT_GT(written->free_space->bytes, 0u);

  auto renamed = wait_for<fskit::Answer<fskit::RenameItemResult>>([&](auto reply) {
    volume_->rename(a, volume_->root, FileName("a.txt"), FileName("b.txt"), volume_->root, b, {}, reply);
  });
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->new_name.bytes(), "b.txt");
  EXPECT_EQ(renamed->renamed.size, 5u);
  ASSERT_TRUE(renamed->over_item);
  EXPECT_EQ(renamed->over_item->link_count, 0u);

  auto removed = wait_for<fskit::Answer<fskit::RemoveItemResult>>(
      [&](auto reply) { volume_->remove(a, FileName("b.txt"), volume_->root, {}, reply); });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->item.link_count, 0u);
  EXPECT_EQ(removed->item.size, 5u);
  EXPECT_EQ(removed->directory.type, fskit::ItemType::directory);
}

// ---- Both forms mounted for real.

enum class Form { handler, operations };

class MountedDrive : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    mnt_ = dir_.path / "mnt";
    fs::create_directory(mnt_);
  }
  void TearDown() override { host_.reset(); }  // lazy unmount and the end of the volume

  void mount(bool read_only) {
    fskit::HostOptions o;
    o.source = "kest-drive://network/3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    o.mount_point = mnt_;
    kest::Result<std::unique_ptr<fskit::Host>> host = kest::fail("not started");
    if (GetParam() == Form::handler) {
      handler_ = drive_volume<HandlerVolume>(dir_, read_only);
      ASSERT_TRUE(handler_);
      volume_ = handler_;
      host = fskit::Host::start(std::static_pointer_cast<fskit::ContextVolume>(handler_), o);
    } else {
      operations_ = drive_volume<OperationsVolume>(dir_, read_only);
      ASSERT_TRUE(operations_);
      volume_ = operations_;
      host = fskit::Host::start(std::static_pointer_cast<fskit::PlainVolume>(operations_), o);
    }
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
  }

  TempDir dir_;
  fs::path mnt_;
  std::shared_ptr<DriveVolume> volume_;
  std::shared_ptr<HandlerVolume> handler_;
  std::shared_ptr<OperationsVolume> operations_;
  std::unique_ptr<fskit::Host> host_;
};

TEST_P(MountedDrive, OrdinaryProgramsWorkOnTheDrive) {
  mount(false);
  ASSERT_NO_FATAL_FAILURE();
  auto m = mnt_.string();
  // The fixture's payload, read through the kernel, is the engine's.
  auto engine_bytes = volume_->backend->read(
      volume_->backend->lookup(volume_->root->ino, "payload.bin", true)->attributes.ino, 0, 1 << 24);
  ASSERT_TRUE(engine_bytes);
  std::ofstream(dir_.path / "payload.copy", std::ios::binary) << *engine_bytes;
  EXPECT_EQ(sh("cmp " + m + "/payload.bin " + (dir_.path / "payload.copy").string()).status, 0);
  EXPECT_EQ(sh("ls " + m).output, "payload.bin\n");
  EXPECT_EQ(sh("stat -c %s " + m + "/.VolumeIcon.icns").output, std::to_string(volume_->icon.size()) + "\n");

  ASSERT_EQ(sh("mkdir " + m + "/docs && printf 'first' > " + m + "/docs/a.txt").status, 0);
  EXPECT_EQ(sh("cat " + m + "/docs/a.txt").output, "first");
  ASSERT_EQ(sh("printf 'second' > " + m + "/docs/b.txt && mv " + m + "/docs/b.txt " + m + "/docs/a.txt").status, 0);
  EXPECT_EQ(sh("cat " + m + "/docs/a.txt && ls " + m + "/docs").output, "seconda.txt\n");
  ASSERT_EQ(sh("printf '0123456789' >> " + m + "/docs/a.txt && truncate -s 4 " + m + "/docs/a.txt").status, 0);
  EXPECT_EQ(sh("cat " + m + "/docs/a.txt").output, "seco");
  ASSERT_EQ(sh("ln -s a.txt " + m + "/docs/link").status, 0);
  EXPECT_EQ(sh("readlink " + m + "/docs/link && cat " + m + "/docs/link").output, "a.txt\nseco");
  auto linked = sh("ln " + m + "/docs/a.txt " + m + "/docs/hard");
  EXPECT_NE(linked.status, 0);
  EXPECT_NE(linked.output.find("not supported"), std::string::npos) << linked.output;
  auto a_txt = m + "/docs/a.txt";
  ASSERT_EQ(sh("python3 -c \"import os; os.setxattr('" + a_txt + "', 'user.colour', b'blue')\"").status, 0);
  EXPECT_EQ(sh("python3 -c \"import os, sys; sys.stdout.write(os.getxattr('" + a_txt + "', 'user.colour').decode())\"")
                .output,
            "blue");
  ASSERT_EQ(sh("rm " + m + "/docs/link " + m + "/docs/a.txt && rmdir " + m + "/docs").status, 0);
  EXPECT_EQ(sh("ls " + m).output, "payload.bin\n");
  // The icon can be neither changed nor renamed nor removed.
  EXPECT_NE(sh("(printf x > " + m + "/.VolumeIcon.icns)").status, 0);
  EXPECT_NE(sh("mv " + m + "/.VolumeIcon.icns " + m + "/icon").status, 0);
  auto c = host_->counters();
  EXPECT_EQ(c.lost_replies, 0u);
  EXPECT_EQ(c.double_replies, 0u);
}

TEST_P(MountedDrive, AReadOnlyDriveRefusesChanges) {
  mount(true);
  ASSERT_NO_FATAL_FAILURE();
  auto m = mnt_.string();
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(m.c_str(), &sv), 0);
  // Only the newer form asks the kernel for a read-only mount; the older refuses itself.
  EXPECT_EQ((sv.f_flag & ST_RDONLY) != 0, GetParam() == Form::handler);
  EXPECT_EQ(sh("head -c 4 " + m + "/payload.bin | wc -c").output, "4\n");
  auto written = sh("(printf x >> " + m + "/payload.bin)");
  EXPECT_NE(written.status, 0);
  EXPECT_NE(written.output.find("Read-only file system"), std::string::npos) << written.output;
  EXPECT_NE(sh("mkdir " + m + "/d").output.find("Read-only file system"), std::string::npos);
  EXPECT_NE(sh("ln " + m + "/payload.bin " + m + "/hard").output.find("Read-only file system"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothForms, MountedDrive, ::testing::Values(Form::handler, Form::operations),
                         [](const auto& info) { return info.param == Form::handler ? "Handler" : "Operations"; });

TEST(MountedHandler, ARemoteChangeReachesTheKernelAsARevocation) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  TempDir dir;
  auto volume = drive_volume<HandlerVolume>(dir, false);
  ASSERT_TRUE(volume);
  fs::create_directory(dir.path / "mnt");
  fskit::HostOptions o;
  o.source = "kest-drive://network/3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  o.mount_point = dir.path / "mnt";
  o.entry_timeout = std::chrono::hours(1);
  o.attribute_timeout = std::chrono::hours(1);
  auto host = fskit::Host::start(std::static_pointer_cast<fskit::ContextVolume>(volume), o);
  ASSERT_TRUE(host) << host.error().message();
  auto m = (dir.path / "mnt").string();
  ASSERT_EQ(sh("stat " + m + "/payload.bin").status, 0);
  auto ino = volume->backend->lookup(volume->root->ino, "payload.bin", true)->attributes.ino;
  uint64_t before = (*host)->counters().revocations;
  volume->remote_changes({{2, ino, ""}});
  EXPECT_EQ((*host)->counters().revocations, before + 1);
  // While a program holds it open, it waits.
  int fd = ::open((dir.path / "mnt" / "payload.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  volume->remote_changes({{2, ino, ""}});
  EXPECT_EQ((*host)->counters().revocations, before + 1);
  ::close(fd);
  // The kernel's release reaches the volume on its own time.
  for (int i = 0; i < 200 && (*host)->counters().revocations == before + 1; ++i) {
    volume->remote_changes({});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*host)->counters().revocations, before + 2);
  host->reset();
}

}  // namespace
}  // namespace kest_drive
