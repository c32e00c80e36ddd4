// The versions the engine tells its reader the host was shown: recorded by attribute
// reads, bound by opens, replaced by writes, over a real store and a real reader.
#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "fs/fs.h"
#include "remote/grpc/grpc_remote.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

using RemoteEntry = kest::ksfs::v1::Entry;
using Backend = ksfs_fskit::remote::Backend;

const store::Repository kRepo{"w", "r", "b"};

RemoteEntry file(const std::string& parent, uint64_t length, const std::string& admission) {
  RemoteEntry e;
  e.set_node_id("n-a");
  e.set_parent_node_id(parent);
  e.set_name("a.txt");
  e.set_kind(kest::ksfs::v1::NodeKind(1));
  e.set_mode(0644);
  e.set_mtime_ns(7);
  e.mutable_selection()->set_admission_id(admission);
  e.mutable_selection()->set_content_id("c-" + admission);
  e.mutable_selection()->set_length(length);
  return e;
}

// An engine serving one read-write binding at the mount root, with a reader whose
// service is never reached (only its shown versions are used).
struct Shown {
  store::testing::Drive d;
  kest::async::testing::FakeRuntime runtime;
  std::shared_ptr<read::Reader> reader;
  std::shared_ptr<Fs> fs;
  uint64_t a = 0;

  explicit Shown(bool through_reader) {
    EXPECT_TRUE(d.store->resync(kRepo, "rev1", 5, false));
    auto backend = runtime.rt().block_on([]() -> kest::async::Task<remote::Outcome<Backend>> {
      auto client = remote::grpc::GrpcRemote::create("http://127.0.0.1:9", "", {}, {});
      if (!client) co_return remote::failed(client.error());
      co_return Backend(std::move(*client));
    }());
    EXPECT_TRUE(backend && *backend);
    Options options;
    options.sizes_through_reader = through_reader;
    reader = read::Reader::create(d.store, std::make_shared<const Backend>(std::move(**backend)), options);

    kest::ksfs::v1::ResolvedLayout layout;
    auto* b = layout.add_bindings();
    b->mutable_binding()->set_mount_path("/");
    b->mutable_binding()->set_repo_id("r");
    b->mutable_binding()->set_branch_id("b");
    b->mutable_repository()->mutable_ref()->set_workspace_id("w");
    b->mutable_repository()->mutable_ref()->set_repo_id("r");
    b->set_root_node_id("top");
    b->set_effective_access(kest::ksfs::v1::BINDING_ACCESS_READ_WRITE);
    auto plan = Plan::make(layout, {});
    EXPECT_TRUE(plan);
    auto made = Fs::serving(d.store, options, [this](uint64_t dir) { return list(dir, "rev1", 6, 12, "adm-1"); },
                            std::move(*plan), nullptr, {}, reader);
    EXPECT_TRUE(made);
    fs = *made;
    d.root = 1;
    EXPECT_TRUE(fs->listing(1, false));
    auto found = fs->peek_entry(1, "a.txt");
    EXPECT_TRUE(found);
    if (found) a = found->second.ino;
  }

  Answer<> list(uint64_t dir, const std::string& revision, uint64_t seq, uint64_t length, const std::string& admission) {
    auto bound = d.store->binding(dir);
    if (!bound || !*bound) return refuse(Errno::NoEntry);
    const std::vector<RemoteEntry> entries{file((*bound)->node_id, length, admission)};
    auto filled = d.store->fill(dir, revision, seq, entries, true);
    if (!filled) return refuse(Errno::from(filled.error()));
    return {};
  }
};

TEST(FsShown, RecordReadsReplaceTheShownVersionAndPeeksLeaveIt) {
  Shown s(false);
  ASSERT_TRUE(s.fs->lookup(1, "a.txt"));
  const read::Version first{7, "rev1", "adm-1", 12};
  EXPECT_EQ(s.reader->shown(s.a), first);

  // A version without a revision removes the record; peeks record nothing.
  s.fs->tell(s.a, read::Version{7, std::nullopt, std::nullopt, 12}, Showing::Record);
  EXPECT_FALSE(s.reader->shown(s.a));
  ASSERT_TRUE(s.fs->peek(s.a));
  EXPECT_FALSE(s.reader->shown(s.a));

  // The published file changes: a Record read shows and records the new version, and
  // an open binds what was shown.
  ASSERT_TRUE(s.fs->getattr(s.a));
  ASSERT_TRUE(s.d.store->resync(kRepo, "rev2", 8, true));
  ASSERT_TRUE(s.list(1, "rev2", 9, 20, "adm-2"));
  auto now = s.fs->getattr(s.a);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, 20u);
  auto second = s.reader->shown(s.a);
  ASSERT_TRUE(second && second->revision);
  EXPECT_EQ(second->admission, "adm-2");
  EXPECT_EQ(second->size, 20u);
  auto number = s.fs->open(s.a);
  ASSERT_TRUE(number);
  EXPECT_EQ(s.fs->bound(s.a), second);
  EXPECT_TRUE(s.fs->close(*number));
}

