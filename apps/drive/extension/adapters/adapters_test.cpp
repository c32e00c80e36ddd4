// The two volume forms over a real engine (the engine fixture behind EngineMount):
// mounted for real through the FUSE host and driven by ordinary programs (root and
// /dev/fuse; every mount is lazily unmounted in teardown), and called directly with a
// recording kernel cache for the coherency rules.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/test_support.h"
#include "handler_volume.h"
#include "operations_volume.h"
#include "platform/fskit/host.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fskit::FileName;

using kest::testing::Ran;
using kest::testing::sh;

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

kest::async::Task<> run_block(std::function<void()> block) {
  block();
  co_return;
}

// Calls `block` on a thread of an async runtime, as the volume's change polling task does.
void on_runtime(const std::function<void()>& block) {
  auto runtime = kest::async::Runtime::create({.workers = 1});
  ASSERT_TRUE(runtime);
  auto task = run_block(block);
  auto done = (*runtime)->block_on(std::move(task));
  EXPECT_TRUE(done);
}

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

// The volumes the tests made and not yet destroyed. A volume's last hold may be let go
// on the engine queue's threads, which outlive a test and main: a test whose volume uses
// its own clock waits for the volume to end before the clock goes, and the program waits
// for every volume to end before it returns, so that no volume ends while the program's
// statics are destroyed. A volume counts until its destructor has returned.
struct MadeVolumes {
  std::mutex mutex;
  std::condition_variable changed;
  size_t alive = 0;
  void add() {
    std::lock_guard g(mutex);
    ++alive;
  }
  void ended() {
    std::lock_guard g(mutex);
    --alive;
    changed.notify_all();
  }
  // Whether every volume ended within 20 s.
  bool all_ended() {
    std::unique_lock g(mutex);
    return changed.wait_for(g, 20s, [&] { return alive == 0; });
  }
};
MadeVolumes& made_volumes() {
  static auto* volumes = new MadeVolumes;  // never destroyed: queue threads may reach it at exit
  return *volumes;
}

// Whether some descriptor of this process is open on a file under `folder`.
bool holds_files_in(const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.starts_with(prefix)) return true;
  }
  return false;
}

// A test's folder. The volumes made in it may end after the test lets them go, and a
// volume writes its keychain as it ends; its engine is freed later still, on the engine
// queue, and closes its store as it goes. The folder waits (20 s at most) for both
// before it goes.
struct TempDir {
  fs::path path;
  std::shared_ptr<MadeVolumes> volumes = std::make_shared<MadeVolumes>();
  TempDir() {
    char pattern[] = "/tmp/drive-adapters-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    EXPECT_TRUE(volumes->all_ended()) << "a volume made in " << path << " is still alive";
    EXPECT_TRUE(kest::async::testing::eventually([&] { return !holds_files_in(path); }, 20s))
        << "an engine in " << path << " still holds its files";
    std::error_code ec;
    fs::remove_all(path, ec);
    EXPECT_FALSE(ec) << "removing " << path << ": " << ec.message();
  }
};

struct VolumesEnd : ::testing::Environment {
  void TearDown() override { EXPECT_TRUE(made_volumes().all_ended()) << "volumes still alive as the program ends"; }
};
[[maybe_unused]] ::testing::Environment* const volumes_end = ::testing::AddGlobalTestEnvironment(new VolumesEnd);

