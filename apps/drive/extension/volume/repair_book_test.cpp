#include "repair_book.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kest_drive {
namespace {

using kest::encoding::Uuid;

constexpr uint64_t kRoot = 1;

// The repair state as the volume holds it.
struct State {
  struct NegativeName {
    uint64_t parent = 0;
    std::string name;
    friend bool operator==(const NegativeName&, const NegativeName&) = default;
    friend auto operator<=>(const NegativeName&, const NegativeName&) = default;
  };
  struct Hash {
    size_t operator()(const NegativeName& n) const noexcept { return std::hash<std::string>()(n.name) ^ n.parent; }
  };
  using Names = std::unordered_set<NegativeName, Hash>;
  Uuid repair_epoch = Uuid::random();
  Names negative_names;
  std::unordered_map<uint64_t, std::pair<uint64_t, std::string>> directory_parents;
  std::map<NegativeName, DriveRepairRequest> repair_requests;
  std::optional<std::set<Uuid>> repair_published;
  Names repair_attempted;
  Names repair_needs_rescan;
  bool repair_scan = false;
  std::map<NegativeName, bool> refresh_wanted;
  std::map<NegativeName, DriveRepairRequest> refresh_requests;
  Names fresh_negatives;
  std::unordered_set<uint64_t> directories_placed;
};
using NameKey = State::NegativeName;
using Book = RepairBook<State>;

struct RepairBookTest : ::testing::Test {
  State state;
  Uuid& epoch = state.repair_epoch;
  Book book{state, kRoot};
  // What lookups record: a miss, and a folder shown.
  struct Lookups {
    State& s;
    void missed(const NameKey& key) {
      s.negative_names.insert(key);
      s.fresh_negatives.insert(key);
    }
    void place(uint64_t ino, uint64_t parent, std::string name) {
      s.directory_parents[ino] = {parent, std::move(name)};
      s.directories_placed.insert(ino);
    }
  } lookups{state};

