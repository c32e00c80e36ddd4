// EngineMount over the engine fixture and over a network drive of the stateful fake file
// service: how values cross the calls, how statuses become errors, the runner, and when
// the handle is freed.
#include "engine_mount/engine_mount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/async/runtime.h"
#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "fake_file_service.h"
#include "model.h"

namespace kest_drive {
namespace {

// Tests declare it ahead of the mounts that use it. Locals go in reverse order, so the engine lets
// go of the folder before the destructor deletes it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array, not a pointer to a literal: mkdtemp overwrites the six X characters in
    // place with the name it made.
    char pattern[] = "/tmp/engine-mount-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload taking an error code does not report a failed deletion by throwing, which in a
    // destructor would end the whole test program.
    std::filesystem::remove_all(path, ignored);
  }
};

std::unique_ptr<kest::async::Runtime> runtime() {
  auto made = kest::async::Runtime::create({.workers = 2, .blocking_threads = 2});
  EXPECT_TRUE(made);
  return std::move(*made);
}

// Views the same bytes without copying: the result is valid only while the text behind `s` lives,
// and it carries no length, so callers pass size() beside it.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Calls ksfs_create on the raw handle, which EngineMount leaves unwrapped. A failure is recorded
// but does not stop the test: the caller then goes on with whatever `out` holds, zeros unless the
// call filled it. `target` is given for symbolic links and otherwise crosses with length 0.
KsfsAttr create(EngineMount& mount, uint64_t parent, std::string_view name, uint32_t kind,
                std::string_view target = "") {
  KsfsCreate request{parent, u8(name), name.size(), u8(target), target.size(), 0644, kind};
  KsfsAttr out{};
  EXPECT_EQ(ksfs_create(mount.pointer(), &request, &out), 0) << name;
  return out;
}

TEST(EngineStatus, AnErrorNumberOfThisSystemPassesAndAnythingElseIsEio) {
  // 1000 and -1 are no error numbers of this system, so they collapse to EIO. 0 does too, which is
  // why engine_status has to recognise success by itself instead of leaving 0 to engine_error.
  const std::pair<int32_t, int> cases[] = {
      {ENOENT, ENOENT}, {EINPROGRESS, EINPROGRESS}, {EROFS, EROFS},  {ENODATA, ENODATA},
      {EPROTO, EPROTO}, {E2BIG, E2BIG},             {1000, EIO},     {-1, EIO},
      {0, EIO},
  };
  for (const auto& [status, error] : cases) EXPECT_EQ(engine_error(status), error) << status;
  EXPECT_TRUE(engine_status(0).has_value());
  EXPECT_EQ(engine_status(EBUSY).error(), EBUSY);
  EXPECT_EQ(engine_status(4506).error(), EIO);
}

