// The FUSE host through the kernel: a small in-memory volume mounted for real, driven by
// ordinary programs and system calls. Needs root and /dev/fuse; every mount is lazily
// unmounted in teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <future>
#include <thread>

#include "harness.h"
#include "platform/fskit/host.h"
#include "platform/fskit/memory_volume.h"
#include "platform/mount/mountinfo.h"

namespace kest::platform::fskit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kest::testing::Ran;
using kest::testing::sh;

// A line of Python, for the system calls that have no program of their own here.
std::string py(const std::string& line) { return "python3 -c \"import os; " + line + "\""; }

// Waits, bounded, for a condition that the kernel brings about in its own time.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

uint64_t id_of(const ItemRef& item) {
  auto* m = dynamic_cast<MemoryItem*>(item.get());
  return m ? m->id : 0;
}

int stat_errno(const fs::path& p, struct stat* st = nullptr) {
  struct stat local {};
  return ::stat(p.c_str(), st ? st : &local) == 0 ? 0 : errno;
}

// Mounts that an earlier run of this test left when it was killed: its process is gone.
void unmount_leftovers() {
  auto all = mount::mounts();
  if (!all) return;
  auto prefix = (fs::temp_directory_path() / "kest-fskit-").string();
  for (const auto& m : *all) {
    auto point = m.point.string();
    if (!point.starts_with(prefix)) continue;
    int pid = std::atoi(point.c_str() + prefix.size());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ::umount2(point.c_str(), MNT_DETACH);
  }
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    unmount_leftovers();
    // A parameterised case's name ends in "/<n>": one folder of its own, not a folder in one.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("kest-fskit-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(dir_);
    mnt_ = dir_ / "mnt";
    fs::create_directory(mnt_);
  }
  void TearDown() override {
    host_.reset();  // lazy unmount and the end of the volume
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  HostOptions options() {
    HostOptions o;
    o.source = "kest-drive://network/3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    o.mount_point = mnt_;
    // Long enough that only a revocation makes the kernel ask again.
    o.entry_timeout = std::chrono::hours(1);
    o.attribute_timeout = std::chrono::hours(1);
    o.unload = [flag = unloaded_] { *flag = true; };
    return o;
  }

  template <class V>
  void mount(std::shared_ptr<V> volume) {
    auto host = Host::start(volume, options());
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
  }

  MemoryVolume& mount_memory(bool read_only = false) {
    volume_ = std::make_shared<MemoryVolume>(read_only);
    mount(volume_);
    return *volume_;
  }

  fs::path dir_, mnt_;
  std::shared_ptr<MemoryVolume> volume_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<bool> unloaded_ = std::make_shared<bool>(false);
};

