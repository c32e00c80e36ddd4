// A network mount's background work on the stateful fake: the repository watch brings
// another client's change to ksfs_changes and listings, lookups list subfolders ahead,
// and the rules task reads ".kestignore" and speaks through ksfs_rules_note.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calls/mount.h"
#include "fake_file_service.h"
#include "ksfs.h"
#include "ksfs_proto/async_call.h"
#include "model.h"

namespace {

using namespace std::chrono_literals;

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/ksfs-watched-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A mount of a fake seeded with `files` (path, bytes).
struct Drive {
  TempDir seed, drive;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit Drive(const Files& files, const std::string& bindings = R"([{"path":"/","workspace":"ws","repository":"repo"}])",
                 std::function<void(fake_file_service::FakeFileService&)> before_open = {}) {
    for (const auto& [path, bytes] : files) {
      std::filesystem::create_directories((seed.path / path).parent_path());
      std::ofstream(seed.path / path) << bytes;
    }
    auto model = std::make_shared<fake_file_service::Model>();
    EXPECT_TRUE(model->seed(seed.path));
    fake_file_service::Options options;
    options.model = model;
    options.token = "secret";
    auto started = fake_file_service::FakeFileService::start(options);
    EXPECT_TRUE(started);
    fake = std::move(*started);
    if (before_open) before_open(*fake);
    const std::string path = drive.path.string(), origin = fake->origin();
    EXPECT_EQ(ksfs_network_open(u8(path), path.size(), u8(origin), origin.size(), u8(bindings), bindings.size(),
                                u8("secret"), 6, 1.0, nullptr, 0, nullptr, 0, 0, 0, 0, &mount, &root),
              0);
  }
  ~Drive() { ksfs_mount_destroy(mount); }
  std::string note() const {
    std::string buf(1024, '\0');
    size_t len = 0;
    EXPECT_EQ(ksfs_rules_note(mount, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &len), 0);
    return buf.substr(0, len);
  }
};

struct Entries {
  std::vector<std::pair<std::string, KsfsAttr>> seen;
  static void add(void* context, const uint8_t* name, size_t len, const KsfsAttr* attr) {
    static_cast<Entries*>(context)->seen.emplace_back(std::string(reinterpret_cast<const char*>(name), len), *attr);
  }
  bool has(const std::string& name) const {
    for (const auto& [n, a] : seen)
      if (n == name) return true;
    return false;
  }
};

struct Changes {
  std::vector<std::tuple<uint32_t, uint64_t, std::string>> seen;
  static void add(void* context, uint32_t kind, uint64_t ino, const uint8_t* name, size_t len) {
    static_cast<Changes*>(context)->seen.emplace_back(kind, ino, std::string(reinterpret_cast<const char*>(name), len));
  }
};

// Polls `done` every 50 ms for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(KsfsWatched, AnotherClientsNewFileReachesTheChangesAndTheListing) {
  Drive d(Drive::Files{{"hello.txt", "hello"}});
  ASSERT_NE(d.mount, nullptr);
  Entries before;
  ASSERT_EQ(ksfs_readdir(d.mount, d.root, 1, Entries::add, &before), 0);
  ASSERT_FALSE(before.has("news.txt"));
  // Take what opening and listing sent.
  Changes drained;
  ASSERT_EQ(ksfs_changes(d.mount, 0, Changes::add, &drained), 0);

  ASSERT_TRUE(d.fake->model()->write_path("news.txt", "fresh from elsewhere").ok());
  bool named = false;
  ASSERT_TRUE(eventually([&] {
    Changes changes;
    EXPECT_EQ(ksfs_changes(d.mount, 200, Changes::add, &changes), 0);
    for (const auto& [kind, ino, name] : changes.seen)
      named = named || (kind == 1 && ino == d.root && name == "news.txt") || kind == 3;
    return named;
  }));
  Entries after;
  ASSERT_EQ(ksfs_readdir(d.mount, d.root, 0, Entries::add, &after), 0);
  EXPECT_TRUE(after.has("news.txt"));

