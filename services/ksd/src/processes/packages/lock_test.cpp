/*
 * Checks that locks and manifests keep their exact bytes through a round trip, that a lock's name
 * is its digest, and that malformed text is refused with a telling error. The first two tests
 * store a lock in a temporary folder through lock_file and read it back by name. They unset
 * kStoreVariable first, so that a value set in the caller's environment plays no part. The third
 * works on text alone.
 */
#include "lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/files/temporary_directory.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

// Takes the digest from the system's own command, so that lock_name is compared with a separate
// SHA-256 and not with itself. The command prints the digest first, so the first 64 characters are
// enough.
std::string sha256sum(const fs::path& file) {
  FILE* out = ::popen(("sha256sum " + file.string()).c_str(), "r");
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, out);
  ::pclose(out);
  return std::string(buf, n);
}

kest_conda::Record record(const std::string& name) {
  // "zeta" stands before "alpha" here, yet the expected bytes below begin with "alpha", which
  // shows that the record sorts its keys.
  Json entry = {{"name", name},      {"version", "1.0"}, {"build", "h0"},
                {"build_number", 0}, {"zeta", 1},        {"alpha", "x"}};
  return *kest_conda::Record::from_repodata(entry, name + "-1.0-h0.conda", "file:///forge", "linux-64");
}

TEST(LockTest, ALockIsNamedByTheDigestOfItsBytesAndReadsBack) {
  auto dir = *kest::files::TemporaryDirectory::create("lock-");
  ::unsetenv(kStoreVariable);
  Lock lock = CondaLock{{record("zlib"), record("tool")}};
  std::string bytes = *lock_bytes(lock);
  EXPECT_TRUE(
      bytes.starts_with(R"({"Conda":[{"alpha":"x","build":"h0","build_number":0,"channel":"file:///forge",)"))
      << bytes;
  std::string name = lock_name(bytes);
  // std::ofstream does not create folders, so this must come before the write.
  fs::create_directories(dir.path() / "packages" / "locks");
  auto path = *lock_file(dir.path(), name);
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before sha256sum reads it.
  std::ofstream(path) << bytes;
  EXPECT_EQ(sha256sum(path), name);

  auto read = records(dir.path(), name);
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_EQ(read->size(), 2u);
  // "tool" sorts before "zlib" but stays second: records keep the order they were given in.
  EXPECT_EQ((*read)[1].name(), "tool");
  // Read back and written again: the same bytes.
  EXPECT_EQ(*lock_bytes(*read_lock(dir.path(), name)), bytes);

  // A well-formed name with no file behind it, so the failure comes from the file system and its
  // errno must reach the caller.
  auto missing = read_lock(dir.path(), std::string(64, 'b'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(LockTest, HostLocksAndTheirTools) {
  HostTool tool{"ffmpeg", std::nullopt, "/usr/bin", {{"/usr/bin/ffmpeg", 300, 1700000000}}, {"/usr/bin"}};
  std::string bytes = *lock_bytes(HostLock{{tool}});
  // Unlike a conda record's keys, a tool's keys stay in the order to_json adds them, with
  // "package" before "bin".
  EXPECT_EQ(bytes, R"({"Host":[{"package":"ffmpeg","version":null,"bin":"/usr/bin",)"
                   R"("executables":[["/usr/bin/ffmpeg",300,1700000000]],"roots":["/usr/bin"]}]})");
  auto parsed = parse_lock(bytes);
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_EQ(std::get<HostLock>(*parsed).tools.at(0), tool);

  auto dir = *kest::files::TemporaryDirectory::create("lock-");
  ::unsetenv(kStoreVariable);
  fs::create_directories(dir.path() / "packages" / "locks");
  std::string name = lock_name(bytes);
  std::ofstream(*lock_file(dir.path(), name)) << bytes;
  auto none = records(dir.path(), name);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto no_version = HostTool::from_json(
      *kest::json::parse(R"({"package":"ffmpeg","bin":"/usr/bin","executables":[],"roots":[]})"));
  ASSERT_TRUE(no_version) << no_version.error().chain();
  EXPECT_FALSE(no_version->version);
}

TEST(LockTest, RefusesMalformedLocksAndManifests) {
  // Each pair is a bad text and a piece of the error it must give. The search covers the whole
  // error chain, so words added by an outer call count too.
  const std::pair<std::string, std::string> locks[] = {
      {R"("Conda")", "one key"},
      {R"({"Pip":[]})", "unknown lock kind \"Pip\""},
      {R"({"Conda":[],"Host":[]})", "one key"},
      {R"({"Conda":{}})", "must be an array"},
      {R"({"Conda":[{"name":"a","version":"1","build":"0"}]})", "needs a \"fn\""},
      {R"({"Host":[{"package":"ffmpeg","bin":"/usr/bin","executables":[]}]})",
       "missing key \"HostTool.roots\""},
      {R"({"Host":[{"package":"ffmpeg","bin":"/usr/bin","executables":[["/x",1]],"roots":[]}]})",
       "[path, size, modified]"},
      {R"({"Host":[{"package":"ffmpeg","bin":"/usr/bin","executables":[["/x",-1,0]],"roots":[]}]})",
       "executables[0][1]"},
      {"{\"Conda\":[]} x", "parse"},
  };
  for (const auto& [text, reason] : locks) {
    auto lock = parse_lock(text);
    ASSERT_FALSE(lock) << text;
    EXPECT_NE(lock.error().chain().find(reason), std::string::npos) << text << ": " << lock.error().chain();
  }
  // No lock of this name exists; a manifest is checked for the form of the name only.
  std::string good = std::string(64, 'c');
  auto m = Manifest::from_json(
      *kest::json::parse(R"({"lock":")" + good + R"(","executables":[["/e/bin/x",1,2]]})"));
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(*kest::json::dump(m->to_json()),
            R"({"lock":")" + good + R"(","executables":[["/e/bin/x",1,2]]})");
  // The last text is cut short and does not parse, so value_or hands from_json the string "x",
  // which it refuses because it is not an object.
  for (const char* bad : {R"({"lock":"../x","executables":[]})", R"({"lock":"ABC","executables":[]})",
                          R"({"executables":[]})", R"({"lock":")"}) {
    EXPECT_FALSE(Manifest::from_json(kest::json::parse(bad).value_or(Json("x")))) << bad;
  }
}

}  // namespace
}  // namespace ksd::processes::packages
