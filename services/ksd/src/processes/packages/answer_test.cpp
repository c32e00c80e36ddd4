/*
 * Checks the answer's exact text, its download total and length limit, and the mapping from errors
 * to reasons. Each test of `answer` builds a `Fixture` with its own temporary store and log, then
 * compares the returned text with the log or with the files left in the store. The expected lock
 * names are computed with the same `lock_bytes` and `lock_name` that `answer` calls, so the tests
 * hold no fixed digest.
 */
#include "answer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

// Members are initialised in the order declared, so `dir` must come first: `state` and `log` take
// their paths from it. Destruction runs backwards, so the log goes before its folder.
struct Fixture {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("answer-");
  fs::path state = dir.path();
  logs::Log log = *logs::Log::open(dir.path() / "out.log", 4096);
  Fixture() {
    ::unsetenv(kStoreVariable);
    ::mkdir((state / "packages").c_str(), 0700);
  }
  std::string output() { return *kest::files::read_bounded(dir.path() / "out.log", 1 << 20); }
};

// Has no version, which the summary shows as an empty string. `answer` only joins the folder and
// the program name, so these tests do not depend on ffmpeg being present there.
HostTool tool(std::string package) {
  return HostTool{std::move(package), std::nullopt, "/usr/bin", {{"/usr/bin/ffmpeg", 1, 2}}, {"/usr/bin"}};
}

// With no size given, the key is left out of the entry altogether, which is the case `record_size`
// has to turn into 0.
kest_conda::Record record(const std::string& name, std::optional<uint64_t> size) {
  Json entry = {{"name", name}, {"version", "1.0"}, {"build", "h0"}, {"build_number", 0}};
  if (size) entry["size"] = *size;
  return *kest_conda::Record::from_repodata(entry, name + "-1.0-h0.conda", "file:///forge", "noarch");
}

TEST(AnswerTest, HostLockSummaryNamesTheExistingProgram) {
  Fixture f;
  auto a = answer(f.state, f.log, Lock(HostLock{{tool("ffmpeg")}}));
  ASSERT_TRUE(a) << a.error().chain();
  std::string text = std::get<std::string>(*a);
  std::string name = lock_name(*lock_bytes(Lock(HostLock{{tool("ffmpeg")}})));
  // Comparing the whole string also pins the order of the keys, which a comparison of parsed JSON
  // would not.
  EXPECT_EQ(text,
            R"({"lock":")" + name +
                R"(","packages":[{"name":"ffmpeg","version":"","bytes":0,"existing":"/usr/bin/ffmpeg"}],)"
                R"("download_bytes":0})");
  EXPECT_EQ(f.output(), text + "\n");
  EXPECT_TRUE(fs::exists(f.state / "packages" / "locks" / (name + ".json")));
}

TEST(AnswerTest, DownloadBytesCountOnlyWhatIsNotCachedOrInstalled) {
  Fixture f;
  // Only "a" counts: 100 for it, nothing for "b" because its folder is in the cache, and 0 for "c"
  // because it has no size.
  Lock lock = CondaLock{{record("a", 100), record("b", 20), record("c", std::nullopt)}};
  fs::create_directories(f.state / "packages" / "cache" / "b-1.0-h0");
  auto a = answer(f.state, f.log, lock);
  ASSERT_TRUE(a) << a.error().chain();
  auto parsed = *kest::json::parse(std::get<std::string>(*a));
  EXPECT_EQ(parsed["download_bytes"], 100);
  EXPECT_EQ(parsed["packages"][1], (Json{{"name", "b"}, {"version", "1.0"}, {"bytes", 20}}));
  EXPECT_EQ(parsed["packages"][2]["bytes"], 0);

  // Installed and sealed: nothing to download.
  std::string name = parsed["lock"];
  fs::create_directories(*environment(f.state, name));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // `answer` looks for the manifest.
  std::ofstream(*manifest(f.state, name)) << R"({"lock":")" + name + R"(","executables":[]})";
  auto again = answer(f.state, f.log, lock);
  EXPECT_EQ((*kest::json::parse(std::get<std::string>(*again)))["download_bytes"], 0);

  // Sizes from the channel are summed without wrapping.
  Lock huge = CondaLock{{record("a", UINT64_MAX), record("z", 5)}};
  // Plain addition would wrap to 4 here; the total stays at UINT64_MAX instead.
  auto big = answer(f.state, f.log, huge);
  EXPECT_EQ((*kest::json::parse(std::get<std::string>(*big)))["download_bytes"], UINT64_MAX);
}