template <class V, class... A>
std::shared_ptr<V> drive_volume(const TempDir& dir, bool read_only, A&&... more) {
  fs::create_directories(dir.path / "engine");
  auto opened = EngineMount::open_fixture((dir.path / "engine").string(), read_only);
  EXPECT_TRUE(opened) << (opened ? 0 : opened.error());
  if (!opened) return nullptr;
  auto icon = DriveVolume::icon_bytes();
  EXPECT_TRUE(icon);
  made_volumes().add();
  dir.volumes->add();
  return std::shared_ptr<V>(
      new V(DriveVolume::Setup{*opened, read_only, kest::encoding::Uuid::random(), "Drive", 1.0, false, *icon,
                               DriveKeychain("local.com.kest.desktop.drive", dir.path / "keychain")},
            std::forward<A>(more)...),
      [in_dir = dir.volumes](V* volume) {
        delete volume;
        in_dir->ended();
        made_volumes().ended();
      });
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
    {
      std::lock_guard g(volume_->lock);
      volume_->active = false;
    }
    volume_.reset();
    EXPECT_TRUE(made_volumes().all_ended()) << "the volume outlives the clock it reads";
  }

  // The lookup's answer, once the volume has also noted what it looked up: that is done
  // on the metadata queue after the reply, so a block queued behind it has seen it.
  DriveItemRef look_up(const DriveItemRef& folder, const std::string& name) {
    auto a = wait_for<fskit::Answer<fskit::LookupItemResult>>([&](auto reply) {
      volume_->lookup(FileName(name), folder, {}, reply);
    });
    EXPECT_TRUE(a) << name << ": " << (a ? 0 : a.error());
    wait_for<bool>([&](auto done) { volume_->on_metadata<bool>([] { return true; }, done); });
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

// A lookup's answer in words: the error, or the item, its name and its attributes (but
// times: the twin volumes below were made apart).
std::string said(const fskit::Answer<fskit::LookupItemResult>& a) {
  if (!a) return "error " + std::to_string(a.error());
  auto d = drive_item(a->item);
  const auto& t = a->attributes;
  return "ino " + std::to_string(d ? d->ino : 0) + " '" + a->name.bytes() + "' type " +
         std::to_string(static_cast<int>(t.type)) + " mode " + std::to_string(t.mode) + " size " +
         std::to_string(t.size) + " id " + std::to_string(t.file_id) + " in " + std::to_string(t.parent_id);
}

// The lookup of a listing's names all at once answers each name as its own lookup does on
// a twin volume asked the same, and leaves the same counts and missing names behind.
TEST_F(HandlerCoherency, ALookupOfManyNamesAgreesWithItsLookupsOneByOne) {
  TempDir twin_dir;
  auto twin = drive_volume<HandlerVolume>(twin_dir, false, clock_);
  ASSERT_TRUE(twin);
  for (auto* v : {volume_.get(), twin.get()}) {
    auto made = wait_for<fskit::Answer<fskit::CreateItemResult>>([&](auto reply) {
      v->create(FileName("f"), fskit::ItemType::directory, v->root, {}, {}, reply);
    });
    ASSERT_TRUE(made);
  }
  const std::vector<std::string> names{"payload.bin", "PAYLOAD.BIN", ".VolumeIcon.icns", "f",
                                       "missing",     "._sidecar",   "payload.bin",      "\xff"};
  std::vector<std::string> alone;
  for (const auto& n : names)
    alone.push_back(said(wait_for<fskit::Answer<fskit::LookupItemResult>>(
        [&](auto reply) { twin->lookup(FileName(n), twin->root, {}, reply); })));
  std::vector<FileName> asked;
  for (const auto& n : names) asked.emplace_back(n);
  auto all = wait_for<std::vector<fskit::Answer<fskit::LookupItemResult>>>(
      [&](auto reply) { volume_->lookup_all(asked, volume_->root, {}, reply); });
  ASSERT_EQ(all.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(said(all[i]), alone[i]) << names[i];
  EXPECT_EQ(alone[4], "error " + std::to_string(ENOENT));
  auto counts = [](HandlerVolume& v) {
    std::lock_guard g(v.lock);
    return std::vector<uint64_t>{v.lookups, v.misses, v.sidecar_misses};
  };
  EXPECT_EQ(counts(*volume_), counts(*twin));
  EXPECT_EQ(counts(*volume_)[1], 2u);
  auto noted = [](HandlerVolume& v) {
    return wait_for<DriveVolume::NegativeNames>([&](auto reply) {
      v.on_metadata_queue([&v, reply] { reply(v.negative_names); });
    });
  };
  EXPECT_EQ(noted(*volume_), noted(*twin));
  EXPECT_EQ(noted(*volume_).size(), 1u);
  // A folder the volume does not know: every name refused.
  auto refused = wait_for<std::vector<fskit::Answer<fskit::LookupItemResult>>>(
      [&](auto reply) { volume_->lookup_all(asked, std::make_shared<fskit::Item>(), {}, reply); });
  ASSERT_EQ(refused.size(), names.size());
  EXPECT_EQ(said(refused[0]), "error " + std::to_string(EINVAL));
  twin.reset();
}

TEST_F(HandlerCoherency, AFileHeldOpenIsInvalidatedAtEachChangeAndRevokedAtItsClose) {
  auto file = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(file);
  ASSERT_EQ(open(file, fskit::open_read), 0);
  ASSERT_EQ(open(file, fskit::open_read), 0);
  EXPECT_TRUE(accessing(file->ino));
  for (int i = 0; i < 3; ++i) volume_->remote_changes({{2, file->ino, ""}});
  EXPECT_TRUE(cache_->revoked().empty());
  EXPECT_TRUE(pending(file->ino));
  // Its names and attributes are dropped at each change, not at a pass with none.
  auto invalidations = [&] {
    std::lock_guard g(cache_->mutex);
    return std::count_if(cache_->calls.begin(), cache_->calls.end(), [&](const RecordingCache::Call& c) {
      return c.ino == file->ino && c.action == fskit::coherency_invalidate;
    });
  };
  EXPECT_EQ(invalidations(), 3);
  volume_->remote_changes({});
  EXPECT_EQ(invalidations(), 3);

  // Opened twice, closed once: the kernel holds it no more, and the revocation goes with the close.
  close(file);
  EXPECT_FALSE(accessing(file->ino));
  EXPECT_EQ(cache_->revoked(), std::vector<uint64_t>{file->ino});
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

TEST_F(HandlerCoherency, ChangesReportedOnTheRuntimeOfThePollingTaskStillAskTheEngine) {
  auto folder = create("a", fskit::ItemType::directory);
  ASSERT_TRUE(folder);
  ASSERT_EQ(look_up(volume_->root, "a"), folder);
  // The folder is still there: only the folder of the change is revoked.
  on_runtime([&] { volume_->remote_changes({{1, volume_->root->ino, "a"}}); });
  EXPECT_EQ(cache_->revoked(), std::vector<uint64_t>{volume_->root->ino});
  std::lock_guard g(volume_->lock);
  EXPECT_EQ(volume_->named_folders.count(folder->ino), 1u);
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

// ---- OperationsVolume called directly.

class OperationsBook : public ::testing::Test {
 protected:
  void make(bool read_only) {
    volume_ = drive_volume<OperationsVolume>(dir_, read_only);
    ASSERT_TRUE(volume_);
    std::lock_guard g(volume_->lock);
    volume_->active = true;
  }
  void TearDown() override {
    if (!volume_) return;
    {
      std::lock_guard g(volume_->lock);
      volume_->active = false;
    }
    volume_.reset();
    EXPECT_TRUE(made_volumes().all_ended()) << "the volume outlives the clock it reads";
  }

  DriveItemRef look_up(const DriveItemRef& folder, const std::string& name) {
    auto item = wait_for<fskit::ItemRef>([&](auto done) {
      volume_->lookup(FileName(name), folder, [done](fskit::ItemRef i, std::optional<FileName>, int e) {
        done(e ? nullptr : i);
      });
    });
    return drive_item(item);
  }
  DriveItemRef create(const DriveItemRef& folder, const std::string& name, fskit::ItemType type) {
    auto item = wait_for<fskit::ItemRef>([&](auto done) {
      volume_->create(FileName(name), type, folder, {}, [done](fskit::ItemRef i, std::optional<FileName>, int e) {
        done(e ? nullptr : i);
      });
    });
    return drive_item(item);
  }
  int open(const fskit::ItemRef& item, uint32_t modes) {
    return wait_for<int>([&](auto done) { volume_->open(item, modes, done); });
  }
  int close(const fskit::ItemRef& item, uint32_t kept = 0) {
    return wait_for<int>([&](auto done) { volume_->close(item, kept, done); });
  }
  std::pair<std::optional<fskit::ItemAttributes>, int> truncate(const fskit::ItemRef& item, uint64_t size) {
    fskit::SetAttributesRequest r;
    r.valid = fskit::attribute_size;
    r.size = size;
    return wait_for<std::pair<std::optional<fskit::ItemAttributes>, int>>([&](auto done) {
      volume_->set_attributes(r, item, [done](std::optional<fskit::ItemAttributes> a, int e) { done({a, e}); });
    });
  }
  int set_xattr(const fskit::ItemRef& item, const std::string& name, const std::string& value) {
    return wait_for<int>([&](auto done) {
      volume_->set_xattr(FileName(name), value, item, fskit::SetXattrPolicy::always_set, done);
    });
  }
  std::vector<std::string> xattr_names(const fskit::ItemRef& item) {
    return wait_for<std::vector<std::string>>([&](auto done) {
      volume_->list_xattrs(item, [done](std::optional<std::vector<FileName>> names, int) {
        std::vector<std::string> out;
        for (auto& n : names.value_or(std::vector<FileName>{})) out.push_back(n.bytes());
        done(out);
      });
    });
  }
  std::optional<uint64_t> placed(uint64_t parent, const std::string& name) {
    std::lock_guard g(volume_->lock);
    auto found = volume_->placed.find(OperationsVolume::Place(parent, name));
    if (found == volume_->placed.end()) return std::nullopt;
    EXPECT_EQ(volume_->places.at(found->second), OperationsVolume::Place(parent, name));
    return found->second;
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard g(volume_->lock);
    return f(*volume_);
  }

  TempDir dir_;
  std::shared_ptr<OperationsVolume> volume_;
};

TEST_F(OperationsBook, APlaceNamesOneInodeAndAnInodeHasOnePlace) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  volume_->naming(9, 5, "a");
  volume_->naming(9, 5, "b");
  EXPECT_EQ(placed(5, "b"), 9u);
  EXPECT_EQ(placed(5, "a"), std::nullopt);
  volume_->naming(9, 5, "a");
  volume_->naming(12, 5, "a");
  EXPECT_EQ(placed(5, "a"), 12u);
  EXPECT_FALSE(locked([](auto& v) { return v.places.contains(9); }));
  // Composed and decomposed forms are one name; letter case is not folded.
  volume_->naming(20, 5, "caf\xC3\xA9");
  EXPECT_EQ(placed(5, "cafe\xCC\x81"), 20u);
  EXPECT_EQ(placed(5, "CAF\xC3\xA9"), std::nullopt);
  EXPECT_EQ(locked([](auto& v) { return v.places.size() == v.placed.size(); }), true);
}

TEST_F(OperationsBook, RemoteChangesMarkFilesOwedOrChangedWhileOpenAndDisplaceNamesThatMoved) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  auto root = volume_->root;
  auto payload = look_up(root, "payload.bin");
  auto closed = create(root, "closed.txt", fskit::ItemType::file);
  auto folder = create(root, "docs", fskit::ItemType::directory);
  ASSERT_TRUE(payload && closed && folder);
  ASSERT_EQ(open(payload, fskit::open_read), 0);
  EXPECT_EQ(placed(root->ino, "closed.txt"), closed->ino);

  volume_->remote_changes({{2, payload->ino, ""}, {2, closed->ino, ""}, {2, folder->ino, ""}});
  EXPECT_TRUE(locked([&](auto& v) { return v.changed_while_open.contains(payload->ino); }));
  EXPECT_TRUE(locked([&](auto& v) { return v.owed.contains(payload->ino) && v.owed.contains(closed->ino); }));
  EXPECT_FALSE(locked([&](auto& v) { return v.owed.contains(folder->ino) || v.changed_while_open.contains(closed->ino); }));

  // A kept mode is no final close; the final close clears the open marks.
  EXPECT_EQ(close(payload, fskit::open_read), 0);
  EXPECT_TRUE(locked([&](auto& v) { return v.opened.contains(payload->ino); }));
  EXPECT_EQ(close(payload), 0);
  EXPECT_FALSE(locked([&](auto& v) { return v.opened.contains(payload->ino) || v.changed_while_open.contains(payload->ino); }));

  // A name change where the engine still shows the same file changes nothing.
  volume_->remote_changes({{1, root->ino, "closed.txt"}});
  EXPECT_EQ(placed(root->ino, "closed.txt"), closed->ino);
  ASSERT_EQ(ksfs_rename(volume_->backend->pointer(), root->ino, u8("closed.txt"), 10, root->ino, u8("moved.txt"), 9, 1),
            0);
  volume_->remote_changes({{1, root->ino, "closed.txt"}});
  EXPECT_EQ(placed(root->ino, "closed.txt"), std::nullopt);

  // Everything changed: the folder's name is checked the same way.
  ASSERT_EQ(ksfs_rename(volume_->backend->pointer(), root->ino, u8("docs"), 4, root->ino, u8("papers"), 6, 1), 0);
  volume_->remote_changes({{3, 0, ""}});
  EXPECT_EQ(placed(root->ino, "docs"), std::nullopt);
}

TEST_F(OperationsBook, ChangesReportedOnTheRuntimeOfThePollingTaskStillAskTheEngine) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  auto folder = create(volume_->root, "docs", fskit::ItemType::directory);
  auto file = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(folder && file);
  on_runtime([&] { volume_->remote_changes({{1, volume_->root->ino, "payload.bin"}, {3, 0, ""}}); });
  EXPECT_EQ(placed(volume_->root->ino, "payload.bin"), file->ino);
  EXPECT_EQ(placed(volume_->root->ino, "docs"), folder->ino);
}

TEST_F(OperationsBook, AReclaimOfAnOpenFileKeepsItsItemAndPlace) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  auto payload = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(payload);
  ASSERT_EQ(open(payload, fskit::open_read), 0);
  EXPECT_EQ(wait_for<int>([&](auto done) { volume_->reclaim(payload, done); }), 0);
  EXPECT_TRUE(locked([&](auto& v) { return v.items.contains(payload->ino); }));
  EXPECT_EQ(placed(volume_->root->ino, "payload.bin"), payload->ino);
  EXPECT_EQ(close(payload), 0);
  volume_->remote_changes({{2, payload->ino, ""}});
  EXPECT_EQ(wait_for<int>([&](auto done) { volume_->reclaim(payload, done); }), 0);
  EXPECT_FALSE(locked([&](auto& v) { return v.items.contains(payload->ino) || v.owed.contains(payload->ino); }));
  EXPECT_EQ(placed(volume_->root->ino, "payload.bin"), std::nullopt);
}

