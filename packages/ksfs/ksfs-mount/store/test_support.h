// Helpers shared by the store's tests: scratch folders, the sqlite3 tool as an
// independent reader of the databases, file digests and fixture databases.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/files/temporary_directory.h"
#include "store/schema.h"
#include "store/store.h"

namespace ksfs_mount::store::testing {

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// The output of the sqlite3 tool for `sql` on the database at `path`.
inline std::string sql(const std::filesystem::path& path, const std::string& statements) {
  std::string file = "/tmp/ksfs-store-sql-XXXXXX";
  int fd = ::mkstemp(file.data());
  std::string text = statements;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  std::string out = run("sqlite3 -batch '" + path.string() + "' < '" + file + "' 2>&1");
  std::filesystem::remove(file);
  return out;
}

inline std::string sha256_file(const std::filesystem::path& path) {
  return run("sha256sum < '" + path.string() + "'").substr(0, 64);
}

inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(KSFS_STORE_TESTDATA) / name;
}

// A state folder and a cache folder in a fresh scratch directory.
struct Folders {
  kest::files::TemporaryDirectory root = kest::files::TemporaryDirectory::create("ksfs-store-").value();
  std::filesystem::path state = root.path() / "state";
  std::filesystem::path cache = root.path() / "cache";
  std::filesystem::path state_db() const { return state / "state.db"; }
  std::filesystem::path cache_db() const { return cache / "cache.db"; }

  Result<std::shared_ptr<Store>> open() const {
    return Store::open(std::make_shared<RealDisk>(), state, cache);
  }
  // Writes the version-18 fixture as state.db, brought up to `version` by the steps.
  void state_at(int64_t version, const std::string& extra_sql = "") const {
    std::filesystem::create_directories(state);
    std::ifstream in(fixture("state_v18.sql"));
    ASSERT_TRUE(in) << fixture("state_v18.sql");
    std::stringstream script;
    script << in.rdbuf() << extra_sql;
    for (int64_t v = 18; v < version; ++v) {
      script << migrations()[static_cast<size_t>(v - 18)].script << "\n";
    }
    script << "PRAGMA user_version = " << version << ";\n";
    ASSERT_EQ(sql(state_db(), script.str()), "");
  }
};

}  // namespace ksfs_mount::store::testing
