// Conda package versions: their total order and the version specs that select them
// ("1.2.*", ">=1.2,<2|3", "~=1.4"). Pure values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace kest_conda {

// A parsed version. Components split at "." and "_" after an optional "N!" epoch and
// before an optional "+local" part; each component is a run of numbers and words.
// Words sort before numbers, "dev" before every other word, "post" after everything,
// and missing parts count as 0, so "1.0" equals "1".
class Version {
 public:
  using Part = std::variant<uint64_t, std::string>;
  using Component = std::vector<Part>;

  static kest::Result<Version> parse(std::string_view text);

  // The text as given (trimmed).
  const std::string& text() const { return text_; }
  // -1, 0 or 1.
  int compare(const Version& other) const;
  // Whether this version begins with `prefix` component by component ("1.2.3" and "1.2"
  // begin with "1.2"; "1.20" does not).
  bool starts_with(const Version& prefix) const;
  // The version without its last component ("1.4.2" gives "1.4"), for "~=".
  Version without_last() const;
  size_t size() const { return version_.size(); }

  bool operator==(const Version& o) const { return compare(o) == 0; }
  bool operator<(const Version& o) const { return compare(o) < 0; }

 private:
  std::string text_;
  uint64_t epoch_ = 0;
  std::vector<Component> version_;
  std::vector<Component> local_;
};

// A version spec: a tree of "|" (any), "," (all) and single conditions.
class VersionSpec {
 public:
  // "*" or "" match every version.
  static kest::Result<VersionSpec> parse(std::string_view text);
  static VersionSpec any();

  bool matches(const Version& version) const;
  bool is_any() const;
  // The text as given.
  const std::string& text() const { return text_; }

  struct Node;

 private:
  std::string text_;
  std::shared_ptr<const Node> root_;
};

// True when `text` matches `pattern`, where each '*' stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kest_conda