TEST_F(MountTest, OrdinaryProgramsWorkThroughTheKernel) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto m = mnt_.string();
  auto source = dir_ / "source.txt";
  std::ofstream(source) << "hello through the kernel\n";

  ASSERT_EQ(sh("mkdir " + m + "/docs").status, 0);
  ASSERT_EQ(sh("cp " + source.string() + " " + m + "/docs/a.txt").status, 0);
  EXPECT_EQ(sh("cat " + m + "/docs/a.txt").output, "hello through the kernel\n");
  EXPECT_EQ(v.contents("docs/a.txt"), "hello through the kernel\n");
  ASSERT_EQ(sh("mv " + m + "/docs/a.txt " + m + "/docs/b.txt").status, 0);
  ASSERT_EQ(sh("cp -r " + m + "/docs " + m + "/copy").status, 0);
  EXPECT_EQ(sh("ls " + m).output, "copy\ndocs\n");
  EXPECT_EQ(sh("ls " + m + "/copy").output, "b.txt\n");
  EXPECT_EQ(v.contents("copy/b.txt"), "hello through the kernel\n");
  ASSERT_EQ(sh("ln -s b.txt " + m + "/docs/link && cat " + m + "/docs/link").output, "hello through the kernel\n");
  ASSERT_EQ(sh("rm -r " + m + "/copy").status, 0);
  EXPECT_EQ(sh("ls " + m).output, "docs\n");
  // A folder of many entries comes back whole over several kernel requests.
  ASSERT_EQ(sh("cd " + m + "/docs && seq 1 600 | sed 's/^/entry-with-a-longish-name-/' | xargs touch").status, 0);
  EXPECT_EQ(sh("ls " + m + "/docs | wc -l").output, "602\n");

  // The mount table names the source and the type; the root's number is its file id.
  auto type = mount::mounts();
  ASSERT_TRUE(type);
  bool found = false;
  for (const auto& entry : *type) {
    if (entry.point == mnt_) {
      found = true;
      EXPECT_EQ(entry.type, "kest");
      EXPECT_EQ(entry.source, "kest-drive://network/3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(sh("findmnt -n -o FSTYPE " + m).output, "fuse.kest\n");
  auto mount_options = sh("findmnt -n -o OPTIONS " + m).output;
  EXPECT_NE(mount_options.find("default_permissions"), std::string::npos) << mount_options;
  EXPECT_EQ(mount_options.find("allow_other"), std::string::npos) << mount_options;
  struct stat st {};
  ASSERT_EQ(stat_errno(mnt_, &st), 0);
  EXPECT_EQ(st.st_ino, 2u);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(m.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_FALSE(sv.f_flag & ST_RDONLY);
}

TEST_F(MountTest, ManyProgramsAtOnceGetEveryByte) {
  mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto src = (dir_ / "src").string(), m = mnt_.string();
  ASSERT_EQ(sh("mkdir " + src + " && for i in $(seq 1 12); do head -c $((i * 97531)) /dev/urandom > " + src +
               "/f$i; done").status, 0);
  ASSERT_EQ(sh("for i in $(seq 1 12); do cp " + src + "/f$i " + m + "/f$i & done; wait").status, 0);
  auto local = sh("cd " + src + " && sha256sum f* | sort");
  auto mounted = sh("cd " + m + " && sha256sum f* | sort");
  EXPECT_EQ(mounted.output, local.output);
  EXPECT_EQ(sh("cd / && for i in $(seq 1 12); do cmp " + src + "/f$i " + m + "/f$i & done; wait").output, "");
  auto c = host_->counters();
  EXPECT_EQ(c.lost_replies, 0u);
  EXPECT_EQ(c.double_replies, 0u);
}

TEST_F(MountTest, TheSourceCannotAddMountOptions) {
  auto o = options();
  o.source = "kest-drive://network/3F2504E0-4F89-11D3-9A0C-0305E82C3301,allow_other";
  auto host = Host::start(std::make_shared<MemoryVolume>(), o);
  ASSERT_TRUE(host) << host.error().message();
  host_ = std::move(*host);
  EXPECT_EQ(sh("findmnt -n -o SOURCE " + mnt_.string()).output, o.source + "\n");
  auto mount_options = sh("findmnt -n -o OPTIONS " + mnt_.string()).output;
  EXPECT_EQ(mount_options.find("allow_other"), std::string::npos) << mount_options;
}

TEST_F(MountTest, EveryRequestIsAnsweredExactlyOnce) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_EQ(sh("touch " + mnt_.string() + "/lost " + mnt_.string() + "/twice").status, 0);
  host_.reset();
  // Mount again so that the kernel knows no names yet.
  mount(volume_);

  v.lose_next("lookup");
  EXPECT_EQ(stat_errno(mnt_ / "lost"), EIO);
  EXPECT_EQ(host_->counters().lost_replies, 1u);

  v.answer_twice_next("lookup");
  EXPECT_EQ(stat_errno(mnt_ / "twice"), 0);
  EXPECT_TRUE(eventually([&] { return host_->counters().double_replies == 1; }));
  // The dropped second answer counted no lookup.
  auto node = host_->node_of(v.item_at("twice"));
  ASSERT_NE(node, 0u);
  EXPECT_EQ(host_->lookups(node), 1u);
  // Nothing else went astray.
  EXPECT_EQ(stat_errno(mnt_ / "lost"), 0);
  EXPECT_EQ(host_->counters().lost_replies, 1u);
}

// A listing carries its entries' attributes: the host looks each listed name up once,
// the stats that follow ask the volume nothing more, and they show what the kernel's own
// lookups of the same names show. The nodes count one lookup each, as a lookup's would.
TEST_F(MountTest, AListingAnswersItsNamesWithTheirAttributes) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  const std::string d = (mnt_ / "d").string();
  ASSERT_EQ(sh("mkdir " + d + " " + d + "/sub && printf abc > " + d + "/a && printf hello > " + d +
               "/b && ln -s a " + d + "/link")
                .status,
            0);
  const std::vector<std::string> names{"a", "b", "link", "sub"};
  // What each name shows, python's lstat of it: mode, size, inode, mtime, links.
  const std::string shown = "python3 -c \"import os,sys; d=sys.argv[1]; l=sorted(os.listdir(d)); print(l); "
                            "[print(n, oct(s.st_mode), s.st_size, s.st_ino, s.st_mtime_ns, s.st_nlink) for n in l "
                            "for s in [os.lstat(os.path.join(d, n))]]\" " +
                            d;
  auto by_lookups = [&] {
    host_.reset();
    mount(volume_);  // a kernel that knows no names
    std::string out;
    for (const auto& n : names) {
      auto one = sh("stat -c '%n %f %s %i %Y %h' " + d + "/" + n);
      out += one.output;
    }
    return out;
  };
  const std::string looked_up = by_lookups();

  host_.reset();
  mount(volume_);
  const uint64_t before = v.counters().lookups;
  auto listed = sh(shown);
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("['a', 'b', 'link', 'sub']"), std::string::npos) << listed.output;
  // "d" itself, then each listed name once; the lstats asked nothing more.
  EXPECT_EQ(v.counters().lookups - before, 1 + names.size());
  std::string stats;
  for (const auto& n : names) stats += sh("stat -c '%n %f %s %i %Y %h' " + d + "/" + n).output;
  EXPECT_EQ(v.counters().lookups - before, 1 + names.size());
  EXPECT_EQ(stats, looked_up);
  for (const auto& n : names) {
    auto node = host_->node_of(v.item_at("d/" + n));
    ASSERT_NE(node, 0u) << n;
    EXPECT_EQ(host_->lookups(node), 1u) << n;
  }
  // Gone from the kernel, they are reclaimed as looked-up items are.
  ASSERT_EQ(sh("rm -r " + d).status, 0);
  EXPECT_TRUE(eventually([&] { return !v.item_at("d/a") && host_->counters().reclaims >= names.size(); }));
}