TEST(EngineMountFixture, ListsLooksUpAndReadsThePayload) {
  TempDir dir;
  auto opened = EngineMount::open_fixture(dir.path.string(), false);
  ASSERT_TRUE(opened) << opened.error();
  // The first star opens the expected, the second the shared pointer. The reference owns nothing,
  // so `opened` must stay in scope as long as `mount` is used.
  EngineMount& mount = **opened;
  ASSERT_NE(mount.pointer(), nullptr);

  auto entries = mount.entries(mount.root(), true);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "payload.bin");
  const KsfsAttr payload = (*entries)[0].attributes;
  EXPECT_EQ(payload.size, 262144u);
  EXPECT_EQ(payload.kind, KSFS_KIND_FILE);

  // Not waiting is fine here because the entries call above waited for this folder's listing to
  // finish; an unfinished one would answer EINPROGRESS.
  auto names = mount.names(mount.root(), false);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].attributes.ino, payload.ino);
  // The file has 262144 bytes, yet the size is 0: names fills in identities only, so a caller must
  // not take this for an empty file.
  EXPECT_EQ((*names)[0].attributes.size, 0u);

  // Names are found by the engine's rule: letter case does not matter.
  auto found = mount.lookup(mount.root(), "PAYLOAD.bin", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "payload.bin");
  EXPECT_EQ(found->attributes.ino, payload.ino);
  auto peeked = mount.peek_entry(mount.root(), "payload.bin");
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->attributes.file_id, payload.file_id);
  EXPECT_EQ(mount.lookup(mount.root(), "absent", true).error(), ENOENT);
  EXPECT_EQ(mount.peek_entry(mount.root(), "absent").error(), ENOENT);
  // An empty name or one that is not UTF-8 is the call's EINVAL, unchanged.
  EXPECT_EQ(mount.lookup(mount.root(), "\xFF", true).error(), EINVAL);

  auto attributes = mount.attributes(payload.ino);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->size, payload.size);
  EXPECT_EQ(mount.listed_attributes(payload.ino)->mtime_ns, payload.mtime_ns);
  EXPECT_EQ(*mount.current_size(payload.ino), 262144u);

  // The buffer is cut to what the engine read: fewer bytes at the end of the file.
  auto tail = mount.read(payload.ino, 262144 - 10, 4096);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 10u);
  // Each payload byte is its offset modulo 256. 262134 is 1023 * 256 + 246, so the ten bytes run
  // from 246 to 255. The cast matters: where char is signed, 246 would compare as a negative
  // number.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(static_cast<uint8_t>((*tail)[i]), (262134 + i) % 256);
  EXPECT_EQ(mount.read(payload.ino, 0, 0)->size(), 0u);
  // Offset 1048576 lies far beyond the 262144 bytes. Reading there succeeds with an empty string,
  // so callers recognise the end of the file by the size and not by an error.
  EXPECT_EQ(mount.read(payload.ino, 1 << 20, 16)->size(), 0u);

  auto stats = mount.statistics();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->total_bytes, 0u);
  // With 0 ms to wait the call does not block for a first change; only its success is checked, not
  // what it delivers.
  EXPECT_TRUE(mount.changes(0));
  EXPECT_TRUE(mount.invalidations_sent());
}

TEST(EngineMountFixture, WritesSetsLinksAndKeepsExtendedAttributes) {
  TempDir dir;
  auto opened = EngineMount::open_fixture(dir.path.string(), false);
  ASSERT_TRUE(opened);
  EngineMount& mount = **opened;

  const KsfsAttr file = create(mount, mount.root(), "notes.txt", KSFS_KIND_FILE);
  ASSERT_TRUE(mount.open(file.ino, true, false));
  auto written = mount.write(file.ino, 0, "hello, engine");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 13u);
  // Writing nothing at the current end is a success that reports 0 bytes, not an error.
  EXPECT_EQ(*mount.write(file.ino, 13, ""), 0u);
  // Offset 7 skips "hello, "; of the 100 bytes asked for only the 6 of "engine" are left.
  EXPECT_EQ(*mount.read(file.ino, 7, 100), "engine");
  // With 1 as the last field the size 5 takes effect: the 13 bytes are cut to "hello", which the
  // read after close confirms. The value 8 in the same field is refused with EINVAL.
  KsfsSetAttr shrink{5, 0, 0, 1};
  auto after = mount.set(file.ino, shrink);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 5u);
  EXPECT_EQ(mount.set(file.ino, KsfsSetAttr{0, 0, 0, 8}).error(), EINVAL);
  ASSERT_TRUE(mount.close(file.ino));
  EXPECT_EQ(*mount.read(file.ino, 0, 100), "hello");
  EXPECT_TRUE(mount.show_anew(file.ino));
  // Only the preparation: the file stays, and the steps below go on using its inode.
  EXPECT_TRUE(mount.prepare_remove(mount.root(), "notes.txt", false));
  EXPECT_EQ(mount.prepare_remove(mount.root(), "\xFF", false).error(), EINVAL);

  const KsfsAttr link = create(mount, mount.root(), "link", KSFS_KIND_SYMLINK, "notes.txt");
  EXPECT_EQ(*mount.readlink(link.ino), "notes.txt");
  // Asking a regular file for a link target is EINVAL, not an empty string.
  EXPECT_EQ(mount.readlink(file.ino).error(), EINVAL);

  // Set, replace, an empty value, the names, and removal.
  ASSERT_TRUE(mount.set_xattr(file.ino, "colour", "blue", 1));
  // The order of these steps counts. "blue" goes in as create-only because the name is new; a
  // second create-only fails since the name now exists; replace-only then succeeds for the same
  // reason, leaving "red".
  EXPECT_EQ(mount.set_xattr(file.ino, "colour", "red", 1).error(), EEXIST);
  ASSERT_TRUE(mount.set_xattr(file.ino, "colour", "red", 2));
  ASSERT_TRUE(mount.set_xattr(file.ino, "empty", "", 0));
  EXPECT_EQ(*mount.xattr(file.ino, "colour"), "red");
  auto empty = mount.xattr(file.ino, "empty");
  // An attribute with an empty value is a success holding "", distinct from a missing attribute,
  // which answers ENODATA as "colour" does after its removal below.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto names = mount.xattr_names(file.ino);
  ASSERT_TRUE(names);
  // Sorted first, so that the comparison does not depend on the order in which the engine lists
  // names.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"colour", "empty"}));
  ASSERT_TRUE(mount.set_xattr(file.ino, "colour", "", 3));
  EXPECT_EQ(mount.xattr(file.ino, "colour").error(), ENODATA);
  // 65537 bytes is one more than 64 KiB and is refused as too big.
  EXPECT_EQ(mount.set_xattr(file.ino, "big", std::string(65537, 'x'), 0).error(), E2BIG);
  // The modes run from 0 to 3, so 4 is an invalid argument.
  EXPECT_EQ(mount.set_xattr(file.ino, "bad", "v", 4).error(), EINVAL);

  ASSERT_TRUE(mount.reclaim(file.ino));
}

