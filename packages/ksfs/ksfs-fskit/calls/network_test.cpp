// Network mounts on the stateful fake file service through the C calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/xattr.h>

#include "calls/mount.h"

#include "fake_file_service.h"
#include "ksfs.h"
#include "model.h"

namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/ksfs-network-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct Service {
  TempDir seed;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  std::shared_ptr<fake_file_service::Model> model = std::make_shared<fake_file_service::Model>();
  Service() {
    std::filesystem::create_directories(seed.path / "docs");
    std::ofstream(seed.path / "hello.txt") << "hello, drive\n";
    std::ofstream(seed.path / "docs" / "a.txt") << "a";
    EXPECT_TRUE(model->seed(seed.path));
    fake_file_service::Options options;
    options.model = model;
    options.token = "secret";
    auto started = fake_file_service::FakeFileService::start(options);
    EXPECT_TRUE(started);
    fake = std::move(*started);
  }
};

struct Opening {
  std::string path, origin, bindings = R"([{"path":"/","workspace":"ws","repository":"repo"}])", token = "secret";
  double share = 1.0;
  const uint8_t* key = nullptr;
  size_t key_len = 0;
  int32_t open(KsfsMount** out, uint64_t* root) const {
    return ksfs_network_open(u8(path), path.size(), u8(origin), origin.size(), u8(bindings), bindings.size(),
                             u8(token), token.size(), share, key, key_len, u8("2.3.1"), 5, 0, 0, 0, out, root);
  }
};

struct Entries {
  std::vector<std::pair<std::string, KsfsAttr>> seen;
  static void add(void* context, const uint8_t* name, size_t len, const KsfsAttr* attr) {
    static_cast<Entries*>(context)->seen.emplace_back(std::string(reinterpret_cast<const char*>(name), len), *attr);
  }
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
  ASSERT_EQ(ksfs_readdir(mount, root, 1, Entries::add, &top), 0);
  const KsfsAttr* hello = top.find("hello.txt");
  const KsfsAttr* docs = top.find("docs");
  ASSERT_TRUE(hello && docs);
  EXPECT_EQ(hello->size, 13u);
  // One binding at "/": the binding's root is the mount's root.
  const uint64_t root_id = root == 1 ? 2 : root;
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
  EXPECT_TRUE(inner.seen.empty());
  EXPECT_EQ(ksfs_lookup_entry(mount, docs->ino, u8("a.txt"), 5, 0, Entries::add, &inner), EINPROGRESS);
  ASSERT_EQ(ksfs_list(mount, docs->ino), 0);
  ASSERT_EQ(ksfs_readdir(mount, docs->ino, 0, Entries::add, &inner), 0);
  ASSERT_EQ(inner.seen.size(), 1u);
  EXPECT_EQ(inner.seen[0].first, "a.txt");
  EXPECT_EQ(inner.seen[0].second.parent_id, docs->file_id);

  std::string bytes(64, '\0');
  size_t got = 0;
  ASSERT_EQ(ksfs_read(mount, hello->ino, 0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), &got), 0);
  EXPECT_EQ(bytes.substr(0, got), "hello, drive\n");
  EXPECT_EQ(ksfs_set_token(mount, u8("secret"), 6), 0);
  ksfs_mount_destroy(mount);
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
  ASSERT_EQ(ksfs_open_item(mount, hello->ino, 0, 0), 0);
  EXPECT_EQ(ksfs_read_cached(mount, hello->ino, 0, into, bytes.size(), &got), EAGAIN);
  ASSERT_EQ(ksfs_read(mount, hello->ino, 0, into, bytes.size(), &got), 0);
  ASSERT_EQ(bytes.substr(0, got), "hello, drive\n");
  for (int i = 0; i < 1000 && mount->reader->fetching().size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const struct {
    uint64_t offset;
    size_t len;
    std::string bytes;
  } cases[] = {{0, 64, "hello, drive\n"}, {7, 3, "dri"}, {12, 10, "\n"}, {13, 4, ""}, {100, 4, ""}};
  for (const auto& c : cases) {
    std::string out(c.len, '\0');
    got = 99;
    ASSERT_EQ(ksfs_read_cached(mount, hello->ino, c.offset, reinterpret_cast<uint8_t*>(out.data()), c.len, &got), 0)
        << c.offset;
    EXPECT_EQ(out.substr(0, got), c.bytes) << c.offset;
  }
  ASSERT_EQ(ksfs_close_item(mount, hello->ino), 0);
  EXPECT_EQ(ksfs_read_cached(mount, hello->ino, 0, into, bytes.size(), &got), EAGAIN);
  ksfs_mount_destroy(mount);
}