TEST_F(MountTest, AForgetReclaimsAndARacingLookupKeepsTheItem) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_EQ(sh("touch " + mnt_.string() + "/gone").status, 0);
  auto gone = v.item_at("gone");
  ASSERT_TRUE(gone);
  uint64_t gone_id = id_of(gone);
  uint64_t gone_node = host_->node_of(gone);
  EXPECT_GE(gone_node, 2u);
  gone.reset();
  ASSERT_EQ(sh("rm " + mnt_.string() + "/gone").status, 0);
  // The kernel forgets the unlinked file; the host reclaims it and the node goes.
  EXPECT_TRUE(eventually([&] { return !v.has_item(gone_id); }));
  EXPECT_TRUE(eventually([&] { return host_->lookups(gone_node) == 0 && host_->counters().reclaims >= 1; }));

  // A lookup that comes in while a reclaim is on its way: the reclaim is refused.
  ASSERT_EQ(sh("touch " + mnt_.string() + "/kept").status, 0);
  auto kept = v.item_at("kept");
  uint64_t kept_id = id_of(kept);
  uint64_t kept_node = host_->node_of(kept);
  v.hold_reclaims(true);
  ASSERT_EQ(sh("rm " + mnt_.string() + "/kept").status, 0);
  ASSERT_TRUE(eventually([&] { return host_->lookups(kept_node) == 0; }));
  v.relink_behind("kept", kept_id);
  EXPECT_EQ(stat_errno(mnt_ / "kept"), 0);
  EXPECT_EQ(host_->lookups(kept_node), 1u);
  v.hold_reclaims(false);
  v.drain();
  EXPECT_EQ(v.counters().refused_reclaims, 1u);
  EXPECT_EQ(host_->counters().refused_reclaims, 1u);
  EXPECT_TRUE(v.has_item(kept_id));
  EXPECT_EQ(host_->node_of(kept), kept_node);
  // Node numbers are never used twice.
  ASSERT_EQ(sh("touch " + mnt_.string() + "/fresh").status, 0);
  EXPECT_GT(host_->node_of(v.item_at("fresh")), kept_node);
}

TEST_F(MountTest, ARevocationIsSeenByTheNextStat) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto file = mnt_ / "f";
  ASSERT_EQ(sh("printf abc > " + file.string()).status, 0);
  struct stat st {};
  ASSERT_EQ(stat_errno(file, &st), 0);
  EXPECT_EQ(st.st_size, 3);

  v.replace_contents("f", "abcdef");
  ASSERT_EQ(stat_errno(file, &st), 0);
  EXPECT_EQ(st.st_size, 3) << "the kernel answers from its cache until told otherwise";
  EXPECT_EQ(v.set_cache_state(v.item_at("f"), cache_mode_default, coherency_default, coherency_revoke), 0);
  // A revocation waits for replies still going out on the node, so it may land a moment later.
  EXPECT_TRUE(eventually([&] { return stat_errno(file, &st) == 0 && st.st_size == 6; }));
  EXPECT_EQ(sh("cat " + file.string()).output, "abcdef");

  // A revoked folder drops the names answered in it.
  v.rename_behind("f", "g");
  EXPECT_EQ(stat_errno(file), 0);
  EXPECT_EQ(v.set_cache_state(v.root(), cache_mode_default, coherency_default, coherency_revoke), 0);
  EXPECT_TRUE(eventually([&] { return stat_errno(file) == ENOENT; }));
  EXPECT_EQ(stat_errno(mnt_ / "g"), 0);
  EXPECT_GE(host_->counters().revocations, 2u);
}

