/*
 * Builds plans from short binding lists and checks what they answer: refusals, folder entries,
 * routes, rule verdicts, change and rename verdicts, local directory names and store roots. Most
 * tests go from a list of B through layout_of and plan_of to a Plan. The first number in
 * Route::synced and Route::kept is the binding's position in that list, while the number in
 * Route::dir is a folder's position in dirs(), where 0 is the mount root. The root binding test
 * also opens a store and reads its state database directly, so its steps depend on the rows left
 * by the steps before them.
 */
#include "layout/plan.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace ksfs_mount::layout {
namespace {

namespace v1 = kest::ksfs::v1;

// One binding as a test row. Rows are filled by position, so the order of the fields matters:
// {"/b", "r2"} is a read-write binding of r2 on main with its repository present.
struct B {
  std::string path;
  std::string repo = "r";
  std::string branch = "main";  // empty: no selector
  v1::BindingAccess access = v1::BINDING_ACCESS_READ_WRITE;
  bool repository = true;
  std::vector<std::string> local_only = {};
};

// Turns rows into the message that Plan::make takes, in the same order, so a row's index is its
// index in bounds(). The version 7 is checked again in FoldersAndRoutes, and the root node is
// derived from the repository, so rows that share a repository share a root node too.
v1::ResolvedLayout layout_of(const std::vector<B>& bs) {
  v1::ResolvedLayout layout;
  layout.set_layout_version(7);
  for (const auto& b : bs) {
    auto* r = layout.add_bindings();
    auto* binding = r->mutable_binding();
    binding->set_mount_path(b.path);
    binding->set_repo_id(b.repo);
    // With an empty branch the field stays unset, which is what gives a local directory name
    // ending in "@default".
    if (!b.branch.empty()) binding->set_branch_id(b.branch);
    for (const auto& rule : b.local_only) binding->add_local_only(rule);
    // Without this part the binding still makes a valid plan, but the tests expect it to be
    // neither writable nor given a store binding.
    if (b.repository) {
      r->mutable_repository()->mutable_ref()->set_workspace_id("w");
      r->mutable_repository()->mutable_ref()->set_repo_id(b.repo);
    }
    r->set_effective_access(b.access);
    r->set_root_node_id("root-" + b.repo);
  }
  return layout;
}

kest::expected<Plan, Error> plan_of(const std::vector<B>& bs) { return Plan::make(layout_of(bs), {}); }

TEST(LayoutPlan, Refusals) {
  struct Case {
    std::vector<B> bindings;
    std::string display;
  };
  // An overlap is reported with the path that comes later in the list, so swapping "/" and "/x"
  // changes the message. Paths are compared by key: "/Work" covers "/work/Docs", and a precomposed
  // é equals an E followed by a combining accent.
  const Case cases[] = {
      {{{""}}, "invalid mount path \"\""},
      {{{"Work"}}, "invalid mount path \"Work\""},
      {{{"/Work/"}}, "invalid mount path \"/Work/\""},
      {{{"/Work//Docs"}}, "invalid mount path \"/Work//Docs\""},
      {{{"/./Work"}}, "invalid mount path \"/./Work\""},
      {{{"/Work/.."}}, "invalid mount path \"/Work/..\""},
      {{{"/"}, {"/x"}}, "mount paths overlap: \"/x\""},
      {{{"/x"}, {"/"}}, "mount paths overlap: \"/\""},
      {{{"/Work"}, {"/work/Docs"}}, "mount paths overlap: \"/work/Docs\""},
      {{{"/a/b/c"}, {"/A/B"}}, "mount paths overlap: \"/A/B\""},
      {{{"/caf\xc3\xa9"}, {"/CAFE\xcc\x81"}}, "mount paths overlap: \"/CAFE\xcc\x81\""},
      {{{"/a", "r", "main", v1::BINDING_ACCESS_READ_WRITE, true, {"ok", "!no"}}}, "invalid local-only rule \"!no\""},
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.bindings);
    ASSERT_FALSE(plan) << c.display;
    EXPECT_EQ(plan.error().display(), c.display);
  }
  // An entry whose binding was not set reads as an empty mount path, so it is refused in the same
  // way as the "" row.
  v1::ResolvedLayout missing;
  missing.add_bindings();
  auto plan = Plan::make(missing, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), Error(Error::MountPath, ""));
}