  // A missing name of folder `parent` that exists now (folder file id = parent + 1).
  Book::Found found(uint64_t parent, std::string name) { return {{parent, std::move(name)}, parent + 1}; }
  // Opens a name repair for `name` in the root.
  void open_repair(const std::string& name) {
    lookups.missed({kRoot, name});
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

  lookups.place(20, kRoot, "docs");
  lookups.place(30, 20, "notes");
  lookups.missed({30, "todo.txt"});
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
  const Uuid id = state.repair_requests.begin()->second.id;
  EXPECT_FALSE(book.apply_completion(DriveRepairCompletion{Uuid::random(), {id}}));
  EXPECT_EQ(state.repair_requests.size(), 1u);

  EXPECT_TRUE(book.apply_completion(DriveRepairCompletion{epoch, {id}}));
  EXPECT_TRUE(state.repair_requests.empty());
  EXPECT_TRUE(state.repair_attempted.contains({kRoot, "a"}));
  EXPECT_FALSE(state.repair_scan);
}

TEST_F(RepairBookTest, ACompletedRepairWhoseFolderMovedRescansEverything) {
  lookups.place(20, kRoot, "docs");
  lookups.missed({20, "x"});
  book.choose({}, {}, false);
  ASSERT_TRUE(book.build(false, false, {found(20, "x")}, {}));
  const Uuid id = state.repair_requests.begin()->second.id;
  // Placed by a lookup during this pass, the folder keeps where the lookup saw it.
  book.choose({{kRoot, 20, "papers"}}, {kRoot}, false);
  EXPECT_EQ(state.directory_parents.at(20).second, "docs");
  // In the next pass it is seen under another name: the open request may point the
  // wrong way.
  EXPECT_FALSE(book.apply_completion(std::nullopt));
  auto candidates = book.choose({{kRoot, 20, "papers"}}, {kRoot}, false);
  EXPECT_EQ(state.directory_parents.at(20).second, "papers");
  EXPECT_TRUE(candidates.names.empty());  // the only missing name is requested already
  EXPECT_TRUE(book.apply_completion(DriveRepairCompletion{epoch, {id}}));
  EXPECT_TRUE(state.repair_scan);
  EXPECT_FALSE(state.repair_attempted.contains({20, "x"}));
}

TEST_F(RepairBookTest, EightOpenRepairsLeaveANewCandidateForALaterScan) {
  for (int i = 0; i < 8; ++i) open_repair("n" + std::to_string(i));
  ASSERT_EQ(state.repair_requests.size(), 8u);
  lookups.missed({kRoot, "late"});
  auto candidates = book.choose({}, {}, false);
  EXPECT_TRUE(candidates.names.empty());
  EXPECT_TRUE(state.repair_scan);
}

TEST_F(RepairBookTest, ANameWithoutAPathToTheRootIsAttemptedUntilItsFolderChanges) {
  lookups.missed({77, "orphan"});
  book.choose({}, {}, false);
  book.build(false, false, {found(77, "orphan")}, {});
  EXPECT_TRUE(state.repair_requests.empty());
  EXPECT_TRUE(state.repair_attempted.contains({77, "orphan"}));
  EXPECT_TRUE(book.choose({}, {5}, false).names.empty());
  // A change in its folder makes it a candidate again; so does a change of everything.
  EXPECT_EQ(book.choose({}, {77}, false).names.size(), 1u);
  book.build(false, false, {found(77, "orphan")}, {});
  EXPECT_EQ(book.choose({}, {0}, true).names.size(), 1u);
  EXPECT_TRUE(state.repair_attempted.empty());
}

TEST_F(RepairBookTest, RefreshesAreWantedThenRequestedAndFoundByTheirNameWithoutCase) {
  book.want_refresh({kRoot, "R\u00e9sum\u00e9.txt"}, false);
  book.want_refresh({kRoot, "R\u00e9sum\u00e9.txt"}, true);  // a name refresh stays one
  book.want_refresh({kRoot, "size.bin"}, true);
  EXPECT_EQ(book.open_count(), 2u);
  auto taken = book.take_wanted();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(state.refresh_wanted.empty());
  std::vector<Book::Refresh> refreshes;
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
  lookups.place(20, kRoot, std::string(250, 'a'));
  uint64_t parent = 20;
  // A deep folder: each request holds about 4 KB of path.
  for (uint64_t ino = 21; ino < 35; ++ino) {
    lookups.place(ino, parent, std::string(250, char('b' + ino - 21)));
    parent = ino;
  }
  std::vector<Book::Refresh> refreshes;
  for (int i = 0; i < 8; ++i) book.want_refresh({parent, std::string(200, char('A' + i))}, false);
  for (const auto& [name, size] : book.take_wanted()) refreshes.push_back({name, 2, DriveRepairRequest::Name{}});
  for (int i = 0; i < 8; ++i) {
    lookups.missed({parent, std::string(200, char('a' + i))});
  }
  book.choose({}, {}, false);
  std::vector<Book::Found> found;
  for (int i = 0; i < 8; ++i) found.push_back(this->found(parent, std::string(200, char('a' + i))));
  auto list = book.build(false, false, found, refreshes);
  ASSERT_TRUE(list);
  // 16 requests of ~4 KB would not fit 60,000 bytes: the refreshes that do not are
  // wanted again.
  EXPECT_LE(kest::json::dump(list->to_json())->size(), kRepairRecordBound);
  EXPECT_EQ(state.repair_requests.size(), 8u);
  EXPECT_GT(state.refresh_requests.size(), 2u);
  EXPECT_LT(state.refresh_requests.size(), 8u);
  EXPECT_EQ(state.refresh_wanted.size(), 8u - state.refresh_requests.size());
  EXPECT_EQ(list->requests.size(), 8u + state.refresh_requests.size());
}

}  // namespace
}  // namespace kest_drive