TEST_F(OperationsBook, AnAnnouncementIsCheckedBeforeAnythingIsRecorded) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  const std::pair<std::string, int> cases[] = {
      {"1234", EINVAL},
      {"12a:payload.bin", EINVAL},
      {":payload.bin", EINVAL},
      {"+:payload.bin", EINVAL},
      {"18446744073709551616:payload.bin", EINVAL},
      {"-1:payload.bin", EINVAL},
      // Well formed, but no repair request is out for the name.
      {"+12:payload.bin", ESTALE},
      {"18446744073709551615:payload.bin", ESTALE},
      {"5:", ESTALE},
  };
  for (const auto& [value, error] : cases) {
    EXPECT_EQ(set_xattr(volume_->root, std::string(refresh_attribute_name), value), error) << value;
  }
  EXPECT_TRUE(locked([](auto& v) { return v.announced.empty(); }));
  // The folder attribute is never stored; on a file the name is an ordinary attribute.
  auto root_names = xattr_names(volume_->root);
  EXPECT_EQ(std::ranges::count(root_names, std::string(refresh_attribute_name)), 0);
  auto payload = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(payload);
  EXPECT_EQ(set_xattr(payload, std::string(refresh_attribute_name), "5:x"), 0);
  EXPECT_EQ(xattr_names(payload), std::vector<std::string>{std::string(refresh_attribute_name)});
}