TEST_F(MountTest, ARevocationWaitsForTheReplyInFlight) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_EQ(sh("touch " + mnt_.string() + "/x").status, 0);
  host_.reset();
  mount(volume_);
  auto before = host_->counters().revocations;
  // The kernel holds the folder locked for the lookup: sent at once, the revocation of
  // the folder would wait for the lookup, which waits for the volume.
  v.revoke_folder_during_next_lookup();
  EXPECT_EQ(stat_errno(mnt_ / "x"), 0);
  EXPECT_EQ(v.revocation_during_lookup(), 0);
  EXPECT_TRUE(eventually([&] { return host_->counters().revocations == before + 1; }));
  // Sent after the reply, it dropped the name just answered: the kernel asks again.
  auto lookups = v.counters().lookups;
  EXPECT_TRUE(eventually([&] {
    stat_errno(mnt_ / "x");
    return v.counters().lookups > lookups;
  }));
}

// The invalidations and revocations the host has sent.
uint64_t sent(const Host& host) {
  auto c = host.counters();
  return c.invalidations + c.revocations;
}

std::string contents_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process working inside a folder keeps its working folder while the volume invalidates
// or revokes the folder above it: the kernel asks again for the names it held there and
// keeps those the answers confirm.
TEST_F(MountTest, AWorkingFolderOutlivesItsParentsInvalidation) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto folder = mnt_ / "a" / "b";
  ASSERT_EQ(sh("mkdir -p " + folder.string() + " && printf here > " + (folder / "f").string()).status, 0);
  for (uint32_t action : {coherency_invalidate, coherency_revoke}) {
    SCOPED_TRACE(action == coherency_revoke ? "revoke" : "invalidate");
    auto ready = dir_ / "ready", out = dir_ / "out";
    fs::remove(ready);
    // Waits in a/b until told to go on, then asks for its working folder and reads a file
    // by a relative path. The interpreter is named by its path: a wrapper found on the PATH
    // may walk to the working folder by name again, which would hide a folder dropped here.
    std::string child = "cd " + folder.string() + " && touch " + ready.string() +
                        " && read line && { /usr/bin/python3 -c 'import os; print(os.getcwd())' || echo no working folder; " +
                        "cat f; } > " + out.string() + " 2>&1";
    FILE* pipe = ::popen(child.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    EXPECT_TRUE(eventually([&] { return fs::exists(ready); }));
    auto before = sent(*host_);
    EXPECT_EQ(v.set_cache_state(v.item_at("a"), cache_mode_default, coherency_default, action), 0);
    EXPECT_TRUE(eventually([&] { return sent(*host_) > before; }));
    std::fputs("go\n", pipe);
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << contents_of(out);
    EXPECT_EQ(contents_of(out), folder.string() + "\nhere");
  }
}