TEST(EngineMountFixture, AReadOnlyEngineRefusesChangesWithErofs) {
  TempDir dir;
  { ASSERT_TRUE(EngineMount::open_fixture(dir.path.string(), false)); }
  // The writable opening above lives only for its own statement: it leaves the folder seeded with
  // the payload and releases it, so the read-only engine has something to show.
  auto opened = EngineMount::open_fixture(dir.path.string(), true);
  ASSERT_TRUE(opened);
  EngineMount& mount = **opened;
  const uint64_t payload = mount.lookup(mount.root(), "payload.bin", true)->attributes.ino;
  EXPECT_EQ(mount.open(payload, true, false).error(), EROFS);
  EXPECT_EQ(mount.write(payload, 0, "x").error(), EROFS);
  // Would cut the payload to 0 bytes. The read at the end still gets its 4 bytes, which shows that
  // the refusals also changed nothing.
  EXPECT_EQ(mount.set(payload, KsfsSetAttr{0, 0, 0, 1}).error(), EROFS);
  EXPECT_EQ(mount.set_xattr(payload, "a", "b", 0).error(), EROFS);
  EXPECT_EQ(mount.prepare_remove(mount.root(), "payload.bin", false).error(), EROFS);
  EXPECT_EQ(mount.read(payload, 0, 4)->size(), 4u);
}

TEST(EngineMountFixture, DroppingTheLastReferenceFreesTheFolderForTheNextEngine) {
  TempDir dir;
  auto rt = runtime();
  // Rounds 0 and 2 drop the engine on the test's thread at the end of the loop body, round 1 on
  // the runtime. Round 2 is therefore the one that proves the folder is free again after a destroy
  // that was handed over.
  for (int i = 0; i < 3; ++i) {
    auto opened = EngineMount::open_fixture(dir.path.string(), false);
    ASSERT_TRUE(opened) << "opening " << i << ": " << opened.error();
    // Dropped on a runtime worker the destroy moves to the engine queue; the next
    // opening still finds the folder free (it waits for another engine to let go).
    if (i == 1) {
      auto drop = [](std::shared_ptr<EngineMount> held) -> kest::async::Task<int> {
        held.reset();
        co_return 0;
      };
      // Moving leaves `opened` with a null pointer, so the coroutine's parameter is the last
      // reference and its reset really starts the destroy.
      auto task = drop(std::move(*opened));
      ASSERT_TRUE(rt->block_on(std::move(task)));
    }
  }
}

