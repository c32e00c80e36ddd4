#include "repair_book.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kest_drive {
namespace {

using kest::encoding::Uuid;

constexpr uint64_t kRoot = 1;

struct RepairBookTest : ::testing::Test {
  Uuid epoch = Uuid::random();
  RepairBook book{epoch, kRoot};

  // A missing name of folder `parent` that exists now (folder file id = parent + 1).
  RepairBook::Found found(uint64_t parent, std::string name) { return {{parent, std::move(name)}, parent + 1}; }
  // Opens a name repair for `name` in the root.
  void open_repair(const std::string& name) {
    book.missed({kRoot, name});
    book.choose({}, {}, false);
    ASSERT_TRUE(book.build(false, false, {found(kRoot, name)}, {}));
  }
};

TEST_F(RepairBookTest, AFoundMissingNameBecomesARequestWithItsPathAndIsPublishedOnce) {
  // The first pass of a volume publishes an empty list; an unchanged pass nothing.
  auto first = book.build(false, false, {}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->epoch, epoch);
  EXPECT_TRUE(first->requests.empty());
  book.published(*first);
  EXPECT_FALSE(book.build(false, false, {}, {}));

  book.place(20, kRoot, "docs");
  book.place(30, 20, "notes");
  book.missed({30, "todo.txt"});
  auto candidates = book.choose({}, {}, false);  // fresh: a candidate at once
  ASSERT_EQ(candidates.names, (std::vector<NameKey>{{30, "todo.txt"}}));
  EXPECT_EQ(candidates.room, 8u);
  auto list = book.build(false, false, {found(30, "todo.txt")}, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->requests.size(), 1u);
  EXPECT_EQ(list->requests[0].parent_id, 31u);
  EXPECT_EQ(list->requests[0].components, (std::vector<std::string>{"docs", "notes", "todo.txt"}));
  EXPECT_FALSE(list->requests[0].refresh);
  book.published(*list);
  EXPECT_EQ(book.open_count(), 1u);
  // Not fresh any more and its folder did not change: no candidate.
  EXPECT_TRUE(book.choose({}, {}, false).names.empty());
}

TEST_F(RepairBookTest, CompletionsCountOnlyWithThisEpoch) {
  open_repair("a");
  const Uuid id = book.repair_requests.begin()->second.id;
  EXPECT_FALSE(book.apply_completion(DriveRepairCompletion{Uuid::random(), {id}}));
  EXPECT_EQ(book.repair_requests.size(), 1u);

  EXPECT_TRUE(book.apply_completion(DriveRepairCompletion{epoch, {id}}));
  EXPECT_TRUE(book.repair_requests.empty());
  EXPECT_TRUE(book.repair_attempted.contains({kRoot, "a"}));
  EXPECT_FALSE(book.repair_scan);
}

TEST_F(RepairBookTest, ACompletedRepairWhoseFolderMovedRescansEverything) {
  book.place(20, kRoot, "docs");
  book.missed({20, "x"});
  book.choose({}, {}, false);
  ASSERT_TRUE(book.build(false, false, {found(20, "x")}, {}));
  const Uuid id = book.repair_requests.begin()->second.id;
  // Placed by a lookup during this pass, the folder keeps where the lookup saw it.
  book.choose({{kRoot, 20, "papers"}}, {kRoot}, false);
  EXPECT_EQ(book.directory_parents.at(20).second, "docs");
  // In the next pass it is seen under another name: the open request may point the
  // wrong way.
  EXPECT_FALSE(book.apply_completion(std::nullopt));
  auto candidates = book.choose({{kRoot, 20, "papers"}}, {kRoot}, false);
  EXPECT_EQ(book.directory_parents.at(20).second, "papers");
  EXPECT_TRUE(candidates.names.empty());  // the only missing name is requested already
  EXPECT_TRUE(book.apply_completion(DriveRepairCompletion{epoch, {id}}));
  EXPECT_TRUE(book.repair_scan);
  EXPECT_FALSE(book.repair_attempted.contains({20, "x"}));
}

TEST_F(RepairBookTest, EightOpenRepairsLeaveANewCandidateForALaterScan) {
  for (int i = 0; i < 8; ++i) open_repair("n" + std::to_string(i));
  ASSERT_EQ(book.repair_requests.size(), 8u);
  book.missed({kRoot, "late"});
  auto candidates = book.choose({}, {}, false);
  EXPECT_TRUE(candidates.names.empty());
  EXPECT_TRUE(book.repair_scan);
}

TEST_F(RepairBookTest, ANameWithoutAPathToTheRootIsAttemptedUntilItsFolderChanges) {
  book.missed({77, "orphan"});
  book.choose({}, {}, false);
  book.build(false, false, {found(77, "orphan")}, {});
  EXPECT_TRUE(book.repair_requests.empty());
  EXPECT_TRUE(book.repair_attempted.contains({77, "orphan"}));
  EXPECT_TRUE(book.choose({}, {5}, false).names.empty());
  // A change in its folder makes it a candidate again; so does a change of everything.
  EXPECT_EQ(book.choose({}, {77}, false).names.size(), 1u);
  book.build(false, false, {found(77, "orphan")}, {});
  EXPECT_EQ(book.choose({}, {0}, true).names.size(), 1u);
  EXPECT_TRUE(book.repair_attempted.empty());
}

TEST_F(RepairBookTest, SidecarNamesAndANameFoundAgainAreNotKept) {
  book.missed({kRoot, "._x"});
  EXPECT_TRUE(book.negative_names.empty());
  book.missed({kRoot, "x"});
  book.found({kRoot, "x"});
  EXPECT_TRUE(book.negative_names.empty());
  EXPECT_TRUE(book.fresh_negatives.contains({kRoot, "x"}));
}

TEST_F(RepairBookTest, RefreshesAreWantedThenRequestedAndFoundByTheirNameWithoutCase) {
  book.want_refresh({kRoot, "R\u00e9sum\u00e9.txt"}, false);
  book.want_refresh({kRoot, "R\u00e9sum\u00e9.txt"}, true);  // a name refresh stays one
  book.want_refresh({kRoot, "size.bin"}, true);
  EXPECT_EQ(book.open_count(), 2u);
  auto taken = book.take_wanted();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(book.refresh_wanted.empty());
  std::vector<RepairBook::Refresh> refreshes;
  for (const auto& [name, size] : taken) {
    EXPECT_EQ(size, name.name == "size.bin");
    if (size)
      refreshes.push_back({name, 2, DriveRepairRequest::Size{42, 9}});
    else
      refreshes.push_back({name, 2, DriveRepairRequest::Name{}});
  }
  auto list = book.build(false, false, {}, refreshes);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->requests.size(), 2u);
  EXPECT_EQ(book.open_count(), 2u);