TEST_F(OperationsBook, OnAReadOnlyDriveAnAnnouncedFileOpensForWritingButIsNotWritten) {
  make(true);
  ASSERT_NO_FATAL_FAILURE();
  auto payload = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(payload);
  EXPECT_EQ(open(payload, fskit::open_read | fskit::open_write), EROFS);
  EXPECT_EQ(set_xattr(payload, std::string(refresh_attribute_name), "5:x"), EROFS);
  locked([&](auto& v) {
    v.announced[payload->ino] = {5, kest::encoding::Uuid::random(), true};
    return 0;
  });
  EXPECT_EQ(open(payload, fskit::open_read | fskit::open_write), 0);
  auto written = wait_for<std::pair<uint64_t, int>>([&](auto done) {
    volume_->write("x", payload, 0, [done](uint64_t n, int e) { done({n, e}); });
  });
  EXPECT_EQ(written.second, EROFS);
  EXPECT_FALSE(locked([&](auto& v) { return v.announced.at(payload->ino).current; }));
  EXPECT_EQ(close(payload), 0);
}

TEST_F(OperationsBook, ATruncationToAnotherSizeOrOfASettledRequestIsAnOrdinaryChange) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  auto file = create(volume_->root, "f.txt", fskit::ItemType::file);
  ASSERT_TRUE(file);
  ASSERT_EQ(open(file, fskit::open_read | fskit::open_write), 0);
  ASSERT_EQ(wait_for<int>([&](auto done) {
              volume_->write("0123456789", file, 0, [done](uint64_t, int e) { done(e); });
            }),
            0);
  auto request = kest::encoding::Uuid::random();
  locked([&](auto& v) {
    v.announced[file->ino] = {10, request, true};
    return 0;
  });
  auto other = truncate(file, 4);
  ASSERT_EQ(other.second, 0);
  EXPECT_EQ(other.first->size, 4u);
  EXPECT_FALSE(locked([&](auto& v) { return v.announced.at(file->ino).current; }));
  // The announced size, but its request is no longer out: the entry goes, the size changes.
  locked([&](auto& v) {
    v.announced[file->ino] = {2, request, true};
    return 0;
  });
  auto settled = truncate(file, 2);
  ASSERT_EQ(settled.second, 0);
  EXPECT_EQ(settled.first->size, 2u);
  EXPECT_FALSE(locked([&](auto& v) { return v.announced.contains(file->ino); }));
  EXPECT_EQ(close(file), 0);
}

