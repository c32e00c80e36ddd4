// The drive volume over a real engine (the engine fixture behind EngineMount): volume-wide
// answers and lifecycle, the item table, lookup and enumeration, attributes and extended
// attributes, file data and namespace changes, as the host would call them.
#include "drive_volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "drive_resource.h"
#include "fake_file_service.h"
#include "model.h"
#include "platform/notify/notifications.h"
#include "stopping.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using fskit::FileName;

// Owns one folder under /tmp for the lifetime of a test. Its destructor deletes the whole tree, so
// whatever holds files open inside it has to be gone or idle by then.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place and returns the same buffer.
    char pattern[] = "/tmp/drive-volume-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Lines the volume logs, for the tests that look at them.
struct Lines {
  // Guards lines: the sink appends from whichever thread logs, while the test thread searches.
  std::mutex mutex;
  std::vector<std::string> lines;
  Lines() {
    // The sink captures this, so a Lines must outlive whatever still logs. The tests declare it
    // before their Drive; locals are destroyed in reverse order, so the drive is torn down while
    // the sink still stands.
    set_drive_log_sink({[this](std::string_view, LogLevel, const std::string& line) {
                          std::lock_guard g(mutex);
                          lines.push_back(line);
                        },
                        true});
  }
  // Takes the capturing sink out before the mutex and the vector it uses are destroyed.
  ~Lines() { set_drive_log_sink({}); }
  bool has_prefix(std::string_view prefix) {
    std::lock_guard g(mutex);
    for (auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // Returns the first matching line, or an empty string when none was logged. Callers search the
  // result for a field, so a missing line gives npos and fails the expectation like a wrong value
  // does.
  std::string starting(std::string_view prefix) {
    std::lock_guard g(mutex);
    for (auto& l : lines)
      if (l.starts_with(prefix)) return l;
    return {};
  }
};

// Calls `start` with a reply and waits (bounded) for the answer.
template <class T>
T wait_for(const std::function<void(std::function<void(T)>)>& start) {
  // Shared, because a promise cannot be copied while a std::function must be, and because the
  // reply may run on another thread. The copy held by the reply keeps the promise alive as long as
  // the reply exists.
  auto answered = std::make_shared<std::promise<T>>();
  auto future = answered->get_future();
  // A reply has to come exactly once: a second set_value on the same promise throws
  // std::future_error.
  start([answered](T value) { answered->set_value(std::move(value)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

template <class T>
using Answer = DriveVolume::Answer<T>;

// Collects what an enumeration packs; refuses after `room` entries.
struct Packer : fskit::DirectoryEntryPacker {
  // Entries accepted before pack_entry starts to refuse. The default never refuses in practice; a
  // small value cuts an enumeration short so that a test can continue it from a cookie.
  size_t room = SIZE_MAX;
  struct Packed {
    std::string name;
    fskit::ItemType type;
    uint64_t id;
    // The cookie that resumes the enumeration after this entry. Tests pass the one of the last
    // packed entry to the next call.
    uint64_t next;
    bool with_attributes;
    uint32_t mode = 0;
    uint32_t flags = 0;
  };
  std::vector<Packed> packed;
  bool pack_entry(const FileName& name, fskit::ItemType type, uint64_t item_id, fskit::DirectoryCookie next_cookie,
                  const fskit::ItemAttributes* attributes) override {
    // A refused entry is not stored, so packed.back().next still points just before it and a
    // continued enumeration delivers it again.
    if (packed.size() >= room) return false;
    // A null attributes pointer means that the listing was asked for names alone. That fact is
    // kept in with_attributes, since the zero mode and flags stored in that case could not tell it
    // apart from real zeros.
    packed.push_back({name.bytes(), type, item_id, next_cookie, attributes != nullptr,
                      attributes ? attributes->mode : 0u, attributes ? attributes->flags : 0u});
    return true;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& p : packed) out.push_back(p.name);
    return out;
  }
};

// The engine's C interface takes names as unsigned bytes with a separate length, so the view needs
// no terminating zero.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One mounted volume with its engine and its own folder. Member order matters: dir comes first and
// is therefore destroyed last, after volume and engine have let go of the files in it. The id gets
// its random value before a constructor body runs, so make_volume can already use it.
struct Drive {
  TempDir dir;
  std::shared_ptr<EngineMount> engine;
  std::shared_ptr<DriveVolume> volume;
  kest::encoding::Uuid id = kest::encoding::Uuid::random();

  explicit Drive(bool read_only = false) {
    // The engine has a subfolder of its own; the keychain folder that make_volume names lies
    // beside it, so changing the one does not touch the other.
    fs::create_directories(dir.path / "engine");
    auto opened = EngineMount::open_fixture((dir.path / "engine").string(), read_only);
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor. The conditional asks for error() only when opening failed.
    EXPECT_TRUE(opened) << (opened ? 0 : opened.error());
    engine = *opened;
    make_volume(read_only);
  }
  // A network drive of the fake file service.
  Drive(const DriveConfiguration& configuration, bool read_only) {
    fs::create_directories(dir.path / "engine");
    auto opened = EngineMount::open_now((dir.path / "engine").string(), read_only, false, configuration);
    EXPECT_TRUE(opened) << (opened ? 0 : opened.error());
    engine = *opened;
    make_volume(read_only);
  }
  // Builds the volume over the engine opened before. The keychain's service name and folder are
  // the ones that tests use when they save a record for drive.id, which is how a test makes this
  // drive count as configured; without a saved record the volume finds none.
  void make_volume(bool read_only) {
    auto icon = DriveVolume::icon_bytes();
    EXPECT_TRUE(icon);
    volume = std::make_shared<DriveVolume>(DriveVolume::Setup{
        engine, read_only, id, "Drive", 1.0, false, *icon,
        DriveKeychain("local.com.kest.desktop.drive", dir.path / "keychain")});
  }

  // The tasks of a volume left activated end before its folder goes.
  ~Drive() {
    // Empty when a test has already let go of the volume itself; then there are no tasks to end
    // here.
    if (!volume) return;
    // Clears the process-wide registration if it is this volume's, and leaves one that belongs to
    // another drive alone, since a test can have two drives at once.
    if (Stopping::volume() == volume) Stopping::clear();
    {
      // The lock is released at the end of this block, before the wait below: work that is still
      // finishing may need it.
      std::lock_guard g(volume->lock);
      volume->credential_refresh.reset();
      volume->invalidation_task.reset();
    }
    // Waits until this is the last hold on the volume, for at most 5000 steps of 1 ms, about five
    // seconds. Queued work that shares the volume would otherwise still run while the folder is
    // being deleted.
    for (int i = 0; i < 5000 && volume.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The engine's inode number of the root, which answers carry as parent or source. The item
  // object that calls take for the same folder is root_item().
  uint64_t root() const { return engine->root(); }
  fskit::ItemRef root_item() const { return volume->root; }

  // Made straight in the engine, as another program of this computer would.
  KsfsAttr make(uint64_t parent, std::string_view name, uint32_t kind, uint32_t mode = 0644) {
    // Goes past the volume, so its item table and negative names are not updated by this call; it
    // learns of the new entry when it next asks the engine. That lets a test make a name appear
    // behind the volume's back.
    KsfsCreate request{parent, u8(name), name.size(), nullptr, 0, mode, kind};
    KsfsAttr out{};
    EXPECT_EQ(ksfs_create(engine->pointer(), &request, &out), 0) << name;
    return out;
  }

  Answer<DriveVolume::Named> look_up(std::string_view name, fskit::ItemRef folder = nullptr) {
    // No folder given means the root, here and in the other helpers that take a folder.
    if (!folder) folder = root_item();
    return wait_for<Answer<DriveVolume::Named>>(
        [&](auto reply) { volume->look_up(FileName(std::string(name)), folder, reply); });
  }

  // A cookie of 0 starts a new listing and the verifier is then not checked. Any other cookie
  // continues the listing that the verifier names, and the answer carries the verifier to continue
  // with.
  Answer<fskit::DirectoryVerifier> enumerate(fskit::ItemRef folder, uint64_t cookie, uint64_t verifier,
                                             bool attributes, Packer& packer) {
    return wait_for<Answer<fskit::DirectoryVerifier>>(
        [&](auto reply) { volume->enumerate(folder, cookie, verifier, attributes, packer, reply); });
  }

  std::vector<std::string> list(fskit::ItemRef folder = nullptr, bool attributes = false) {
    if (!folder) folder = root_item();
    // Unlimited room and a start at cookie 0, so one call returns the whole folder, in the order
    // in which it was packed.
    Packer packer;
    auto v = enumerate(folder, 0, 0, attributes, packer);
    EXPECT_TRUE(v);
    return packer.names();
  }

  // Runs a block on the metadata queue and waits for it.
  template <class T>
  T on_metadata(std::function<T()> block) {
    // The way to read or plant state that belongs to the metadata queue, such as negative_names,
    // repair_requests, directory_parents and listings. Counters and flags like items, misses,
    // closed and ending are read under volume->lock instead. The block's result is copied out, so
    // it can be compared on the test thread.
    return wait_for<T>([&](auto done) { volume->on_metadata<T>(block, done); });
  }

  // Answers an errno value, 0 for success, as synchronize and set_xattr do.
  int deactivate(bool force = false) {
    return wait_for<int>([&](auto reply) { volume->deactivate({force}, reply); });
  }
  int synchronize() {
    return wait_for<int>([&](auto reply) { volume->synchronize(0, reply); });
  }

  Answer<DriveVolume::Created> create(std::string_view name, fskit::ItemType type, fskit::ItemRef folder = nullptr,
                                      std::optional<uint32_t> mode = std::nullopt) {
    if (!folder) folder = root_item();
    fskit::SetAttributesRequest request;
    // A mode counts only when its bit is set in valid. Without one the request is left empty and
    // the volume picks its default, 0644 for a file and 0755 for a folder.
    if (mode) {
      request.valid = fskit::attribute_mode;
      request.mode = *mode;
    }
    return wait_for<Answer<DriveVolume::Created>>(
        [&](auto reply) { volume->create(FileName(std::string(name)), type, folder, request, reply); });
  }

  // The length is passed apart from the buffer so that a test can ask for more bytes than the
  // buffer holds.
  Answer<DriveVolume::Transfer> read(fskit::ItemRef item, int64_t offset, int64_t length, std::span<char> buffer) {
    return wait_for<Answer<DriveVolume::Transfer>>(
        [&](auto reply) { volume->read_bytes(item, offset, length, buffer, reply); });
  }
  Answer<DriveVolume::Transfer> write(fskit::ItemRef item, int64_t offset, std::string data) {
    return wait_for<Answer<DriveVolume::Transfer>>(
        [&](auto reply) { volume->write_bytes(data, item, offset, reply); });
  }
  Answer<std::string> xattr(fskit::ItemRef item, std::string_view name) {
    return wait_for<Answer<std::string>>(
        [&](auto reply) { volume->xattr(FileName(std::string(name)), item, reply); });
  }
  // A value of nullopt goes together with the remove policy. An empty string is a different thing:
  // a value of length zero.
  int set_xattr(fskit::ItemRef item, std::string_view name, std::optional<std::string> value,
                fskit::SetXattrPolicy policy = fskit::SetXattrPolicy::always_set) {
    return wait_for<int>(
        [&](auto reply) { volume->set_xattr(FileName(std::string(name)), value, item, policy, reply); });
  }
  std::vector<std::string> xattr_names(fskit::ItemRef item) {
    auto names = wait_for<Answer<std::vector<FileName>>>([&](auto reply) { volume->xattr_names(item, reply); });
    // A failure is recorded without stopping the test, and the caller then gets an empty list.
    EXPECT_TRUE(names);
    std::vector<std::string> out;
    if (names)
      for (auto& n : *names) out.push_back(n.bytes());
    return out;
  }
};

// The stateful fake file service with a few seeded files.
struct Service {
  TempDir seed;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  // Handed to the service through its options. It is filled before the service starts, so the
  // first request already sees the seeded files.
  std::shared_ptr<fake_file_service::Model> model = std::make_shared<fake_file_service::Model>();
  Service() {
    fs::create_directories(seed.path / "docs");
    fs::create_directories(seed.path / "more");
    std::ofstream(seed.path / "docs" / "a.txt") << "alpha\n";
    std::ofstream(seed.path / "more" / "b.txt") << "beta\n";
    EXPECT_TRUE(model->seed(seed.path));
    fake_file_service::Options options;
    options.model = model;
    // Has to equal the token in configuration(): the service refuses requests without it, which
    // the test of a vanished record relies on.
    options.token = "secret";
    auto started = fake_file_service::FakeFileService::start(options);
    EXPECT_TRUE(started);
    fake = std::move(*started);
  }
  DriveConfiguration configuration() const {
    DriveConfiguration c;
    // The origin exists only once the service has started, so a configuration can be made only
    // from a fully built Service.
    c.api = fake->origin();
    DriveBinding b;
    // Binding the repository to "/" puts its top folders straight into the drive's root, where the
    // tests look up "docs" and "more".
    b.path = "/";
    b.workspace = "ws";
    b.repository = "repo";
    c.bindings = {b};
    c.token = "secret";
    return c;
  }
};

// ---- Volume-wide answers and lifecycle ----

TEST(DriveVolumeAnswers, CapabilitiesLimitsAndStatistics) {
  // Both kinds of drive give the same answers except for the two checks that compare with
  // read_only.
  for (bool read_only : {false, true}) {
    Drive drive(read_only);
    auto& v = *drive.volume;
    auto c = v.supported_volume_capabilities();
    EXPECT_EQ(c.case_format, fskit::CaseFormat::insensitive_preserving);
    EXPECT_TRUE(c.supports_64bit_object_ids && c.supports_2tb_files && c.supports_fast_statfs);
    EXPECT_EQ(c.does_not_support_setting_file_permissions, read_only);
    EXPECT_EQ(v.kernel_read_only(), read_only);
    // 2^36 - 1 is 68,719,476,735 bytes, one byte less than 64 GiB.
    EXPECT_EQ(v.maximum_file_size(), (1ull << 36) - 1);
    EXPECT_EQ(v.maximum_link_count(), 1u);
    EXPECT_EQ(v.maximum_name_length(), 255u);
    EXPECT_EQ(v.maximum_xattr_size(), 65536u);
    EXPECT_FALSE(v.truncates_long_names());
    auto s = v.volume_statistics();
    EXPECT_EQ(s.type_name, "kest");
    EXPECT_EQ(s.io_size, 4096u);
    // Fatal, because these are optionals and the next lines dereference them.
    ASSERT_TRUE(s.total_bytes && s.free_bytes && s.used_bytes);
    // Used space is derived from the other two, so the three numbers have to come from one reading
    // of the statistics to add up.
    EXPECT_EQ(*s.used_bytes, *s.total_bytes - *s.free_bytes);
    EXPECT_GT(*s.total_bytes, 0u);
  }
}

TEST(DriveVolumeAnswers, AMissingIconIsEnoent) {
  TempDir empty;
  // An explicit folder replaces the default place of the icon, and an empty one has no icon to
  // read. The call without an argument, further down, has to find the real file.
  auto icon = DriveVolume::icon_bytes(empty.path.string());
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().sys_errno(), ENOENT);
  auto shipped = DriveVolume::icon_bytes();
  ASSERT_TRUE(shipped);
  // An icon file in the icns format starts with these four bytes, so this catches a wrong or empty
  // file.
  EXPECT_EQ(shipped->substr(0, 4), "icns");
}

TEST(DriveVolumeLifecycle, AReadOnlyDeactivationTearsDownAndRecordsTheClose) {
  Lines lines;
  Drive drive(true);
  drive.volume->activate();
  // Activating registers the volume with Stopping, and a successful deactivation takes it out
  // again.
  EXPECT_EQ(Stopping::volume(), drive.volume);
  EXPECT_EQ(drive.deactivate(), 0);
  EXPECT_EQ(Stopping::volume(), nullptr);
  std::lock_guard g(drive.volume->lock);
  EXPECT_TRUE(drive.volume->closed);
  EXPECT_FALSE(drive.volume->active);
  // The count leaves out the root, which stays in the item table for the volume's whole life. The
  // drive's id is part of the searched prefix, so another drive's line cannot satisfy the check.
  EXPECT_NE(lines.starting("Drive callbacks id=" + upper(drive.id)).find("unreclaimed=0"), std::string::npos);
}

TEST(DriveVolumeLifecycle, ItemsStillKnownAreCountedAndTheCloseIsNotRecorded) {
  Lines lines;
  Drive drive(true);
  // The found item stays in the volume's table because nothing reclaims it. That single item is
  // what turns the count from 0 into 1 and keeps closed false, although the deactivation itself
  // still succeeds.
  ASSERT_TRUE(drive.look_up("payload.bin"));
  EXPECT_EQ(drive.deactivate(), 0);
  {
    std::lock_guard g(drive.volume->lock);
    EXPECT_FALSE(drive.volume->closed);
  }
  EXPECT_NE(lines.starting("Drive callbacks").find("unreclaimed=1"), std::string::npos);
}

TEST(DriveVolumeLifecycle, AFailedFlushKeepsTheVolumeAndOnlyAnUnforcedOneClearsEnding) {
  // A record that is not private is refused before it is read: the flush fails.
  for (bool force : {false, true}) {
    // A new drive for each pass, since the first pass leaves the volume active and changes the
    // record's permissions.
    Drive drive;
    // With a record saved under its id the drive counts as configured, so the deactivation has to
    // read that record before it can flush.
    auto configuration = DriveConfiguration::from_text(
        R"({"api":"https://files.example/","bindings":[{"path":"/","workspace":"w","repository":"r"}],)"
        R"("token":"t","readOnly":false})");
    ASSERT_TRUE(configuration);
    DriveKeychain keychain("local.com.kest.desktop.drive", drive.dir.path / "keychain");
    ASSERT_TRUE(keychain.save(*configuration, DriveKeychain::Record::network, drive.id));
    // Done after the save, which writes the record itself. Every regular file is opened to others,
    // so the test does not depend on how the keychain names its files.
    for (auto& entry : fs::recursive_directory_iterator(drive.dir.path / "keychain")) {
      if (entry.is_regular_file()) fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);
    }
    drive.volume->activate();
    drive.volume->unmount([] {});
    // Waits up to about half a second for the unmount to set ending. If the deactivation ran
    // first, the unforced pass would find ending false without anything having cleared it.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard g(drive.volume->lock);
        if (drive.volume->ending) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(drive.deactivate(force), EACCES) << force;
    // Declared after drive and so released before the Drive destructor takes the same lock.
    std::lock_guard g(drive.volume->lock);
    // An unforced failure leaves the drive in use, so ending goes back to false. A forced one
    // keeps it true. In both passes the volume stays active and registered, which is why the test
    // clears Stopping itself.
    EXPECT_EQ(drive.volume->ending, force) << force;
    EXPECT_TRUE(drive.volume->active);
    EXPECT_EQ(Stopping::volume(), drive.volume);
    Stopping::clear();
  }
}

TEST(DriveVolumeLifecycle, ADriveNoLongerConfiguredFlushesAndEnds) {
  // No record is saved for this id, which is what makes the drive one that is no longer
  // configured. No item besides the root is known either, so the close can be recorded.
  Drive drive;
  drive.volume->activate();
  EXPECT_EQ(drive.deactivate(), 0);
  std::lock_guard g(drive.volume->lock);
  EXPECT_FALSE(drive.volume->active);
  EXPECT_TRUE(drive.volume->closed);
}

TEST(DriveVolumeLifecycle, AfterSigtermADeactivationFlushesOnlyLocally) {
  // The fixture has no file service: waiting for publishing would time out, so a
  // success shows that only the local flush ran.
  Drive drive;
  auto configuration = DriveConfiguration::from_text(
      R"({"api":"https://files.example/","bindings":[{"path":"/","workspace":"w","repository":"r"}],)"
      R"("token":"t","readOnly":false})");
  ASSERT_TRUE(configuration);
  DriveKeychain keychain("local.com.kest.desktop.drive", drive.dir.path / "keychain");
  ASSERT_TRUE(keychain.save(*configuration, DriveKeychain::Record::network, drive.id));
  // Leaves two things behind: written data that no service has received, and an item that nobody
  // reclaims.
  auto made = drive.create("unsaved.txt", fskit::ItemType::file);
  ASSERT_TRUE(made);
  ASSERT_TRUE(drive.write(made->named.item, 0, "x"));
  drive.volume->activate();
  // Called on the volume directly, so it is marked as stopping without going through
  // Stopping::stop().
  drive.volume->stop();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(drive.deactivate(), 0);
  // Tighter than the 20 seconds that wait_for allows: a deactivation that tried to publish and
  // answered after, say, 12 seconds would get past the wait and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::lock_guard g(drive.volume->lock);
  EXPECT_FALSE(drive.volume->active);
  EXPECT_FALSE(drive.volume->closed);  // the made item is still known
}

TEST(DriveVolumeLifecycle, UnmountRepliesAndLogsBothLines) {
  Lines lines;
  Drive drive;
  // Made by hand, because wait_for passes a value through its reply and this reply carries none.
  auto done = std::make_shared<std::promise<void>>();
  drive.volume->unmount([done] { done->set_value(); });
  EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The two prefixes differ straight after "unmount", so one logged line cannot satisfy both
  // checks.
  EXPECT_TRUE(lines.has_prefix("Drive unmount id=" + upper(drive.id)));
  EXPECT_TRUE(lines.has_prefix("Drive unmount replied id=" + upper(drive.id) + " ms="));
  std::lock_guard g(drive.volume->lock);
  EXPECT_TRUE(drive.volume->ending);
}

TEST(DriveVolumeLifecycle, SynchronizeHandsOutACloseErrorOnce) {
  Lines lines;
  Drive drive;
  {
    std::lock_guard g(drive.volume->lock);
    // Planted in place of a real failed close. A close reply carries no result, so the next
    // synchronize is where such an error reaches the host.
    drive.volume->close_error = EIO;
  }
  EXPECT_EQ(drive.synchronize(), EIO);
  // Handing the error out also clears it; a second report would blame a later sync for the same
  // failure.
  EXPECT_EQ(drive.synchronize(), 0);
  EXPECT_TRUE(lines.has_prefix("perf op=sync total_us="));
  std::lock_guard g(drive.volume->lock);
  // The sync that answered EIO counts as well.
  EXPECT_EQ(drive.volume->syncs, 2u);
}

TEST(DriveVolumeLifecycle, StopMarksTheVolumeAndPostsTheStoppingNotification) {
  TempDir runtime;
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the text that getenv points to. Afterwards before
  // is used only to tell an unset variable from an empty one.
  std::string saved = before ? before : "";
  // Has to come before default_folder(), which takes its place from this variable. The private
  // folder also keeps notifications of other processes out of the count below.
  setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  auto folder = kest::platform::notify::default_folder();
  ASSERT_TRUE(folder);
  // Opened before anything is posted, so the single notification cannot be missed.
  auto watcher = kest::platform::notify::Watcher::open(*folder);
  ASSERT_TRUE(watcher);
  Drive drive;
  drive.volume->activate();
  // Acts on the volume that activate() registered, so the drive has to be activated first.
  EXPECT_TRUE(Stopping::stop());
  auto posted = watcher->wait(std::chrono::seconds(5));
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->size(), 1u);
  EXPECT_EQ((*posted)[0], "com.kest.desktop.drive.stopping." + upper(drive.id));
  {
    std::lock_guard g(drive.volume->lock);
    EXPECT_TRUE(drive.volume->stopping);
  }
  Stopping::clear();
  // Puts the environment of the process back for the tests that run after this one.
  if (before) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// ---- Item table, lookup and enumeration ----

TEST(DriveVolumeLookup, FindsAnEngineItemAndKeepsOneObjectAnInode) {
  Drive drive;
  auto first = drive.look_up("payload.bin");
  ASSERT_TRUE(first) << first.error();
  // Matching ignores case, but the answer carries the name as the engine stores it, so a caller
  // sees one spelling whatever it typed.
  auto again = drive.look_up("PAYLOAD.BIN");
  ASSERT_TRUE(again);
  // The same object and not merely an equal one: the volume keeps one item for an inode and hands
  // it out again.
  EXPECT_EQ(first->item, again->item);
  EXPECT_EQ(again->name.bytes(), "payload.bin");
  EXPECT_EQ(first->parent, drive.root());
  EXPECT_EQ(first->attributes.type, fskit::ItemType::file);
  std::lock_guard g(drive.volume->lock);
  EXPECT_EQ(drive.volume->lookups, 2u);
  // The root and payload.bin; the second lookup added nothing.
  EXPECT_EQ(drive.volume->items.size(), 2u);
}

TEST(DriveVolumeLookup, TheIconIsAnsweredInTheRootOnly) {
  Drive drive;
  auto folder = drive.make(drive.root(), "folder", KSFS_KIND_DIRECTORY, 0755);
  auto root_attributes = drive.engine->attributes(drive.root());
  ASSERT_TRUE(root_attributes);
  // The icon's name is matched without regard to case too, and the answer gives its one fixed
  // spelling.
  for (std::string name : {".VolumeIcon.icns", ".volumeicon.ICNS"}) {
    auto icon = drive.look_up(name);
    ASSERT_TRUE(icon) << name;
    EXPECT_EQ(icon->name.bytes(), ".VolumeIcon.icns");
    EXPECT_EQ(icon->item->ino, icon_ino);
    EXPECT_EQ(icon->attributes.size, drive.volume->icon.size());
    EXPECT_EQ(icon->attributes.mode, 0444u);
    EXPECT_EQ(icon->attributes.file_id, icon_file_id);
    // The parent is the root's file id and not its inode number, so the root's record is needed to
    // check it.
    EXPECT_EQ(icon->attributes.parent_id, root_attributes->file_id);
    EXPECT_EQ(icon->attributes.flags, fskit::flag_hidden);
    // The icon borrows the root's modification time: whole seconds of the nanosecond value, so
    // 1,500,000,000,123 ns would give 1500.
    EXPECT_EQ(icon->attributes.modify_time.tv_sec, root_attributes->mtime_ns / 1'000'000'000);
  }
  auto in_folder = drive.look_up(".VolumeIcon.icns", drive.volume->item(folder.ino, folder.kind));
  ASSERT_FALSE(in_folder);
  EXPECT_EQ(in_folder.error(), ENOENT);
}

TEST(DriveVolumeLookup, MissesAreCountedAndOrdinaryOnesRecorded) {
  Drive drive;
  // Names that start with "._" are sidecar files, asked for alongside ordinary names. Such a miss
  // is counted but leaves no entry among the negative names.
  auto sidecar = drive.look_up("._payload.bin");
  ASSERT_FALSE(sidecar);
  EXPECT_EQ(sidecar.error(), ENOENT);
  auto missing = drive.look_up("missing.txt");
  EXPECT_EQ(missing.error(), ENOENT);
  // The byte 0xff cannot occur in UTF-8. The name is refused as invalid before it counts as a
  // miss.
  auto bad = wait_for<Answer<DriveVolume::Named>>(
      [&](auto reply) { drive.volume->look_up(FileName(std::string("a\xff")), drive.root_item(), reply); });
  EXPECT_EQ(bad.error(), EINVAL);
  auto sets = drive.on_metadata<std::pair<size_t, size_t>>([&] {
    return std::pair(drive.volume->negative_names.size(), drive.volume->fresh_negatives.size());
  });
  // Both sets hold just missing.txt; the sidecar and the invalid name are in neither.
  EXPECT_EQ(sets, (std::pair<size_t, size_t>(1, 1)));
  {
    std::lock_guard g(drive.volume->lock);
    // The sidecar and missing.txt. A sidecar miss raises this total as well as its own counter.
    EXPECT_EQ(drive.volume->misses, 2u);
    EXPECT_EQ(drive.volume->sidecar_misses, 1u);
  }
  // Found later: no longer negative, still fresh for the repair pass.
  drive.make(drive.root(), "missing.txt", KSFS_KIND_FILE);
  drive.on_metadata<int>([&] {
    // Planted by hand, so that the successful lookup below has something to erase.
    drive.volume->repair_attempted.insert({drive.root(), "missing.txt"});
    return 0;
  });
  ASSERT_TRUE(drive.look_up("missing.txt"));
  auto after = drive.on_metadata<std::tuple<bool, bool, bool>>([&] {
    DriveVolume::NegativeName key{drive.root(), "missing.txt"};
    return std::tuple(drive.volume->negative_names.contains(key), drive.volume->repair_attempted.contains(key),
                      drive.volume->fresh_negatives.contains(key));
  });
  EXPECT_EQ(after, std::tuple(false, false, true));
}

TEST(DriveVolumeLookup, TheNegativeNamesStopAt4096) {
  Drive drive;
  drive.on_metadata<int>([&] {
    // Fills the set to its limit directly, without 4096 lookups, so misses still starts at 0.
    for (int i = 0; i < 4096; ++i) drive.volume->negative_names.insert({drive.root(), "n" + std::to_string(i)});
    return 0;
  });
  // At the limit the answer and the counting stay the same. The name is just not remembered, which
  // bounds the memory that a host probing for names can take up.
  EXPECT_EQ(drive.look_up("one-more").error(), ENOENT);
  auto size = drive.on_metadata<size_t>([&] { return drive.volume->negative_names.size(); });
  EXPECT_EQ(size, 4096u);
  std::lock_guard g(drive.volume->lock);
  EXPECT_EQ(drive.volume->misses, 1u);
}

TEST(DriveVolumeLookup, AFolderFoundIsPlacedAndAMoveAsksForARescan) {
  Drive drive;
  auto a = drive.make(drive.root(), "a", KSFS_KIND_DIRECTORY, 0755);
  ASSERT_TRUE(drive.look_up("a"));
  drive.on_metadata<int>([&] {
    // A pending repair in the root, there before both of the following lookups, so that the first
    // can be seen to leave it alone and the second to ask for a rescan.
    drive.volume->repair_requests[{drive.root(), "x"}] = DriveRepairRequest{};
    return 0;
  });
  ASSERT_TRUE(drive.look_up("A"));  // the engine's name is "a": the same place
  auto rescan = drive.on_metadata<size_t>([&] { return drive.volume->repair_needs_rescan.size(); });
  EXPECT_EQ(rescan, 0u);
  auto b = drive.make(drive.root(), "b", KSFS_KIND_DIRECTORY, 0755);
  // Moves the folder in the engine alone. The volume still has it placed in the root under "a"
  // until a lookup finds the same inode somewhere else.
  ASSERT_EQ(ksfs_rename(drive.engine->pointer(), drive.root(), u8("a"), 1, b.ino, u8("a2"), 2, 1), 0);
  ASSERT_TRUE(drive.look_up("a2", drive.volume->item(b.ino, b.kind)));
  auto placed = drive.on_metadata<std::pair<size_t, uint64_t>>([&] {
    // directory_parents maps a folder's inode to its parent and its name. The parent is now b, and
    // the change of place has added one entry to the folders to rescan.
    return std::pair(drive.volume->repair_needs_rescan.size(), drive.volume->directory_parents[a.ino].first);
  });
  EXPECT_EQ(placed, (std::pair<size_t, uint64_t>(1, b.ino)));
}

TEST(DriveVolumeItems, ForgetDropsOnlyTheSameObjectAndTheRootStays) {
  Drive drive;
  auto found = drive.look_up("payload.bin");
  ASSERT_TRUE(found);
  auto reclaim = [&](fskit::ItemRef item) {
    return wait_for<int>([&](auto reply) { drive.volume->reclaim(item, reply); });
  };
  // Answers success although nothing is dropped: the root has to stay for as long as the volume
  // does.
  EXPECT_EQ(reclaim(drive.root_item()), 0);
  // Same inode and kind but another object, as when a late reclaim arrives for an item that has
  // since been replaced. Dropping by inode alone would remove the entry that is still in use.
  auto stale = std::make_shared<DriveItem>(found->item->ino, found->item->kind);
  EXPECT_EQ(reclaim(stale), 0);
  {
    std::lock_guard g(drive.volume->lock);
    EXPECT_EQ(drive.volume->items.size(), 2u);  // another object for the inode: kept
  }
  EXPECT_EQ(reclaim(found->item), 0);
  std::lock_guard g(drive.volume->lock);
  EXPECT_EQ(drive.volume->items.size(), 1u);
  EXPECT_TRUE(drive.volume->items.contains(drive.root()));
}

TEST(DriveVolumeEnumerate, TheRootListsTheIconOnceAfterTheEngineEntries) {
  Drive drive;
  // payload.bin comes with the engine fixture. The order is part of the check: the engine's
  // entries first, the icon last.
  EXPECT_EQ(drive.list(), (std::vector<std::string>{"payload.bin", ".VolumeIcon.icns"}));
  Packer typed;
  ASSERT_TRUE(drive.enumerate(drive.root_item(), 0, 0, false, typed));
  EXPECT_EQ(typed.packed[1].id, icon_file_id);
  // Cookies count entries, so the one after the second entry is 2.
  EXPECT_EQ(typed.packed[1].next, 2u);
  // A real file whose name matches without regard to case takes the icon's place; otherwise the
  // folder would show two entries that the host treats as one name.
  drive.make(drive.root(), ".volumeicon.icns", KSFS_KIND_FILE);
  auto listed = drive.list();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".volumeicon.icns", "payload.bin"}));
  auto folder = drive.make(drive.root(), "folder", KSFS_KIND_DIRECTORY, 0755);
  // An empty subfolder lists nothing at all: the icon is added in the root alone.
  EXPECT_EQ(drive.list(drive.volume->item(folder.ino, folder.kind)), std::vector<std::string>{});
  auto icon = drive.look_up(".VolumeIcon.icns");  // the engine's own file now
  ASSERT_TRUE(icon);
  EXPECT_NE(icon->item->ino, icon_ino);
}

TEST(DriveVolumeEnumerate, ContinuesByVerifierAndRefusesStaleCookies) {
  Drive drive;
  for (int i = 0; i < 5; ++i) drive.make(drive.root(), "f" + std::to_string(i), KSFS_KIND_FILE);
  Packer first;
  first.room = 3;
  // The verifier 999 belongs to no listing, but at cookie 0 it is ignored and a new listing is
  // taken.
  auto v = drive.enumerate(drive.root_item(), 0, 999, false, first);
  ASSERT_TRUE(v);
  ASSERT_EQ(first.packed.size(), 3u);
  // A file made after the start is not seen by this enumeration.
  drive.make(drive.root(), "late", KSFS_KIND_FILE);
  Packer rest;
  // Goes on from the listing kept under the verifier and not from the engine's present state, so
  // the cookies still point at the same entries although the folder has changed.
  auto v2 = drive.enumerate(drive.root_item(), first.packed.back().next, *v, false, rest);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, *v);
  EXPECT_EQ(first.packed.size() + rest.packed.size(), 7u);  // payload, f0..f4, icon
  Packer none;
  // A cookie equal to the number of entries is the end of the listing: no entries and no error.
  auto at_end = drive.enumerate(drive.root_item(), 7, *v, false, none);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(none.packed.empty());
  // Three ways to be stale: cookie 8 lies past the end of 7 entries, a verifier that was not
  // handed out, and a verifier that belongs to the listing of another folder.
  const struct {
    uint64_t cookie;
    uint64_t verifier;
    bool other_folder;
  } stale[] = {{8, *v, false}, {1, *v + 100, false}, {1, *v, true}};
  auto folder = drive.make(drive.root(), "folder", KSFS_KIND_DIRECTORY, 0755);
  for (auto& c : stale) {
    Packer p;
    auto item = c.other_folder ? drive.volume->item(folder.ino, folder.kind) : drive.root_item();
    auto r = drive.enumerate(item, c.cookie, c.verifier, false, p);
    ASSERT_FALSE(r) << c.cookie;
    EXPECT_EQ(r.error(), fskit::invalid_directory_cookie);
  }
}

TEST(DriveVolumeEnumerate, AListingEvictedByNewerOnesAnswersTheBadCookie) {
  Drive drive;
  Packer first;
  // Stops after one entry, so the listing would still be needed when the newer ones push it out.
  first.room = 1;
  auto v = drive.enumerate(drive.root_item(), 0, 0, false, first);
  ASSERT_TRUE(v);
  // Each call starts at cookie 0 and so takes a listing of its own. 64 of them fill the store and
  // the oldest, the unfinished one, has to go.
  for (int i = 0; i < 64; ++i) drive.list();
  Packer late;
  auto r = drive.enumerate(drive.root_item(), 1, *v, false, late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fskit::invalid_directory_cookie);
  auto held = drive.on_metadata<size_t>([&] { return drive.volume->listings.size(); });
  EXPECT_EQ(held, 64u);
}

TEST(DriveVolumeEnumerate, TheRootListsTheIconWithOrWithoutAttributes) {
  // The engine holds no inode for the icon: a listing that asks for attributes packs it
  // all the same, read-only and hidden, like a plain one.
  Drive drive;
  drive.make(drive.root(), "a", KSFS_KIND_FILE);
  for (bool attributes : {true, false}) {
    Packer packer;
    ASSERT_TRUE(drive.enumerate(drive.root_item(), 0, 0, attributes, packer));
    auto names = packer.names();
    // Sorted, because this test checks which names are there and not their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".VolumeIcon.icns", "a", "payload.bin"})) << attributes;
    for (auto& p : packer.packed) {
      // Holds for the icon too, so its attributes have to be built by the volume when they are
      // asked for.
      EXPECT_EQ(p.with_attributes, attributes);
      if (!attributes || p.name != ".VolumeIcon.icns") continue;
      EXPECT_EQ(p.id, icon_file_id);
      EXPECT_EQ(p.mode & 0222, 0u) << std::oct << p.mode;
      EXPECT_EQ(p.flags & fskit::flag_hidden, fskit::flag_hidden);
    }
  }
}

// ---- Attributes and extended attributes ----

TEST(DriveVolumeAttributes, TheEngineRecordBecomesTheKernelsAttributes) {
  for (bool read_only : {false, true}) {
    Drive drive(read_only);
    const struct {
      uint64_t ino;
      uint32_t mode;
      uint32_t kind;
      int64_t mtime_ns;
      // The root differs between the drives: a read-only one shows 0555 in place of the engine's
      // mode. The other rows keep their mode on both drives.
      uint32_t shown_mode;
      fskit::ItemType type;
      int64_t sec;
      long nsec;
      uint32_t flags;
    } cases[] = {
        {drive.root(), 040755, 2, 1'500'000'000'123, read_only ? 0555u : 040755u, fskit::ItemType::directory, 1500, 123, 0},
        {77, 0100644, 1, -1, 0100644, fskit::ItemType::file, 0, -1, 0},
        {78, 0120777, 3, 5, 0120777, fskit::ItemType::symlink, 0, 5, 0},
        {icon_ino, 0444, 1, 0, 0444, fskit::ItemType::file, 0, 0, fskit::flag_hidden},
        {79, 0600, 9, 0, 0600, fskit::ItemType::file, 0, 0, 0},
    };
    for (auto& c : cases) {
      // One record per row with fixed numbers that are found again below: 10 as the file id, 2 as
      // the parent id and 42 as the size. A kind outside 1 to 3, such as the 9 in the last row, is
      // shown as a file.
      KsfsAttr a{c.ino, 1, 10, 2, 42, c.mtime_ns, c.mode, c.kind};
      auto out = drive.volume->attributes(a);
      EXPECT_EQ(out.mode, c.shown_mode) << c.ino;
      EXPECT_EQ(out.type, c.type);
      EXPECT_EQ(out.modify_time.tv_sec, c.sec);
      // Seconds and nanoseconds are quotient and remainder by 10^9, and integer division truncates
      // towards zero: 1,500,000,000,123 gives 1500 and 123, while -1 gives 0 and -1.
      EXPECT_EQ(out.modify_time.tv_nsec, c.nsec);
      EXPECT_EQ(out.flags, c.flags);
      // The engine keeps a single time, so access, birth and change times repeat the modification
      // time.
      EXPECT_EQ(out.access_time.tv_nsec, c.nsec);
      EXPECT_EQ(out.birth_time.tv_sec, c.sec);
      EXPECT_EQ(out.change_time.tv_nsec, c.nsec);
      EXPECT_EQ(out.size, 42u);
      // The exact size again, not rounded up to the 4096 byte io_size.
      EXPECT_EQ(out.alloc_size, 42u);
      EXPECT_EQ(out.file_id, 10u);
      EXPECT_EQ(out.parent_id, 2u);
      EXPECT_EQ(out.link_count, 1u);
      // The owner shown is the user this process runs as and does not come from the record.
      EXPECT_EQ(out.uid, getuid());
      EXPECT_TRUE(out.inhibit_kernel_offloaded_io);
      EXPECT_TRUE(fskit::answerable(out));
    }
  }
}

TEST(DriveVolumeAttributes, AnItemsAttributesComeFromTheEngineEachTime) {
  Drive drive;
  auto found = drive.look_up("payload.bin");
  ASSERT_TRUE(found);
  auto read = [&](fskit::ItemRef item) {
    return wait_for<Answer<fskit::ItemAttributes>>([&](auto reply) { drive.volume->attributes(item, reply); });
  };
  auto before = read(found->item);
  ASSERT_TRUE(before);
  // Written at the old end of the file, so the size has to grow by exactly the four bytes of
  // "more".
  ASSERT_TRUE(drive.write(found->item, static_cast<int64_t>(before->size), "more"));
  auto after = read(found->item);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, before->size + 4);
  // An item that is not one of the volume's own type. It has no inode to ask about, so the answer
  // is ENOENT.
  struct Other : fskit::Item {};
  EXPECT_EQ(read(std::make_shared<Other>()).error(), ENOENT);
}

TEST(DriveVolumeXattrs, TheRootAnswersItsTwoNamesItself) {
  for (bool read_only : {false, true}) {
    Drive drive(read_only);
    auto root = drive.root_item();
    auto info = drive.xattr(root, "com.apple.FinderInfo");
    ASSERT_TRUE(info);
    // Built with a count, because the value is 32 bytes of which all but the ninth are zero, and a
    // plain literal would end at the first zero.
    std::string expected(32, '\0');
    expected[8] = 4;
    EXPECT_EQ(*info, expected);
    auto epoch = drive.xattr(root, "com.kest.repair-epoch");
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, upper(drive.volume->repair_epoch));
    // A UUID as text: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(epoch->size(), 36u);
    for (auto name : {"com.apple.FinderInfo", "com.kest.repair-epoch"}) {
      // On a read-only drive the general refusal is met first. On a writable one the two names are
      // refused for themselves, as the volume makes up their values.
      EXPECT_EQ(drive.set_xattr(root, name, "x"), read_only ? EROFS : EPERM) << name;
    }
    EXPECT_EQ(drive.xattr_names(root), (std::vector<std::string>{"com.apple.FinderInfo", "com.kest.repair-epoch"}));
  }
}

