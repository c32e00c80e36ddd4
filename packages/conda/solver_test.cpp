/*
 * Builds small channels in memory, solves them and compares the chosen packages as sets of labels.
 * `problem` turns rows of `R` into records through `make`, adds two fixed virtual packages and
 * parses the specs, and `labels` reduces a solution to something comparable. The cases about which
 * records are chosen call `solve_here`; the one about stopping calls `solve` with its search
 * thread held. The generated cases at the end also run the external `testsolv` program and compare
 * its answer with the solver's.
 */
#include "solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/files/temporary_directory.h"
#include "virtual_packages.h"

namespace kest_conda {
namespace {

using kest::json::Json;

// The tests fill rows by position, so the order of these fields matters: in `{"a", "2", "slow", 0,
// {}, {}, 0, {"debug"}}` the last list is the track features.
struct R {
  std::string name, version, build;
  uint64_t number = 0;
  std::vector<std::string> depends = {};
  std::vector<std::string> constrains = {};
  int64_t timestamp = 0;
  std::vector<std::string> features = {};
};

Record make(const R& r) {
  Json entry = {{"name", r.name},           {"version", r.version}, {"build", r.build},
                {"build_number", r.number}, {"depends", r.depends}, {"constrains", r.constrains}};
  // Zero and an empty list leave the key out of the entry, so ordinary rows also exercise records
  // that have no timestamp or track features.
  if (r.timestamp) entry["timestamp"] = r.timestamp;
  if (!r.features.empty()) entry["track_features"] = r.features;
  auto rec = Record::from_repodata(entry, r.name + "-" + r.version + "-" + r.build + ".conda", "file:///c",
                                   "noarch");
  EXPECT_TRUE(rec) << rec.error().chain();
  return *rec;
}

// The virtual packages are fixed rather than detected, so "__glibc >=2.17" holds and "__glibc
// >=99" fails on whatever machine runs the test. Each spec must be valid, because its parse result
// is dereferenced unchecked.
Problem problem(const std::vector<R>& records, const std::vector<std::string>& specs) {
  Problem p;
  for (const R& r : records) p.available.push_back(make(r));
  p.installed.push_back(Record::virtual_package("__glibc", "2.36", "0"));
  p.installed.push_back(Record::virtual_package("__unix", "0", "0"));
  for (const std::string& s : specs) p.specs.push_back(*MatchSpec::parse(s));
  return p;
}

// An `Unsolvable` gives an empty set, so a comparison with a set of expected labels fails instead
// of throwing. The set also drops the search's order, which the tests don't rely on.
std::set<std::string> labels(const Solution& s) {
  std::set<std::string> out;
  if (auto* rs = std::get_if<std::vector<Record>>(&s))
    for (const Record& r : *rs) out.insert(r.label());
  return out;
}

TEST(SolverTest, PrefersFewerFeaturesThenVersionBuildNumberAndTimestamp) {
  struct Case {
    std::vector<R> records;
    std::string want;
  };
  // Each case lets one criterion decide. In the second, version 2 carries a track feature and so
  // loses to version 1; in the third the versions tie and build number 5 beats 3 and 1; in the
  // last only the timestamps 200 and 100 differ.
  const Case cases[] = {
      {{{"a", "1", "0"}, {"a", "2", "0"}, {"a", "1.5", "0"}}, "a-2-0"},
      {{{"a", "2", "slow", 0, {}, {}, 0, {"debug"}}, {"a", "1", "0"}}, "a-1-0"},
      {{{"a", "1", "b1", 1}, {"a", "1", "b5", 5}, {"a", "1", "b3", 3}}, "a-1-b5"},
      {{{"a", "1", "old", 0, {}, {}, 100}, {"a", "1", "new", 0, {}, {}, 200}}, "a-1-new"},
  };
  for (const Case& c : cases) {
    Solution s = solve_here(problem(c.records, {"a"}));
    EXPECT_EQ(labels(s), std::set<std::string>{c.want});
  }
}

TEST(SolverTest, FollowsDependsConstrainsAndVirtualPackages) {
  // app 2 is newer but needs a glibc of 99 or more, and the installed one is 2.36, so app 1 is the
  // best that fits. lib 3 allows only tool below 2, which sets the preference for lib 3 against
  // that for tool 2.
  std::vector<R> channel = {
      {"app", "1", "0", 0, {"lib >=2", "__glibc >=2.17"}},
      {"app", "2", "0", 0, {"lib >=2", "__glibc >=99"}},
      {"lib", "1", "0"},
      {"lib", "2", "0"},
      {"lib", "3", "0", 0, {}, {"tool <2"}},
      {"tool", "1", "0"},
      {"tool", "2", "0"},
  };
  // With no version asked of tool, the newest tool is kept and lib gives way to 2. Asking for tool
  // 1 below removes the conflict, so lib 3 returns.
  Solution s = solve_here(problem(channel, {"app", "tool"}));
  EXPECT_EQ(labels(s), (std::set<std::string>{"app-1-0", "lib-2-0", "tool-2-0"}));
  Solution t = solve_here(problem(channel, {"app", "tool 1"}));
  EXPECT_EQ(labels(t), (std::set<std::string>{"app-1-0", "lib-3-0", "tool-1-0"}));
}

TEST(SolverTest, ASpecOfManyNamesChoosesTheSameWhateverTheChannelsOrder) {
  // The providers of a glob or an expression are taken in the pool's order, so the
  // records' order in the channel is no matter.
  std::vector<R> channel = {
      {"liba", "1", "0"}, {"liba", "2", "0"}, {"libb", "1", "0"}, {"libb", "3", "0"}, {"tool", "1", "0"}};
  auto before = [](const R& a, const R& b) { return a.name + a.version < b.name + b.version; };
  // `next_permutation` visits every order only when it starts from the sorted one, and it must use
  // the same comparison. Five distinct rows give 120 orders for each list of specs.
  std::sort(channel.begin(), channel.end(), before);
  for (const auto& specs : {std::vector<std::string>{"lib* >=2"}, std::vector<std::string>{"^lib.$ >=2", "tool"}}) {
    std::optional<std::set<std::string>> first;
    auto order = channel;
    do {
      auto chosen = labels(solve_here(problem(order, specs)));
      if (!first) {
        first = chosen;
        // The two booleans must differ, so exactly one of the two packages is chosen. Either is
        // acceptable here; the check below then holds every later order to the same choice.
        EXPECT_TRUE(chosen.contains("liba-2-0") != chosen.contains("libb-3-0")) << specs.front();
      }
      EXPECT_EQ(chosen, *first) << specs.front();
    } while (std::next_permutation(order.begin(), order.end(), before));
  }
}

TEST(SolverTest, ExplainsNoSolutionWithSpecsAsWritten) {
  // The two spaces in "lib  >=5" are deliberate: the expected message below has them too, which
  // shows that the spec's text isn't rebuilt from its parsed form.
  std::vector<R> channel = {{"app", "1", "0", 0, {"lib  >=5"}}, {"lib", "1", "0"}};
  Solution s = solve_here(problem(channel, {"app", "nothere >=1"}));
  auto* u = std::get_if<Unsolvable>(&s);
  ASSERT_NE(u, nullptr);
  std::string all;
  for (const std::string& l : u->lines) all += l + "\n";
  // Here app can't be installed either, so the text is only searched for this line and the number
  // and order of the lines stay open. The single-cause cases below compare the whole list.
  EXPECT_NE(all.find("nothing provides nothere >=1"), std::string::npos) << all;
  Solution t = solve_here(problem(channel, {"app"}));
  u = std::get_if<Unsolvable>(&t);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->lines, std::vector<std::string>{"nothing provides lib  >=5 needed by app-1-0"});
  Solution v = solve_here(problem({{"app", "1", "0", 0, {"__glibc >=99"}}}, {"app"}));
  u = std::get_if<Unsolvable>(&v);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->lines, std::vector<std::string>{"nothing provides __glibc >=99 needed by app-1-0"});
}