  // Destroying the mount ends its open watch: no call outlives the runtime.
  const auto started = std::chrono::steady_clock::now();
  ksfs_mount_destroy(d.mount);
  d.mount = nullptr;
  EXPECT_EQ(ksfs_proto::calls_in_flight(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(KsfsWatched, ALayoutServedWhileMountedIsWatched) {
  // The repository is not found when the mount opens, so its binding stays unbound; once
  // the relayout loop binds it, another client's change there reaches the mount.
  Drive d(Drive::Files{{"hello.txt", "hello"}}, R"([{"path":"/Work","workspace":"ws","repository":"repo"}])",
          [](fake_file_service::FakeFileService& fake) {
            fake_file_service::MethodFault missing;
            missing.code = grpc::StatusCode::NOT_FOUND;
            fake.fault("GetRepository", missing);
          });
  ASSERT_NE(d.mount, nullptr);
  KsfsAttr unbound{};
  EXPECT_EQ(ksfs_lookup(d.mount, d.root, u8("Work"), 4, &unbound), EACCES);
  // What the write-back does when access changed: the loop resolves the layout again.
  d.mount->fs->access_changed().notify_one();
  uint64_t bound = 0;
  ASSERT_TRUE(eventually([&] {
    KsfsAttr a{};
    if (ksfs_lookup(d.mount, d.root, u8("Work"), 4, &a) != 0 || a.kind != KSFS_KIND_DIRECTORY) return false;
    Entries e;
    if (ksfs_readdir(d.mount, a.ino, 1, Entries::add, &e) != 0 || !e.has("hello.txt")) return false;
    bound = a.ino;
    return true;
  }));
  Changes drained;
  ASSERT_EQ(ksfs_changes(d.mount, 0, Changes::add, &drained), 0);

  ASSERT_TRUE(d.fake->model()->write_path("news.txt", "fresh from elsewhere").ok());
  EXPECT_TRUE(eventually([&] {
    Entries after;
    return ksfs_readdir(d.mount, bound, 0, Entries::add, &after) == 0 && after.has("news.txt");
  }));
}

TEST(KsfsWatched, ALookupThatFindsItsFolderListedListsTheSubfoldersAhead) {
  Drive d(Drive::Files{{"hello.txt", "hello"}, {"docs/a.txt", "a"}});
  Entries top;
  ASSERT_EQ(ksfs_readdir(d.mount, d.root, 1, Entries::add, &top), 0);
  uint64_t docs = 0;
  for (const auto& [name, attr] : top.seen)
    if (name == "docs") docs = attr.ino;
  ASSERT_NE(docs, 0u);
  Entries inner;
  ASSERT_EQ(ksfs_readdir(d.mount, docs, 0, Entries::add, &inner), EINPROGRESS);
  // A lookup in docs' folder that does not wait starts listing docs in the background.
  Entries found;
  ASSERT_EQ(ksfs_lookup_entry(d.mount, d.root, u8("missing.txt"), 11, 0, Entries::add, &found), ENOENT);
  ASSERT_TRUE(eventually([&] {
    inner.seen.clear();
    return ksfs_readdir(d.mount, docs, 0, Entries::add, &inner) == 0;
  }));
  EXPECT_TRUE(inner.has("a.txt"));
}

TEST(KsfsWatched, TheRulesNoteNamesAKeptItemBeforeTheRuleFilesProblem) {
  Drive d(Drive::Files{{".kestignore", "*.log\n"}, {"hello.txt", "hello"}});
  Entries top;
  ASSERT_EQ(ksfs_readdir(d.mount, d.root, 1, Entries::add, &top), 0);
  // Once the rules are read, a new .log file is kept on this computer.
  KsfsAttr made{};
  ASSERT_TRUE(eventually([&] {
    KsfsCreate request{d.root, u8("a.log"), 5, nullptr, 0, 0644, KSFS_KIND_FILE};
    if (ksfs_create(d.mount, &request, &made) != 0) return false;
    return (made.ino & (uint64_t{1} << 62)) != 0 ||
           ksfs_remove(d.mount, d.root, u8("a.log"), 5, 0, 1) != 0;  // synced: rules not read yet
  }));
  ASSERT_NE(made.ino & (uint64_t{1} << 62), 0u);
  EXPECT_EQ(d.note(), "");

  // Another client makes the rule file too large: its rules go, the kept file stays.
  ASSERT_TRUE(d.fake->model()->write_path(".kestignore", std::string(70000, '#')).ok());
  const std::string expected =
      "a.log stays only on this computer since its .kestignore rule was removed. .kestignore is over 64 KiB, so "
      "none of its rules apply.";
  std::string note;
  ASSERT_TRUE(eventually([&] {
    note = d.note();
    return note == expected;
  })) << note;
  // Cut to the buffer at a character boundary.
  uint8_t small[5];
  size_t len = 0;
  ASSERT_EQ(ksfs_rules_note(d.mount, small, sizeof small, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small), len), "a.log");
}

// The bytes of one read of `ino` by `road`, or its status when it gives none.
struct Road {
  const char* name;
  std::function<int32_t(KsfsMount*, uint64_t, std::string&)> read;
};

TEST(KsfsWatched, AReopenedFilesFirstReadIsAnsweredHereFromItsPlanUntilTheFileChanges) {
  const std::string first = "hello, drive\n";
  Drive d(Drive::Files{{"hello.txt", first}});
  auto hello = [&] {
    Entries top;
    EXPECT_EQ(ksfs_readdir(d.mount, d.root, 1, Entries::add, &top), 0);
    for (const auto& [name, attr] : top.seen)
      if (name == "hello.txt") return attr;
    return KsfsAttr{};
  };
  const uint64_t ino = hello().ino;
  ASSERT_NE(ino, 0u);
  auto opens = [&] {
    size_t n = 0;
    for (const auto& r : d.fake->requests()) n += r.path.ends_with("/OpenRead");
    return n;
  };
  auto settled = [&] { return eventually([&] { return d.mount->reader->fetching().size() == 0; }); };
  // The task road: waits for the engine as before.
  auto full_read = [](KsfsMount* mount, uint64_t item, std::string& out) {
    std::string buf(64, '\0');
    size_t got = 0;
    const int32_t status = ksfs_read(mount, item, 0, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &got);
    out = buf.substr(0, got);
    return status;
  };
  const Road roads[] = {
      {"copied", [](KsfsMount* mount, uint64_t item, std::string& out) {
         std::string buf(64, '\0');
         size_t got = 0;
         const int32_t status =
             ksfs_read_cached(mount, item, 0, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &got);
         out = buf.substr(0, got);
         return status;
       }},
      {"mapped", [](KsfsMount* mount, uint64_t item, std::string& out) {
         KsfsView* view = nullptr;
         const int32_t status = ksfs_view_cached(mount, item, 0, 64, &view);
         out.clear();
         size_t count = 0;
         const KsfsSlice* slices = ksfs_view_slices(view, &count);
         for (size_t i = 0; i < count; ++i) out.append(reinterpret_cast<const char*>(slices[i].data), slices[i].len);
         ksfs_view_release(view);
         return status;
       }},
  };

  // A read once the watch is live keeps the opened version as the file's plan.
  ASSERT_TRUE(eventually([&] {
    std::string got;
    EXPECT_EQ(ksfs_open_item(d.mount, ino, 0, 0), 0);
    EXPECT_EQ(full_read(d.mount, ino, got), 0);
    EXPECT_EQ(got, first);
    EXPECT_EQ(ksfs_close_item(d.mount, ino), 0);
    return d.mount->reader->plan_count() > 0;
  }));
  ASSERT_TRUE(settled());

  // A new handle's first read is answered on this thread, with no OpenRead, the bytes the
  // task road gives.
  for (const auto& road : roads) {
    const size_t before = opens();
    ASSERT_EQ(ksfs_open_item(d.mount, ino, 0, 0), 0);
    std::string got;
    EXPECT_EQ(road.read(d.mount, ino, got), 0) << road.name;
    EXPECT_EQ(got, first) << road.name;
    std::string again;
    EXPECT_EQ(full_read(d.mount, ino, again), 0) << road.name;
    EXPECT_EQ(again, first) << road.name;
    EXPECT_EQ(ksfs_close_item(d.mount, ino), 0);
    EXPECT_EQ(opens(), before) << road.name;
  }

  // Changed elsewhere: once the mount shows the new size, no road gives the old bytes.
  const std::string second = "hello again, changed elsewhere\n";
  ASSERT_TRUE(d.fake->model()->write_path("hello.txt", second).ok());
  ASSERT_TRUE(eventually([&] { return hello().size == second.size(); }));
  for (const auto& road : roads) {
    ASSERT_EQ(ksfs_open_item(d.mount, ino, 0, 0), 0);
    std::string got;
    const int32_t status = road.read(d.mount, ino, got);
    EXPECT_TRUE(status == EAGAIN || (status == 0 && got == second)) << road.name << " " << status << " " << got;
    EXPECT_EQ(full_read(d.mount, ino, got), 0) << road.name;
    EXPECT_EQ(got, second) << road.name;
    EXPECT_EQ(ksfs_close_item(d.mount, ino), 0);
    ASSERT_TRUE(settled());
  }

  // Written here: the local bytes are read, by the task road only.
  const std::string mine = "written on this computer\n";
  ASSERT_EQ(ksfs_open_item(d.mount, ino, 1, 0), 0);
  size_t written = 0;
  ASSERT_EQ(ksfs_write(d.mount, ino, 0, u8(mine), mine.size(), &written), 0);
  ASSERT_EQ(ksfs_close_item(d.mount, ino), 0);
  for (const auto& road : roads) {
    ASSERT_EQ(ksfs_open_item(d.mount, ino, 0, 0), 0);
    std::string got;
    EXPECT_EQ(road.read(d.mount, ino, got), EAGAIN) << road.name;
    EXPECT_EQ(full_read(d.mount, ino, got), 0) << road.name;
    EXPECT_EQ(got.substr(0, mine.size()), mine) << road.name;
    EXPECT_EQ(ksfs_close_item(d.mount, ino), 0);
  }
}

// What one reader's steps show of a name, as the host asks them for a first read: the
// lookup, the contents before and after the open, and the bytes read through it.
struct Shown {
  int32_t status = 0;
  uint64_t looked = 0, before = 0, after = 0;
  std::string bytes;
};

// The name's lookup: alone, or in a page of names beside `beside` (as a listing asks them).
std::pair<int32_t, KsfsAttr> looked_up(KsfsMount* mount, uint64_t parent, const std::string& name,
                                       const std::optional<std::string>& beside) {
  if (!beside) {
    Entries found;
    const int32_t status = ksfs_lookup_entry(mount, parent, u8(name), name.size(), 1, Entries::add, &found);
    if (status != 0 || found.seen.empty()) return {status == 0 ? ENOENT : status, KsfsAttr{}};
    return {0, found.seen.front().second};
  }
  const std::vector<std::string> names{*beside, name};
  const std::vector<const uint8_t*> pointers{u8(names[0]), u8(names[1])};
  const std::vector<size_t> lengths{names[0].size(), names[1].size()};
  struct Answer {
    int32_t status = ENOENT;
    KsfsAttr attr{};
    static void add(void* context, size_t index, int32_t status, const uint8_t*, size_t, const KsfsAttr* attr) {
      if (index != 1) return;
      auto* self = static_cast<Answer*>(context);
      self->status = status;
      if (status == 0) self->attr = *attr;
    }
  } answer;
  const int32_t status =
      ksfs_lookup_entries(mount, parent, pointers.data(), lengths.data(), names.size(), Answer::add, &answer);
  if (status != 0) return {status, KsfsAttr{}};
  return {answer.status, answer.attr};
}

Shown shown_steps(KsfsMount* mount, uint64_t parent, const std::string& name,
                  const std::optional<std::string>& beside = std::nullopt) {
  Shown out;
  const auto [status, attr] = looked_up(mount, parent, name, beside);
  out.status = status;
  if (out.status != 0) return out;
  out.looked = attr.size;
  int64_t mtime = 0;
  EXPECT_EQ(ksfs_getattr_contents(mount, attr.ino, &out.before, &mtime), 0);
  EXPECT_EQ(ksfs_open_item(mount, attr.ino, 0, 0), 0);
  EXPECT_EQ(ksfs_getattr_contents(mount, attr.ino, &out.after, &mtime), 0);
  std::string buf(256, '\0');
  size_t got = 0;
  EXPECT_EQ(ksfs_read(mount, attr.ino, 0, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &got), 0);
  out.bytes = buf.substr(0, got);
  EXPECT_EQ(ksfs_close_item(mount, attr.ino), 0);
  return out;
}

// A lookup, open and first read repeated on an unchanged state answer alike; a change made
// elsewhere shows on the steps after the mount shows it, and a change made here shows on
// the very next step: a write (before its handle closes), a truncation, a rename, a removal.
// Each step is taken after the name's lookup alone and after its lookup in a listing's page.
TEST(KsfsWatched, TheStepsOfAFirstReadShowEachChangeOnceItIsMade) {
  const std::string first = "hello, drive\n";
  Drive d(Drive::Files{{"hello.txt", first}, {"other.txt", "another file\n"}});
  Entries top;
  ASSERT_EQ(ksfs_readdir(d.mount, d.root, 1, Entries::add, &top), 0);
  auto expect = [&](const std::string& name, const std::string& bytes, const char* step) {
    for (const auto& beside : {std::optional<std::string>(), std::optional<std::string>("other.txt")}) {
      const Shown seen = shown_steps(d.mount, d.root, name, beside);
      const std::string how = std::string(step) + (beside ? ", in a page" : ", alone");
      EXPECT_EQ(seen.status, 0) << how;
      EXPECT_EQ(seen.looked, bytes.size()) << how;
      EXPECT_EQ(seen.before, bytes.size()) << how;
      EXPECT_EQ(seen.after, bytes.size()) << how;
      EXPECT_EQ(seen.bytes, bytes) << how;
    }
  };
  for (const char* step : {"first", "again", "and again"}) expect("hello.txt", first, step);

  // Changed elsewhere: once a lookup shows the new size, every step shows the new file.
  const std::string second = "hello again, changed elsewhere\n";
  ASSERT_TRUE(d.fake->model()->write_path("hello.txt", second).ok());
  ASSERT_TRUE(eventually([&] { return shown_steps(d.mount, d.root, "hello.txt").looked == second.size(); }));
  for (const char* step : {"changed elsewhere", "changed elsewhere, again"}) expect("hello.txt", second, step);

  // Written here: shown while the writing handle is still open, and after it closed.
  Entries found;
  ASSERT_EQ(ksfs_lookup_entry(d.mount, d.root, u8("hello.txt"), 9, 1, Entries::add, &found), 0);
  const uint64_t ino = found.seen.front().second.ino;
  const std::string mine = "written on this computer, longer than the rest\n";
  ASSERT_EQ(ksfs_open_item(d.mount, ino, 1, 0), 0);
  size_t written = 0;
  ASSERT_EQ(ksfs_write(d.mount, ino, 0, u8(mine), mine.size(), &written), 0);
  ASSERT_EQ(written, mine.size());
  expect("hello.txt", mine, "written, still open");
  ASSERT_EQ(ksfs_close_item(d.mount, ino), 0);
  expect("hello.txt", mine, "written");

  KsfsSetAttr cut{5, 0, 0, 1};
  KsfsAttr out{};
  ASSERT_EQ(ksfs_setattr(d.mount, ino, &cut, &out), 0);
  expect("hello.txt", mine.substr(0, 5), "truncated");

  ASSERT_EQ(ksfs_rename(d.mount, d.root, u8("hello.txt"), 9, d.root, u8("moved.txt"), 9, 1), 0);
  EXPECT_EQ(shown_steps(d.mount, d.root, "hello.txt").status, ENOENT);
  expect("moved.txt", mine.substr(0, 5), "renamed");

  ASSERT_EQ(ksfs_remove(d.mount, d.root, u8("moved.txt"), 9, 0, 1), 0);
  EXPECT_EQ(shown_steps(d.mount, d.root, "moved.txt").status, ENOENT);
}

TEST(KsfsWatched, AnOpenOfAnEmptyLookingFileAsksTheServiceAndGivesTheHandleUpWhenItFails) {
  Drive d(Drive::Files{{"empty.txt", ""}, {"full.txt", "content"}});
  Entries top;
  ASSERT_EQ(ksfs_readdir(d.mount, d.root, 1, Entries::add, &top), 0);
  uint64_t empty = 0, full = 0;
  for (const auto& [name, attr] : top.seen) {
    if (name == "empty.txt") empty = attr.ino;
    if (name == "full.txt") full = attr.ino;
  }
  ASSERT_NE(empty, 0u);
  auto opens = [&] {
    size_t n = 0;
    for (const auto& r : d.fake->requests()) n += r.path.ends_with("/OpenRead");
    return n;
  };
  // The service says the file is empty: the open asks once and succeeds.
  size_t before = opens();
  ASSERT_EQ(ksfs_open_item(d.mount, empty, 0, 0), 0);
  EXPECT_EQ(opens(), before + 1);
  ASSERT_EQ(ksfs_close_item(d.mount, empty), 0);
  // A file with content does not show empty: no question. A refreshing open never asks.
  before = opens();
  ASSERT_EQ(ksfs_open_item(d.mount, full, 0, 0), 0);
  ASSERT_EQ(ksfs_open_item(d.mount, empty, 0, 1), 0);
  EXPECT_EQ(opens(), before);
  ASSERT_EQ(ksfs_close_item(d.mount, empty), 0);

  // Content still not ready for a file that stayed not ready before: EIO at once, and the
  // open leaves no handle behind.
  auto binding = d.mount->store->binding(empty);
  ASSERT_TRUE(binding && *binding);
  d.mount->reader->stall("empty:" + (*binding)->node_id);
  d.fake->fault("OpenRead", {.code = grpc::StatusCode::FAILED_PRECONDITION, .message = "NOT_READY: not stored"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ksfs_open_item(d.mount, empty, 0, 0), EIO);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  auto slot = d.mount->existing_slot(empty);
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(slot->held.has_value());
  // The next open that is told the file is empty forgets it again.
  ASSERT_EQ(ksfs_open_item(d.mount, empty, 0, 0), 0);
  EXPECT_FALSE(d.mount->reader->stalled("empty:" + (*binding)->node_id));
}

}  // namespace