TEST_F(OperationsBook, AnOrdinaryOpenWaitsOutARefreshTruncationOfTheFile) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  auto payload = look_up(volume_->root, "payload.bin");
  ASSERT_TRUE(payload);
  volume_->truncates.truncating(payload->ino);
  EXPECT_EQ(open(payload, fskit::open_read), EAGAIN);
  EXPECT_FALSE(locked([&](auto& v) { return v.opened.contains(payload->ino); }));
  volume_->truncates.answered(payload->ino);
  EXPECT_EQ(open(payload, fskit::open_read), 0);
  EXPECT_EQ(close(payload), 0);
}

TEST_F(OperationsBook, TheIconsNameAndItsFolderAnswers) {
  make(false);
  ASSERT_NO_FATAL_FAILURE();
  EXPECT_EQ(create(volume_->root, ".VolumeIcon.icns", fskit::ItemType::file), nullptr);
  auto folder = create(volume_->root, "sub", fskit::ItemType::directory);
  ASSERT_TRUE(folder);
  EXPECT_NE(create(folder, ".VolumeIcon.icns", fskit::ItemType::file), nullptr);
  auto icon = look_up(volume_->root, ".VolumeIcon.icns");
  ASSERT_TRUE(icon);
  struct Nothing : fskit::DirectoryEntryPacker {
    bool pack_entry(const FileName&, fskit::ItemType, uint64_t, fskit::DirectoryCookie,
                    const fskit::ItemAttributes*) override {
      return true;
    }
  } packer;
  auto answer = wait_for<std::pair<uint64_t, int>>([&](auto done) {
    volume_->enumerate(icon, 0, 0, nullptr, packer, [done](uint64_t v, int e) { done({v, e}); });
  });
  EXPECT_EQ(answer, (std::pair<uint64_t, int>{0, ENOTDIR}));
  auto link = wait_for<int>([&](auto done) {
    volume_->create_link(icon, FileName("x"), volume_->root, [done](std::optional<FileName>, int e) { done(e); });
  });
  EXPECT_EQ(link, ENOTSUP);
}

// ---- The host tool's repair, as the older form takes part in it.

class OperationsRepair : public OperationsBook {
 protected:
  void SetUp() override {
    make(false);
    ASSERT_NO_FATAL_FAILURE();
    file_ = look_up(volume_->root, "payload.bin");
    ASSERT_TRUE(file_);
    auto a = volume_->backend->attributes(file_->ino);
    ASSERT_TRUE(a);
    shown_ = *a;
  }
  // Publishes a refresh request for the name in the root, as the repair pass would.
  kest::encoding::Uuid request(const std::string& name, std::optional<DriveRepairRequest::Refresh> refresh) {
    DriveRepairRequest r;
    r.id = kest::encoding::Uuid::random();
    r.parent_id = 2;
    r.components = {name};
    r.refresh = std::move(refresh);
    on_metadata([&] { volume_->refresh_requests[{volume_->root->ino, name}] = r; });
    return r.id;
  }
  void settle_all() {
    on_metadata([&] { volume_->refresh_requests.clear(); });
  }
  // What the volume asked to have refreshed: name to size (false: a name refresh).
  std::map<std::string, bool> wanted() {
    std::map<std::string, bool> out;
    on_metadata([&] {
      for (auto& [key, size] : volume_->refresh_wanted) out[key.name] = size;
    });
    return out;
  }
  void on_metadata(const std::function<void()>& block) {
    wait_for<bool>([&](auto done) {
      volume_->on_metadata<bool>(
          [block] {
            block();
            return true;
          },
          done);
    });
  }
  std::string announcement() const { return std::to_string(shown_.size) + ":payload.bin"; }
  int announce() { return set_xattr(volume_->root, std::string(refresh_attribute_name), announcement()); }
  DriveRepairRequest::Size size_refresh() const { return {shown_.size, shown_.file_id}; }

