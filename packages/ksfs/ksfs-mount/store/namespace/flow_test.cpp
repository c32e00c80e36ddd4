// One mount's day end to end on a real store: folders, files and a link made, written,
// renamed, removed and captured, with the engine's invalidations beside each change.
// The view, the rows (sqlite3), the spool bytes (sha256sum) and the numbered batches
// must tell the same story.
#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

TEST(NamespaceFlow, TheViewTheRowsTheSpoolAndTheBatchesAgree) {
  Drive d;
  d.complete("root");
  d.entry("n-readme", "root", "README", 1, ", admission_id", ", 'adm-readme'");
  auto batches = d.store->invalidations();
  auto step = [&](std::vector<Invalidation> batch) { d.store->invalidate(std::move(batch)); };

  auto docs = d.store->create(d.root, "docs", Kind::directory(), 0755);
  auto old = d.store->create(d.root, "old", Kind::directory(), 0700);
  ASSERT_TRUE(docs && old);
  step({Invalidation::entry(d.root, "docs"), Invalidation::entry(d.root, "old")});
  auto file = d.store->create(*docs, "a.txt", Kind::file(), 0644);
  auto link = d.store->create(*docs, "link", Kind::symlink("b.txt"), 0777);
  ASSERT_TRUE(file && link) << (file ? link.error().display() : file.error().display());
  step({Invalidation::entry(*docs, "a.txt"), Invalidation::entry(*docs, "link")});
  ASSERT_TRUE(d.store->write(*file, 0, bytes_of("hello, world\n")));
  step({Invalidation::inode(*file, true)});
  const uint64_t before_rename = d.store->invalidations_sent();
  ASSERT_TRUE(d.store->rename(*docs, "a.txt", *docs, "b.txt", 0));
  step({Invalidation::entry(*docs, "a.txt"), Invalidation::entry(*docs, "b.txt")});
  ASSERT_TRUE(d.store->remove(d.root, "old", true));
  const uint64_t readme = d.find(d.root, "README");
  ASSERT_TRUE(d.store->remove(d.root, "readme", false));
  step({Invalidation::entry(d.root, "old"), Invalidation::entry(d.root, "README")});
  auto captured = d.store->capture_pending(*file, true, false);
  ASSERT_TRUE(captured && *captured) << (captured ? "nothing" : captured.error().display());
  EXPECT_EQ(**captured, (Captured{*file, 1, 13}));
  step({Invalidation::inode(*file, false)});

  // The view.
  EXPECT_EQ(names(*d.store->children(d.root)), std::vector<std::string>{"docs"});
  auto in_docs = d.store->children(*docs);
  ASSERT_TRUE(in_docs);
  EXPECT_EQ(*in_docs,
            (std::vector{Entry{"b.txt", Kind::file(), *file}, Entry{"link", Kind::symlink("b.txt"), *link}}));
  EXPECT_TRUE(d.store->find(*docs, "A.TXT")->missing());
  EXPECT_TRUE(d.store->find(d.root, "README")->missing());
  auto attributes = d.store->attributes(*file);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->mode, 0644u);
  auto listed = d.store->listed_attributes(*docs, std::vector<uint64_t>{*file});
  ASSERT_TRUE(listed && (*listed)[0]);
  EXPECT_EQ((*listed)[0]->second, 13u);  // the captured length

  // The rows: intents and the capture in one order, the overlay, the unlinked items.
  const std::string i = std::to_string(*file), o = std::to_string(*old), r = std::to_string(d.root),
                    p = std::to_string(*docs), l = std::to_string(*link), m = std::to_string(readme);
  EXPECT_EQ(
      d.state("SELECT seq, op, ino, parent_ino, name, to_parent_ino, to_name, target, shown FROM intents "
              "ORDER BY seq;"),
      "1|create|" + p + "|" + r + "|docs||||\n" + "2|create|" + o + "|" + r + "|old||||\n" + "3|create|" + i +
          "|" + p + "|a.txt||||\n" + "4|create|" + l + "|" + p + "|link|||b.txt|\n" + "5|move|" + i + "|" +
          p + "|a.txt|" + p + "|b.txt||\n" + "6|delete|" + o + "|" + r + "|old||||\n" + "7|delete|" + m +
          "|" + r + "|README||||adm-readme\n");
  EXPECT_EQ(d.state("SELECT ino, generation, length, phase, seq FROM generations;"),
            i + "|1|13|local_ready|8\n");
  EXPECT_EQ(d.state("SELECT parent_ino, name, ino, seq FROM overlay ORDER BY seq, name;"),
            r + "|docs|" + p + "|1\n" + p + "|link|" + l + "|4\n" + p + "|a.txt||5\n" + p + "|b.txt|" + i +
                "|5\n" + r + "|old||6\n" + r + "|README||7\n");
  EXPECT_EQ(d.state("SELECT ino, unlinked_seq FROM items WHERE unlinked_seq IS NOT NULL ORDER BY ino;"),
            o + "|6\n" + m + "|7\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM dirty;"), "0\n");

  // The spool bytes.
  EXPECT_EQ(testing::sha256_file(d.store->spool(*file, 1)),
            testing::run("printf 'hello, world\\n' | sha256sum").substr(0, 64));

  // The batches: one number each, in order, and the history answers by fold.
  std::vector<std::vector<Invalidation>> received;
  while (auto item = batches.try_recv()) received.push_back(std::get<0>(*item));
  ASSERT_EQ(received.size(), 6u);
  EXPECT_EQ(d.store->invalidations_sent(), 6u);
  EXPECT_EQ(received[3],
            (std::vector{Invalidation::entry(*docs, "a.txt"), Invalidation::entry(*docs, "b.txt")}));
  EXPECT_TRUE(d.store->invalidated_since(before_rename, *docs, "A.TXT", 0));
  EXPECT_FALSE(d.store->invalidated_since(before_rename + 1, *docs, "a.txt", 0));
  EXPECT_TRUE(d.store->sent_since(before_rename, *file));
  EXPECT_FALSE(d.store->sent_since(d.store->invalidations_sent(), *file));
}

}  // namespace
}  // namespace ksfs_mount::store