TEST(AnswerTest, AnAnswerLongerThanTheLimitIsRefusedAndStoresNoLock) {
  Fixture f;
  // Builds the expected text by hand, since the length of an answer includes the lock name as well
  // as the package name.
  auto size_with = [&](size_t name_bytes) {
    Lock l = HostLock{{tool(std::string(name_bytes, 'x'))}};
    std::string name = lock_name(*lock_bytes(l));
    return std::string(R"({"lock":")" + name + R"(","packages":[{"name":")" + std::string(name_bytes, 'x') +
                       R"(","version":"","bytes":0}],"download_bytes":0})")
        .size();
  };
  // Each further 'x' adds one byte as long as lock names have equal length, so the room left by an
  // empty name is the longest name that fits. The assertion below confirms that sum.
  size_t exact = kMaxAnswerBytes - size_with(0);
  ASSERT_EQ(size_with(exact), kMaxAnswerBytes);
  auto fits = answer(f.state, f.log, Lock(HostLock{{tool(std::string(exact, 'x'))}}));
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::get<std::string>(*fits).size(), kMaxAnswerBytes);

  // A fresh store and log are needed, because the answer that fitted has already stored a lock in
  // the first one.
  Fixture g;
  auto over = answer(g.state, g.log, Lock(HostLock{{tool(std::string(exact + 1, 'x'))}}));
  ASSERT_TRUE(over);
  EXPECT_EQ(std::get<Halt>(*over), Halt{"package_too_many"});
  EXPECT_EQ(g.output(),
            "These specs need 1 packages, too many to show for approval; check fewer at a time\n");
  // The existence test must come first: `is_empty` throws on a missing path, and a refused answer
  // need not have made the folder.
  EXPECT_FALSE(fs::exists(g.state / "packages" / "locks") && !fs::is_empty(g.state / "packages" / "locks"));
}

TEST(AnswerTest, FailureReasons) {
  struct Case {
    kest::Error error;
    Failure want;
  };
  const std::string offline = "conda-forge could not be reached";
  // The second case carries both a connection errno and a quarantine text to fix which one wins,
  // and the fifth is in upper case to show that the hash test ignores case.
  const Case cases[] = {
      {kest::Error::from_errno("connect", ECONNREFUSED).context("fetch repodata"),
       {"package_offline", offline}},
      {kest::Error::from_errno("read", ETIMEDOUT).context("PACKAGE_QUARANTINED"),
       {"package_offline", offline}},
      {kest::Error("x").set_code(std::string(kHttpConnect)).context("outer"), {"package_offline", offline}},
      {kest::Error("fetch: dns error: no such host").context("solve"), {"package_offline", offline}},
      {kest::Error("bad download: HASH MISMATCH").context("install"),
       {"package_digest_mismatch", "a download did not match the SHA-256 conda-forge lists for it"}},
      {kest::Error("PACKAGE_QUARANTINED"),
       {"package_quarantined", "a file it installed is quarantined, so something other than ksd changed it"}},
      {kest::Error("PACKAGE_PROBE_FAILED"),
       {"package_probe_failed", "a package did not start in the command jail"}},
      {kest::Error("disk broke").context("install zlib"),
       {"package_install_failed", "install zlib: disk broke"}},
      {kest::Error::from_errno("open", ENOENT),
       {"package_install_failed", "open: No such file or directory"}},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.error), c.want) << c.error.chain();
}

}  // namespace
}  // namespace ksd::processes::packages