// After its folder is invalidated or revoked, a name changed elsewhere shows as it is now:
// renamed, removed or replaced, while a name unchanged keeps its item.
TEST_F(MountTest, NamesChangedElsewhereShowOnceTheirFolderIsInvalidated) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  for (uint32_t action : {coherency_invalidate, coherency_revoke}) {
    const std::string folder = action == coherency_revoke ? "revoked" : "invalidated";
    SCOPED_TRACE(folder);
    auto at = [&](const std::string& name) { return mnt_ / folder / name; };
    ASSERT_EQ(sh("mkdir -p " + at("kept").string() + " && touch " + at("old").string() + " " + at("gone").string() +
                 " " + at("x").string() + " " + at("y").string())
                  .status,
              0);
    std::map<std::string, uint64_t> ids;
    for (const auto* name : {"kept", "old", "gone", "x", "y"}) {
      struct stat st {};
      ASSERT_EQ(stat_errno(at(name), &st), 0) << name;
      ids[name] = st.st_ino;
    }
    v.rename_behind(folder + "/old", folder + "/new");
    v.remove_behind(folder + "/gone");
    v.rename_behind(folder + "/y", folder + "/x");
    EXPECT_EQ(stat_errno(at("old")), 0) << "the kernel answers from its cache until told otherwise";

    auto before = sent(*host_);
    EXPECT_EQ(v.set_cache_state(v.item_at(folder), cache_mode_default, coherency_default, action), 0);
    EXPECT_TRUE(eventually([&] { return sent(*host_) > before; }));
    struct Case {
      std::string name;
      int error;
      uint64_t id;  // the item expected under the name
    };
    for (const auto& c : std::vector<Case>{{"old", ENOENT, 0},
                                           {"new", 0, ids["old"]},
                                           {"gone", ENOENT, 0},
                                           {"y", ENOENT, 0},
                                           {"x", 0, ids["y"]},
                                           {"kept", 0, ids["kept"]}}) {
      SCOPED_TRACE(c.name);
      struct stat st {};
      EXPECT_TRUE(eventually([&] { return stat_errno(at(c.name), &st) == c.error; }));
      if (c.error == 0) {
        EXPECT_EQ(st.st_ino, c.id);
      }
    }
  }
}

TEST_F(MountTest, AReadOnlyVolumeMountsReadOnly) {
  mount_memory(/*read_only=*/true);
  ASSERT_NO_FATAL_FAILURE();
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mnt_.c_str(), &sv), 0);
  EXPECT_TRUE(sv.f_flag & ST_RDONLY);
  auto ran = sh("touch " + mnt_.string() + "/x");
  EXPECT_NE(ran.status, 0);
  EXPECT_NE(ran.output.find("Read-only file system"), std::string::npos) << ran.output;
  EXPECT_NE(sh("findmnt -n -o OPTIONS " + mnt_.string()).output.find("ro,"), std::string::npos);
}

TEST_F(MountTest, NamesUpTo255BytesPass) {
  mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  struct Case {
    size_t bytes;
    int error;
  } cases[] = {{255, 0}, {256, ENAMETOOLONG}};
  for (const auto& c : cases) {
    auto path = mnt_ / std::string(c.bytes, 'n');
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.bytes;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(stat_errno(path), c.error ? ENAMETOOLONG : 0) << c.bytes;
    EXPECT_EQ(::mkdir((mnt_ / (std::string(c.bytes - 1, 'd') + "x")).c_str(), 0755) == 0 ? 0 : errno, c.error);
  }
}

TEST_F(MountTest, OnlyUserAttributesPass) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto file = (mnt_ / "x").string();
  ASSERT_EQ(sh("touch " + file).status, 0);
  ASSERT_EQ(::setxattr(file.c_str(), "user.color", "blue", 4, 0), 0);
  char buffer[64] = {};
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "blue");
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", nullptr, 0), 4);
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", buffer, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  char list[64] = {};
  ASSERT_EQ(::listxattr(file.c_str(), list, sizeof list), 11);
  EXPECT_EQ(std::string(list, 11), std::string("user.color\0", 11));

  // The volume sees the name without its prefix.
  std::promise<std::string> seen;
  v.get_xattr(FileName("color"), v.item_at("x"), Context{}, [&](Answer<GetXattrResult> a) {
    seen.set_value(a ? a->value : "error");
  });
  EXPECT_EQ(seen.get_future().get(), "blue");

  struct Case {
    const char* what;
    std::function<long()> call;
    int error;
  } cases[] = {
      {"set outside user", [&] { return ::setxattr(file.c_str(), "trusted.x", "1", 1, 0); }, EOPNOTSUPP},
      {"get outside user", [&] { return ::getxattr(file.c_str(), "trusted.x", buffer, sizeof buffer); }, ENODATA},
      {"remove outside user", [&] { return ::removexattr(file.c_str(), "trusted.x"); }, EOPNOTSUPP},
      {"create existing", [&] { return ::setxattr(file.c_str(), "user.color", "red", 3, XATTR_CREATE); }, EEXIST},
      {"replace missing", [&] { return ::setxattr(file.c_str(), "user.size", "1", 1, XATTR_REPLACE); }, ENODATA},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  ASSERT_EQ(::removexattr(file.c_str(), "user.color"), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "user.color", buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(MountTest, HostDecisions) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto m = mnt_.string();
  ASSERT_EQ(sh("touch " + m + "/a " + m + "/b").status, 0);
  auto a = (mnt_ / "a").string(), b = (mnt_ / "b").string(), c = (mnt_ / "c").string();

  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"chown to another owner", [&] { return ::chown(a.c_str(), 4242, -1); }, EPERM},
      {"chown to the same owner", [&] { return ::chown(a.c_str(), ::getuid(), ::getgid()); }, 0},
      {"rename that must not replace", [&] { return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE); }, EEXIST},
      {"rename exchange", [&] { return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE); }, EINVAL},
      {"rename that must not replace, free target", [&] { return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE); }, 0},
      {"rename over a file", [&] { return ::rename(c.c_str(), b.c_str()); }, 0},
      {"fifo", [&] { return ::mkfifo((mnt_ / "fifo").c_str(), 0644); }, EPERM},
      {"hard link", [&] { return ::link(b.c_str(), (mnt_ / "hard").c_str()); }, ENOTSUP},
      {"missing name", [&] { return ::access((mnt_ / "none").c_str(), F_OK); }, ENOENT},
  };
  for (const auto& k : cases) {
    errno = 0;
    int rc = k.call();
    EXPECT_EQ(rc == 0 ? 0 : errno, k.error) << k.what;
  }
  EXPECT_EQ(sh("ls " + m).output, "b\n");

  // A sync of the root reaches the volume's synchronize, as does an fsync of a file.
  int root = ::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  EXPECT_EQ(::fsync(root), 0);
  ::close(root);
  EXPECT_EQ(v.counters().synchronizes, 1u);
  int fd = ::open(b.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(v.counters().synchronizes, 2u);
}

