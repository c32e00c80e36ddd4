// The folder-rules state of one engine, per binding space (the binding's local directory
// name): what was applied and saved, which spaces wait for their rules or could not
// read them, items made meanwhile, rule-file versions, notes and the rule files' inodes.
// A plain value; `Fs` keeps it behind one mutex that is never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "layout/rule_files.h"

namespace ksfs_mount::fs {

// Items recorded as made meanwhile, at most, per space.
inline constexpr size_t kMadeLimit = 10000;
// How long a change waits for its space's rules.
inline constexpr std::chrono::seconds kRulesWait{30};
inline constexpr std::string_view kUnknownRulesNote =
    "can't be read yet, so what's made here meanwhile syncs and stays synced; its rules apply to new items once it "
    "can be read";
inline constexpr std::string_view kNotAFileNote = "isn't a file, so none of its rules apply";

// Which rule file a space's rules came from.
struct RuleVersion {
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::optional<std::string> content;  // the store selection's content identity

  friend bool operator==(const RuleVersion&, const RuleVersion&) = default;
};

// Two absent versions are the same; present ones when inode, size and time agree and
// their content identities do too where both have one.
bool same_version(const std::optional<RuleVersion>& a, const std::optional<RuleVersion>& b);

struct Spaces {
  using Instant = kest::async::Clock::steady_time;

  layout::AppliedMap applied;
  std::map<std::string, std::optional<Instant>> pending;  // rules not known yet; first wait
  std::set<std::string> unknown;                          // rules unreadable within the wait
  std::set<std::string> aside;                            // kept items to check for namesakes
  std::map<std::string, std::vector<layout::Path>> made;  // made while unknown
  std::map<std::string, std::optional<RuleVersion>> seen;
  std::map<std::string, std::vector<std::string>> notes;
  std::map<uint64_t, std::string> files;                  // rule-file inode -> space
  std::set<std::string> stale;                            // to be read again
  std::set<std::string> waiting;                          // root listing still coming
  std::optional<Instant> unsaved_since;
  bool loaded = false;                                    // "kestignore.json" was read

  // Records a path made in an unknown space, up to `kMadeLimit`.
  void record_made(const std::string& space, layout::Path path);
  // Drops every recorded path of the space equal to `path` or inside it.
  void drop_made(const std::string& space, const layout::Path& path);
};

// Whether `inner` is `outer` or lies inside it, by comparison keys.
bool within(const layout::Path& inner, const layout::Path& outer);

}  // namespace ksfs_mount::fs