TEST(DriveVolumeXattrs, OtherItemsCarryTheirNamesToTheEngine) {
  Drive drive;
  auto folder = drive.make(drive.root(), "folder", KSFS_KIND_DIRECTORY, 0755);
  auto item = drive.volume->item(folder.ino, folder.kind);
  // The Finder information is made up for the root alone. Another folder has just what was stored
  // for it.
  EXPECT_EQ(drive.xattr(item, "com.apple.FinderInfo").error(), ENODATA);
  EXPECT_EQ(drive.set_xattr(item, "colour", "blue"), 0);
  EXPECT_EQ(*drive.xattr(item, "colour"), "blue");
  // Refused because the name exists; the stored value stays as it was.
  EXPECT_EQ(drive.set_xattr(item, "colour", "red", fskit::SetXattrPolicy::must_create), EEXIST);
  // A policy the engine does not know is sent as "always set".
  EXPECT_EQ(drive.set_xattr(item, "colour", "red", static_cast<fskit::SetXattrPolicy>(9)), 0);
  EXPECT_EQ(*drive.xattr(item, "colour"), "red");
  // Exactly the size that maximum_xattr_size() reports is still accepted, and one byte more is
  // refused.
  EXPECT_EQ(drive.set_xattr(item, "big", std::string(65536, 'b')), 0);
  EXPECT_EQ(drive.set_xattr(item, "bigger", std::string(65537, 'b')), E2BIG);
  EXPECT_EQ(drive.xattr_names(item), (std::vector<std::string>{"big", "colour"}));
  EXPECT_EQ(drive.set_xattr(item, "colour", std::nullopt, fskit::SetXattrPolicy::remove), 0);
  EXPECT_EQ(drive.xattr(item, "colour").error(), ENODATA);
  // The root's own names also reach the engine's list; the two made-up ones follow.
  EXPECT_EQ(drive.set_xattr(drive.root_item(), "tag", "1"), 0);
  EXPECT_EQ(drive.xattr_names(drive.root_item()),
            (std::vector<std::string>{"tag", "com.apple.FinderInfo", "com.kest.repair-epoch"}));
}