TEST_F(MountTest, VolumeErrorsReachTheCaller) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto m = mnt_.string();
  ASSERT_EQ(sh("mkdir " + m + "/d && echo text > " + m + "/d/f").status, 0);
  struct Case {
    const char* operation;
    int error;
    std::string command;
    std::string words;
  } cases[] = {
      // A stale listing cookie is the caller's bad argument.
      {"readdir", invalid_directory_cookie, "ls " + m + "/d", "Invalid argument"},
      {"readdir", EACCES, "ls " + m + "/d", "Permission denied"},
      {"write", EDQUOT, py("os.write(os.open('" + m + "/d/f', os.O_WRONLY | os.O_APPEND), b'more')"),
       "Disk quota exceeded"},
      {"create", EIO, "mkdir " + m + "/d/g", "Input/output error"},
      {"getxattr", EACCES, py("os.getxattr('" + m + "/d/f', 'user.x')"), "Permission denied"},
  };
  for (const auto& c : cases) {
    v.fail_next(c.operation, c.error);
    auto ran = sh(c.command);
    EXPECT_NE(ran.status, 0) << c.operation;
    EXPECT_NE(ran.output.find(c.words), std::string::npos) << c.operation << ": " << ran.output;
  }
}

TEST_F(MountTest, AShortReadStaysShort) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto f = (mnt_ / "f").string();
  ASSERT_EQ(sh("printf abcdef > " + f).status, 0);
  struct stat st {};
  ASSERT_EQ(stat_errno(f, &st), 0);
  ASSERT_EQ(st.st_size, 6);
  // The kernel still believes in six bytes; the volume has three.
  v.replace_contents("f", "abc");
  EXPECT_EQ(sh("cat " + f).output, "abc");
}

// The kernel reads ahead of a sequential reader by 1 MiB, not the 128 KiB a new
// connection's device starts with, so that a read is sent in requests of 1 MiB.
TEST_F(MountTest, TheKernelReadsAheadAMebibyte) {
  mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  struct stat st {};
  ASSERT_EQ(::stat(mnt_.c_str(), &st), 0);
  const std::string setting = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                              std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
  EXPECT_EQ(sh("cat " + setting).output, "1024\n");
}

// The kernel's pages of a file, in both forms: an unchanged file is read again from them;
// after any change the next read shows the new bytes.
class PageCacheTest : public MountTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The volume's tree, in the older form when the parameter says so.
  MemoryVolume& mount_either() {
    if (!GetParam()) return mount_memory();
    plain_ = std::make_shared<PlainMemoryVolume>();
    mount(plain_);
    return plain_->tree();
  }
  uint64_t reads() { return host_->counters().reads; }
  // The volume the host serves, which carries the cache-state calls.
  Volume& served() { return plain_ ? static_cast<Volume&>(*plain_) : static_cast<Volume&>(*volume_); }
  std::shared_ptr<PlainMemoryVolume> plain_;
};