namespace ksfs_mount::store {
namespace {

// A lookup with its attributes on one view answers what the lookup and the attribute read
// answer apart, for each kind of name; while the item is held exclusively it does not wait
// and leaves the attributes to a read of their own.
TEST(NamespaceFlow, ALookupWithItsAttributesAgreesWithTheReadsApart) {
  testing::Drive d;
  d.complete("root");
  d.entry("n-cached", "root", "cached.txt", 1);
  d.entry("n-folder", "root", "folder", 2);
  // Every column the attributes read, and the repository's cursor.
  d.entry("n-full", "root", "Full.txt", 1, ", mode, mtime_ns, admission_id, listed_seq",
          ", 420, 1700000000123456789, 'adm-1', 7");
  d.cache("INSERT INTO watch_cursors (repo_id, after_seq, head_revision_id) VALUES ('r', 9, 'rev-9');");
  auto written = d.store->create(d.root, "written.txt", Kind::file(), 0600);
  auto captured = d.store->create(d.root, "captured.txt", Kind::file(), 0644);
  auto link = d.store->create(d.root, "link", Kind::symlink("cached.txt"), 0777);
  ASSERT_TRUE(written && captured && link);
  ASSERT_TRUE(d.store->write(*written, 0, bytes_of("in the working copy")));
  ASSERT_TRUE(d.store->write(*captured, 0, bytes_of("captured")));
  auto taken = d.store->capture_pending(*captured, true, false);
  ASSERT_TRUE(taken && *taken);

  // The cached entries are bound by their first lookup, which leaves the attributes apart.
  for (const std::string name : {"cached.txt", "folder", "full.txt"}) {
    auto first = d.store->find_attributed(d.root, name);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->lookup.shown()) << name;
    EXPECT_FALSE(first->attributes) << name;
  }
  for (const std::string name : {"cached.txt", "CACHED.TXT", "folder", "Full.txt", "written.txt", "captured.txt",
                                 "link", "missing.txt"}) {
    SCOPED_TRACE(name);
    auto together = d.store->find_attributed(d.root, name);
    auto apart = d.store->find(d.root, name);
    ASSERT_TRUE(apart && together) << (apart ? together.error().display() : apart.error().display());
    EXPECT_EQ(together->lookup, *apart);
    if (const Shown* shown = apart->shown()) {
      auto attributes = d.store->attributes_and_length(shown->ino);
      ASSERT_TRUE(attributes && together->attributes);
      EXPECT_EQ(*together->attributes, *attributes);
    } else {
      EXPECT_FALSE(together->attributes);
    }
  }
  auto full = d.store->find_attributed(d.root, "full.txt");
  ASSERT_TRUE(full && full->attributes);
  EXPECT_EQ(full->attributes->first.mode, 420u);
  EXPECT_EQ(full->attributes->first.mtime_ns, 1700000000123456789);
  EXPECT_EQ(full->attributes->first.admission, "adm-1");
  EXPECT_EQ(full->attributes->first.revision, "rev-9");
  auto lengths = d.store->find_attributed(d.root, "written.txt");
  ASSERT_TRUE(lengths && lengths->attributes);
  EXPECT_EQ(lengths->attributes->second, 19u);