TEST(LayoutPlan, FoldersAndRoutes) {
  auto empty = plan_of({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bounds().empty());
  // The mount root takes folder 0 even when there is nothing to mount.
  EXPECT_EQ(empty->dirs().size(), 1u);
  EXPECT_EQ(empty->root(), Route::dir(0));
  EXPECT_EQ(empty->layout_version(), 7u);

  auto at_root = plan_of({{"/"}});
  ASSERT_TRUE(at_root);
  // A binding at "/" takes the place of the root folder: the root route is already synced, with an
  // empty path below the binding, and folder 0 has no entries.
  EXPECT_EQ(at_root->root(), Route::synced(0, {}));
  EXPECT_TRUE(at_root->dirs()[0].empty());

  // "/A/B" and "/a/C" share one folder because "A" and "a" have the same key, and the folder shows
  // the first spelling. The top level therefore has three entries for four bindings. Work comes
  // before Workshop there although it is listed after it, but its binding number stays 3.
  auto plan = plan_of({{"/A/B"}, {"/a/C", "r2"}, {"/Workshop"}, {"/Work", "r3"}});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->root(), Route::dir(0));
  const auto top = plan->entries(0);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0], (DirEntry{"A", {Child::Kind::Dir, 1}}));
  EXPECT_EQ(top[1].name, "Work");
  EXPECT_EQ(top[2].name, "Workshop");
  const auto a = plan->entries(1);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (DirEntry{"B", {Child::Kind::Bound, 0}}));
  EXPECT_EQ(a[1], (DirEntry{"C", {Child::Kind::Bound, 1}}));
  EXPECT_EQ(plan->entry(0, "WORK")->child, (Child{Child::Kind::Bound, 3}));
  EXPECT_FALSE(plan->entry(0, "nope"));
  // A binding keeps its own spelling "a" in names, even though the shared folder is shown as "A";
  // keys holds the folded form.
  EXPECT_EQ(plan->bounds()[1].names, (std::vector<std::string>{"a", "C"}));
  EXPECT_EQ(plan->bounds()[1].keys, (std::vector<std::string>{"a", "c"}));

  const Route root = plan->root();
  EXPECT_EQ(plan->child(root, "a", true, std::nullopt), Route::dir(1));
  EXPECT_EQ(plan->child(root, "x", true, std::nullopt), Route::absent());
  EXPECT_EQ(plan->child(Route::absent(), "x", true, std::nullopt), Route::absent());
  // Stepping from a folder into a mount point changes the route from a folder to the binding's
  // root, where the path starts again as empty.
  const Route b = plan->child(Route::dir(1), "b", true, std::nullopt);
  EXPECT_EQ(b, Route::synced(0, {}));
  EXPECT_EQ(plan->child(b, "src", true, std::nullopt), Route::synced(0, {"src"}));
  // A new directory that matches the built-in "node_modules/" becomes kept. What lies below is
  // kept as well: "x" matches no rule itself and takes its state from its parent.
  const Route nm = plan->child(b, "node_modules", true, std::nullopt);
  EXPECT_EQ(nm, Route::kept(0, {"node_modules"}));
  EXPECT_EQ(plan->child(nm, "x", false, std::nullopt), Route::kept(0, {"node_modules", "x"}));
  // An existing item is never made kept by a rule.
  EXPECT_EQ(plan->child(b, "node_modules", true, 2), Route::synced(0, {"node_modules"}));
  // The name goes in as e plus a combining accent and comes out precomposed, so both spellings
  // lead to the same route.
  EXPECT_EQ(plan->child(b, "caf\x65\xcc\x81", false, std::nullopt), Route::synced(0, {"caf\xc3\xa9"}));
}