TEST(FsShown, KeepReadsGoOnShowingTheFirstVersionAndOpensBindIt) {
  Shown s(true);
  auto first = s.fs->getattr(s.a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 12u);
  ASSERT_TRUE(s.d.store->resync(kRepo, "rev2", 8, true));
  ASSERT_TRUE(s.list(1, "rev2", 9, 20, "adm-2"));

  // The host keeps seeing what it was first shown; a current read sees the new length.
  EXPECT_EQ(s.fs->getattr(s.a)->size, 12u);
  EXPECT_EQ(s.fs->lookup(1, "a.txt")->size, 12u);
  EXPECT_EQ(s.fs->attr(s.a, Showing::Current)->size, 20u);
  auto number = s.fs->open(s.a);
  ASSERT_TRUE(number);
  const read::Version shown{7, "rev1", "adm-1", 12};
  EXPECT_EQ(s.fs->bound(s.a), shown);
  EXPECT_TRUE(s.fs->close(*number));
}

TEST(FsShown, AChangeTheHostIsToldToForgetIsShownAndBoundByTheNextOpen) {
  Shown s(true);
  ASSERT_EQ(s.fs->getattr(s.a)->size, 12u);
  auto number = s.fs->open(s.a);
  ASSERT_TRUE(number);
  const read::Version first{7, "rev1", "adm-1", 12};
  EXPECT_EQ(s.fs->bound(s.a), first);

  // Only the changed inode moves: a change of another one keeps what was shown.
  s.d.store->invalidate({store::Invalidation::inode(s.a + 100)});
  EXPECT_EQ(s.fs->getattr(s.a)->size, 12u);

  // Another client rewrites the file; the watch applies it and the host is told.
  kest::ksfs::v1::NodeChange change;
  change.set_node_id("n-a");
  *change.mutable_before() = file("top", 12, "adm-1");
  *change.mutable_after() = file("top", 20, "adm-2");
  auto applied = s.d.store->apply_changes(kRepo, store::WatchCursor{5, "rev1"}, "rev2", 7, {&change, 1});
  ASSERT_TRUE(applied && *applied);

  // The handle still open reads what it bound; once it closes, the host is shown the
  // new version and the next open binds it.
  EXPECT_EQ(s.fs->getattr(s.a)->size, 12u);
  EXPECT_TRUE(s.fs->close(*number));
  auto now = s.fs->getattr(s.a);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, 20u);
  auto shown = s.reader->shown(s.a);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->admission, "adm-2");
  EXPECT_EQ(s.fs->getattr(s.a)->size, 20u);
  number = s.fs->open(s.a);
  ASSERT_TRUE(number);
  EXPECT_EQ(s.fs->bound(s.a), shown);
  EXPECT_TRUE(s.fs->close(*number));

  // A change of everything moves it too.
  ASSERT_TRUE(s.d.store->resync(kRepo, "rev3", 9, false));
  ASSERT_TRUE(s.list(1, "rev3", 10, 33, "adm-3"));
  EXPECT_EQ(s.fs->getattr(s.a)->size, 33u);
}

TEST(FsShown, AWriteShowsTheLocalLengthWithoutARevision) {
  Shown s(true);
  auto made = s.fs->create(1, "n.txt", 0644);
  ASSERT_TRUE(made);
  auto number = s.fs->open(made->ino);
  ASSERT_TRUE(number);
  const std::vector<uint8_t> bytes{'a', 'b', 'c'};
  ASSERT_EQ(s.fs->write(bytes, *number, 0), 3u);
  auto shown = s.reader->shown(made->ino);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->size, 3u);
  EXPECT_FALSE(shown->revision);
  EXPECT_FALSE(shown->admission);
  EXPECT_EQ(s.fs->getattr(made->ino)->size, 3u);
  EXPECT_TRUE(s.fs->close(*number));
}

}  // namespace
}  // namespace ksfs_mount::fs