  {
    auto held = d.store->guard(*written);
    auto together = d.store->find_attributed(d.root, "written.txt");
    ASSERT_TRUE(together);
    ASSERT_TRUE(together->lookup.shown());
    EXPECT_EQ(together->lookup.shown()->ino, *written);
    EXPECT_FALSE(together->attributes);
  }
  auto freed = d.store->find_attributed(d.root, "written.txt");
  ASSERT_TRUE(freed);
  EXPECT_TRUE(freed->attributes);
}

}  // namespace
}  // namespace ksfs_mount::store

namespace ksfs_mount::store {
namespace {

// The lookup of many names on one view answers each name as its own lookup on a twin store
// answers it. The first lookups of cached entries bind them under the lock (in the same
// order, so to the same inodes) and leave their attributes to a read of their own, also
// for a name met again in the same call (looked up alone, it would find the item bound
// by then and read them on its view); once bound, every answer is the same, a name that
// is no name failing alone; an item held exclusively leaves its attributes apart.
TEST(NamespaceFlow, ALookupOfManyNamesOnOneViewAgreesWithTheLookupsOneByOne) {
  testing::Drive one, all;
  for (auto* d : {&one, &all}) {
    d->complete("root");
    d->entry("n-cached", "root", "cached.txt", 1);
    d->entry("n-folder", "root", "folder", 2);
    d->entry("n-full", "root", "Full.txt", 1, ", mode, mtime_ns, admission_id, listed_seq",
             ", 420, 1700000000123456789, 'adm-1', 7");
    d->cache("INSERT INTO watch_cursors (repo_id, after_seq, head_revision_id) VALUES ('r', 9, 'rev-9');");
  }
  auto same = [](const Result<Store::Attributed>& a, const Result<Store::Attributed>& b, bool bound) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().display(), b.error().display());
      return;
    }
    EXPECT_EQ(a->lookup, b->lookup);
    if (bound || a->attributes) EXPECT_EQ(a->attributes, b->attributes);
  };
  const std::vector<std::string_view> names{"cached.txt", "CACHED.TXT", "folder",   "full.txt",
                                            "missing.txt", "a/b",       "Full.txt", "cached.txt"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto together = all.store->find_attributed(all.root, names);
    ASSERT_EQ(together.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(std::string(names[i]));
      same(together[i], one.store->find_attributed(one.root, names[i]), round == 1);
    }
    ASSERT_TRUE(together[0] && together[0]->lookup.shown());
    EXPECT_EQ(together[1]->lookup, together[0]->lookup);
    EXPECT_TRUE(together[4] && together[4]->lookup.missing());
    EXPECT_FALSE(together[5]);
    EXPECT_EQ(together[0]->attributes.has_value(), round == 1);
  }
  auto full = all.store->find(all.root, "full.txt");
  ASSERT_TRUE(full && full->shown());
  {
    auto held = all.store->guard(full->shown()->ino);
    auto together = all.store->find_attributed(all.root, names);
    ASSERT_TRUE(together[3] && together[3]->lookup.shown());
    EXPECT_FALSE(together[3]->attributes);
    EXPECT_TRUE(together[0] && together[0]->attributes);
  }
  EXPECT_TRUE(all.store->find_attributed(all.root, std::span<const std::string_view>()).empty());
}

