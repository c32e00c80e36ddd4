// A conda channel for tests: packages built as ".conda" (a zip holding metadata.json
// and two zstd tar members) or ".tar.bz2" archives with libarchive, and each subdir's
// repodata.json, in a folder served as a file:// channel. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace conda_channel {

enum class Format { Conda, TarBz2 };

struct File {
  std::string path;     // relative to the environment, "bin/tool"
  std::string content;  // for a link: its target
  bool executable = false;
  bool link = false;
  bool fifo = false;         // a named pipe, which no package may hold
  std::string placeholder;   // the build's prefix, replaced at install
  bool binary = false;       // the placeholder is replaced within NUL-ended strings
};

struct Package {
  std::string name;
  std::string version;
  std::string build = "0";
  uint64_t build_number = 0;
  std::string subdir = "noarch";
  std::vector<std::string> depends;
  std::vector<std::string> constrains;
  int64_t timestamp_ms = 1'760'000'000'000;  // 2025-10-09
  std::vector<File> files;
  Format format = Format::Conda;
  // A noarch python package's entry points ("name = module:function"), in info/link.json.
  std::vector<std::string> entry_points;
  // More repodata fields, written as given.
  kest::json::Json extra = kest::json::Json::object();
};

class Channel {
 public:
  // A channel rooted at `root` (created when missing); `platform` is the machine's subdir.
  static kest::Result<Channel> create(std::filesystem::path root, std::string platform);

  // Builds the archive into its subdir and remembers its repodata entry; returns the
  // file name.
  kest::Result<std::string> add(const Package& package);
  // Writes repodata.json of noarch and the platform subdir (an empty index where a
  // subdir has no packages).
  kest::Result<void> publish() const;

  std::string url() const { return "file://" + root_.string(); }
  const std::filesystem::path& root() const { return root_; }
  const std::string& platform() const { return platform_; }
  // The repodata entry of a file added before.
  const kest::json::Json& entry(const std::string& fn) const { return entries_.at(fn); }

 private:
  Channel(std::filesystem::path root, std::string platform)
      : root_(std::move(root)), platform_(std::move(platform)) {}

  std::filesystem::path root_;
  std::string platform_;
  std::map<std::string, kest::json::Json> entries_;
};

// The archive bytes of `package` (index.json and paths.json in "info/", then the files).
kest::Result<std::string> build_archive(const Package& package);

}  // namespace conda_channel