TEST(SolverTest, AStopOrTheTimeLimitAbandonsTheSearch) {
  // Shared ownership matters: an abandoned search thread may still read the flag after `solve` has
  // returned, so the callback holds its own reference instead of pointing at this test's stack.
  auto held = std::make_shared<std::atomic<bool>>(true);
  SolveOptions options;
  options.poll = std::chrono::milliseconds(5);
  options.on_search_thread = [held] {
    while (held->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  int asked = 0;
  options.stopped = [&] { return ++asked >= 3; };
  auto stopped = solve(problem({{"a", "1", "0"}}, {"a"}), options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), kSolveStopped);
  // The third call is the first to return true, so a count of 3 also shows that `solve` doesn't
  // ask again once told to stop.
  EXPECT_EQ(asked, 3);

  // With no stop callback, only the 30 ms limit can end this call, as the search is still held.
  options.stopped = {};
  options.time_limit = std::chrono::milliseconds(30);
  auto late = solve(problem({{"a", "1", "0"}}, {"a"}), options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), kSolveTimedOut);
  // Lets the abandoned threads leave their wait loop; until then they would keep sleeping and
  // checking the flag. The solve that follows has default options and must succeed even after two
  // abandoned searches.
  held->store(false);

  auto done = solve(problem({{"a", "1", "0"}}, {"a"}));
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(labels(*done), std::set<std::string>{"a-1-0"});
}