TEST(LayoutPlan, Classify) {
  auto plan = plan_of({{"/", "r", "main", v1::BINDING_ACCESS_READ_WRITE, true, {"/build"}}});
  ASSERT_TRUE(plan);
  struct Case {
    Path path;
    bool is_dir;
    std::optional<int64_t> existing;
    // In the rows below, 0 means no rule matched, 1 that a rule matched an item that already
    // exists, and 2 that a rule matched a new name.
    int verdict;
    std::string rule;
  };
  // The kind of an existing item outweighs is_dir. With is_dir true but existing 1, a file,
  // "node_modules/" does not match and the verdict is 0; with is_dir false but existing 2, a
  // directory, it matches and the verdict is 1.
  const Case cases[] = {
      {{"src"}, true, std::nullopt, 0, ""},
      {{"build"}, false, std::nullopt, 2, "/build"},
      {{"build"}, false, 1, 1, "/build"},
      {{"x", "node_modules"}, true, std::nullopt, 2, "node_modules/"},
      {{"x", "node_modules"}, true, 1, 0, ""},  // an existing file is not a directory
      {{"x", "node_modules"}, false, 2, 1, "node_modules/"},
  };
  for (const auto& c : cases) {
    auto [verdict, rule] = plan->classify(0, c.path, c.is_dir, c.existing);
    EXPECT_EQ(verdict, c.verdict) << c.path.back();
    // There is no rule to read when nothing matched, hence the check before its text is taken.
    EXPECT_EQ(rule ? rule->text : "", c.rule);
  }
}

TEST(LayoutPlan, ChangeAndRenameVerdicts) {
  auto plan = plan_of({{"/W/rw"}, {"/W/ro", "r2", "main", v1::BINDING_ACCESS_READ_ONLY}, {"/W/other", "r3"},
                       {"/W/norepo", "r4", "main", v1::BINDING_ACCESS_READ_WRITE, false},
                       {"/W/unspec", "r5", "main", v1::BINDING_ACCESS_UNSPECIFIED}});
  ASSERT_TRUE(plan);
  // Writing needs both read-write access and a repository: binding 3 lacks the repository, and
  // binding 4 has unspecified access, which does not count as permission.
  EXPECT_TRUE(plan->bounds()[0].writable());
  EXPECT_FALSE(plan->bounds()[1].writable());
  EXPECT_FALSE(plan->bounds()[3].writable());
  EXPECT_FALSE(plan->bounds()[4].writable());
  using V = Verdict;
  // Folder 1 is "/W", the shared parent of the five bindings; folder 0 is the mount root.
  const Route dir = Route::dir(1), absent = Route::absent();
  const Route rw_root = Route::synced(0, {}), rw = Route::synced(0, {"a"}), rw_kept = Route::kept(0, {"k"});
  const Route ro = Route::synced(1, {"a"}), ro_kept = Route::kept(1, {"k"}), ro2 = Route::synced(1, {"b"});
  const Route other = Route::synced(2, {"a"}), norepo = Route::synced(3, {"a"});
  struct Change {
    Route route;
    V verdict;
  };
  // Folders and binding roots come from the layout, so they are fixed. Below a binding its access
  // decides, and this holds for kept items too: ro_kept is as read-only as ro.
  const Change changes[] = {{dir, V::Fixed},        {absent, V::ReadOnly}, {rw_root, V::Fixed},
                            {rw, V::Writable},      {rw_kept, V::Writable}, {ro, V::ReadOnly},
                            {ro_kept, V::ReadOnly}, {norepo, V::ReadOnly}};
  for (const auto& c : changes) EXPECT_EQ(plan->check_change(c.route), c.verdict);
  struct Rename {
    Route from, to;
    V verdict;
  };
  // The rows settle which verdict wins when several could apply. The source comes first: ro to a
  // folder is ReadOnly, not Fixed. Next comes a target that is a folder, a binding root or absent:
  // rw_kept to rw_root is Fixed, not Crosses. Then comes crossing, either between bindings or
  // between kept and synced in one binding, so rw_kept to ro_kept is Crosses although the target
  // is read-only.
  const Rename renames[] = {
      {dir, rw, V::Fixed},          {rw_root, rw, V::Fixed},       {absent, rw, V::ReadOnly},
      {rw, rw_kept, V::Crosses},    {rw_kept, rw, V::Crosses},     {rw, other, V::Crosses},
      {rw_kept, ro_kept, V::Crosses}, {ro, ro2, V::ReadOnly},      {rw, dir, V::Fixed},
      {rw, rw_root, V::Fixed},      {rw, absent, V::ReadOnly},     {rw, Route::synced(0, {"b"}), V::Writable},
      {rw_kept, Route::kept(0, {"j"}), V::Writable}, {ro, dir, V::ReadOnly}, {rw_kept, rw_root, V::Fixed},
  };
  for (const auto& r : renames)
    EXPECT_EQ(plan->check_rename(r.from, r.to), r.verdict)
        << static_cast<int>(r.from.kind) << "->" << static_cast<int>(r.to.kind);
}