TEST(DriveVolumeXattrs, TheIconItemHasNone) {
  Drive drive;
  auto icon = drive.look_up(".VolumeIcon.icns");
  ASSERT_TRUE(icon);
  EXPECT_EQ(drive.xattr(icon->item, "anything").error(), ENODATA);
  // The refusal belongs to the item and not to the drive, which is writable here. Writing the
  // icon's data answers EROFS instead.
  EXPECT_EQ(drive.set_xattr(icon->item, "anything", "1"), EPERM);
  EXPECT_TRUE(drive.xattr_names(icon->item).empty());
}

// ---- File data ----

TEST(DriveVolumeData, AShortReadAnswersTheRealCount) {
  Drive drive;
  auto made = drive.create("ten.txt", fskit::ItemType::file);
  ASSERT_TRUE(made);
  auto item = made->named.item;
  ASSERT_TRUE(drive.write(item, 0, "0123456789"));
  // Filled with a marker, so that a byte which the read did not touch can be recognised
  // afterwards.
  std::vector<char> buffer(4096, 'x');
  auto read = drive.read(item, 0, 4096, buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count, 10u);
  EXPECT_EQ(read->ino, item->ino);
  EXPECT_EQ(std::string(buffer.data(), 10), "0123456789");
  EXPECT_EQ(buffer[10], 'x');  // nothing is made up past the file's end
  // Starting past the end is no error; a count of 0 is how the end of a file is told.
  auto past = drive.read(item, 100, 10, buffer);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->count, 0u);
}