TEST_P(PageCacheTest, AnUnchangedFileIsReadAgainFromTheKernelsPages) {
  auto& v = mount_either();
  ASSERT_NO_FATAL_FAILURE();
  auto f = (mnt_ / "f").string();
  ASSERT_EQ(sh("head -c 200000 /dev/urandom > " + f).status, 0);
  auto sum = sh("sha256sum < " + f).output;
  uint64_t first = reads();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(sh("sha256sum < " + f).output, sum);
  EXPECT_EQ(sh("cat " + f + " > /dev/null").status, 0);
  EXPECT_EQ(reads(), first) << "an unchanged file went back to the volume";
  // Pages kept at a known version: an open asks the volume's version once, after it.
  const uint64_t asked = v.counters().versions;
  EXPECT_EQ(sh("cat " + f + " > /dev/null").status, 0);
  EXPECT_EQ(v.counters().versions, asked + 1);
  // Opened for writing but not written, it stays unchanged.
  int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(sh("sha256sum < " + f).output, sum);
  EXPECT_EQ(reads(), first);
  EXPECT_EQ(v.contents("f").size(), 200000u);
}

// Each change, then the next read: never the pages from before.
TEST_P(PageCacheTest, AfterAnyChangeTheNextReadShowsTheNewBytes) {
  auto& v = mount_either();
  ASSERT_NO_FATAL_FAILURE();
  auto f = (mnt_ / "f").string();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string expected;
    // A revocation may wait for a reply still going out on the file (its release).
    bool lands_later = false;
  };
  const std::vector<Case> cases = {
      {"a change the volume shows, same size, no revocation",
       [&] { v.replace_contents("f", "BBBBBBBB"); }, "BBBBBBBB"},
      {"a change the volume cannot tell, then a revocation",
       [&] {
         v.replace_contents_unversioned("f", "CCCCCCCC");
         EXPECT_EQ(served().set_cache_state(v.item_at("f"), cache_mode_default, coherency_default, coherency_revoke), 0);
       },
       "CCCCCCCC", true},
      {"a write through the mount",
       [&] { EXPECT_EQ(sh("printf DD | dd of=" + f + " bs=1 seek=2 conv=notrunc status=none").status, 0); },
       "AADDAAAA"},
      {"a truncation through the mount",
       [&] { EXPECT_EQ(sh("truncate -s 3 " + f).status, 0); }, "AAA"},
      {"a change the volume cannot tell, then a truncation to the same size",
       [&] {
         v.replace_contents_unversioned("f", "EEEEEEEE");
         EXPECT_EQ(sh("truncate -s 8 " + f).status, 0);
       },
       "EEEEEEEE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh("printf AAAAAAAA > " + f).status, 0);
    // Twice: the second read comes from the kernel's pages.
    ASSERT_EQ(sh("cat " + f).output, "AAAAAAAA");
    uint64_t before = reads();
    ASSERT_EQ(sh("cat " + f).output, "AAAAAAAA");
    ASSERT_EQ(reads(), before);
    c.change();
    if (c.lands_later) {
      EXPECT_TRUE(eventually([&] { return sh("cat " + f).output == c.expected; }));
    }
    EXPECT_EQ(sh("cat " + f).output, c.expected);
    EXPECT_EQ(v.contents("f"), c.expected);
  }
}

// A file's first open to read stores the start of it that the volume holds ready into the
// kernel's pages: the reads after it need no request, and see the file's bytes.
TEST_F(MountTest, AFirstOpenStoresTheBytesTheVolumeHoldsReady) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  const auto src = dir_ / "src", m = mnt_;
  // Small, empty, and longer than what an open stores.
  ASSERT_EQ(sh("mkdir " + src.string() + " && head -c 5000 /dev/urandom > " + src.string() + "/small && : > " +
               src.string() + "/empty && head -c 300000 /dev/urandom > " + src.string() + "/large && cp " +
               src.string() + "/* " + m.string()).status, 0);
  // Mounted anew, the kernel has opened none of them.
  host_.reset();
  v.hold_contents(true);
  mount(volume_);
  ASSERT_NO_FATAL_FAILURE();
  const uint64_t before = host_->counters().reads;
  EXPECT_EQ(sh("cmp " + (src / "small").string() + " " + (m / "small").string()).status, 0);
  EXPECT_EQ(host_->counters().reads, before) << "the first read of a small file went to the volume";
  EXPECT_EQ(sh("cat " + (m / "empty").string()).output, "");
  EXPECT_EQ(sh("cmp " + (src / "large").string() + " " + (m / "large").string()).status, 0);
  EXPECT_GT(host_->counters().reads, before);
  // The stored pages are of the version they were stored at.
  v.replace_contents("small", "changed");
  EXPECT_EQ(sh("cat " + (m / "small").string()).output, "changed");
}