TEST(KsfsNetwork, RefusesBadArgumentsAndAnswersTheServicesRefusal) {
  Service service;
  TempDir drive;
  KsfsMount* mount = reinterpret_cast<KsfsMount*>(0x1);
  uint64_t root = 0;
  for (double bad : {0.0, -1.0, 1.01, std::nan("")}) {
    Opening o{drive.path.string(), service.fake->origin()};
    o.share = bad;
    EXPECT_EQ(o.open(&mount, &root), EINVAL) << bad;
    EXPECT_EQ(mount, reinterpret_cast<KsfsMount*>(0x1));
  }
  Opening keyless{drive.path.string(), service.fake->origin()};
  keyless.key_len = 3;
  EXPECT_EQ(keyless.open(&mount, &root), EINVAL);
  EXPECT_EQ(mount, nullptr);
  Opening bindings{drive.path.string(), service.fake->origin()};
  bindings.bindings = R"([{"workspace":"ws"}])";
  EXPECT_EQ(bindings.open(&mount, &root), EINVAL);
  Opening origin{drive.path.string(), "not an origin"};
  EXPECT_EQ(origin.open(&mount, &root), EINVAL);
  EXPECT_FALSE(std::filesystem::exists(drive.path / "state"));

  // A refused token is EACCES and leaves no engine holding the drive's folder.
  Opening wrong{drive.path.string(), service.fake->origin()};
  wrong.token = "wrong";
  EXPECT_EQ(wrong.open(&mount, &root), EACCES);
  EXPECT_EQ(mount, nullptr);
  Opening right{drive.path.string(), service.fake->origin()};
  ASSERT_EQ(right.open(&mount, &root), 0);
  EXPECT_EQ(ksfs_set_token(mount, u8("bad\nvalue"), 9), EINVAL);
  ksfs_mount_destroy(mount);
}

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
  EXPECT_EQ(ksfs_prepare_remove(mount, docs, u8("a.txt"), 5, 0), 0);
  Entries inner;
  ASSERT_EQ(ksfs_readdir(mount, docs, 1, Entries::add, &inner), 0);
  EXPECT_EQ(inner.seen.size(), 1u);
  EXPECT_EQ(ksfs_remove(mount, docs, u8("a.txt"), 5, 0, 1), 0);
  EXPECT_EQ(ksfs_prepare_rename(mount, root, u8("hello.txt"), 9, docs, u8("moved.txt"), 9), 0);
  EXPECT_EQ(ksfs_rename(mount, root, u8("hello.txt"), 9, docs, u8("moved.txt"), 9, 0), 0);
  Entries after;
  ASSERT_EQ(ksfs_readdir(mount, docs, 0, Entries::add, &after), 0);
  ASSERT_EQ(after.seen.size(), 1u);
  EXPECT_EQ(after.seen[0].first, "moved.txt");
  ksfs_mount_destroy(mount);
  const auto db = (drive.path / "state" / "state.db").string();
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
  EXPECT_TRUE(service.model->node_at("made"));
  ksfs_mount_destroy(mount);
}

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
  o.bindings = R"([{"path":"/Work","workspace":"ws","repository":"repo","local_only":["keep.txt"]}])";
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  ASSERT_EQ(o.open(&mount, &root), 0);
  EXPECT_EQ(root, 1u);
  // The layout's root folder: no attribute to read, none listed, none may be set.
  Names names;
  EXPECT_EQ(ksfs_getxattr(mount, root, u8("k"), 1, Names::add, &names), ENODATA);
  EXPECT_EQ(ksfs_listxattr(mount, root, Names::add, &names), 0);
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
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(list, static_cast<size_t>(n)), std::string("user.colour\0", 12));
  Names kept_names;
  ASSERT_EQ(ksfs_listxattr(mount, kept->ino, Names::add, &kept_names), 0);
  EXPECT_EQ(kept_names.seen, std::vector<std::string>{"colour"});
  ASSERT_EQ(ksfs_setxattr(mount, kept->ino, u8("colour"), 6, nullptr, 0, 3), 0);
  EXPECT_EQ(::llistxattr(host.c_str(), list, sizeof list), 0);
  ksfs_mount_destroy(mount);
}

}  // namespace
