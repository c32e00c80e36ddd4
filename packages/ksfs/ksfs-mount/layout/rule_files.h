// The three files that feed local-only rules: a binding's ".kestignore" (turned into
// rules and notes), the engine's record "kestignore.json" of the rule-file rules it
// applied per binding and the paths they keep, and the machine rules "local-only.toml".
// The readers and the writer do blocking file I/O on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "layout/error.h"
#include "layout/local_rules.h"
#include "layout/rule.h"
#include "store/store.h"

namespace ksfs_mount::layout {

inline constexpr uint64_t kRuleFileMaxBytes = 65536;
inline constexpr size_t kRuleFileMaxRules = 512;
inline constexpr std::string_view kAppliedFile = "kestignore.json";
inline constexpr std::string_view kMachineFile = "local-only.toml";

// An open count on a rule file's store inode while its bytes are read; the count is
// dropped with the guard, and a failure to drop it is ignored.
class Opened {
 public:
  Opened(store::Store& store, uint64_t ino) : store_(&store), ino_(ino) { store_->opened(ino_); }
  ~Opened() { (void)store_->closed(ino_); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

 private:
  store::Store* store_;
  uint64_t ino_;
};

// The rules of one rule file and the notes that say why some or all did not apply.
struct SpaceRules {
  std::vector<Rule> rules;
  std::vector<std::string> notes;
};

// The rules of a rule file's bytes (at most `kRuleFileMaxBytes + 1` need be read).
SpaceRules space_rules(std::string_view bytes);

// The rule-file rules in force for one binding and the paths they keep.
struct Applied {
  std::vector<std::string> rules;
  std::vector<Path> kept;

  // `rules` with these rule-file rules and kept paths; texts that no longer parse are dropped.
  LocalRules onto(const LocalRules& rules) const;

  friend bool operator==(const Applied&, const Applied&) = default;
};

// By binding key (its local directory name), in byte order.
using AppliedMap = std::map<std::string, Applied>;

// The text "kestignore.json" holds for `applied`: compact JSON with keys in byte order.
// Paths with a component that is not UTF-8 cannot be written and are left out.
std::string applied_text(const AppliedMap& applied);
// The applied map in `state_dir`; empty when there is no file; `Applied` when it is damaged.
kest::expected<AppliedMap, Error> applied_rules(const std::filesystem::path& state_dir);
// Replaces "kestignore.json" in `state_dir` durably.
kest::Result<void> save_applied(const std::filesystem::path& state_dir, const AppliedMap& applied);

// The machine rules of "local-only.toml" in `state_dir` (none without the file), or
// `MachineRules` for a file of another shape, or `Pattern` for a rule that does not parse.
kest::expected<std::vector<Rule>, Error> machine_rules(const std::filesystem::path& state_dir);
// The same from the file's text.
kest::expected<std::vector<Rule>, Error> machine_rules_of(std::string_view text);

}  // namespace ksfs_mount::layout
