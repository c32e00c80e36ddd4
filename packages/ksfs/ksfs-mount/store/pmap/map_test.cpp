/*
 * Checks a persistent ordered map against std::map, and checks that a copy keeps its contents
 * while the map it came from goes on changing. A random run drives both containers with the same
 * operations, comparing results and sizes at each step and the full contents and tree height at
 * the end. The remaining cases cover range scans over tuple keys, equality of trees filled in
 * opposite orders, and copies read on other threads while the source map is written.
 */
#include "store/pmap/map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace ksfs_mount::store::pmap {
namespace {

template <class M>
std::map<int, std::string> contents(const M& map) {
  std::map<int, std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

// Worked at 500 keys: log2(502) is about 8.97, times 1.45 gives 13.0, cut to 13, plus 1 allows a
// height of 14. Adding 2 to the size keeps the logarithm defined for an empty map, which may be at
// most 2 high by this test.
bool balanced(size_t size, int height) {
  // An AVL tree of n nodes is at most about 1.44 log2(n + 2) high.
  return height <= static_cast<int>(1.45 * std::log2(static_cast<double>(size) + 2)) + 1;
}

// Random inserts, assignments and removals agree with std::map, with and without an edit
// batch, and every earlier copy keeps exactly what it held.
TEST(PersistentMap, AgreesWithStdMapAndKeepsEveryCopy) {
  for (bool batched : {false, true}) {
    std::mt19937 random(batched ? 7 : 11);
    Map<int, std::string> map;
    std::map<int, std::string> model;
    std::vector<std::pair<Map<int, std::string>, std::map<int, std::string>>> copies;
    for (int step = 0; step < 20000; ++step) {
      if (batched && step % 100 == 0) map.begin_edit();
      const int key = static_cast<int>(random() % 500);
      if (random() % 3 == 0) {
        EXPECT_EQ(map.erase(key), model.erase(key) == 1);
      } else {
        std::string value = std::to_string(step);
        EXPECT_EQ(map.insert_or_assign(key, value), !model.contains(key));
        model[key] = value;
      }
      if (batched && step % 100 == 99) map.end_edit();
      if (step % 1000 == 999) {
        // In batched mode step 999 has already closed its batch just above, and in the other mode
        // none was opened, so `end_edit` has to be harmless without an open batch.
        map.end_edit();
        copies.emplace_back(map, model);
      }
      ASSERT_EQ(map.size(), model.size());
    }
    EXPECT_EQ(contents(map), model);
    EXPECT_TRUE(balanced(map.size(), map.height()));
    // The three-way find answers what the ordered one does, present or not.
    for (int key = -1; key <= 500; ++key)
      EXPECT_EQ(map.find(key, [](int a, int b) { return a <=> b; }), map.find(key)) << key;
    // `first_from` names the key `lower_bound` stops at.
    for (int key = -1; key <= 500; ++key) {
      // Stored keys lie in 0 to 499, so -1 asks below the first key and 500 past the last, where
      // `lower_bound` gives end() and `first_from` must give null.
      auto it = map.lower_bound(key);
      const int* first = map.first_from(key);
      ASSERT_EQ(first == nullptr, it == map.end()) << key;
      if (first) EXPECT_EQ(*first, it.key()) << key;
    }
    for (auto& [copy, expected] : copies) {
      EXPECT_EQ(contents(copy), expected);
      EXPECT_EQ(copy.size(), expected.size());
    }
  }
}

TEST(PersistentMap, LowerBoundAndRangesOfTupleKeys) {
  Set<std::tuple<uint64_t, std::string, uint64_t>> set;
  for (uint64_t parent : {1u, 2u, 3u})
    for (std::string name : {"a", "b"})
      for (uint64_t seq : {5u, 9u}) set.insert({parent, name, seq});
  std::vector<uint64_t> seqs;
  // A seq of 0 sorts before both stored ones, so the scan starts at (2, "b", 5). It takes 5 and 9
  // and stops at (3, "a", 5), where the parent no longer matches.
  for (auto it = set.lower_bound(std::make_tuple(uint64_t{2}, std::string("b"), uint64_t{0}));
       it != set.end() && std::get<0>(*it) == 2 && std::get<1>(*it) == "b"; ++it)
    seqs.push_back(std::get<2>(*it));
  EXPECT_EQ(seqs, (std::vector<uint64_t>{5, 9}));
  EXPECT_TRUE(set.lower_bound(std::make_tuple(uint64_t{3}, std::string("c"), uint64_t{0})) == set.end());
  EXPECT_EQ(set.size(), 12u);
}

TEST(PersistentMap, EqualityComparesContentsNotShape) {
  Map<int, int> a, b;
  for (int i = 0; i < 100; ++i) a.insert_or_assign(i, i * 2);
  for (int i = 99; i >= 0; --i) b.insert_or_assign(i, i * 2);
  EXPECT_TRUE(a == b);
  b.insert_or_assign(50, 0);
  EXPECT_FALSE(a == b);
  b.insert_or_assign(50, 100);
  EXPECT_TRUE(a == b);
  b.erase(50);
  EXPECT_FALSE(a == b);
}

// A change on one thread never shows in a copy another thread reads.
TEST(PersistentMap, CopiesReadOnOtherThreadsStayWhole) {
  Map<int, int> map;
  for (int i = 0; i < 1000; ++i) map.insert_or_assign(i, 0);
  std::vector<std::thread> readers;
  std::vector<Map<int, int>> versions;
  for (int v = 1; v <= 8; ++v) {
    map.begin_edit();
    for (int i = 0; i < 1000; i += 3) map.insert_or_assign(i, v);
    map.end_edit();
    // All eight versions are in the vector before the first reader starts, because the readers
    // hold it by reference and a later push_back could move its elements under them.
    versions.push_back(map);
  }
  std::atomic<int> bad{0};
  for (size_t t = 0; t < versions.size(); ++t) {
    readers.emplace_back([&, t] {
      int expected = static_cast<int>(t) + 1;
      for (int round = 0; round < 20; ++round)
        for (auto it = versions[t].begin(); it != versions[t].end(); ++it)
          if (it.key() % 3 == 0 && it.value() != expected) ++bad;
    });
  }
  for (int i = 0; i < 1000; ++i) map.insert_or_assign(i, -1);
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ksfs_mount::store::pmap
