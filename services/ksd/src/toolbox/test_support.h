// What the toolbox's tests share: a state directory in a fresh temporary folder, small
// texts, and file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "toolbox/texts.h"

namespace ksd::toolbox::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline kest::json::Json json_of(const std::filesystem::path& path) {
  auto parsed = kest::json::parse(slurp(path));
  return parsed ? *parsed : kest::json::Json();
}

// Texts whose version is 2aa6741bc9c8a02f.
inline Texts small_texts() {
  Texts t;
  t.format = "1";
  t.uv_lock = "[]";
  t.python = "3.11.17\n";
  t.requirements = "a==1\n";
  t.build_constraints = "b==2\n";
  t.installed_size = "{\"" + std::string(platform_key()) + "\":{\"digest\":\"2aa6741bc9c8a02f\",\"steps\":[10,20,30]}}";
  return t;
}

// A private parent folder holding "state"; the toolbox goes beside it.
class StateDir {
 public:
  StateDir() : dir_(std::move(*kest::files::TemporaryDirectory::create("toolbox-test-"))) {
    std::filesystem::create_directory(state());
  }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path state() const { return dir_.path() / "state"; }

 private:
  kest::files::TemporaryDirectory dir_;
};

}  // namespace ksd::toolbox::testing
