// The engine's lookups, attribute reads and listings over a real store with a bound
// root, and over plan folders.
#include "fs/fs.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fs/service.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

using store::testing::Drive;
using RemoteEntry = kest::ksfs::v1::Entry;

const store::Repository kRepo{"w", "r", "b"};

RemoteEntry remote(const std::string& node, const std::string& name, int kind, uint64_t length = 0,
                   const std::string& parent = "root") {
  RemoteEntry e;
  e.set_node_id(node);
  e.set_parent_node_id(parent);
  e.set_name(name);
  e.set_kind(static_cast<kest::ksfs::v1::NodeKind>(kind));
  e.set_mode(kind == 2 ? 0755 : 0644);
  e.set_mtime_ns(7);
  if (kind == 1) {
    e.mutable_selection()->set_admission_id("adm-" + node);
    e.mutable_selection()->set_content_id("c-" + node);
    e.mutable_selection()->set_length(length);
  }
  return e;
}

// One binding of repository "r" on branch "b" at `path` ("" for the mount root). The
// drive's bound root is node "root"; a binding at the mount root shows node "top" at
// inode 1.
kest::ksfs::v1::ResolvedBinding binding(std::string path, bool read_write = true, bool resolved = true) {
  kest::ksfs::v1::ResolvedBinding r;
  r.mutable_binding()->set_mount_path(path.empty() ? "/" : path);
  r.mutable_binding()->set_repo_id("r");
  r.mutable_binding()->set_branch_id("b");
  if (resolved) {
    r.mutable_repository()->mutable_ref()->set_workspace_id("w");
    r.mutable_repository()->mutable_ref()->set_repo_id("r");
    r.set_root_node_id(path.empty() ? "top" : "root");
  }
  r.set_effective_access(!resolved    ? kest::ksfs::v1::BINDING_ACCESS_UNSPECIFIED
                         : read_write ? kest::ksfs::v1::BINDING_ACCESS_READ_WRITE
                                      : kest::ksfs::v1::BINDING_ACCESS_READ_ONLY);
  return r;
}

struct Engine {
  Drive d;
  int listings = 0;
  // What a listing from the service does: fill the root, or only let time pass.
  bool service_answers = true;
  std::shared_ptr<Fs> fs;

  explicit Engine(std::vector<kest::ksfs::v1::ResolvedBinding> bindings) {
    EXPECT_TRUE(d.store->resync(kRepo, "rev1", 5, false));
    kest::ksfs::v1::ResolvedLayout layout;
    for (auto& b : bindings) *layout.add_bindings() = std::move(b);
    auto plan = Plan::make(layout, {});
    EXPECT_TRUE(plan);
    auto made = Fs::serving(d.store, Options{}, [this](uint64_t dir) { return list(dir); }, std::move(*plan));
    EXPECT_TRUE(made);
    fs = *made;
    // The first binding's root is the folder the tests read.
    if (auto root = fs->mounted()->roots.empty() ? std::nullopt : fs->mounted()->roots[0]) d.root = *root;
  }

  Answer<> list(uint64_t dir) {
    ++listings;
    if (!service_answers) {
      d.clock.advance(std::chrono::seconds(10));
      return {};
    }
    auto bound = d.store->binding(dir);
    if (!bound || !*bound) return refuse(Errno::NoEntry);
    const std::string parent = (*bound)->node_id;
    std::vector<RemoteEntry> entries{remote("n-a", "a.txt", 1, 12, parent), remote("n-d", "Docs", 2, 0, parent),
                                     remote("n-l", "link", 3, 0, parent)};
    entries[2].set_symlink_target("a.txt");
    auto filled = d.store->fill(dir, "rev1", 6, entries, true);
    if (!filled) return refuse(Errno::from(filled.error()));
    return {};
  }
};

TEST(SyntheticIno, KnownValues) {
  EXPECT_EQ(synthetic_ino(std::vector<std::string>{}), 1u);
  EXPECT_EQ(synthetic_ino(std::vector<std::string>{"abc"}), 0x3A7816BF8F01CFEAull);
  EXPECT_EQ(synthetic_ino(std::vector<std::string>{"a", "b"}), 0x214CDDC033F64B9Dull);
}