INSTANTIATE_TEST_SUITE_P(BothForms, PageCacheTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Older" : "Newer"; });

TEST_F(MountTest, TheNewerFormHearsTheLastCloseOnly) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  auto f = (mnt_ / "f").string();
  ASSERT_EQ(sh("touch " + f).status, 0);
  ASSERT_TRUE(eventually([&] { return v.counters().closes == 1; }));  // touch's own
  int r = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  int w = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(r, 0);
  ASSERT_GE(w, 0);
  ::close(r);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v.counters().closes, 1u);
  ::close(w);
  EXPECT_TRUE(eventually([&] { return v.counters().closes == 2; }));
}

TEST_F(MountTest, TheOlderFormHearsEveryCloseWithTheModesKept) {
  auto volume = std::make_shared<PlainMemoryVolume>();
  mount(volume);
  ASSERT_NO_FATAL_FAILURE();
  auto& v = volume->tree();
  auto f = (mnt_ / "f").string();
  ASSERT_EQ(sh("printf older > " + f + " && cat " + f).output, "older");
  ASSERT_TRUE(eventually([&] { return v.counters().kept_modes.size() == 2; }));
  int r = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  int w = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
  ::close(r);
  ASSERT_TRUE(eventually([&] { return v.counters().kept_modes.size() == 3; }));
  EXPECT_EQ(v.counters().kept_modes[2], uint32_t{open_write});
  ::close(w);
  ASSERT_TRUE(eventually([&] { return v.counters().kept_modes.size() == 4; }));
  EXPECT_EQ(v.counters().kept_modes[3], 0u);
  EXPECT_EQ(sh("ls " + mnt_.string()).output, "f\n");
}

TEST_F(MountTest, TheEndReclaimsWhatTheKernelHeldThenDeactivates) {
  auto& v = mount_memory();
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_EQ(sh("mkdir " + mnt_.string() + "/d && touch " + mnt_.string() + "/d/f").status, 0);
  uint64_t d = id_of(v.item_at("d")), f = id_of(v.item_at("d/f"));
  ASSERT_TRUE(v.has_item(d) && v.has_item(f));
  host_->unmount();
  EXPECT_TRUE(host_->ended());
  EXPECT_TRUE(*unloaded_);
  EXPECT_FALSE(v.has_item(d));
  EXPECT_FALSE(v.has_item(f));
  EXPECT_EQ(v.counters().unmounts, 1u);
  EXPECT_EQ(v.counters().deactivations, 1u);
  EXPECT_EQ(sh("findmnt -n " + mnt_.string()).output, "");
  EXPECT_EQ(v.contents("d/f"), "");
}

std::string first_line(const fs::path& file) {
  std::string line;
  std::getline(std::ifstream(file), line);
  return line;
}

// The ids of this process's threads that carry its own name: the host's, never the volume
// queue's, which carry names of their own.
std::set<std::string> own_threads() {
  const auto name = first_line("/proc/self/comm");
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (first_line(task.path() / "comm") == name) ids.insert(task.path().filename().string());
  return ids;
}

// Whether, once the threads that ended have left /proc, only threads of `kept` remain. A joined
// thread's entry leaves a moment after the join returns, so a count taken at once can hold it.
bool only_threads_of(const std::set<std::string>& kept) {
  return eventually([&] {
    return std::ranges::all_of(own_threads(), [&](const std::string& id) { return kept.contains(id); });
  });
}

TEST_F(MountTest, TheEndLeavesNoServingThreadBehind) {
  volume_ = std::make_shared<MemoryVolume>();
  // A sanitizer starts a thread of its own beside the first one made: that one is counted.
  std::thread([] {}).join();
  const auto before = own_threads();
  mount(volume_);
  ASSERT_NO_FATAL_FAILURE();
  auto m = mnt_.string();
  // Parallel requests, so that the host serves them on several threads.
  ASSERT_EQ(sh("for i in $(seq 1 16); do (head -c 300000 /dev/zero > " + m + "/f$i; cat " + m + "/f$i > /dev/null) & "
               "done; wait").status, 0);
  EXPECT_EQ(sh("ls " + m + " | wc -l").output, "16\n");
  // The serving threads are seen while the volume is mounted.
  EXPECT_GT(own_threads().size(), before.size());
  host_->unmount();
  EXPECT_TRUE(host_->ended());
  EXPECT_TRUE(only_threads_of(before));
}

}  // namespace
}  // namespace kest::platform::fskit
