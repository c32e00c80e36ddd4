// A conda repodata record kept whole: every field of the channel's entry, unknown ones
// too, with its file name, download URL and channel, in one key order (sorted), so one
// record always writes the same bytes. Typed views of the fields the solver reads.
// Immutable after construction; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "version.h"

namespace kest_conda {

class Record {
 public:
  // A repodata entry named `fn` in the subdir `subdir` of `channel` (a URL ending
  // without "/"). Adds "fn", "url", "channel" and, when the entry lacks it, "subdir".
  static kest::Result<Record> from_repodata(kest::json::Json entry, std::string_view fn,
                                            std::string_view channel, std::string_view subdir);
  // A record as this library wrote it (a lock's element): all of fn, url, channel present.
  static kest::Result<Record> from_json(const kest::json::Json& object);
  // A virtual package of this system (channel "@").
  static Record virtual_package(std::string_view name, std::string_view version, std::string_view build);

  const kest::json::Json& json() const { return json_; }
  // Compact JSON, keys sorted.
  kest::Result<std::string> dump() const;

  const std::string& name() const { return name_; }
  const Version& version() const { return version_; }
  const std::string& build() const { return build_; }
  uint64_t build_number() const { return build_number_; }
  const std::vector<std::string>& depends() const { return depends_; }
  const std::vector<std::string>& constrains() const { return constrains_; }
  const std::vector<std::string>& track_features() const { return track_features_; }
  // Milliseconds since the UNIX epoch (channels write seconds or milliseconds), 0 when absent.
  int64_t timestamp_ms() const { return timestamp_ms_; }
  // The string field `key`, or nothing.
  std::optional<std::string> field(std::string_view key) const;
  std::string fn() const { return field("fn").value_or(""); }
  std::string url() const { return field("url").value_or(""); }
  std::string channel() const { return field("channel").value_or(""); }
  std::string subdir() const { return field("subdir").value_or(""); }
  // "name-version-build", the cache entry's and the messages' label.
  std::string label() const { return name_ + "-" + version_.text() + "-" + build_; }

 private:
  static kest::Result<Record> from_object(kest::json::Json object);

  kest::json::Json json_;
  std::string name_;
  Version version_;
  std::string build_;
  uint64_t build_number_ = 0;
  std::vector<std::string> depends_;
  std::vector<std::string> constrains_;
  std::vector<std::string> track_features_;
  int64_t timestamp_ms_ = 0;
};

}  // namespace kest_conda