TEST(FsPlan, RootBindingHasNoPlanFolders) {
  Engine e({binding("")});
  auto mounted = e.fs->mounted();
  ASSERT_TRUE(mounted);
  EXPECT_TRUE(mounted->synthetic.empty());
  EXPECT_FALSE(mounted->dir(1));
  ASSERT_EQ(mounted->roots.size(), 1u);
  // A binding at the mount root is the mount root's inode.
  EXPECT_EQ(mounted->roots[0], std::optional<uint64_t>(1));
}

TEST(FsPlan, PlanFoldersAnswerFromThePlanOnly) {
  Engine e({binding("/Work/Repo"), binding("/Later", true, false)});
  auto mounted = e.fs->mounted();
  EXPECT_EQ(mounted->dir(1), std::optional<size_t>(0));

  // Case does not matter; the plan's form of the name is shown.
  auto work = e.fs->lookup_entry(1, "work");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->first, "Work");
  const uint64_t work_ino = synthetic_ino(std::vector<std::string>{ksfs_format::name::comparison_key("Work")});
  EXPECT_EQ(work->second, folder_attr(work_ino));
  EXPECT_EQ(work->second.mode, 0555u);

  auto repo = e.fs->lookup_entry(work_ino, "REPO");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->first, "Repo");
  EXPECT_EQ(repo->second.ino, e.d.root);
  EXPECT_TRUE(repo->second.kind.is_directory());

  EXPECT_EQ(e.fs->lookup(1, "Later").error(), Errno::Access);
  EXPECT_EQ(e.fs->lookup(1, "nothing").error(), Errno::NoEntry);
  EXPECT_EQ(e.fs->getattr(1)->mode, 0555u);

  // The unbound binding is left out of the root's listing.
  auto listing = e.fs->listing(1, false);
  ASSERT_TRUE(listing);
  auto attributed = e.fs->attributed(1, *listing);
  ASSERT_TRUE(attributed);
  ASSERT_EQ(attributed->size(), 1u);
  EXPECT_EQ((*attributed)[0].first, "Work");
  EXPECT_EQ(e.listings, 0);
}

TEST(FsStore, LookupListsOnceThenFindsOrMisses) {
  Engine e({binding("")});
  EXPECT_EQ(e.fs->find(e.d.root, "a.txt", false, Showing::Record).error(), Errno::InProgress);
  EXPECT_EQ(e.listings, 0);

  auto found = e.fs->lookup_entry(e.d.root, "A.TXT");
  ASSERT_TRUE(found) << found.error().name();
  EXPECT_EQ(found->first, "a.txt");
  EXPECT_EQ(found->second.size, 12u);
  EXPECT_EQ(found->second.mode, 0644u);
  EXPECT_EQ(e.listings, 1);

  EXPECT_EQ(e.fs->lookup(e.d.root, "missing").error(), Errno::NoEntry);
  EXPECT_EQ(e.fs->lookup(e.d.root, "a/b").error(), Errno::Invalid);
  EXPECT_EQ(e.listings, 1);
}

TEST(FsStore, LookupGivesUpAtTheListingDeadline) {
  Engine e({binding("")});
  e.service_answers = false;
  EXPECT_EQ(e.fs->lookup(e.d.root, "a.txt").error(), Errno::Io);
  // 35 s at 10 s per listing: four listings, then the deadline has passed.
  EXPECT_EQ(e.listings, 4);
}

TEST(FsStore, ListingWithAttributes) {
  Engine e({binding("", false)});
  EXPECT_EQ(e.fs->listing(e.d.root, true).error(), Errno::InProgress);
  auto listing = e.fs->listing(e.d.root, false);
  ASSERT_TRUE(listing) << listing.error().name();
  auto attributed = e.fs->attributed(e.d.root, *listing);
  ASSERT_TRUE(attributed);
  std::map<std::string, Attr> by_name(attributed->begin(), attributed->end());
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["a.txt"].size, 12u);
  EXPECT_TRUE(by_name["Docs"].kind.is_directory());
  EXPECT_EQ(by_name["Docs"].size, 0u);
  EXPECT_EQ(by_name["link"].size, 5u);
  EXPECT_EQ(by_name["link"].kind.target, "a.txt");

  // The root of a read-only binding shows no write bits; its folders keep theirs.
  EXPECT_EQ(e.fs->getattr(e.d.root)->mode & 0222, 0u);
  EXPECT_EQ(by_name["Docs"].mode, 0755u);
  EXPECT_EQ(e.fs->listing(by_name["a.txt"].ino, false).error(), Errno::NotDirectory);
}