TEST(LayoutPlan, LocalDirectoryNames) {
  // The literal "c\0d" becomes a string through a char pointer and ends at the zero byte, so the
  // branch is "c". The zero byte inside a name is tested further down, with an explicit length.
  auto plan = plan_of({{"/Work/Docs", "R", "B"}, {"/x", "r@1%", ""}, {"/Rev", "r", ""},
                       {"/Sl", "a/b", "c\0d"}});
  ASSERT_TRUE(plan);
  // A revision selector.
  v1::Binding revision;
  revision.set_repo_id("r");
  revision.set_revision_id("v@1");
  const std::vector<std::string> no_keys;
  // A name has three parts joined by "@": the mount path, the repository and the selector. An
  // empty key list stands for "/", written "%2F", and an "@" inside a part is written "%40" so
  // that it can't be taken for a separator.
  EXPECT_EQ(local_dir_name(revision, no_keys), "%2F@r@revision-v%401");
  // The path part is built from keys and is lower case, while the repository and branch keep their
  // case.
  EXPECT_EQ(plan->bounds()[0].local_dir, "%2Fwork%2Fdocs@R@branch-B");
  EXPECT_EQ(plan->bounds()[1].local_dir, "%2Fx@r%401%25@default");
  EXPECT_EQ(plan->bounds()[3].local_dir, "%2Fsl@a%2Fb@branch-c");
  EXPECT_EQ(local_dir_repository(plan->bounds()[1].local_dir), "r@1%");
  EXPECT_EQ(local_dir_repository(plan->bounds()[3].local_dir), "a/b");
  v1::Binding nul;
  // The length of 5 counts a, the zero byte, %, 2 and F. The percent sign is itself escaped,
  // giving "%252F", so reading the name back returns the text "%2F" and not a slash.
  nul.set_repo_id(std::string("a\0%2F", 5));
  nul.set_branch_id("b");
  const std::string named = local_dir_name(nul, no_keys);
  EXPECT_EQ(named, "%2F@a%00%252F@branch-b");
  EXPECT_EQ(local_dir_repository(named), std::string("a\0%2F", 5));
  struct Case {
    std::string name;
    std::optional<std::string> repo;
  };
  // A repository is read only from three parts with an encoded path in front. A hashed name gives
  // none, whereas "%2F@@" gives one that is present but empty.
  const Case reads[] = {{"%2F@R@branch-B", "R"}, {"x@R@branch-B", std::nullopt}, {"%2F@R", std::nullopt},
                        {"%2F@R@b@c", std::nullopt}, {"sha256-" + std::string(64, 'a'), std::nullopt},
                        {"%2", std::nullopt}, {"%2F@@", ""}};
  for (const auto& c : reads) EXPECT_EQ(local_dir_repository(c.name), c.repo) << c.name;

  // 255 bytes stay; 256 bytes become "sha256-" and the digest of the name.
  const std::string prefix = "%2F@";
  const std::string suffix = "@default";
  v1::Binding long_one;
  // The prefix has 4 bytes and the suffix 8, so a repository of 243 bytes makes exactly 255.
  long_one.set_repo_id(std::string(255 - prefix.size() - suffix.size(), 'r'));
  EXPECT_EQ(local_dir_name(long_one, no_keys).size(), 255u);
  long_one.set_repo_id(long_one.repo_id() + "r");
  const std::string full = prefix + long_one.repo_id() + suffix;
  ASSERT_EQ(full.size(), 256u);
  const std::string hashed = local_dir_name(long_one, no_keys);
  EXPECT_EQ(hashed.size(), 71u);
  // The digest is worked out independently by sha256sum. Passing the name as an argument to '%s'
  // keeps its percent signs from being read as a format and adds no newline to the hashed bytes;
  // the first 64 characters of the output are the digest.
  EXPECT_EQ(hashed, "sha256-" + store::testing::run("printf '%s' '" + full + "' | sha256sum").substr(0, 64));
}