// The look a file's lookup keeps for its first read answers where the file is shown, its
// admission and its repository's sequence as the reads apart answer them: for a name
// asked in another case or composition, in a subfolder, and under a name a rename gave.
TEST(NamespaceFlow, TheLookALookupKeepsAgreesWithThePlaceAndAdmissionReadApart) {
  testing::Drive d;
  d.complete("root");
  d.entry("n-full", "root", "Full.txt", 1, ", admission_id", ", 'adm-1'");
  d.entry("n-cafe", "root", "Cafe\xcc\x81.txt", 1, ", admission_id", ", 'adm-cafe'");
  d.entry("n-plain", "root", "plain.txt", 1);
  d.entry("n-sub", "root", "Sub", 2);
  d.complete("n-sub");
  d.entry("n-in", "n-sub", "In.txt", 1, ", admission_id", ", 'adm-in'");
  d.cache("INSERT INTO watch_cursors (repo_id, after_seq, head_revision_id) VALUES ('r', 9, 'rev-9');");
  const uint64_t sub = d.find(d.root, "sub");
  ASSERT_NE(sub, 0u);
  const uint64_t plain = d.find(d.root, "plain.txt");
  ASSERT_NE(plain, 0u);
  ASSERT_TRUE(d.store->rename(d.root, "plain.txt", d.root, "Moved.txt", 0));

  struct Asked {
    uint64_t folder;
    std::string name;
    std::string shown;
  };
  for (const auto& [folder, name, shown] :
       {Asked{d.root, "FULL.TXT", "Full.txt"}, Asked{d.root, "Caf\xc3\xa9.txt", "Cafe\xcc\x81.txt"},
        Asked{sub, "in.txt", "In.txt"}, Asked{d.root, "moved.txt", "Moved.txt"}}) {
    SCOPED_TRACE(name);
    // The first lookup binds a cached entry; the next one reads the attributes and keeps
    // the look.
    for (int round = 0; round < 2; ++round) {
      auto found = d.store->find_attributed(folder, name);
      ASSERT_TRUE(found) << found.error().display();
      ASSERT_TRUE(found->lookup.shown());
    }
    auto again = d.store->find_attributed(folder, name);
    ASSERT_TRUE(again && again->lookup.shown() && again->attributes);
    const uint64_t ino = again->lookup.shown()->ino;
    auto kept = d.store->remote_look(ino, true);
    ASSERT_TRUE(kept && *kept) << (kept ? "none" : kept.error().display());
    auto place = d.store->view_place(ino);
    ASSERT_TRUE(place && *place);
    EXPECT_EQ((*kept)->place, *place);
    EXPECT_EQ((*place)->first, folder);
    EXPECT_EQ((*place)->second, again->lookup.shown()->name);
    EXPECT_EQ(ksfs_format::name::comparison_key((*place)->second), ksfs_format::name::comparison_key(shown));
    EXPECT_EQ((*kept)->admission, d.store->cached_admission(ino).value());
    EXPECT_EQ((*kept)->acked, d.store->acked_seq(ino).value());
    EXPECT_FALSE((*kept)->unplaced);
  }
}

// The looks kept for a file end when a working copy of it is made, by whichever road:
// the next reads show the copy's length and read no remote look.
TEST(NamespaceFlow, AWorkingCopyMadeByAnyRoadEndsTheLooksKeptForTheFile) {
  testing::Drive d;
  d.complete("root");
  d.entry("n-remote", "root", "remote.txt", 1, ", admission_id", ", 'adm-1'");
  const uint64_t remote = d.find(d.root, "remote.txt");
  ASSERT_NE(remote, 0u);
  auto made = [&](const std::string& name) {
    auto ino = d.store->create(d.root, name, Kind::file(), 0644);
    EXPECT_TRUE(ino) << ino.error().display();
    return ino ? *ino : 0;
  };
  const uint64_t fresh = made("fresh.txt");
  const uint64_t captured = made("captured.txt");
  ASSERT_TRUE(d.store->write(captured, 0, bytes_of("captured")));
  ASSERT_TRUE(d.store->capture_pending(captured, true, false));

  struct Road {
    const char* name;
    uint64_t ino;
    std::function<void()> make;
    uint64_t length;
  };
  const Road roads[] = {
      {"a first write of a file made here", fresh, [&] { ASSERT_TRUE(d.store->write(fresh, 0, bytes_of("new"))); },
       3},
      {"a base put in place for a file only on the service", remote,
       [&] {
         ASSERT_TRUE(d.store->start_base(remote));
         ASSERT_TRUE(d.store->write_base(remote, 0, bytes_of("remote bytes")));
         ASSERT_TRUE(d.store->set_base(remote, "adm-1"));
       },
       12},
      {"a write of a captured file", captured,
       [&] { ASSERT_TRUE(d.store->write(captured, 8, bytes_of(", then written"))); }, 22},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(d.store->attributes_and_length(road.ino));
      ASSERT_TRUE(d.store->remote_look(road.ino, false));
      ASSERT_TRUE(d.store->remote_look(road.ino, true));
    }
    road.make();
    auto attributes = d.store->attributes_and_length(road.ino);
    ASSERT_TRUE(attributes) << attributes.error().display();
    EXPECT_EQ(attributes->second, road.length);
    for (const bool place : {false, true}) {
      auto look = d.store->remote_look(road.ino, place);
      ASSERT_TRUE(look) << look.error().display();
      EXPECT_EQ(*look, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace ksfs_mount::store