TEST(DriveVolumeData, TheIconIsReadFromItsOwnBytes) {
  Drive drive;
  auto icon = drive.look_up(".VolumeIcon.icns");
  ASSERT_TRUE(icon);
  const auto& bytes = drive.volume->icon;
  // Larger than the icon, so the first case can ask for more bytes than there are and still fit
  // the buffer.
  std::vector<char> buffer(bytes.size() + 100, 'x');
  // In turn: a length beyond the end is cut to the icon's size, 8 bytes from the middle, an offset
  // 5 past the end gives nothing, and so does a length of zero.
  const struct {
    int64_t offset, length;
    uint64_t count;
  } cases[] = {{0, static_cast<int64_t>(bytes.size()) + 100, bytes.size()},
               {4, 8, 8},
               {static_cast<int64_t>(bytes.size()) + 5, 50, 0},
               {0, 0, 0}};
  for (auto& c : cases) {
    auto read = drive.read(icon->item, c.offset, c.length, buffer);
    ASSERT_TRUE(read) << c.offset;
    EXPECT_EQ(read->count, c.count) << c.offset;
    // Skipped when nothing was read: std::string::substr throws when the offset lies beyond the
    // end, as it does in the third case.
    if (c.count) {
      EXPECT_EQ(std::string(buffer.data(), c.count), bytes.substr(c.offset, c.count));
    }
  }
  EXPECT_EQ(drive.write(icon->item, 0, "x").error(), EROFS);
}