TEST(LayoutPlan, StoreBindingsAndSingle) {
  auto plan = plan_of({{"/a", "r", "main"}, {"/b", "r", ""}, {"/c", "r", "main", v1::BINDING_ACCESS_READ_WRITE, false}});
  ASSERT_TRUE(plan);
  // A store binding needs a branch and a repository; the second row lacks the first and the third
  // row lacks the other.
  EXPECT_EQ(plan->bounds()[0].store_binding(), (store::Binding{"w", "r", "main", "root-r", "", 2}));
  EXPECT_FALSE(plan->bounds()[1].store_binding());
  EXPECT_FALSE(plan->bounds()[2].store_binding());

  const auto one = single("w", "r", "b", "n");
  EXPECT_EQ(one.layout_version(), 1u);
  ASSERT_EQ(one.bindings_size(), 1);
  const auto& r = one.bindings(0);
  EXPECT_EQ(r.binding().mount_path(), "/");
  EXPECT_EQ(r.binding().branch_id(), "b");
  EXPECT_EQ(r.binding().access(), v1::BINDING_ACCESS_READ_WRITE);
  EXPECT_EQ(r.repository().ref().workspace_id(), "w");
  EXPECT_EQ(r.repository().name(), "");
  EXPECT_EQ(r.root_node_id(), "n");
  EXPECT_EQ(r.effective_access(), v1::BINDING_ACCESS_READ_WRITE);
  // The layout made by single must also pass Plan::make, which gives a writable binding at the
  // mount root.
  auto single_plan = Plan::make(one, {});
  ASSERT_TRUE(single_plan);
  EXPECT_EQ(single_plan->bounds()[0].local_dir, "%2F@r@branch-b");
  EXPECT_TRUE(single_plan->bounds()[0].writable());
}

TEST(LayoutPlan, BindRoots) {
  store::testing::Folders folders;
  auto opened = folders.open();
  ASSERT_TRUE(opened) << opened.error().display();
  auto store = *opened;
  auto plan = plan_of({{"/a", "r", "main"}, {"/b", "r2", ""}, {"/c", "r3", "dev"}});
  ASSERT_TRUE(plan);
  // The result has one slot per binding, in list order, and the slot of the binding without a
  // branch stays empty.
  auto roots = plan->bind_roots(*store);
  ASSERT_TRUE(roots) << roots.error().display();
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_TRUE((*roots)[0]);
  EXPECT_FALSE((*roots)[1]);
  EXPECT_TRUE((*roots)[2]);
  // Inode 1 belongs to the mount root, so a binding at "/a" must get another number.
  EXPECT_NE(*(*roots)[0], 1u);
  auto again = plan->bind_roots(*store);
  ASSERT_TRUE(again);
  // Binding the same plan again must find the earlier inodes, not make new ones.
  EXPECT_EQ(*again, *roots);

  // At the mount root: inode 1, bound once.
  auto root_plan = Plan::make(single("w", "top", "main", "n-top"), {});
  ASSERT_TRUE(root_plan);
  auto at_root = root_plan->bind_roots(*store);
  ASSERT_TRUE(at_root) << at_root.error().display();
  EXPECT_EQ(*at_root, (std::vector<std::optional<uint64_t>>{1}));
  EXPECT_EQ(store::testing::sql(folders.state_db(), "SELECT repo_id, branch_id, node_id FROM items WHERE ino = 1;"),
            "top|main|n-top\n");
  ASSERT_TRUE(root_plan->bind_roots(*store));

  // Another branch of the same repository at the root is refused, and nothing changes.
  auto other = Plan::make(single("w", "top", "dev", "n-top"), {});
  ASSERT_TRUE(other);
  auto refused = other->bind_roots(*store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), store::Error::Kind::OtherRoot);
  EXPECT_EQ(store::testing::sql(folders.state_db(), "SELECT repo_id, branch_id FROM items WHERE ino = 1;"),
            "top|main\n");
  ASSERT_TRUE(store::Store::close(std::move(store)));
}

}  // namespace
}  // namespace ksfs_mount::layout
