// Conda match specs: "numpy >=1.24,<2 py311*", "ffmpeg=6.1=lgpl_*",
// "conda-forge/linux-64::zlib", "pkg[version='>=1',build_number='>=2']", URL and file
// specs. Parsing keeps every part so that callers can check what a spec names; matching
// tests a record against all of them. Pure values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "record.h"
#include "version.h"

namespace kest_conda {

// A name or build pattern: an exact text, a glob with "*", or a regular expression
// written "^...$" (RE2, linear time).
class StringMatcher {
 public:
  enum class Kind { Exact, Glob, Regex };
  static kest::Result<StringMatcher> parse(std::string_view text);

  bool matches(std::string_view text) const;
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_ = Kind::Exact;
  std::string text_;
  std::shared_ptr<const void> regex_;
};

// A build-number condition: "3", "=3", ">=2", "<5", "!=1".
struct BuildNumberSpec {
  enum class Op { Eq, Ne, Lt, Le, Gt, Ge };
  Op op = Op::Eq;
  uint64_t value = 0;
  static kest::Result<BuildNumberSpec> parse(std::string_view text);
  bool matches(uint64_t number) const;
};

struct MatchSpec {
  // The spec exactly as written.
  std::string text;
  StringMatcher name;
  std::optional<VersionSpec> version;
  std::optional<StringMatcher> build;
  std::optional<BuildNumberSpec> build_number;
  // What a spec may name beyond the package: where it comes from.
  std::optional<std::string> channel;
  std::optional<std::string> subdir;
  std::optional<std::string> url;
  std::optional<std::string> file_name;
  // Exact fields compared as written.
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
  std::optional<std::string> license;
  std::optional<std::string> track_features;

  static kest::Result<MatchSpec> parse(std::string_view text);

  bool matches(const Record& record) const;
  // Whether the name is one exact package name (no glob, no expression).
  bool exact_name() const { return name.kind() == StringMatcher::Kind::Exact; }
};

}  // namespace kest_conda