TEST(EngineMountRun, RunsOnTheEngineQueueAndResumesWithTheBodysResult) {
  TempDir dir;
  auto rt = runtime();
  auto mount = *EngineMount::open_fixture(dir.path.string(), false);

  auto body = [](EngineMount& m) { return m.entries(m.root(), true); };
  // Two results are nested here: the outer one says whether the task ran through, the inner one is
  // the engine's answer. Both need checking before the entries are used.
  auto listed = rt->block_on(mount->run(body));
  ASSERT_TRUE(listed);
  ASSERT_TRUE(*listed);
  EXPECT_EQ((*listed)->size(), 1u);

  // Many at once all complete; a body's own exception reaches the caller unchanged.
  auto many = [](std::shared_ptr<EngineMount> m) -> kest::async::Task<int> {
    std::vector<kest::async::Task<EngineResult<std::string>>> tasks;
    for (int i = 0; i < 32; ++i) {
      // Takes `i` by value, since the body may run after the loop has moved on. The byte at offset
      // i has the value i for these 32 offsets, so a mixed-up answer would show in the count.
      auto read = [i](EngineMount& e) { return e.read(e.lookup(e.root(), "payload.bin", true)->attributes.ino, i, 1); };
      tasks.push_back(m->run(read));
    }
    int done = 0;
    for (int i = 0; i < 32; ++i) {
      auto got = co_await std::move(tasks[i]);
      // Only this coroutine touches `done`, after each await, so the counter needs no lock even
      // though the bodies run on a concurrent queue.
      if (got && got->size() == 1 && static_cast<uint8_t>((*got)[0]) == i) ++done;
    }
    co_return done;
  };
  auto counted = rt->block_on(many(mount));
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 32);

  auto throwing = [](std::shared_ptr<EngineMount> m) -> kest::async::Task<std::string> {
    auto body = [](EngineMount&) -> int { throw std::runtime_error("not an engine error"); };
    try {
      co_await m->run(body);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    // A text of its own, so that a lost exception fails the comparison below instead of passing
    // unnoticed.
    co_return "nothing thrown";
  };
  auto caught = rt->block_on(throwing(mount));
  ASSERT_TRUE(caught);
  EXPECT_EQ(*caught, "not an engine error");
}

TEST(EngineMountRun, AQueuedCallKeepsTheHandleAfterTheLastOutsideReferenceGoes) {
  TempDir dir;
  auto rt = runtime();
  auto mount = *EngineMount::open_fixture(dir.path.string(), false);
  // The body and both helper threads use these locals by reference, so the threads must be joined
  // before the test leaves this scope. One condition variable serves both flags, hence notify_all
  // and a predicate on each wait.
  std::mutex m;
  std::condition_variable cv;
  bool started = false, go = false;
  auto body = [&](EngineMount& e) {
    {
      std::unique_lock lock(m);
      started = true;
      cv.notify_all();
      // The wait releases the mutex while the body is parked, which lets the test take it to set
      // `go`. Until then the body stays inside the engine call's block.
      cv.wait(lock, [&] { return go; });
    }
    return e.attributes(e.root());
  };
  // run takes its own strong reference when called, not when the task starts; that reference is
  // what survives the reset below.
  auto task = mount->run(body);
  std::weak_ptr<EngineMount> watch = mount;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  });
  // The body runs only once the task starts: start it on the runtime, then drop ours.
  std::optional<kest::Result<EngineResult<KsfsAttr>>> result;
  // `result` is written on this thread and read only after the join, which is what orders the two
  // accesses.
  std::thread runner([&] { result = rt->block_on(std::move(task)); });
  // Once this returns the body is known to be running, so the reset hits a call in progress and
  // not one still queued.
  waiter.join();
  mount.reset();
  EXPECT_FALSE(watch.expired());
  {
    // Set under the mutex, so the change cannot fall between the body's check of `go` and its
    // going to sleep, where the wake-up would be lost.
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  runner.join();
  ASSERT_TRUE(result && *result);
  ASSERT_TRUE(**result);
  EXPECT_EQ((**result)->kind, KSFS_KIND_DIRECTORY);
  // The task's end lets the engine go on the runtime: it is gone (its store closed) before
  // the folder is removed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The last reference may go a little after block_on has returned, so the test polls every
  // millisecond. The ten-second limit turns a leaked reference into a failure instead of a hang.
  while (!watch.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
}

// Runs one SQL text on a database with the sqlite3 program; its output.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  // The SQL stands inside double quotes in a shell command: it may contain single quotes, but no
  // double quotes, dollar signs or backticks. Error output is merged in, so a caller expecting ""
  // also notices a failed statement.
  const std::string command = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  // pclose runs when the pointer goes out of scope, on return. If popen fails the pointer is null,
  // the loop reads nothing and the result is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs a fake file service filled from a temporary folder. `fake` is declared after `seed`, so it
// is destroyed first and the folder outlives it. The token set here and the one in configuration()
// must agree, or openings are refused.
struct Service {
  TempDir seed;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  // `burst`: the root holds ten files of ten bytes and nothing else.
  explicit Service(bool burst = false) {
    if (burst) {
      for (int i = 0; i < 10; ++i) std::ofstream(seed.path / ("f" + std::to_string(i))) << "0123456789";
    } else {
      std::filesystem::create_directories(seed.path / "docs");
      std::ofstream(seed.path / "hello.txt") << "hello, drive\n";
    }
    auto model = std::make_shared<fake_file_service::Model>();
    EXPECT_TRUE(model->seed(seed.path));
    fake_file_service::Options options;
    options.model = model;
    options.token = "secret";
    auto started = fake_file_service::FakeFileService::start(options);
    EXPECT_TRUE(started);
    fake = std::move(*started);
  }
  // Builds a fresh value on each call, so a test can spoil one field without affecting the next
  // opening. The binding at "/" puts the repository's files directly in the drive's root.
  DriveConfiguration configuration() const {
    DriveConfiguration c;
    c.api = fake->origin();
    DriveBinding b;
    b.path = "/";
    b.workspace = "ws";
    b.repository = "repo";
    c.bindings = {b};
    c.token = "secret";
    return c;
  }
};

TEST(EngineMountNetwork, OpensADriveOfTheFakeOnTheEngineQueue) {
  Service service;
  TempDir drive;
  auto rt = runtime();
  auto opened = rt->block_on(EngineMount::open(drive.path.string(), false, false, service.configuration()));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened) << opened->error();
  auto mount = std::move(**opened);
  auto hello = mount->lookup(mount->root(), "hello.txt", true);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*mount->read(hello->attributes.ino, 0, 100), "hello, drive\n");
  EXPECT_TRUE(mount->refresh("secret"));
  EXPECT_EQ(mount->refresh("bad\ntoken").error(), EINVAL);
  // A folder not yet listed answers EINPROGRESS without waiting, unchanged.
  auto docs = mount->lookup(mount->root(), "docs", true);
  ASSERT_TRUE(docs);
  // Must come before the waiting call below, which completes the listing. Looking up "docs" in its
  // parent has not listed the folder itself.
  EXPECT_EQ(mount->entries(docs->attributes.ino, false).error(), EINPROGRESS);
  EXPECT_TRUE(mount->entries(docs->attributes.ino, true));
}