  DriveItemRef file_;
  KsfsAttr shown_{};
};

TEST_F(OperationsRepair, AnAcceptedAnnouncementTurnsTheTruncationToItsSizeIntoARefresh) {
  request("payload.bin", size_refresh());
  volume_->remote_changes({{2, file_->ino, ""}});
  EXPECT_EQ(wanted(), (std::map<std::string, bool>{{"payload.bin", true}}));
  ASSERT_EQ(announce(), 0);
  ASSERT_TRUE(locked([&](auto& v) { return v.announced.contains(file_->ino); }));
  ASSERT_EQ(open(file_, fskit::open_read | fskit::open_write), 0);
  auto answered = truncate(file_, shown_.size);
  ASSERT_EQ(answered.second, 0);
  EXPECT_EQ(answered.first->size, shown_.size);
  EXPECT_FALSE(locked([&](auto& v) { return v.owed.contains(file_->ino); }));
  EXPECT_EQ(close(file_), 0);
  // Nothing was changed in the engine.
  auto now = volume_->backend->attributes(file_->ino);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, shown_.size);
  EXPECT_EQ(now->mtime_ns, shown_.mtime_ns);
}

TEST_F(OperationsRepair, ARefreshTruncationIsRefusedOnceTheFileChangedAfterTheAnnouncement) {
  request("payload.bin", size_refresh());
  ASSERT_EQ(announce(), 0);
  ASSERT_EQ(open(file_, fskit::open_read | fskit::open_write), 0);
  // A write through the volume: the announcement is no longer current.
  ASSERT_EQ(wait_for<int>([&](auto done) {
              volume_->write("x", file_, shown_.size, [done](uint64_t, int e) { done(e); });
            }),
            0);
  EXPECT_EQ(truncate(file_, shown_.size).second, EAGAIN);
  EXPECT_EQ(close(file_), 0);

  // Announced again while the engine's size moved on: refused, and a size refresh asked.
  ASSERT_EQ(announce(), 0);
  EXPECT_EQ(truncate(file_, shown_.size).second, EAGAIN);
  EXPECT_EQ(wanted(), (std::map<std::string, bool>{{"payload.bin", true}}));
}

TEST_F(OperationsRepair, AnAnnouncementMustMatchAnOutstandingSizeRefreshOfAFileShownUnderThatName) {
  struct Case {
    const char* what;
    std::optional<DriveRepairRequest::Refresh> refresh;
    std::string value;
    int error;
  };
  auto size = size_refresh();
  auto other_size = size;
  other_size.size += 1;
  auto other_file = size;
  other_file.file += 1;
  const Case cases[] = {
      {"a name refresh", DriveRepairRequest::Name{}, announcement(), ESTALE},
      {"no refresh", std::nullopt, announcement(), ESTALE},
      {"another size", other_size, announcement(), ESTALE},
      {"another file id", other_file, announcement(), ESTALE},
      {"a name the engine does not hold", size, std::to_string(shown_.size) + ":absent.bin", ESTALE},
      {"the same in another letter case", size, std::to_string(shown_.size) + ":PAYLOAD.BIN", 0},
  };
  for (const auto& c : cases) {
    settle_all();
    request("payload.bin", c.refresh);
    if (std::string(c.what) == "a name the engine does not hold") request("absent.bin", size);
    EXPECT_EQ(set_xattr(volume_->root, std::string(refresh_attribute_name), c.value), c.error) << c.what;
  }
  // Shown under another name than the request's: the kernel was never shown it there.
  settle_all();
  locked([&](auto& v) {
    v.announced.clear();
    return 0;
  });
  volume_->naming(file_->ino, volume_->root->ino, "elsewhere");
  request("payload.bin", size);
  EXPECT_EQ(announce(), ENOENT);
  volume_->naming(file_->ino, volume_->root->ino, "payload.bin");
  // Open: refused, and its final close asks for a size refresh again.
  ASSERT_EQ(open(file_, fskit::open_read), 0);
  EXPECT_EQ(announce(), EBUSY);
  EXPECT_TRUE(locked([&](auto& v) { return v.changed_while_open.contains(file_->ino); }));
  on_metadata([&] { volume_->refresh_wanted.clear(); });
  EXPECT_EQ(close(file_), 0);
  EXPECT_EQ(wanted(), (std::map<std::string, bool>{{"payload.bin", true}}));
}