TEST(DriveVolumeData, BadArgumentsAndTheirOrder) {
  Drive drive;
  auto payload = drive.look_up("payload.bin");
  ASSERT_TRUE(payload);
  std::vector<char> small(4);
  struct Other : fskit::Item {};
  auto other = std::make_shared<Other>();
  EXPECT_EQ(drive.read(other, 0, 1, small).error(), ENOENT);
  EXPECT_EQ(drive.read(payload->item, -1, 1, small).error(), EINVAL);
  EXPECT_EQ(drive.read(payload->item, 0, -1, small).error(), EINVAL);
  EXPECT_EQ(drive.read(payload->item, 0, 64, small).error(), EIO);  // more bytes than the buffer holds
  EXPECT_EQ(drive.write(other, 0, "x").error(), ENOENT);
  EXPECT_EQ(drive.write(payload->item, -1, "x").error(), EINVAL);
  Drive read_only(true);
  auto ro_payload = read_only.look_up("payload.bin");
  ASSERT_TRUE(ro_payload);
  // The offset is bad as well, so the answer shows the order of the checks: read-only comes before
  // the arguments.
  EXPECT_EQ(read_only.write(ro_payload->item, -1, "x").error(), EROFS);
}

TEST(DriveVolumeData, WritesAreCountedAndAFinalCloseCapturesThem) {
  Drive drive;
  auto made = drive.create("w.bin", fskit::ItemType::file);
  ASSERT_TRUE(made);
  auto item = made->named.item;
  // Opens the file in the engine itself, so that close_handle below has a handle to close.
  ASSERT_EQ(drive.engine->open(item->ino, true, false), EngineResult<>());
  auto w = drive.write(item, 0, "hello");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->count, 5u);
  // An empty write is a success that counts as a call but adds no bytes, which gives 2 writes and
  // 5 bytes below.
  ASSERT_TRUE(drive.write(item, 5, ""));
  {
    std::lock_guard g(drive.volume->lock);
    EXPECT_EQ(drive.volume->writes, 2u);
    EXPECT_EQ(drive.volume->written_bytes, 5u);
    EXPECT_GT(drive.volume->write_nanoseconds, 0u);
  }
  auto closed = std::make_shared<std::promise<void>>();
  drive.volume->close_handle(item->ino, [closed] { closed->set_value(); });
  ASSERT_EQ(closed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The reply to the close carries no result, so a failure to capture the data would show up here
  // as the remembered close error.
  EXPECT_EQ(drive.synchronize(), 0);
  std::vector<char> buffer(16);
  auto read = drive.read(item, 0, 16, buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer.data(), read->count), "hello");
}