TEST(EngineMountNetwork, RefusalsOfTheOpeningComeBackAsTheirErrors) {
  Service service;
  auto rt = runtime();
  // Each opening its own folder.
  auto open = [&](DriveConfiguration c, bool read_only = false) {
    // Declared before `result`, so a mount that did open is dropped before its folder is deleted.
    // The lambda answers 0 for success, the engine's error otherwise, and -1 if the task itself
    // failed, which no case expects.
    TempDir drive;
    auto task = EngineMount::open(drive.path.string(), read_only, false, std::move(c));
    auto result = rt->block_on(std::move(task));
    EXPECT_TRUE(result);
    return result ? result->has_value() ? 0 : result->error() : -1;
  };
  auto zero_share = service.configuration();
  // An explicit 0.0 is not the same as leaving the share out, which stands for 1.0 and opens
  // normally.
  zero_share.share = 0.0;
  EXPECT_EQ(open(zero_share), EINVAL);
  auto wrong = service.configuration();
  wrong.token = "wrong";
  EXPECT_EQ(open(wrong), EACCES);
  // A binding text that is not UTF-8 cannot be encoded: EINVAL before any engine work.
  auto unencodable = service.configuration();
  unencodable.bindings[0].repository = "re\xFFpo";
  EXPECT_EQ(open(unencodable), EINVAL);
  // The delete guard on a read-only drive is not asked for; the opening succeeds.
  auto guarded = service.configuration();
  guarded.delete_guard = true;
  EXPECT_EQ(open(guarded, true), 0);
  EXPECT_EQ(open(guarded, false), 0);
}