TEST_F(OperationsRepair, ANewAnnouncementDropsThoseOfSettledRequests) {
  auto other = create(volume_->root, "other.bin", fskit::ItemType::file);
  ASSERT_TRUE(other);
  auto other_attr = *volume_->backend->attributes(other->ino);
  request("other.bin", DriveRepairRequest::Size{other_attr.size, other_attr.file_id});
  ASSERT_EQ(set_xattr(volume_->root, std::string(refresh_attribute_name), "0:other.bin"), 0);
  settle_all();
  request("payload.bin", size_refresh());
  ASSERT_EQ(announce(), 0);
  EXPECT_FALSE(locked([&](auto& v) { return v.announced.contains(other->ino); }));
  EXPECT_TRUE(locked([&](auto& v) { return v.announced.contains(file_->ino); }));
}

TEST_F(OperationsRepair, ARemoveDuringARepairOnlyDropsTheKernelsStaleName) {
  request("payload.bin", DriveRepairRequest::Name{});
  auto refused = wait_for<int>([&](auto done) {
    volume_->remove(file_, FileName("payload.bin"), volume_->root, done);
  });
  EXPECT_EQ(refused, EAGAIN);
  ASSERT_EQ(ksfs_rename(volume_->backend->pointer(), volume_->root->ino, u8("payload.bin"), 11, volume_->root->ino,
                        u8("moved.bin"), 9, 1),
            0);
  auto removed = wait_for<int>([&](auto done) {
    volume_->remove(file_, FileName("payload.bin"), volume_->root, done);
  });
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(placed(volume_->root->ino, "payload.bin"), std::nullopt);
  // The engine still holds the file under its new name.
  EXPECT_TRUE(volume_->backend->peek_entry(volume_->root->ino, "moved.bin"));
}

TEST_F(OperationsRepair, ARemoveDuringASizeRefreshRemovesTheFile) {
  // The drive's own upload of a file, or a change on the service, asks for a size
  // refresh; the person's unlink of the file meanwhile is an ordinary remove.
  request("payload.bin", size_refresh());
  auto removed = wait_for<int>([&](auto done) {
    volume_->remove(file_, FileName("payload.bin"), volume_->root, done);
  });
  EXPECT_EQ(removed, 0);
  auto entry = volume_->backend->peek_entry(volume_->root->ino, "payload.bin");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), ENOENT);
  EXPECT_EQ(placed(volume_->root->ino, "payload.bin"), std::nullopt);
}