  // Decomposed and in other letters, in the same folder only.
  auto out = book.refresh_out("re\u0301sume\u0301.TXT", kRoot);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->components, std::vector<std::string>{"R\u00e9sum\u00e9.txt"});
  EXPECT_TRUE(std::holds_alternative<DriveRepairRequest::Name>(*out->refresh));
  EXPECT_TRUE(book.refresh_is_out(out->id));
  EXPECT_FALSE(book.refresh_out("R\u00e9sum\u00e9.txt", 5));
  EXPECT_FALSE(book.refresh_is_out(Uuid::random()));

  // Done: gone.
  EXPECT_TRUE(book.apply_completion(DriveRepairCompletion{epoch, {out->id}}));
  EXPECT_FALSE(book.refresh_is_out(out->id));
}

TEST_F(RepairBookTest, ARequestPastTheRecordBoundIsNotAdded) {
  book.place(20, kRoot, std::string(250, 'a'));
  uint64_t parent = 20;
  // A deep folder: each request holds about 4 KB of path.
  for (uint64_t ino = 21; ino < 35; ++ino) {
    book.place(ino, parent, std::string(250, char('b' + ino - 21)));
    parent = ino;
  }
  std::vector<RepairBook::Refresh> refreshes;
  for (int i = 0; i < 8; ++i) book.want_refresh({parent, std::string(200, char('A' + i))}, false);
  for (const auto& [name, size] : book.take_wanted()) refreshes.push_back({name, 2, DriveRepairRequest::Name{}});
  for (int i = 0; i < 8; ++i) {
    book.missed({parent, std::string(200, char('a' + i))});
  }
  book.choose({}, {}, false);
  std::vector<RepairBook::Found> found;
  for (int i = 0; i < 8; ++i) found.push_back(this->found(parent, std::string(200, char('a' + i))));
  auto list = book.build(false, false, found, refreshes);
  ASSERT_TRUE(list);
  // 16 requests of ~4 KB would not fit 60,000 bytes: the refreshes that do not are
  // wanted again.
  EXPECT_LE(kest::json::dump(list->to_json())->size(), RepairBook::kRecordBound);
  EXPECT_EQ(book.repair_requests.size(), 8u);
  EXPECT_GT(book.refresh_requests.size(), 2u);
  EXPECT_LT(book.refresh_requests.size(), 8u);
  EXPECT_EQ(book.refresh_wanted.size(), 8u - book.refresh_requests.size());
  EXPECT_EQ(list->requests.size(), 8u + book.refresh_requests.size());
}

}  // namespace
}  // namespace kest_drive