TEST(EngineMountStatus, KeptFilesCrossWithTheirAbsentTextsAndGoWhenRemoved) {
  TempDir dir;
  const std::filesystem::path recovery = dir.path / "state" / "recovery";
  { ASSERT_TRUE(EngineMount::open_fixture(dir.path.string(), false)); }
  // The first opening created the database and has closed again, so the files and rows can be
  // planted while no engine holds the folder. The next opening then finds them.
  std::filesystem::create_directories(recovery);
  std::ofstream(recovery / "k1") << "kept";
  std::ofstream(recovery / "k2") << "kept too";
  // The NULL columns must arrive as absent optionals, not as empty strings. In the path, the dot
  // after \xA9 ends the hexadecimal escape; a letter from a to f or a digit there would be
  // swallowed into it.
  ASSERT_EQ(sqlite(dir.path / "state" / "state.db",
                   "INSERT INTO incidents (kind, recovery_name, moved, path, kept_ns, detail) VALUES "
                   "('unsaved_writes', 'k1', 1, NULL, 11, NULL), "
                   "('rejected_write', 'k2', 1, 'docs/caf\xC3\xA9.txt', 22, 'refused')"),
            "");
  auto mount = *EngineMount::open_fixture(dir.path.string(), false);

  auto kept = mount->kept_files(20);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->total, 2u);
  ASSERT_EQ(kept->files.size(), 2u);
  const DriveKeptFile& first = kept->files[0];
  EXPECT_EQ(first.kind, "unsaved_writes");
  EXPECT_FALSE(first.path);
  EXPECT_FALSE(first.detail);
  EXPECT_EQ(first.length, 4u);
  EXPECT_EQ(first.kept_ns, 11);
  const DriveKeptFile& second = kept->files[1];
  EXPECT_EQ(second.path, "docs/caf\xC3\xA9.txt");
  EXPECT_EQ(second.detail, "refused");
  // The limit cuts the returned files only; `total` goes on counting everything that is kept.
  EXPECT_EQ(mount->kept_files(1)->files.size(), 1u);

  // Id and kept time must both match: 12 instead of 11 removes nothing. The right pair then
  // succeeds once, and its repetition finds nothing left. `first` stays usable because it refers
  // to the list already fetched.
  EXPECT_FALSE(*mount->remove_kept(first.id, first.kept_ns + 1));
  EXPECT_TRUE(*mount->remove_kept(first.id, first.kept_ns));
  EXPECT_FALSE(*mount->remove_kept(first.id, first.kept_ns));
  EXPECT_EQ(mount->kept_files(20)->total, 1u);

  // Nothing refused, no rules note, no holds on the fixture.
  auto refusals = mount->refusals();
  ASSERT_TRUE(refusals);
  EXPECT_EQ(refusals->count, 0u);
  EXPECT_FALSE(refusals->first);
  auto note = mount->rules_note();
  ASSERT_TRUE(note);
  EXPECT_FALSE(*note);
  auto holds = mount->delete_holds();
  ASSERT_TRUE(holds);
  EXPECT_TRUE(holds->holds.empty());
  EXPECT_EQ(holds->files, 0u);
  auto pending = mount->pending();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->failing);
  EXPECT_FALSE(pending->update_required);
  EXPECT_FALSE(pending->quota_held);
  // An unknown hold is a success with the value false; only a malformed repository text, as in the
  // next line, is an error.
  EXPECT_FALSE(*mount->decide_deletes(1, "repo", true));
  EXPECT_EQ(mount->decide_deletes(1, "\xFF", true).error(), EINVAL);
}

TEST(EngineMountStatus, AHeldBurstOfDeletionsIsListedAndAnsweredOnce) {
  Service service(true);
  TempDir drive;
  auto rt = runtime();
  auto configuration = service.configuration();
  configuration.delete_guard = true;
  auto opened = rt->block_on(EngineMount::open(drive.path.string(), false, false, configuration));
  ASSERT_TRUE(opened && *opened);
  auto mount = std::move(**opened);
  EXPECT_TRUE(mount->sync_remote());
  ASSERT_TRUE(mount->entries(mount->root(), true));
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Stops at the first failure, since the hold checked below must cover all ten files.
    ASSERT_EQ(ksfs_remove(mount->pointer(), mount->root(), u8(name), name.size(), 0, 1), 0) << name;
  }
  auto holds = mount->delete_holds();
  ASSERT_TRUE(holds);
  ASSERT_EQ(holds->holds.size(), 1u);
  const EngineMount::DeleteHold hold = holds->holds[0];
  EXPECT_EQ(hold.files, 10u);
  // Ten files of ten bytes each, as Service seeds them in its burst form.
  EXPECT_EQ(hold.bytes, 100u);
  EXPECT_FALSE(hold.restoring);
  EXPECT_EQ(hold.repository, sqlite(drive.path / "state" / "state.db", "SELECT repo_id FROM delete_holds"));
  EXPECT_EQ(holds->files, 10u);

  // The order matters: a wrong repository must leave the hold in place, so that the correct answer
  // can still take effect; after that the same answer finds no hold and gives false.
  EXPECT_FALSE(*mount->decide_deletes(hold.id, hold.repository + "x", true));
  EXPECT_TRUE(*mount->decide_deletes(hold.id, hold.repository, true));
  EXPECT_FALSE(*mount->decide_deletes(hold.id, hold.repository, true));
}