TEST(SolverTest, DetectsThisMachinesVirtualPackages) {
  auto v = detect_virtual_packages();
  ASSERT_TRUE(v) << v.error().chain();
  std::set<std::string> names;
  for (const Record& r : *v) names.insert(r.name());
  // The whole set is compared, so this test passes only on a Linux machine with glibc.
  EXPECT_EQ(names, (std::set<std::string>{"__archspec", "__glibc", "__linux", "__unix"}));
  EXPECT_EQ(release_version("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(release_version("5.15.0.1"), "5.15.0.1");
  EXPECT_EQ(release_version("x"), "0");
}

// Random channels, one comparison a dependency, solved here and by libsolv's own
// testsolv on the same problem written as a testtags case.
TEST(SolverTest, GeneratedProblemsAgreeWithTestsolv) {
  auto dir = *kest::files::TemporaryDirectory::create("conda-solve-");
  // The fixed seed makes every run see the same 60 problems. Plain remainders are used because the
  // standard fixes the output of `mt19937` but not that of its distributions.
  std::mt19937 random(2026);
  const char* ops[] = {">=", "<", "<=", ">", "=="};
  int unsolvable = 0;
  for (int round = 0; round < 60; ++round) {
    int names = 3 + static_cast<int>(random() % 5);
    std::vector<R> channel;
    std::string tags;
    for (int n = 0; n < names; ++n) {
      std::string name(1, static_cast<char>('a' + n));
      int versions = 1 + static_cast<int>(random() % 4);
      for (int v = 1; v <= versions; ++v) {
        R r{name, std::to_string(v), "0"};
        tags += "#>=Pkg: " + name + " " + std::to_string(v) + " 1 noarch\n";
        int deps = static_cast<int>(random() % 3);
        // Tag lines belong to the package line before them, so requirements and conflicts are
        // collected here and appended after the package's own line.
        std::string req, con;
        for (int d = 0; d < deps; ++d) {
          int target = static_cast<int>(random() % names);
          if (target == n) continue;
          std::string tname(1, static_cast<char>('a' + target));
          int op = static_cast<int>(random() % 5);
          // The value can be 4 even when the target has fewer versions, which is one way a problem
          // becomes unsolvable.
          int value = 1 + static_cast<int>(random() % 4);
          std::string tag_op = std::string(ops[op]) == "==" ? "=" : ops[op];
          // "==" has index 4 and is kept out, since its opposite is not a single comparison.
          // `negated` runs parallel to `ops`: a constraint "b >=3" becomes a conflict with "b <
          // 3".
          if (random() % 4 == 0 && op < 4) {
            // A constraint: conda names what is allowed, testtags what conflicts.
            const char* negated[] = {"<", ">=", ">", "<="};
            r.constrains.push_back(tname + " " + ops[op] + std::to_string(value));
            con += "#>=Con: " + tname + " " + negated[op] + " " + std::to_string(value) + "\n";
          } else {
            r.depends.push_back(tname + " " + ops[op] + std::to_string(value));
            req += "#>=Req: " + tname + " " + tag_op + " " + std::to_string(value) + "\n";
          }
        }
        tags += req + con;
        channel.push_back(std::move(r));
      }
    }
    std::vector<std::string> specs;
    std::string jobs;
    int wanted = 1 + static_cast<int>(random() % 2);
    for (int w = 0; w < wanted; ++w) {
      std::string name(1, static_cast<char>('a' + random() % names));
      specs.push_back(name);
      jobs += "job install provides " + name + "\n";
    }
    auto path = dir.path() / ("case" + std::to_string(round) + ".t");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before `testsolv` opens it. The system repo repeats the virtual packages that `problem`
    // installs.
    std::ofstream(path) << "repo system 0 testtags <inline>\n#>=Pkg: __unix 0 1 noarch\n"
                        << "#>=Pkg: __glibc 2.36 1 noarch\n"
                        << "repo available 0 testtags <inline>\n"
                        << tags << "system noarch rpm system\n"
                        << jobs;
    FILE* out = ::popen(("testsolv " + path.string() + " 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    // A missing `testsolv` also ends here, because the shell then exits with a non-zero status;
    // its message is in `text` through the redirected error stream.
    ASSERT_EQ(::pclose(out), 0) << text;
    std::set<std::string> theirs;
    bool their_problem = text.find("Problem 1") != std::string::npos;
    size_t pos = 0;
    while ((pos = text.find("  - ", pos)) != std::string::npos) {
      size_t end = text.find('\n', pos);
      std::string item = text.substr(pos + 4, end - pos - 4);
      pos = end;
      if (!item.ends_with("-1.noarch")) continue;
      // The suffix "-1.noarch" has 9 characters. The testtags packages have release 1 while the
      // records have build "0", so "a-2-1.noarch" is cut to "a-2" and becomes the label "a-2-0".
      item = item.substr(0, item.size() - 9);
      size_t dash = item.rfind('-');
      theirs.insert(item.substr(0, dash) + "-" + item.substr(dash + 1) + "-0");
    }
    Solution ours = solve_here(problem(channel, specs));
    if (their_problem) {
      ++unsolvable;
      // Only the fact that no solution exists is compared, not the wording. For solvable problems
      // the sets must be equal, so both sides must also prefer the same versions.
      EXPECT_TRUE(std::holds_alternative<Unsolvable>(ours)) << path << "\n" << text;
    } else {
      EXPECT_EQ(labels(ours), theirs) << path << "\n" << text;
    }
  }
  // The generator makes both kinds of problem.
  EXPECT_GT(unsolvable, 0);
  // At 0 or 60 one of the two branches above would never have run.
  EXPECT_LT(unsolvable, 60);
}

}  // namespace
}  // namespace kest_conda