TEST_F(OperationsRepair, ANameThatNowLeadsElsewhereAsksForANameRefreshOnce) {
  volume_->remote_changes({{1, volume_->root->ino, "payload.bin"}});
  EXPECT_TRUE(wanted().empty());
  ASSERT_EQ(ksfs_rename(volume_->backend->pointer(), volume_->root->ino, u8("payload.bin"), 11, volume_->root->ino,
                        u8("moved.bin"), 9, 1),
            0);
  volume_->remote_changes({{1, volume_->root->ino, "payload.bin"}});
  EXPECT_EQ(wanted(), (std::map<std::string, bool>{{"payload.bin", false}}));
  on_metadata([&] { volume_->refresh_wanted.clear(); });
  volume_->remote_changes({{1, volume_->root->ino, "payload.bin"}});
  EXPECT_TRUE(wanted().empty());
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

// The kernel's pages of a file: an unchanged file is read again from them, and after a
// change made elsewhere, a write or a truncation the next read shows the new bytes.
TEST_P(MountedDrive, AnUnchangedFileIsReadFromTheKernelsPagesAndAChangeIsNeverServedStale) {
  mount(false);
  ASSERT_NO_FATAL_FAILURE();
  auto file = mnt_.string() + "/payload.bin";
  auto ino = volume_->backend->lookup(volume_->root->ino, "payload.bin", true)->attributes.ino;
  auto engine_bytes = [&] {
    auto size = volume_->backend->current_size(ino);
    if (!size) return std::string("(no size)");
    auto bytes = volume_->backend->read(ino, 0, *size);
    return bytes ? *bytes : std::string("(unreadable)");
  };
  auto sum_of = [](const std::string& bytes) {
    TempDir d;
    std::ofstream(d.path / "b", std::ios::binary) << bytes;
    return sh("sha256sum < " + (d.path / "b").string()).output;
  };
  auto through_mount = [&] { return sh("sha256sum < " + file).output; };

  ASSERT_EQ(through_mount(), sum_of(engine_bytes()));
  uint64_t reads = host_->counters().reads;
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(through_mount(), sum_of(engine_bytes()));
  EXPECT_EQ(host_->counters().reads, reads) << "an unchanged file went back to the volume";

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a change made beside the kernel, reported as a remote change",
       [&] {
         ASSERT_TRUE(volume_->backend->open(ino, true, false));
         ASSERT_TRUE(volume_->backend->write(ino, 0, "elsewhere"));
         ASSERT_TRUE(volume_->backend->close(ino));
         volume_->remote_changes({{2, ino, ""}});
       }},
      {"a write through the mount",
       [&] { ASSERT_EQ(sh("printf written | dd of=" + file + " bs=3 seek=1 conv=notrunc status=none").status, 0); }},
      {"a truncation through the mount", [&] { ASSERT_EQ(sh("truncate -s 5000 " + file).status, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = engine_bytes();
    c.change();
    auto after = engine_bytes();
    ASSERT_NE(after, before);
    EXPECT_EQ(through_mount(), sum_of(after));
    // Unchanged since, it is read from the kernel's pages again: at most once more from the
    // volume, when the kernel itself drops them on seeing the new modification time.
    bool cached = false;
    for (int i = 0; i < 3 && !cached; ++i) {
      uint64_t now = host_->counters().reads;
      EXPECT_EQ(through_mount(), sum_of(after));
      cached = host_->counters().reads == now;
    }
    EXPECT_TRUE(cached);
  }
}

// A walk that goes into each folder while its parent is still being listed: the volume
// forgets the parent's listing after 64 others, and the parent's listing goes on anyway.
TEST_P(MountedDrive, AWalkIntoMoreFoldersThanTheVolumeKeepsListsEveryEntry) {
  mount(false);
  ASSERT_NO_FATAL_FAILURE();
  const auto tree = mnt_ / "tree";
  ASSERT_EQ(sh("mkdir " + tree.string() + " && cd " + tree.string() + " && mkdir $(seq -f 'folder-%03g' 1 300)").status,
            0);
  size_t folders = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    folders += it->is_directory();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(folders, 300u);
  // Listed again from its start, the folder still shows each entry once.
  EXPECT_EQ(sh("ls " + tree.string() + " | sort -u | wc -l").output, "300\n");

  // Forgotten while open, and emptied below where the open had got to: the listing ends.
  std::unique_ptr<DIR, int (*)(DIR*)> open(::opendir(tree.c_str()), ::closedir);
  ASSERT_NE(open, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_NE(::readdir(open.get()), nullptr);
  ASSERT_EQ(sh("cd " + tree.string() + " && ls $(seq -f 'folder-%03g' 1 70) && rmdir $(seq -f 'folder-%03g' 51 300)")
                .status,
            0);
  errno = 0;
  while (::readdir(open.get()) != nullptr) {
  }
  EXPECT_EQ(errno, 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(BothForms, MountedDrive, ::testing::Values(Form::handler, Form::operations),
                         [](const auto& info) { return info.param == Form::handler ? "Handler" : "Operations"; });

class MountedReadOnly : public ::testing::TestWithParam<bool> {};

// The host tool's size refresh through the kernel: the announcement set as a "user."
// attribute on the folder, then an open for writing and a truncation to the size, on a
// read-only drive too.
TEST_P(MountedReadOnly, TheHostsAnnouncedTruncationIsARefreshThroughTheKernel) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  const bool read_only = GetParam();
  TempDir dir;
  auto volume = drive_volume<OperationsVolume>(dir, read_only);
  ASSERT_TRUE(volume);
  fs::create_directory(dir.path / "mnt");
  fskit::HostOptions o;
  o.source = "kest-drive://network/3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  o.mount_point = dir.path / "mnt";
  auto host = fskit::Host::start(std::static_pointer_cast<fskit::PlainVolume>(volume), o);
  ASSERT_TRUE(host) << host.error().message();
  auto m = (dir.path / "mnt").string();
  auto file = m + "/payload.bin";
  auto size = sh("stat -c %s " + file).output;
  ASSERT_FALSE(size.empty());
  size.pop_back();
  auto attr = *volume->backend->lookup(volume->root->ino, "payload.bin", true);

  DriveRepairRequest r;
  r.id = kest::encoding::Uuid::random();
  r.parent_id = 2;
  r.components = {"payload.bin"};
  r.refresh = DriveRepairRequest::Size{attr.attributes.size, attr.attributes.file_id};
  wait_for<bool>([&](auto done) {
    volume->on_metadata<bool>(
        [&] {
          volume->refresh_requests[{volume->root->ino, "payload.bin"}] = r;
          return true;
        },
        done);
  });
  auto announce = [&](const std::string& value) {
    return sh("python3 -c \"import os; os.setxattr('" + m + "', 'user." + std::string(refresh_attribute_name) +
              "', b'" + value + "')\"");
  };
  // Without an announcement a read-only drive refuses the truncation.
  if (read_only) {
    EXPECT_NE(sh("truncate -s " + size + " " + file).status, 0);
  }
  auto refused = announce("1:payload.bin");
  EXPECT_NE(refused.output.find("Stale file handle"), std::string::npos) << refused.output;
  ASSERT_EQ(announce(size + ":payload.bin").status, 0);
  EXPECT_EQ(sh("truncate -s " + size + " " + file).status, 0);
  EXPECT_EQ(sh("stat -c %s " + file).output, size + "\n");
  auto now = volume->backend->attributes(attr.attributes.ino);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->mtime_ns, attr.attributes.mtime_ns);
  // The announcement is never stored.
  EXPECT_EQ(sh("python3 -c \"import os; print(os.listxattr('" + m + "'))\"").output.find("refresh"),
            std::string::npos);
  host->reset();
}

INSTANTIATE_TEST_SUITE_P(BothDrives, MountedReadOnly, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadOnly" : "Writable"; });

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
  // While a program holds it open, it waits; its names and attributes are invalidated at once.
  int fd = ::open((dir.path / "mnt" / "payload.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint64_t invalidated = (*host)->counters().invalidations;
  volume->remote_changes({{2, ino, ""}});
  for (int i = 0; i < 200 && (*host)->counters().invalidations == invalidated; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*host)->counters().invalidations, invalidated + 1);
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