TEST(EngineMountJournal, InspectsTrimsAndRemovesADrivesFolder) {
  TempDir dir;
  auto rt = runtime();
  std::string id = kest::encoding::Uuid::random().to_string();
  // The cast to unsigned char is required by toupper, which is undefined for negative values other
  // than EOF.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string path = (dir.path / id).string();
  { ASSERT_TRUE(EngineMount::open_fixture(path, false)); }

  auto inspected = rt->block_on(EngineMount::inspect_journal(path));
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->status, 0);
  ASSERT_TRUE(inspected->size && inspected->mounted && inspected->kept_by && inspected->kept_identity);
  EXPECT_GT(*inspected->size, 0u);
  EXPECT_FALSE(*inspected->mounted);
  EXPECT_TRUE(kest::encoding::is_lower_hex(*inspected->kept_identity, 64));
  ASSERT_TRUE(inspected->kept_files && inspected->kept_bytes);

  // A journal a mount holds is busy.
  {
    auto held = *EngineMount::open_fixture(path, false);
    EXPECT_EQ(*rt->block_on(EngineMount::inspect_journal(path))->mounted, true);
    // Even the strongest force does not remove a journal in use. `held` ends with this block,
    // which is what lets the trim and the removal below succeed.
    EXPECT_EQ(rt->block_on(EngineMount::remove_journal(path, DriveRemovalForce::all, std::nullopt))->status, EBUSY);
  }
  EXPECT_EQ(*rt->block_on(EngineMount::trim_journal(path)), 0);

  auto removed = rt->block_on(EngineMount::remove_journal(path, DriveRemovalForce::all, std::nullopt));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 0);
  EXPECT_TRUE(removed->kept_files && removed->kept_bytes);
  // A removal fills in only the status and the kept counts. The fields an inspection provides stay
  // absent, so callers must test them before use.
  EXPECT_FALSE(removed->size || removed->mounted || removed->example || removed->kept_by || removed->kept_identity);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A folder without a journal still answers a whole record.
  auto nothing = EngineMount::inspect_journal_now(path);
  ASSERT_TRUE(nothing.kept_identity && nothing.kept_by && nothing.mounted && nothing.size);
  EXPECT_TRUE(kest::encoding::is_lower_hex(*nothing.kept_identity, 64));
  EXPECT_TRUE(nothing.kept_by->empty());
  EXPECT_FALSE(*nothing.mounted);
}

TEST(EngineMountJournal, KeptTextCountsOnlyLinesOfAFolderAndANumber) {
  // The later 15 replaces 12 for "abc". The empty line and "xyz" have too few pieces and "k 1 2"
  // has three, so all of them are skipped.
  EXPECT_EQ(kept_by_folder("abc 12\nabc 15\n\nxyz\nk 1 2\n"), (std::map<std::string, uint64_t>{{"abc", 15}}));
  // Two spaces make an empty middle piece, hence three pieces; "1x" and the empty text after "c "
  // are no numbers. The value for "d" is the largest that fits in 64 bits, while "e" is one more
  // and is skipped, not wrapped to 0.
  EXPECT_EQ(kept_by_folder("a  1\nb 1x\nc \nd 18446744073709551615\ne 18446744073709551616"),
            (std::map<std::string, uint64_t>{{"d", UINT64_MAX}}));
  EXPECT_TRUE(kept_by_folder("").empty());
}

}  // namespace
}  // namespace kest_drive