TEST(FsPositions, BindingsPathsAndFolders) {
  Engine e({binding("/Work")});
  auto mounted = e.fs->mounted();
  ASSERT_TRUE(e.fs->listing(e.d.root, false));
  const uint64_t docs = e.d.find(e.d.root, "Docs");
  const uint64_t file = e.d.find(e.d.root, "a.txt");
  ASSERT_NE(docs, 0u);

  EXPECT_EQ(*e.fs->binding_of(*mounted, e.d.root), std::optional<size_t>(0));
  EXPECT_EQ(*e.fs->binding_of(*mounted, docs), std::optional<size_t>(0));
  EXPECT_EQ(*e.fs->binding_of(*mounted, 424242), std::nullopt);

  EXPECT_EQ(*e.fs->rel_of(*mounted, 0, e.d.root), std::vector<std::string>{});
  EXPECT_EQ(*e.fs->rel_of(*mounted, 0, docs), std::vector<std::string>{"Docs"});

  EXPECT_EQ(*e.fs->view_at(*mounted, 0, std::vector<std::string>{}), std::optional<uint64_t>(e.d.root));
  EXPECT_EQ(*e.fs->view_at(*mounted, 0, std::vector<std::string>{"docs"}), std::optional<uint64_t>(docs));
  EXPECT_EQ(*e.fs->view_at(*mounted, 0, std::vector<std::string>{"a.txt"}), std::nullopt);
  EXPECT_NE(file, 0u);
}

TEST(FsPositions, MayServe) {
  auto at = [](const char* path) { return layout::Chosen{path, "w", "r", "", {}, true}; };
  EXPECT_TRUE(may_serve({at("/x")}, "chosen", false));
  EXPECT_TRUE(may_serve({at("/x"), at("/")}, "other", true));
  EXPECT_FALSE(may_serve({at("//"), at("/x")}, "other", true));
  EXPECT_FALSE(may_serve({at("/")}, "other", false));
}

TEST(FsLimits, ShareChangesScaleFromTheDefaults) {
  Engine e({binding("")});
  EXPECT_EQ(e.fs->set_share(0).error(), Errno::Invalid);
  EXPECT_EQ(e.fs->set_share(1.5).error(), Errno::Invalid);
  EXPECT_EQ(e.fs->set_share(std::nan("")).error(), Errno::Invalid);
  EXPECT_EQ(e.fs->backlog_ceiling(), 4294967296ull);

  ASSERT_TRUE(e.fs->set_share(0.5));
  EXPECT_EQ(e.fs->backlog_ceiling(), 2147483648ull);
  EXPECT_EQ(e.fs->disk_share(), 250u);
  EXPECT_EQ(e.d.store->cache_budget(), 5368709120ull);
  // A second change starts from the defaults again, not from the current values.
  ASSERT_TRUE(e.fs->set_share(0.5));
  EXPECT_EQ(e.fs->backlog_ceiling(), 2147483648ull);

  // The budget is the smaller of the disk share and the backlog ceiling.
  store::Usage usage;
  usage.block_size = usage.fragment_size = 4096;
  usage.blocks = usage.free_blocks = usage.available_blocks = 1000;  // 4096000 bytes free
  EXPECT_EQ(e.fs->budget(usage, 0), usage.share(0, 250));
  usage.blocks = usage.free_blocks = usage.available_blocks = uint64_t{1} << 40;
  EXPECT_EQ(e.fs->budget(usage, 0), 2147483648ull);
}

}  // namespace
}  // namespace ksfs_mount::fs