// ---- Namespace changes ----

TEST(DriveVolumeNamespace, CreatesFilesAndFoldersWithTheirModesInComposedForm) {
  Drive drive;
  // The columns after mode are the permissions expected and the attributes the create reports as
  // applied: the mode bit when the caller gave a mode, 0 when the default was used.
  const struct {
    std::string name;
    fskit::ItemType type;
    std::optional<uint32_t> mode;
    uint32_t shown;
    uint64_t consumed;
  } cases[] = {
      {"plain.txt", fskit::ItemType::file, std::nullopt, 0644, 0},
      {"folder", fskit::ItemType::directory, std::nullopt, 0755, 0},
      {"own.txt", fskit::ItemType::file, 0600, 0600, fskit::attribute_mode},
      {"Cafe\xcc\x81", fskit::ItemType::file, std::nullopt, 0644, 0},
  };
  for (auto& c : cases) {
    auto made = drive.create(c.name, c.type, nullptr, c.mode);
    ASSERT_TRUE(made) << c.name << " " << made.error();
    EXPECT_EQ(made->consumed, c.consumed);
    // Masked, because the mode also carries the file type bits.
    EXPECT_EQ(made->named.attributes.mode & 07777, c.shown) << c.name;
    EXPECT_EQ(made->named.parent, drive.root());
    EXPECT_EQ(made->named.attributes.type, c.type);
  }
  auto names = drive.engine->names(drive.root(), true);
  ASSERT_TRUE(names);
  std::vector<std::string> listed;
  for (auto& e : *names) listed.push_back(e.name);
  // The last case was made with "e" and a separate combining accent, bytes 65 cc 81. The engine
  // lists the single composed letter, c3 a9.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "Caf\xc3\xa9"), listed.end());
  EXPECT_EQ(drive.create("plain.txt", fskit::ItemType::file).error(), EEXIST);
  // The engine holds no such file, but the name is taken by the icon in any case variant. Without
  // this check a host could make a file over it.
  EXPECT_EQ(drive.create(".volumeicon.icns", fskit::ItemType::file).error(), EEXIST);
  // A link needs a target, which this call cannot carry; create_symbolic_link is the way to make
  // one.
  EXPECT_EQ(drive.create("link", fskit::ItemType::symlink).error(), ENOTSUP);
  Drive read_only(true);
  EXPECT_EQ(read_only.create("x", fskit::ItemType::file).error(), EROFS);
}

