// The mount layout plan: which binding sits at which mount path, the synthetic folders
// that lead to them, which may be written, the local-only rules of each and the name of
// each binding's folder in the kept-file store. Immutable once built; any number of
// threads read it at once. Only `bind_roots` does I/O (through the store).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/expected.h"
#include "kest/ksfs/v1/management.pb.h"
#include "layout/error.h"
#include "layout/local_rules.h"
#include "layout/rule.h"
#include "store/binding.h"
#include "store/store.h"

namespace ksfs_mount::layout {

struct Child {
  enum class Kind : uint8_t { Dir, Bound };
  Kind kind = Kind::Dir;
  size_t index = 0;  // into the plan's folders or its bounds

  friend bool operator==(const Child&, const Child&) = default;
};

struct DirEntry {
  std::string name;  // the component as written in the mount path, in NFC
  Child child;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// One plan folder, keyed by the comparison key of each name.
using Dir = std::map<std::string, DirEntry>;

// Where a path lies in the plan.
struct Route {
  enum class Kind : uint8_t { Dir, Absent, Synced, Kept };
  Kind kind = Kind::Absent;
  size_t index = 0;  // the folder for Dir, the binding for Synced and Kept
  Path path;         // below the binding's root, for Synced and Kept

  static Route dir(size_t folder) { return {Kind::Dir, folder, {}}; }
  static Route absent() { return {Kind::Absent, 0, {}}; }
  static Route synced(size_t bound, Path path) { return {Kind::Synced, bound, std::move(path)}; }
  static Route kept(size_t bound, Path path) { return {Kind::Kept, bound, std::move(path)}; }
  // Inside a binding below its root: synced with a path, or kept.
  bool inside() const { return kind == Kind::Kept || (kind == Kind::Synced && !path.empty()); }

  friend bool operator==(const Route&, const Route&) = default;
};

// The answer of the change checks.
enum class Verdict : uint8_t { Crosses = 0, Fixed = 1, ReadOnly = 2, Writable = 3 };

// One binding of the plan.
struct Bound {
  LocalRules rules;
  kest::ksfs::v1::ResolvedBinding resolved;
  std::vector<std::string> names;  // mount path components in NFC; empty at the mount root
  std::vector<std::string> keys;   // their comparison keys
  std::string local_dir;

  const kest::ksfs::v1::Binding& binding() const { return resolved.binding(); }
  // The store binding of a branch of a resolved repository; none otherwise.
  std::optional<store::Binding> store_binding() const;
  // A repository record is present and the effective access is read-write.
  bool writable() const;
};

class Plan {
 public:
  // The plan of a resolved layout with these machine rules, or the first refusal.
  static kest::expected<Plan, Error> make(const kest::ksfs::v1::ResolvedLayout& layout,
                                          std::span<const Rule> machine);

  const std::vector<Bound>& bounds() const { return bounds_; }
  const std::vector<Dir>& dirs() const { return dirs_; }
  uint64_t layout_version() const { return layout_version_; }

  // Replaces one binding's rule set; for building a changed copy of a served plan.
  void set_rules(size_t bound, LocalRules rules) { bounds_[bound].rules = std::move(rules); }

  // Synced with an empty path for a binding at the mount root, else folder 0.
  Route root() const;
  // The entry of `folder` under the comparison key of `name`.
  std::optional<DirEntry> entry(size_t folder, std::string_view name) const;
  // Every entry of `folder` in comparison-key order.
  std::vector<DirEntry> entries(size_t folder) const;
  // The route of `name` below `parent`. An existing item's kind (1 file, 2 directory,
  // 3 link) decides whether it is a directory, and then no rule makes it kept.
  Route child(const Route& parent, std::string_view name, bool is_dir, std::optional<int64_t> existing) const;
  // 0 no rule matches, 1 a rule matches an existing item, 2 a rule keeps a new item;
  // with the matching rule.
  std::pair<int, std::optional<Rule>> classify(size_t bound, const Path& path, bool is_dir,
                                               std::optional<int64_t> existing) const;
  Verdict check_change(const Route& route) const;
  Verdict check_rename(const Route& from, const Route& to) const;
  // One root inode per binding (none without a store binding), binding the mount root's
  // inode 1 for a binding at the root; `OtherRoot` when inode 1 shows another branch.
  store::Result<std::vector<std::optional<uint64_t>>> bind_roots(store::Store& store) const;

 private:
  std::vector<Bound> bounds_;
  std::vector<Dir> dirs_{Dir{}};
  uint64_t layout_version_ = 0;
};

// The layout of a mount showing one branch at its root.
kest::ksfs::v1::ResolvedLayout single(std::string_view workspace_id, std::string_view repo_id,
                                      std::string_view branch_id, std::string_view root_node_id);

// The folder name in the kept-file store of a binding at the mount path with these keys.
std::string local_dir_name(const kest::ksfs::v1::Binding& binding, std::span<const std::string> keys);
// The repository id a local directory name carries, or none.
std::optional<std::string> local_dir_repository(std::string_view name);

}  // namespace ksfs_mount::layout
