// Network mounts on the stateful fake file service through the C calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>
#include <thread>
#include <sys/xattr.h>

#include "calls/mount.h"

#include "fake_file_service.h"
#include "ksfs.h"
#include "model.h"

namespace {

// The pointer borrows the text's storage and carries no terminator, so the length travels beside
// it in each call and the text must outlive that call.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A fresh folder for one test, removed with its whole tree when the object goes out of scope. A
// copy would remove the same tree a second time, so instances stay where they are declared.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place and returns the same buffer, so the pattern
    // has to be a writable array and not a pointer to a literal.
    char pattern[] = "/tmp/ksfs-network-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A running fake service whose model is filled from a seeded folder. The tests keep the model as
// well as the service, so they can look for a published node directly. The seeded sizes are relied
// on later: "hello, drive\n" is 13 bytes and docs/a.txt is 1.
struct Service {
  TempDir seed;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  std::shared_ptr<fake_file_service::Model> model = std::make_shared<fake_file_service::Model>();
  Service() {
    std::filesystem::create_directories(seed.path / "docs");
    std::ofstream(seed.path / "hello.txt") << "hello, drive\n";
    std::ofstream(seed.path / "docs" / "a.txt") << "a";
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from the enclosing function
    // in a way a constructor does not allow.
    EXPECT_TRUE(model->seed(seed.path));
    fake_file_service::Options options;
    options.model = model;
    // Must equal the default token of Opening, or an open with the defaults is refused.
    options.token = "secret";
    auto started = fake_file_service::FakeFileService::start(options);
    EXPECT_TRUE(started);
    fake = std::move(*started);
  }
};

// The arguments of one open, as an aggregate: a test gives path and origin by position and changes
// just the field it is about. The default share of 1.0 is accepted while 1.01 is refused.
struct Opening {
  std::string path, origin, bindings = R"([{"path":"/","workspace":"ws","repository":"repo"}])", token = "secret";
  double share = 1.0;
  const uint8_t* key = nullptr;
  size_t key_len = 0;
  int32_t open(KsfsMount** out, uint64_t* root) const {
    // A null key with length 0 counts as absent, because optional_text returns before it looks at
    // the pointer. The version is the 5 bytes of "2.3.1", and the three zeros leave the mount
    // writable with both other switches off.
    return ksfs_network_open(u8(path), path.size(), u8(origin), origin.size(), u8(bindings), bindings.size(),
                             u8(token), token.size(), share, key, key_len, u8("2.3.1"), 5, 0, 0, 0, out, root);
  }
};

// Collects what a listing or lookup reports. The C interface takes a plain function pointer, so
// `add` is static and finds its object through `context`. Name and record are copied, so they stay
// usable after the call returns.
struct Entries {
  std::vector<std::pair<std::string, KsfsAttr>> seen;
  static void add(void* context, const uint8_t* name, size_t len, const KsfsAttr* attr) {
    static_cast<Entries*>(context)->seen.emplace_back(std::string(reinterpret_cast<const char*>(name), len), *attr);
  }
  // The result points into `seen`: another entry added to the same object may move it. It is null
  // when the name is missing, so callers assert it before use.
  const KsfsAttr* find(const std::string& name) const {
    for (const auto& [n, a] : seen)
      if (n == name) return &a;
    return nullptr;
  }
};

TEST(KsfsNetwork, ListsReadsAndWaitsForUnlistedFolders) {
  Service service;
  TempDir drive;
  Opening o{drive.path.string(), service.fake->origin()};
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  ASSERT_EQ(o.open(&mount, &root), 0);

  Entries top;
  // With the flag 1 the call may wait for the folder's listing; with 0, as used further down, an
  // unlisted folder is answered with EINPROGRESS.
  ASSERT_EQ(ksfs_readdir(mount, root, 1, Entries::add, &top), 0);
  const KsfsAttr* hello = top.find("hello.txt");
  const KsfsAttr* docs = top.find("docs");
  ASSERT_TRUE(hello && docs);
  EXPECT_EQ(hello->size, 13u);
  // One binding at "/": the binding's root is the mount's root.
  const uint64_t root_id = root == 1 ? 2 : root;
  // The identifiers given to the host depend on the root's inode. With root 1 they are shifted up
  // by one, so the root is 2 and an inode 5 becomes 6. With another root, say 7, inode and
  // identifier are the same.
  EXPECT_EQ(hello->file_id, root == 1 ? hello->ino + 1 : hello->ino);
  EXPECT_EQ(hello->parent_id, root_id);
  EXPECT_EQ(docs->kind, KSFS_KIND_DIRECTORY);
  KsfsAttr root_attr{};
  ASSERT_EQ(ksfs_getattr(mount, root, &root_attr), 0);
  EXPECT_EQ(root_attr.file_id, root_id);
  EXPECT_EQ(root_attr.parent_id, 1u);

  // A folder never listed answers EINPROGRESS without waiting, until it is listed.
  Entries inner;
  EXPECT_EQ(ksfs_readdir(mount, docs->ino, 0, Entries::add, &inner), EINPROGRESS);
  // The same collector is used again once the folder is listed, so an entry added by a refused
  // call would also break the count of one below.
  EXPECT_TRUE(inner.seen.empty());
  EXPECT_EQ(ksfs_lookup_entry(mount, docs->ino, u8("a.txt"), 5, 0, Entries::add, &inner), EINPROGRESS);
  ASSERT_EQ(ksfs_list(mount, docs->ino), 0);
  ASSERT_EQ(ksfs_readdir(mount, docs->ino, 0, Entries::add, &inner), 0);
  ASSERT_EQ(inner.seen.size(), 1u);
  EXPECT_EQ(inner.seen[0].first, "a.txt");
  // Compared with the folder's file_id and not its ino, because parent_id uses the host numbering,
  // which can be shifted by one.
  EXPECT_EQ(inner.seen[0].second.parent_id, docs->file_id);

  std::string bytes(64, '\0');
  size_t got = 0;
  ASSERT_EQ(ksfs_read(mount, hello->ino, 0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &got), 0);
  // The buffer is larger than the file, so the text is cut to the count the read reported before
  // it is compared; the rest is still zero bytes.
  EXPECT_EQ(bytes.substr(0, got), "hello, drive\n");
  EXPECT_EQ(ksfs_set_token(mount, u8("secret"), 6), 0);
  ksfs_mount_destroy(mount);
}

// One answer of a lookup: the status, then the entry as the callback gave it.
struct LookedUp {
  // Starts at a value that is neither success nor an errno, so a name whose answer never arrived
  // cannot pass for an answered one.
  int32_t status = -1;
  std::string name;
  KsfsAttr attr{};
  // Compares the inode numbers too, so two drives agree only if they numbered their items alike.
  // For a refused name the text and record keep their initial values, and the status alone
  // decides.
  friend bool operator==(const LookedUp& a, const LookedUp& b) {
    return a.status == b.status && a.name == b.name && a.attr.ino == b.attr.ino && a.attr.parent == b.attr.parent &&
           a.attr.file_id == b.attr.file_id && a.attr.parent_id == b.attr.parent_id && a.attr.size == b.attr.size &&
           a.attr.mtime_ns == b.attr.mtime_ns && a.attr.mode == b.attr.mode && a.attr.kind == b.attr.kind;
  }
  // gtest prints through this when a comparison fails. It shows fewer fields than equality checks,
  // so two answers that differ only in mtime_ns, for example, print the same.
  friend std::ostream& operator<<(std::ostream& out, const LookedUp& l) {
    return out << l.status << " '" << l.name << "' ino " << l.attr.ino << " size " << l.attr.size << " kind "
               << l.attr.kind;
  }
};

// The reference answers: one call for each name, without waiting. Refused names are kept in the
// result too, so position i always belongs to names[i].
std::vector<LookedUp> one_by_one(KsfsMount* mount, uint64_t parent, const std::vector<std::string>& names) {
  std::vector<LookedUp> out;
  for (const auto& name : names) {
    Entries found;
    LookedUp one;
    one.status =
        ksfs_lookup_entry(mount, parent, name.empty() ? u8(".") : u8(name), name.size(), 0, Entries::add, &found);
    // The callback must run exactly once on success and not at all on a refusal.
    EXPECT_EQ(found.seen.size(), one.status == 0 ? 1u : 0u) << name;
    if (!found.seen.empty()) {
      one.name = found.seen[0].first;
      one.attr = found.seen[0].second;
    }
    out.push_back(one);
  }
  return out;
}

// Asks for all names in one call and returns the answers in the order of `names`. The pointer
// array borrows from those strings, which the caller keeps alive throughout.
std::vector<LookedUp> together(KsfsMount* mount, uint64_t parent, const std::vector<std::string>& names) {
  std::vector<const uint8_t*> pointers;
  std::vector<size_t> lengths;
  for (const auto& name : names) {
    pointers.push_back(name.empty() ? u8(".") : u8(name));
    lengths.push_back(name.size());
  }
  // Answers are stored by the index the callback receives, so their order of arrival does not
  // matter. Both vectors are sized before the call because `add` never grows them; an index out of
  // range throws at the first at().
  struct Answers {
    std::vector<LookedUp> values;
    std::vector<int> calls;
    static void add(void* context, size_t index, int32_t status, const uint8_t* name, size_t len,
                    const KsfsAttr* attr) {
      auto* self = static_cast<Answers*>(context);
      ++self->calls.at(index);
      self->values.at(index).status = status;
      // Name and record are read only for a found entry; for a refusal just the status is taken.
      if (status == 0) {
        self->values[index].name.assign(reinterpret_cast<const char*>(name), len);
        self->values[index].attr = *attr;
      }
    }
  } answers;
  answers.values.resize(names.size());
  answers.calls.resize(names.size());
  // The call as a whole returns 0 even when single names are refused; those refusals arrive
  // through the callback. The counters then catch a name answered twice or not at all.
  EXPECT_EQ(ksfs_lookup_entries(mount, parent, pointers.data(), lengths.data(), names.size(), Answers::add, &answers),
            0);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(answers.calls[i], 1) << names[i];
  return answers.values;
}

// Two drives over one service, asked the same names in the same order: one name by name,
// the other all at once. Every answer agrees (the nodes numbered alike), before the
// folder is listed (each waits for the listing) and after, with names missing, in
// another case, repeated, empty or not text, and the same names asked again.
TEST(KsfsNetwork, ALookupOfManyNamesAnswersEachAsItsOwnLookupWould) {
  Service service;
  TempDir one_drive, all_drive;
  Opening one_opening{one_drive.path.string(), service.fake->origin()};
  Opening all_opening{all_drive.path.string(), service.fake->origin()};
  KsfsMount* one = nullptr;
  KsfsMount* all = nullptr;
  uint64_t one_root = 0, all_root = 0;
  ASSERT_EQ(one_opening.open(&one, &one_root), 0);
  ASSERT_EQ(all_opening.open(&all, &all_root), 0);
  // The answers are compared with their inode numbers, so both drives must start from the same
  // root and get the same calls in the same order. A call made on just one of them could make the
  // numbering drift apart.
  ASSERT_EQ(one_root, all_root);
  Entries one_top, all_top;
  ASSERT_EQ(ksfs_readdir_names(one, one_root, 1, Entries::add, &one_top), 0);
  ASSERT_EQ(ksfs_readdir_names(all, all_root, 1, Entries::add, &all_top), 0);
  const KsfsAttr* docs = one_top.find("docs");
  ASSERT_TRUE(docs && all_top.find("docs"));
  ASSERT_EQ(docs->ino, all_top.find("docs")->ino);

  const std::vector<std::string> inner{"a.txt", "nope", "A.TXT"};
  auto waiting = one_by_one(one, docs->ino, inner);
  EXPECT_EQ(waiting[0].status, EINPROGRESS);
  EXPECT_EQ(together(all, docs->ino, inner), waiting);
  ASSERT_EQ(ksfs_list(one, docs->ino), 0);
  ASSERT_EQ(ksfs_list(all, docs->ino), 0);
  auto listed = one_by_one(one, docs->ino, inner);
  EXPECT_EQ(listed[0].status, 0);
  EXPECT_EQ(listed[0].name, "a.txt");
  EXPECT_EQ(listed[0].attr.size, 1u);
  EXPECT_EQ(listed[1].status, ENOENT);
  EXPECT_EQ(together(all, docs->ino, inner), listed);

  // "HELLO.TXT" is answered with the stored spelling "hello.txt". The last name is two bytes that
  // cannot occur in UTF-8, which gives EINVAL and not ENOENT. The repeated and the empty name have
  // no fixed expectation here, only that both ways of asking agree.
  const std::vector<std::string> top{"hello.txt", "HELLO.TXT", "docs", "missing", "hello.txt", "", "\xff\xfe"};
  auto answered = one_by_one(one, one_root, top);
  EXPECT_EQ(answered[0].status, 0);
  EXPECT_EQ(answered[0].attr.size, 13u);
  EXPECT_EQ(answered[1].name, "hello.txt");
  EXPECT_EQ(answered[2].attr.kind, KSFS_KIND_DIRECTORY);
  EXPECT_EQ(answered[3].status, ENOENT);
  EXPECT_EQ(answered[6].status, EINVAL);
  EXPECT_EQ(together(all, all_root, top), answered);
  // Asked again, once everything was bound: the same.
  EXPECT_EQ(together(all, all_root, top), one_by_one(one, one_root, top));
  // No names at all is a valid request that succeeds with no answers, while null arrays with a
  // count of 1 are refused.
  EXPECT_EQ(together(all, all_root, {}), std::vector<LookedUp>());
  EXPECT_EQ(ksfs_lookup_entries(all, all_root, nullptr, nullptr, 1, nullptr, nullptr), EINVAL);
  ksfs_mount_destroy(one);
  ksfs_mount_destroy(all);
}

TEST(KsfsNetwork, ReadsThatNeverWaitAnswerOnlyFromVerifiedChunks) {
  Service service;
  TempDir drive;
  Opening o{drive.path.string(), service.fake->origin()};
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  ASSERT_EQ(o.open(&mount, &root), 0);
  Entries top;
  ASSERT_EQ(ksfs_readdir(mount, root, 1, Entries::add, &top), 0);
  const KsfsAttr* hello = top.find("hello.txt");
  ASSERT_TRUE(hello);
  std::string bytes(64, '\0');
  auto* into = reinterpret_cast<uint8_t*>(bytes.data());
  size_t got = 0;
  EXPECT_EQ(ksfs_read_cached(mount, hello->ino, 0, into, bytes.size(), nullptr), EINVAL);
  // Not open, then open but never read: nothing cached to answer from.
  EXPECT_EQ(ksfs_read_cached(mount, hello->ino, 0, into, bytes.size(), &got), EAGAIN);
  KsfsView* none = nullptr;
  EXPECT_EQ(ksfs_view_cached(mount, hello->ino, 0, bytes.size(), &none), EAGAIN);
  ASSERT_EQ(ksfs_open_item(mount, hello->ino, 0, 0), 0);
  EXPECT_EQ(ksfs_read_cached(mount, hello->ino, 0, into, bytes.size(), &got), EAGAIN);
  ASSERT_EQ(ksfs_read(mount, hello->ino, 0, into, bytes.size(), &got), 0);
  ASSERT_EQ(bytes.substr(0, got), "hello, drive\n");
  // Waits up to 1000 times 5 ms, about five seconds, until the reader has no fetch in progress.
  // Running out of time is not reported here; the cached reads below would fail instead.
  for (int i = 0; i < 1000 && mount->reader->fetching().size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // "hello, " fills offsets 0 to 6, so 3 bytes from 7 are "dri", and 10 bytes from 12 give just
  // the final newline. Offset 13 is the end and 100 lies past it: both succeed with no bytes,
  // unlike EAGAIN, which means not cached.
  const struct {
    uint64_t offset;
    size_t len;
    std::string bytes;
  } cases[] = {{0, 64, "hello, drive\n"}, {7, 3, "dri"}, {12, 10, "\n"}, {13, 4, ""}, {100, 4, ""}};
  for (const auto& c : cases) {
    std::string out(c.len, '\0');
    // A value no case expects: if the call left it alone, the cut for offset 13 would keep four
    // zero bytes and differ from the empty text.
    got = 99;
    ASSERT_EQ(ksfs_read_cached(mount, hello->ino, c.offset, reinterpret_cast<uint8_t*>(out.data()), c.len, &got), 0)
        << c.offset;
    EXPECT_EQ(out.substr(0, got), c.bytes) << c.offset;
    // The mapped road: the same bytes as slices.
    KsfsView* view = nullptr;
    ASSERT_EQ(ksfs_view_cached(mount, hello->ino, c.offset, c.len, &view), 0) << c.offset;
    size_t count = 0;
    const KsfsSlice* slices = ksfs_view_slices(view, &count);
    std::string joined;
    // The range may come in several slices, so they are joined in order, and copied before the
    // view they came from is released.
    for (size_t i = 0; i < count; ++i) joined.append(reinterpret_cast<const char*>(slices[i].data), slices[i].len);
    EXPECT_EQ(joined, c.bytes) << c.offset;
    ksfs_view_release(view);
  }
  EXPECT_EQ(ksfs_view_cached(mount, hello->ino, 0, 4, nullptr), EINVAL);
  ASSERT_EQ(ksfs_close_item(mount, hello->ino), 0);
  // The chunk has been read by now, yet closing the item is enough to bring back EAGAIN.
  EXPECT_EQ(ksfs_read_cached(mount, hello->ino, 0, into, bytes.size(), &got), EAGAIN);
  // A non-null marker that is never dereferenced; it shows that a refused call itself resets the
  // result to null.
  KsfsView* closed = reinterpret_cast<KsfsView*>(0x1);
  EXPECT_EQ(ksfs_view_cached(mount, hello->ino, 0, 4, &closed), EAGAIN);
  EXPECT_EQ(closed, nullptr);
  ksfs_mount_destroy(mount);
}

TEST(KsfsNetwork, RefusesBadArgumentsAndAnswersTheServicesRefusal) {
  Service service;
  TempDir drive;
  KsfsMount* mount = reinterpret_cast<KsfsMount*>(0x1);
  uint64_t root = 0;
  // The share is checked before the result pointer is cleared, so the marker must survive these
  // refusals, while later ones leave null. NaN needs its own case because ordered comparisons with
  // it are false.
  for (double bad : {0.0, -1.0, 1.01, std::nan("")}) {
    Opening o{drive.path.string(), service.fake->origin()};
    o.share = bad;
    EXPECT_EQ(o.open(&mount, &root), EINVAL) << bad;
    EXPECT_EQ(mount, reinterpret_cast<KsfsMount*>(0x1));
  }
  Opening keyless{drive.path.string(), service.fake->origin()};
  // A null pointer with a non-zero length is not an absent key: it goes on to the full text check,
  // which refuses it.
  keyless.key_len = 3;
  EXPECT_EQ(keyless.open(&mount, &root), EINVAL);
  EXPECT_EQ(mount, nullptr);
  Opening bindings{drive.path.string(), service.fake->origin()};
  bindings.bindings = R"([{"workspace":"ws"}])";
  EXPECT_EQ(bindings.open(&mount, &root), EINVAL);
  Opening origin{drive.path.string(), "not an origin"};
  EXPECT_EQ(origin.open(&mount, &root), EINVAL);
  // The refusals up to here come before the store is opened, so they must leave no state in the
  // drive's folder.
  EXPECT_FALSE(std::filesystem::exists(drive.path / "state"));

  // A refused token is EACCES and leaves no engine holding the drive's folder.
  Opening wrong{drive.path.string(), service.fake->origin()};
  // This token is well formed, so it is refused only when the bindings are resolved with the
  // service, after the store was opened. The next open uses the same folder and succeeds only if
  // that store was closed again.
  wrong.token = "wrong";
  EXPECT_EQ(wrong.open(&mount, &root), EACCES);
  EXPECT_EQ(mount, nullptr);
  Opening right{drive.path.string(), service.fake->origin()};
  ASSERT_EQ(right.open(&mount, &root), 0);
  // The value is valid UTF-8 and passes the argument check; it is the client that turns down the
  // line break.
  EXPECT_EQ(ksfs_set_token(mount, u8("bad\nvalue"), 9), EINVAL);
  ksfs_mount_destroy(mount);
}

// Returns the command's standard output. Its exit status is dropped and a failed start gives an
// empty text, so a missing tool shows up as a mismatch in the caller's comparison.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

TEST(KsfsNetwork, RemovesWaitForTheFolderListingAndBecomeIntents) {
  Service service;
  // The service applies no edit during the test, so the changes stay intents.
  service.fake->fault("ApplyEdits", {.code = grpc::StatusCode::UNAVAILABLE, .message = "busy", .times = 100000});
  TempDir drive;
  Opening o{drive.path.string(), service.fake->origin()};
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  ASSERT_EQ(o.open(&mount, &root), 0);
  Entries top;
  ASSERT_EQ(ksfs_lookup_entry(mount, root, u8("docs"), 4, 1, Entries::add, &top), 0);
  const uint64_t docs = top.seen.at(0).second.ino;
  // Not listed yet: without waiting the removal answers EINPROGRESS and changes nothing.
  EXPECT_EQ(ksfs_remove(mount, docs, u8("a.txt"), 5, 0, 0), EINPROGRESS);
  // The prepare step succeeds where the removal could not, and changes nothing itself: a.txt is
  // still listed right after it.
  EXPECT_EQ(ksfs_prepare_remove(mount, docs, u8("a.txt"), 5, 0), 0);
  Entries inner;
  ASSERT_EQ(ksfs_readdir(mount, docs, 1, Entries::add, &inner), 0);
  EXPECT_EQ(inner.seen.size(), 1u);
  EXPECT_EQ(ksfs_remove(mount, docs, u8("a.txt"), 5, 0, 1), 0);
  EXPECT_EQ(ksfs_prepare_rename(mount, root, u8("hello.txt"), 9, docs, u8("moved.txt"), 9), 0);
  EXPECT_EQ(ksfs_rename(mount, root, u8("hello.txt"), 9, docs, u8("moved.txt"), 9, 0), 0);
  Entries after;
  // Both changes show in the listing at once, although the service has applied neither.
  ASSERT_EQ(ksfs_readdir(mount, docs, 0, Entries::add, &after), 0);
  ASSERT_EQ(after.seen.size(), 1u);
  EXPECT_EQ(after.seen[0].first, "moved.txt");
  // Destroying the mount closes the store, so the database is read below with no engine using it.
  ksfs_mount_destroy(mount);
  const auto db = (drive.path / "state" / "state.db").string();
  // coalesce turns a missing name into an empty text, so the delete, which has no target, ends in
  // a bare separator. Sorting by seq checks that the intents kept the order of the calls.
  EXPECT_EQ(shell("sqlite3 " + db + " \"SELECT op, coalesce(name, ''), coalesce(to_name, '') FROM intents ORDER BY seq\""),
            "delete|a.txt|\nmove|hello.txt|moved.txt\n");
}

TEST(KsfsNetwork, ChangesArePublishedToTheService) {
  Service service;
  TempDir drive;
  Opening o{drive.path.string(), service.fake->origin()};
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  ASSERT_EQ(o.open(&mount, &root), 0);
  KsfsCreate request{root, u8("made"), 4, nullptr, 0, 0755, KSFS_KIND_DIRECTORY};
  KsfsAttr made{};
  ASSERT_EQ(ksfs_create(mount, &request, &made), 0);
  // The mount's write-back publishes the new folder.
  for (int i = 0; i < 200 && !service.model->node_at("made"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above also ends after 200 waits of 50 ms, about ten seconds, so the node is checked
  // once more. The mount is destroyed only afterwards, since it does the publishing.
  EXPECT_TRUE(service.model->node_at("made"));
  ksfs_mount_destroy(mount);
}

TEST(KsfsNetwork, AnFsyncOfAnOpenFileIsAnsweredAndItsBytesStillReachTheService) {
  Service service;
  TempDir drive;
  Opening o{drive.path.string(), service.fake->origin()};
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  ASSERT_EQ(o.open(&mount, &root), 0);
  KsfsCreate request{root, u8("log.txt"), 7, nullptr, 0, 0644, KSFS_KIND_FILE};
  KsfsAttr made{};
  ASSERT_EQ(ksfs_create(mount, &request, &made), 0);
  ASSERT_EQ(ksfs_open_item(mount, made.ino, 1, 0), 0);
  size_t written = 0;
  ASSERT_EQ(ksfs_write(mount, made.ino, 0, u8("first line\n"), 11, &written), 0);
  EXPECT_EQ(ksfs_sync_writes(mount), 0);
  // The first write was 11 bytes, so offset 11 appends. Both syncs happen while the item is still
  // open, and the read that follows must return all 18 bytes.
  ASSERT_EQ(ksfs_write(mount, made.ino, 11, u8("second\n"), 7, &written), 0);
  EXPECT_EQ(ksfs_sync_writes(mount), 0);
  uint8_t back[32] = {};
  size_t got = 0;
  ASSERT_EQ(ksfs_read(mount, made.ino, 0, back, sizeof back, &got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), got), "first line\nsecond\n");
  ASSERT_EQ(ksfs_close_item(mount, made.ino), 0);
  // Captured in the engine's own time once closed, then published.
  for (int i = 0; i < 200 && !service.model->node_at("log.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(service.model->node_at("log.txt"));
  ksfs_mount_destroy(mount);
}

// Takes attribute names from a listing and the value from a single get, since both calls use the
// same callback shape.
struct Names {
  std::vector<std::string> seen;
  static void add(void* context, const uint8_t* bytes, size_t len) {
    static_cast<Names*>(context)->seen.emplace_back(reinterpret_cast<const char*>(bytes), len);
  }
};

TEST(KsfsNetwork, LayoutFoldersHaveNoAttributesAndKeptItemsKeepThemOnTheHost) {
  Service service;
  TempDir drive;
  Opening o{drive.path.string(), service.fake->origin()};
  // Mounted below "/", the binding needs a layout folder of its own, so the mount keeps inode 1 as
  // its root instead of taking over the binding's root.
  o.bindings = R"([{"path":"/Work","workspace":"ws","repository":"repo","local_only":["keep.txt"]}])";
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  ASSERT_EQ(o.open(&mount, &root), 0);
  EXPECT_EQ(root, 1u);
  // The layout's root folder: no attribute to read, none listed, none may be set.
  Names names;
  EXPECT_EQ(ksfs_getxattr(mount, root, u8("k"), 1, Names::add, &names), ENODATA);
  EXPECT_EQ(ksfs_listxattr(mount, root, Names::add, &names), 0);
  // Checks both calls above, and the same collector must still be empty when the value "blue" is
  // read into it later.
  EXPECT_TRUE(names.seen.empty());
  EXPECT_EQ(ksfs_setxattr(mount, root, u8("k"), 1, u8("v"), 1, 0), EACCES);

  Entries top;
  ASSERT_EQ(ksfs_lookup_entry(mount, root, u8("Work"), 4, 1, Entries::add, &top), 0);
  const uint64_t work = top.seen.at(0).second.ino;
  Entries listed;
  ASSERT_EQ(ksfs_readdir(mount, work, 1, Entries::add, &listed), 0);
  // A kept item: its bytes and attributes live on a host file of the drive's folder,
  // its attributes only as user attributes.
  KsfsCreate request{work, u8("keep.txt"), 8, nullptr, 0, 0644, KSFS_KIND_FILE};
  KsfsAttr made{};
  ASSERT_EQ(ksfs_create(mount, &request, &made), 0);
  const KsfsAttr* kept = &made;
  // A kept item is recognised by bit 62 of its inode number. The constant is widened to 64 bits
  // first, because shifting a plain int that far is undefined.
  ASSERT_NE(kept->ino & (uint64_t{1} << 62), 0u);
  KsfsAttr again{};
  ASSERT_EQ(ksfs_getattr(mount, kept->ino, &again), 0);
  EXPECT_EQ(again.ino, kept->ino);
  size_t written = 0;
  ASSERT_EQ(ksfs_write(mount, kept->ino, 0, u8("kept bytes"), 10, &written), 0);
  EXPECT_EQ(written, 10u);
  std::string back(32, '\0');
  size_t got = 0;
  ASSERT_EQ(ksfs_read(mount, kept->ino, 0, reinterpret_cast<uint8_t*>(back.data()), back.size(), &got), 0);
  EXPECT_EQ(back.substr(0, got), "kept bytes");
  // The last argument picks the rule: 1 creates and answers EEXIST for a present name, 2 replaces
  // and answers ENODATA for a missing one, and 3 with no value removes the attribute.
  ASSERT_EQ(ksfs_setxattr(mount, kept->ino, u8("colour"), 6, u8("blue"), 4, 1), 0);
  EXPECT_EQ(ksfs_setxattr(mount, kept->ino, u8("colour"), 6, u8("red"), 3, 1), EEXIST);
  EXPECT_EQ(ksfs_setxattr(mount, kept->ino, u8("shape"), 5, u8("x"), 1, 2), ENODATA);
  ASSERT_EQ(ksfs_getxattr(mount, kept->ino, u8("colour"), 6, Names::add, &names), 0);
  EXPECT_EQ(names.seen, std::vector<std::string>{"blue"});
  std::filesystem::path host;
  for (const auto& e : std::filesystem::recursive_directory_iterator(drive.path))
    if (e.path().filename() == "keep.txt") host = e.path();
  ASSERT_FALSE(host.empty());
  char list[256];
  const ssize_t n = ::llistxattr(host.c_str(), list, sizeof list);
  // Must hold before the cast below, because a failure is -1 and would become an enormous length.
  ASSERT_GT(n, 0);
  // The host lists names one after another, each ended by a zero byte: 11 characters plus that
  // byte make 12. The explicit length keeps the zero byte, and the mount's own listing drops the
  // "user." prefix.
  EXPECT_EQ(std::string(list, static_cast<size_t>(n)), std::string("user.colour\0", 12));
  Names kept_names;
  ASSERT_EQ(ksfs_listxattr(mount, kept->ino, Names::add, &kept_names), 0);
  EXPECT_EQ(kept_names.seen, std::vector<std::string>{"colour"});
  ASSERT_EQ(ksfs_setxattr(mount, kept->ino, u8("colour"), 6, nullptr, 0, 3), 0);
  // 0 is an empty list and not an error, so the file is still there and has lost its last
  // attribute.
  EXPECT_EQ(::llistxattr(host.c_str(), list, sizeof list), 0);
  ksfs_mount_destroy(mount);
}

}  // namespace