TEST(DriveVolumeNamespace, ANameUnderRepairIsNotMadeUntilTheEngineKnowsIt) {
  Drive drive;
  drive.on_metadata<int>([&] {
    // The request is stored under the decomposed spelling and the create below uses the composed
    // one, so they match only if names are compared by the engine's rule and not byte by byte.
    drive.volume->repair_requests[{drive.root(), "re\xcc\x81sume\xcc\x81.txt"}] = DriveRepairRequest{};
    return 0;
  });
  EXPECT_EQ(drive.create("r\xc3\xa9sum\xc3\xa9.txt", fskit::ItemType::file).error(), EAGAIN);
  drive.make(drive.root(), "r\xc3\xa9sum\xc3\xa9.txt", KSFS_KIND_FILE);
  // The test does not withdraw the request, yet the answer changes from EAGAIN to EEXIST: a name
  // that the engine has is reported as existing and not as being repaired.
  EXPECT_EQ(drive.create("r\xc3\xa9sum\xc3\xa9.txt", fskit::ItemType::file).error(), EEXIST);
}

TEST(DriveVolumeNamespace, MakingANameRefreshesTheNegativeNamesOfItsFolder) {
  Drive drive;
  // Two spellings of one name are remembered as two separate negative entries.
  EXPECT_EQ(drive.look_up("new.txt").error(), ENOENT);
  EXPECT_EQ(drive.look_up("NEW.TXT").error(), ENOENT);
  drive.on_metadata<int>([&] {
    // Emptied so that whatever is in the set afterwards was put there by the create.
    drive.volume->fresh_negatives.clear();
    return 0;
  });
  ASSERT_TRUE(drive.create("new.txt", fskit::ItemType::file));
  auto sets = drive.on_metadata<std::pair<DriveVolume::NegativeNames, DriveVolume::NegativeNames>>(
      [&] { return std::pair(drive.volume->negative_names, drive.volume->fresh_negatives); });
  DriveVolume::NegativeName other{drive.root(), "NEW.TXT"};
  // The spelling that was created is no longer negative. The other one stays and becomes fresh
  // again, since it now matches an existing file.
  EXPECT_EQ(sets.first, DriveVolume::NegativeNames{other});
  EXPECT_EQ(sets.second, DriveVolume::NegativeNames{other});
}

TEST(DriveVolumeNamespace, SetAttributesConsumesWhatItApplies) {
  Drive drive;
  auto file = drive.create("f.txt", fskit::ItemType::file);
  auto folder = drive.create("d", fskit::ItemType::directory);
  ASSERT_TRUE(file && folder);
  auto set = [&](fskit::ItemRef item, fskit::SetAttributesRequest request) {
    return wait_for<Answer<DriveVolume::Changed>>(
        [&](auto reply) { drive.volume->set_attributes(request, item, reply); });
  };
  fskit::SetAttributesRequest grow;
  // The owner is asked for too but is not applied. It is missing from consumed and causes no
  // error, so the caller can tell what was done.
  grow.valid = fskit::attribute_size | fskit::attribute_uid;
  grow.size = 1000;
  auto grown = set(file->named.item, grow);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->consumed, fskit::attribute_size);
  EXPECT_EQ(grown->attributes.size, 1000u);
  auto folder_size = set(folder->named.item, grow);
  ASSERT_TRUE(folder_size);
  // A size means nothing for a folder: the request succeeds and reports that it applied none of
  // it.
  EXPECT_EQ(folder_size->consumed, 0u);
  fskit::SetAttributesRequest timed_mode;
  timed_mode.valid = fskit::attribute_mode | fskit::attribute_modify_time;
  timed_mode.mode = 0600;
  timed_mode.modify_time = {1234, 567'890'123};
  auto changed = set(file->named.item, timed_mode);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->consumed, fskit::attribute_mode | fskit::attribute_modify_time);
  EXPECT_EQ(changed->attributes.mode & 07777, 0600u);
  EXPECT_EQ(changed->attributes.modify_time.tv_sec, 1234);
  EXPECT_EQ(changed->attributes.modify_time.tv_nsec, 567'890'123);
  // Nanoseconds of a full second or more, negative nanoseconds, and about 9.2e15 seconds, which
  // times 10^9 no longer fits a signed 64-bit count of nanoseconds.
  const timespec bad_times[] = {{1, 1'000'000'000}, {1, -1}, {INT64_MAX / 1000, 0}};
  for (auto t : bad_times) {
    fskit::SetAttributesRequest bad;
    bad.valid = fskit::attribute_modify_time;
    bad.modify_time = t;
    EXPECT_EQ(set(file->named.item, bad).error(), EINVAL) << t.tv_sec;
  }
  auto icon = drive.look_up(".VolumeIcon.icns");
  EXPECT_EQ(set(icon->item, grow).error(), EROFS);
}

TEST(DriveVolumeNamespace, AChangeRunsOnTheCallersThreadOnlyWhileTheQueueIsIdle) {
  Drive drive;
  auto file = drive.create("f.txt", fskit::ItemType::file);
  ASSERT_TRUE(file);
  fskit::SetAttributesRequest mode;
  mode.valid = fskit::attribute_mode;
  mode.mode = 0600;
  // What a reply saw: the thread it ran on and whether the change succeeded.
  struct Seen {
    std::thread::id thread;
    bool ok = false;
  };
  auto set = [&](std::shared_ptr<std::promise<Seen>> seen) {
    drive.volume->set_attributes(mode, file->named.item, [seen](Answer<DriveVolume::Changed> changed) {
      seen->set_value(Seen{std::this_thread::get_id(), changed.has_value()});
    });
  };

  // Idle: answered before the call returns, on this thread.
  auto idle = std::make_shared<std::promise<Seen>>();
  auto idle_seen = idle->get_future();
  set(idle);
  // A wait of zero seconds: the answer must already be there when set_attributes returns, so a
  // change handed to the queue would fail here.
  ASSERT_EQ(idle_seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto here = idle_seen.get();
  EXPECT_TRUE(here.ok);
  EXPECT_EQ(here.thread, std::this_thread::get_id());

  // Busy: the change waits for the block running on the queue and is made after it there.
  std::promise<void> release;
  // A shared future can be copied into the block, which has to be copyable; a plain future could
  // only be moved.
  auto released = release.get_future().share();
  std::promise<std::thread::id> holder;
  auto holder_thread = holder.get_future();
  std::atomic<bool> held_done{false};
  drive.volume->on_metadata_queue([&, released] {
    holder.set_value(std::this_thread::get_id());
    released.wait();
    // Set as the block's last act, so a reply that finds it true ran after the block had done its
    // work.
    held_done = true;
  });
  // Returns once the block is running, so the queue is certainly busy when the next change is
  // asked for. Without this the change might still find it idle and run on this thread.
  const auto queue_thread = holder_thread.get();
  auto busy = std::make_shared<std::promise<Seen>>();
  auto busy_seen = busy->get_future();
  std::atomic<bool> done_before{false};
  drive.volume->set_attributes(mode, file->named.item, [busy, &held_done, &done_before](auto changed) {
    // Stored before the promise is fulfilled, so the test thread reads it only after it has its
    // value.
    done_before = held_done.load();
    busy->set_value(Seen{std::this_thread::get_id(), changed.has_value()});
  });
  // The queue is still held, so no answer may come yet. An answer within these 50 ms would mean
  // that the change overtook the block.
  EXPECT_EQ(busy_seen.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(busy_seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto queued = busy_seen.get();
  EXPECT_TRUE(queued.ok);
  EXPECT_TRUE(done_before) << "the change ran before the block ahead of it ended";
  EXPECT_EQ(queued.thread, queue_thread);
}

TEST(DriveVolumeNamespace, SymbolicLinksAreMadeWithMode777AndReadBack) {
  Drive drive;
  auto link = wait_for<Answer<DriveVolume::Named>>([&](auto reply) {
    drive.volume->create_symbolic_link(FileName(std::string("l")), drive.root_item(),
                                       FileName(std::string("payload.bin")), reply);
  });
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->attributes.type, fskit::ItemType::symlink);
  EXPECT_EQ(link->attributes.mode & 07777, 0777u);
  auto target = wait_for<Answer<DriveVolume::Link>>(
      [&](auto reply) { drive.volume->read_symbolic_link(link->item, reply); });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->contents.bytes(), "payload.bin");
  auto icon = drive.look_up(".VolumeIcon.icns");
  auto icon_link = wait_for<Answer<DriveVolume::Link>>(
      [&](auto reply) { drive.volume->read_symbolic_link(icon->item, reply); });
  // The icon is a plain file, so it has no target to read.
  EXPECT_EQ(icon_link.error(), EINVAL);
}

TEST(DriveVolumeNamespace, RenameOverAnItemReportsItAsItWas) {
  Drive drive;
  auto a = drive.create("a.txt", fskit::ItemType::file);
  auto b = drive.create("b.txt", fskit::ItemType::file);
  auto folder = drive.create("sub", fskit::ItemType::directory);
  ASSERT_TRUE(a && b && folder);
  // Three bytes in the file about to be replaced, so that its size tells it apart from the empty
  // a.txt.
  ASSERT_TRUE(drive.write(b->named.item, 0, "bbb"));
  // The source folder is the root in each call. The last argument is the item already at the
  // target name, or null when the caller knows of none.
  auto rename = [&](fskit::ItemRef item, std::string from, std::string to, fskit::ItemRef into, fskit::ItemRef over) {
    return wait_for<Answer<DriveVolume::Renamed>>([&](auto reply) {
      drive.volume->rename(item, drive.root_item(), FileName(from), FileName(to), into, over, reply);
    });
  };
  auto over = rename(a->named.item, "a.txt", "b.txt", drive.root_item(), b->named.item);
  ASSERT_TRUE(over) << over.error();
  ASSERT_TRUE(over->replaced);
  EXPECT_EQ(over->replaced->ino, b->named.item->ino);
  // The attributes are those from before the rename; afterwards the engine no longer has the item
  // under that name to ask.
  EXPECT_EQ(over->replaced->attributes.size, 3u);
  EXPECT_EQ(over->item, a->named.item->ino);
  EXPECT_EQ(over->source, drive.root());
  // Into a folder, the new name composed.
  auto moved = rename(folder->named.item, "sub", "Cafe\xcc\x81", drive.root_item(), nullptr);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name.bytes(), "Caf\xc3\xa9");
  EXPECT_FALSE(moved->replaced);
  // The volume's own record of where a folder lies has to follow the rename, in the composed
  // spelling too, or the next lookup would take it for a move.
  auto placed = drive.on_metadata<std::string>(
      [&] { return drive.volume->directory_parents[folder->named.item->ino].second; });
  EXPECT_EQ(placed, "Caf\xc3\xa9");
  auto icon = drive.look_up(".VolumeIcon.icns");
  // The icon can neither be moved away nor, in the next line, be replaced by another file.
  EXPECT_EQ(rename(icon->item, ".VolumeIcon.icns", "x", drive.root_item(), nullptr).error(), EPERM);
  EXPECT_EQ(rename(a->named.item, "b.txt", ".VolumeIcon.icns", drive.root_item(), nullptr).error(), EPERM);
  // The item exists but the name does not: the source is found by its name in the folder, and the
  // item passed along does not make up for a wrong one.
  EXPECT_EQ(rename(a->named.item, "missing", "y", drive.root_item(), nullptr).error(), ENOENT);
}

TEST(DriveVolumeNamespace, RemoveReportsTheItemAsItWas) {
  Drive drive;
  auto file = drive.create("gone.txt", fskit::ItemType::file);
  auto folder = drive.create("dir", fskit::ItemType::directory);
  ASSERT_TRUE(file && folder);
  ASSERT_TRUE(drive.write(file->named.item, 0, "12345"));
  auto remove = [&](fskit::ItemRef item, std::string name) {
    return wait_for<Answer<DriveVolume::Removed>>(
        [&](auto reply) { drive.volume->remove(item, FileName(name), drive.root_item(), reply); });
  };
  auto removed = remove(file->named.item, "gone.txt");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->item, file->named.item->ino);
  EXPECT_EQ(removed->directory, drive.root());
  // The size written before the removal, which can no longer be asked for afterwards.
  EXPECT_EQ(removed->before.size, 5u);
  // Files and empty folders go through the same call.
  EXPECT_TRUE(remove(folder->named.item, "dir"));
  EXPECT_EQ(drive.look_up("dir").error(), ENOENT);
  auto icon = drive.look_up(".VolumeIcon.icns");
  EXPECT_EQ(remove(icon->item, ".VolumeIcon.icns").error(), EPERM);
  Drive read_only(true);
  auto payload = read_only.look_up("payload.bin");
  EXPECT_EQ(wait_for<Answer<DriveVolume::Removed>>([&](auto reply) {
              read_only.volume->remove(payload->item, FileName(std::string("payload.bin")), read_only.root_item(),
                                       reply);
            }).error(),
            EROFS);
}

// ---- A network drive ----

TEST(DriveVolumeNetwork, FoldersNotYetListedAreListedBetweenAttempts) {
  Service service;
  Drive drive(service.configuration(), false);
  auto docs = drive.look_up("docs");
  ASSERT_TRUE(docs) << docs.error();
  // The engine answers EINPROGRESS for a folder it has not listed (unless the list-ahead
  // that the lookup in the root started got there first); the volume lists it on the
  // engine queue and asks again.
  if (auto unlisted = drive.engine->entries(docs->item->ino, false); !unlisted)
    ASSERT_EQ(unlisted.error(), EINPROGRESS);
  // Asked with attributes. The icon is not in the result, as this is not the root.
  EXPECT_EQ(drive.list(docs->item, true), std::vector<std::string>{"a.txt"});
  auto more = drive.look_up("more");
  ASSERT_TRUE(more);
  if (auto unlisted = drive.engine->lookup(more->item->ino, "b.txt", false); !unlisted)
    ASSERT_EQ(unlisted.error(), EINPROGRESS);
  auto b = drive.look_up("b.txt", more->item);
  ASSERT_TRUE(b) << b.error();
  std::vector<char> buffer(64);
  auto read = drive.read(b->item, 0, 64, buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer.data(), read->count), "beta\n");
  // The name stays the same and only the folder changes, so both folders have to be known to the
  // engine; each was listed above.
  auto moved = wait_for<Answer<DriveVolume::Renamed>>([&](auto reply) {
    drive.volume->rename(b->item, more->item, FileName(std::string("b.txt")), FileName(std::string("b.txt")),
                         docs->item, nullptr, reply);
  });
  ASSERT_TRUE(moved) << moved.error();
}

TEST(DriveVolumeNetwork, ADeactivationWithItsRecordSyncsWithTheServiceAndRecordsTheClose) {
  Service service;
  Drive drive(service.configuration(), false);
  DriveKeychain keychain("local.com.kest.desktop.drive", drive.dir.path / "keychain");
  // Saved with the service's own address and token, so the deactivation finds the drive configured
  // and can reach the service.
  ASSERT_TRUE(keychain.save(service.configuration(), DriveKeychain::Record::network, drive.id));
  drive.volume->activate();
  EXPECT_EQ(drive.deactivate(), 0);
  std::lock_guard g(drive.volume->lock);
  EXPECT_TRUE(drive.volume->closed);
  EXPECT_FALSE(drive.volume->active);
}

TEST(DriveVolumeNetwork, ADriveWhoseRecordWentAwayClearsTheTokenAndSyncs) {
  Service service;
  // No record is saved, although the engine was opened with a valid token. Deactivating has to
  // succeed all the same.
  Drive drive(service.configuration(), false);
  drive.volume->activate();
  EXPECT_EQ(drive.deactivate(), 0);
  // The token is gone: the service refuses the next listing the engine asks for, of the
  // root's subfolders (none was looked up, so none was listed ahead) or of the root itself.
  auto more = drive.engine->lookup(drive.engine->root(), "more", true);
  // If the lookup itself was already refused there is no folder to list, and that refusal shows
  // the same thing.
  if (more) EXPECT_FALSE(drive.engine->entries(more->attributes.ino, true));
  std::lock_guard g(drive.volume->lock);
  EXPECT_FALSE(drive.volume->active);
}

TEST(DriveVolumeItems, TheLastHoldLetGoDuringAnOperationEndsTheVolumeOffItsQueue) {
  Drive drive;
  // Watches the volume without keeping it alive.
  std::weak_ptr<DriveVolume> watched = drive.volume;
  auto answered = std::make_shared<std::promise<bool>>();
  auto future = answered->get_future();
  // A run of lookups makes it likely that some are still queued or running when the hold is
  // dropped. The last one alone answers, so its reply shows that the work before the drop was
  // carried through.
  for (int i = 0; i < 20; ++i) {
    drive.volume->look_up(FileName(std::string("payload.bin")), drive.root_item(),
                          [answered, i](Answer<DriveVolume::Named> found) {
                            if (i == 19) answered->set_value(found.has_value());
                          });
  }
  // From here the volume lives only through the operations under way. The Drive destructor finds
  // no volume and does nothing further.
  drive.volume.reset();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
  // Up to 500 steps of 10 ms, about five seconds, for the last operation to let go of the volume
  // after its reply.
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watched.expired());
}

TEST(DriveVolumeNames, SameNameFollowsTheEnginesRule) {
  // Case and composition are both ignored: c3 a9 equals "e" followed by cc 81. A name that is not
  // valid UTF-8 equals nothing, not even itself.
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"abc", "ABC", true},
      {"Caf\xc3\xa9", "cafe\xcc\x81", true},
      {"a", "b", false},
      {"a\xff", "a\xff", false},
  };
  for (auto& c : cases) EXPECT_EQ(DriveVolume::same_name(c.a, c.b), c.same) << c.a;
}

}  // namespace
}  // namespace kest_drive
