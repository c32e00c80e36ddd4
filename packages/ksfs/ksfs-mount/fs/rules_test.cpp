// The engine's folder rules over a real store and a real kept-file store: saved rules
// laid onto a served plan, applying and saving (read back byte for byte), kept-set
// changes and the kept items a removed rule leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fs/fs.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

namespace v1 = kest::ksfs::v1;
using store::testing::Drive;
using namespace std::chrono_literals;

// The local_dir the plan gives the binding made by at("/Work"): the mount path in lower case with
// its slash percent-encoded, then the repository and the branch. "/Other" with repository "r2"
// gives "%2Fother@r2@branch-b" in the same way. The same string keys the saved record and names
// the space's folder under state/local.
const std::string kSpace = "%2Fwork@r@branch-b";

// Workspace "w", branch "b" and root node "root" are the same for each binding, and list() names
// "root" as the parent of its entries, so the two must change together. Access is read-write; a
// test that needs less changes the returned value before serving it.
v1::ResolvedBinding at(const std::string& path, const std::string& repo = "r") {
  v1::ResolvedBinding r;
  r.mutable_binding()->set_mount_path(path);
  r.mutable_binding()->set_repo_id(repo);
  r.mutable_binding()->set_branch_id("b");
  r.mutable_repository()->mutable_ref()->set_workspace_id("w");
  r.mutable_repository()->mutable_ref()->set_repo_id(repo);
  r.set_root_node_id("root");
  r.set_effective_access(v1::BINDING_ACCESS_READ_WRITE);
  return r;
}

// Binary mode, so that saved records are compared byte for byte. A file that can't be opened gives
// an empty string rather than a failure, so a missing record shows up as a mismatch in the
// comparison.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Set options, more_files, more_folders and, where needed, the runtime before serve(), which hands
// options and the runtime to the engine. The engine also keeps a callback that captures this, so
// the fixture must stay in place while fs lives.
struct Rules {
  Drive d;
  // With a runtime (on the drive's clock) the engine's waits wait; without one they do not.
  std::unique_ptr<kest::async::Runtime> runtime;
  Options options;
  std::shared_ptr<Fs> fs;
  std::vector<std::string> more_files;  // listed beside a.txt and Docs
  std::vector<std::string> more_folders;
  std::string rule_admission = "adm-rules-1";  // the selection of a listed ".kestignore"
  // serve() resyncs the store at 5 and the first listing fills it at 6. Tests that list the root
  // again with another rule file selection raise this to 7 first, so the new listing is the later
  // one.
  uint64_t seq = 6;

  // A failed ASSERT here returns from this function and not from the test, so fs stays null after
  // a failure and the test's next use of it would crash.
  void serve(std::vector<v1::ResolvedBinding> bindings) {
    ASSERT_TRUE(d.store->resync(store::Repository{"w", "r", "b"}, "rev1", 5, false));
    v1::ResolvedLayout layout;
    for (auto& b : bindings) *layout.add_bindings() = std::move(b);
    auto plan = Plan::make(layout, {});
    ASSERT_TRUE(plan);
    // The engine calls back into list() when it needs a folder's entries. runtime.get() is null
    // unless run_tasks() came first, and a runtime created after this point never reaches the
    // engine.
    auto made = Fs::serving(d.store, options, [this](uint64_t dir) { return list(dir); }, std::move(*plan),
                            runtime.get());
    ASSERT_TRUE(made);
    fs = *made;
  }
  // Call it before serve(). The clock pointer is built with an empty owner: it points at the
  // drive's clock but never deletes it, since the drive owns it. The runtime must therefore be
  // gone before the drive is.
  void run_tasks() {
    auto created = kest::async::Runtime::create(
        {.workers = 2, .blocking_threads = 2,
         .clock = std::shared_ptr<kest::async::Clock>(std::shared_ptr<void>(), &d.clock)});
    ASSERT_TRUE(created);
    runtime = std::move(*created);
  }
  // The tasks end before the clock goes with the drive.
  ~Rules() {
    // Resetting here also ends the engine while more_files, more_folders and rule_admission still
    // exist. They are declared after fs, so plain member destruction would remove them first,
    // although the engine's callback reads them. The runtime follows, because the engine was given
    // a bare pointer to it.
    fs.reset();
    runtime.reset();
  }
  // Plays the service: whichever folder is asked for, the same children are put into the store
  // under its inode. Tests also call it directly to deliver a changed listing, after changing
  // rule_admission and seq.
  Answer<> list(uint64_t dir) {
    auto entry = [](const std::string& node, const std::string& name, int kind) {
      v1::Entry e;
      e.set_node_id(node);
      e.set_parent_node_id("root");
      e.set_name(name);
      e.set_kind(static_cast<v1::NodeKind>(kind));
      e.set_mode(kind == 2 ? 0755 : 0644);
      // Kind 1 is a file, with mode 0644 and a selection derived from its node id; kind 2 is a
      // folder, with mode 0755 and no selection.
      if (kind == 1) {
        e.mutable_selection()->set_admission_id("adm-" + node);
        e.mutable_selection()->set_content_id("c-" + node);
      }
      return e;
    };
    std::vector<v1::Entry> entries{entry("n-a", "a.txt", 1), entry("n-d", "Docs", 2)};
    for (size_t i = 0; i < more_files.size(); ++i) {
      entries.push_back(entry("n-" + std::to_string(i), more_files[i], 1));
      // The rule file's admission id comes from the test instead of the node id. It becomes the
      // content of the RuleVersion that rules_for records, so changing rule_admission and listing
      // again is how a test makes a new version of the file.
      if (more_files[i] == ".kestignore") entries.back().mutable_selection()->set_admission_id(rule_admission);
    }
    for (size_t i = 0; i < more_folders.size(); ++i) entries.push_back(entry("f-" + std::to_string(i), more_folders[i], 2));
    auto filled = d.store->fill(dir, "rev1", seq, entries, true);
    if (!filled) return refuse(Errno::from(filled.error()));
    return {};
  }
  std::filesystem::path saved() const { return d.folders.state / "kestignore.json"; }
};

// The record has to be on disk before serve(), which loads it. It covers just one of the two
// bindings, so the test sees a space with saved rules beside one without.
TEST(FsRules, ServingLaysTheSavedRulesOntoTheBindings) {
  Rules r;
  std::filesystem::create_directories(r.d.folders.state);
  std::ofstream(r.saved()) << R"({")" << kSpace << R"(":{"kept":[["Notes.md"]],"rules":["build/","!gone"]}})";
  r.serve({at("/Work"), at("/Other", "r2")});
  auto mounted = r.fs->mounted();
  const auto& work = mounted->plan.bounds()[0];
  ASSERT_EQ(work.local_dir, kSpace);
  EXPECT_EQ(work.rules.rules()[0].text, "build/");
  EXPECT_EQ(work.rules.rules()[0].origin, layout::Origin::RuleFile);
  // The record says "Notes.md" and the question is "notes.md": kept names are compared without
  // regard to case.
  EXPECT_TRUE(work.rules.keeps({"notes.md"}));
  // This binding has no saved rules, so the 11 are the built-in ones. Adding or removing a
  // built-in rule changes this number.
  EXPECT_EQ(mounted->plan.bounds()[1].rules.rules().size(), 11u);

  const Spaces spaces = r.fs->spaces();
  // Both spaces are stale, since saved rules still have to be checked against the rule file. Just
  // the one with no saved rules is pending as well: its rules aren't known at all yet.
  EXPECT_EQ(spaces.stale, (std::set<std::string>{kSpace, "%2Fother@r2@branch-b"}));
  ASSERT_EQ(spaces.pending.size(), 1u);
  EXPECT_TRUE(spaces.pending.contains("%2Fother@r2@branch-b"));
  EXPECT_TRUE(spaces.applied.contains(kSpace));
}

TEST(FsRules, ANewPlanKeepsTheKeptSetsOfItsSpaces) {
  Rules r;
  r.serve({at("/Work")});
  ASSERT_TRUE(r.fs->apply_rules(kSpace, layout::Applied{{"build/"}, {}}));
  // This change is in memory and not in the saved record, so the new plan below can't get it by
  // reading the file again; serve() has to carry it over from the layout it replaces.
  r.fs->change_kept(kSpace, {}, layout::Path{"unsaved"});
  v1::ResolvedLayout layout;
  *layout.add_bindings() = at("/Work");
  *layout.add_bindings() = at("/More", "r2");
  auto plan = Plan::make(layout, {});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(r.fs->serve(std::move(*plan)));
  // The pointer returned by mounted() is gone after this statement, so the reference depends on
  // the engine still holding this layout. Put nothing that replaces the layout between here and
  // the last use of rules.
  const auto& rules = r.fs->mounted()->plan.bounds()[0].rules;
  EXPECT_TRUE(rules.keeps({"unsaved"}));
  EXPECT_EQ(rules.rules()[0].text, "build/");
  EXPECT_TRUE(r.fs->spaces().pending.contains("%2Fmore@r2@branch-b"));
}

TEST(FsRules, ADamagedRecordStartsEmpty) {
  Rules r;
  std::filesystem::create_directories(r.d.folders.state);
  // This parses as JSON, but its entry lacks the "kept" list that written records have. The engine
  // still serves: it starts with nothing applied, and the space is pending as if there were no
  // record.
  std::ofstream(r.saved()) << R"({"x":{"rules":[]}})";
  r.serve({at("/Work")});
  const Spaces spaces = r.fs->spaces();
  EXPECT_TRUE(spaces.applied.empty());
  EXPECT_TRUE(spaces.pending.contains(kSpace));
  // Applying rules writes the record again.
  ASSERT_TRUE(r.fs->apply_rules(kSpace, layout::Applied{{"*.log"}, {}}));
  // The whole record is replaced, so the damaged "x" entry is gone as well, and applying rules
  // ends the pending state.
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[],"rules":["*.log"]}})");
  EXPECT_FALSE(r.fs->spaces().pending.contains(kSpace));
}

// Two ways to the disk are compared: apply_rules writes the record at once, while change_kept and
// forget_kept change memory and leave the write to save_rules. Until then unsaved_since is set.
TEST(FsRules, KeptSetChangesAreSavedWithTheRules) {
  Rules r;
  r.serve({at("/Work")});
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->apply_rules(kSpace, layout::Applied{{"build/"}, {{"build"}}}));
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[["build"]],"rules":["build/"]}})");
  // A rule without a leading path matches at any depth: "build/" covers the folder x/build too.
  // The second argument says that the path is a folder.
  EXPECT_EQ(r.fs->mounted()->plan.bounds()[0].rules.matching({"x", "build"}, true)->text, "build/");

  r.fs->change_kept(kSpace, {"none"}, layout::Path{"notes.md"});
  EXPECT_TRUE(r.fs->spaces().unsaved_since);
  auto kept = r.fs->kept_at(root, "NOTES.md");
  // Two layers are checked: the outer one says whether the lookup worked, the inner one whether
  // the name is kept. A name that isn't kept is a successful answer holding nullopt.
  ASSERT_TRUE(kept);
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->first, kSpace);
  // The match ignores case, but the path comes back spelled as it was asked for, not as "notes.md"
  // stands in the kept set.
  EXPECT_EQ((*kept)->second, layout::Path{"NOTES.md"});
  EXPECT_EQ(*r.fs->kept_at(root, "other.md"), std::nullopt);
  // Bit 62 marks inodes of kept items, as the folder made under a rule in the next test shows.
  // With that bit set the number is no longer the binding root, so the name isn't found there.
  EXPECT_EQ(*r.fs->kept_at(root | (uint64_t{1} << 62), "notes.md"), std::nullopt);
  ASSERT_TRUE(r.fs->save_rules());
  EXPECT_FALSE(r.fs->spaces().unsaved_since);
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[["build"],["notes.md"]],"rules":["build/"]}})");

  ASSERT_TRUE(r.fs->forget_kept(root, "build"));
  // Forgetting a name that was never kept succeeds and changes nothing, so callers needn't check
  // first.
  ASSERT_TRUE(r.fs->forget_kept(root, "never-kept"));
  ASSERT_TRUE(r.fs->save_rules());
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[["notes.md"]],"rules":["build/"]}})");

  // A save that fails keeps the record in memory and says when it was first owed.
  std::filesystem::create_directory(r.d.folders.state / "kestignore.json.new");
  r.fs->change_kept(kSpace, {"notes.md"}, std::nullopt);
  // The directory standing at "kestignore.json.new" makes the write fail before kestignore.json is
  // touched. That is why the old bytes are still there below, and unsaved_since stays set so that
  // the save remains owed.
  EXPECT_EQ(r.fs->save_rules().error(), Errno::IsDirectory);
  EXPECT_TRUE(r.fs->spaces().unsaved_since);
  EXPECT_EQ(r.fs->spaces().applied.at(kSpace).kept, (std::vector<layout::Path>{{"notes.md"}}));
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[["notes.md"]],"rules":["build/"]}})");
}

// A name refused inside a kept folder leaves the served layout as it found it: no
// hold on it (nor on its kept-file store) is left behind by the refusal.
TEST(FsRules, ARefusedNameInAKeptFolderHoldsNothing) {
  Rules r;
  r.serve({at("/Work")});
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->apply_rules(kSpace, layout::Applied{{"build/"}, {}}));
  auto folder = r.fs->make(root, "build", store::Kind::directory(), 0755);
  ASSERT_TRUE(folder);
  // Checks the precondition: the "build/" rule made this a kept folder. Without the bit, the names
  // below would be refused on the synced side and the test would prove nothing about kept folders.
  ASSERT_NE(folder->ino & (uint64_t{1} << 62), 0u);
  // The count includes the temporary pointer that mounted() returns. The later readings include
  // one too, so equal numbers mean that a refusal left no extra reference behind.
  const long held = r.fs->mounted().use_count();
  for (const char* name : {"inner/x.o", "..", "."}) {
    EXPECT_EQ(r.fs->lookup(folder->ino, name).error(), Errno::Invalid) << name;
    EXPECT_EQ(r.fs->create(folder->ino, name, 0644).error(), Errno::Invalid) << name;
    EXPECT_EQ(r.fs->mounted().use_count(), held) << name;
  }
}

TEST(FsRules, MadeItemsAreBoundedAndForgottenWithTheirFolders) {
  Spaces s;
  s.record_made("s", {"A", "x"});
  s.record_made("s", {"a", "y"});
  s.record_made("s", {"ab"});
  // Dropping "a" removes A/x and a/y, because components are compared whole and without regard to
  // case. "ab" merely begins with the same letter and stays. Once the last path goes, the space's
  // key goes too, as the check after the next drop shows.
  s.drop_made("s", {"a"});
  EXPECT_EQ(s.made.at("s"), (std::vector<layout::Path>{{"ab"}}));
  s.drop_made("s", {"AB"});
  EXPECT_FALSE(s.made.contains("s"));
  for (size_t i = 0; i < kMadeLimit + 1; ++i) s.record_made("t", {"n" + std::to_string(i)});
  EXPECT_EQ(s.made.at("t").size(), kMadeLimit);
  // One name more than kMadeLimit was offered. This pins which name ends the list, so the literal
  // has to follow a change of the limit.
  EXPECT_EQ(s.made.at("t").back(), layout::Path{"n9999"});

  // Nothing is recorded while every space's rules are known.
  Rules r;
  r.serve({at("/Work")});
  r.fs->made_meanwhile(*r.fs->mounted()->roots[0], "x");
  EXPECT_TRUE(r.fs->spaces().made.empty());
}

TEST(FsRules, SameVersion) {
  const RuleVersion v{5, 10, 7, std::string("c1")};
  // Two absent versions are the same: no file before and none now. An unknown content equals a
  // known one as long as the three numbers agree, so {5, 10, 7, none} matches {5, 10, 7, "c1"}. A
  // difference in any number, or between two known contents, makes another version.
  struct Case {
    std::optional<RuleVersion> a, b;
    bool same;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {v, std::nullopt, false},
      {std::nullopt, v, false},
      {v, v, true},
      {v, RuleVersion{5, 10, 7, std::nullopt}, true},
      {v, RuleVersion{5, 10, 7, std::string("c2")}, false},
      {v, RuleVersion{6, 10, 7, std::string("c1")}, false},
      {v, RuleVersion{5, 11, 7, std::string("c1")}, false},
      {v, RuleVersion{5, 10, 8, std::string("c1")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_version(c.a, c.b), c.same);
}

TEST(FsRules, ARemovedRuleLeavesItsKeptItemsKept) {
  Rules r;
  r.serve({at("/Work")});
  const uint64_t root = *r.fs->mounted()->roots[0];
  // Puts a.txt and Docs into the store as synced items. Without this, the a.txt on disk would have
  // no synced namesake and the case below would test nothing.
  ASSERT_TRUE(r.fs->listing(root, false));
  auto local = local::Local::open((r.d.folders.state / "local").string());
  ASSERT_TRUE(local);
  const auto base = r.d.folders.state / "local" / kSpace;
  std::filesystem::create_directories(base / "build" / "obj");
  std::ofstream(base / "build" / "obj" / "x.o") << "o";
  std::ofstream(base / "a.txt") << "kept beside a synced namesake";
  std::filesystem::create_directories(base / "Docs");
  std::ofstream(base / "Docs" / "draft.tmp") << "t";
  std::filesystem::create_directories(base / "other");
  std::ofstream(base / "other" / "deep.tmp") << "t";
  std::ofstream(base / "other" / "plain") << "p";
  std::filesystem::create_directories(base / "node_modules" / "m");
  std::ofstream(base / "bad:name.tmp") << "not portable";
  // The link itself matches "*.tmp" and is reported as one item; nothing beneath its target
  // appears in the result.
  std::filesystem::create_symlink("/etc", base / "link.tmp");

  std::vector<layout::Rule> removed;
  for (const char* text : {"build/", "*.txt", "*.tmp"}) removed.push_back(*layout::Rule::parse(text, layout::Origin::RuleFile));
  const auto mounted = r.fs->mounted();
  // A copy of the rules that remain after the removal. What they still cover, such as
  // node_modules, isn't left behind and so must not be reported.
  const layout::LocalRules now = mounted->plan.bounds()[0].rules;  // built-in rules only
  auto left = r.fs->left_by(*mounted, 0, now, removed, **local);
  ASSERT_TRUE(left) << left.error().name();
  std::sort(left->begin(), left->end());
  // A matched folder is reported once, as "build", without build/obj/x.o. Folders that don't match
  // are searched, which finds Docs/draft.tmp and other/deep.tmp. Missing are a.txt, which has a
  // synced namesake, bad:name.tmp, which isn't a portable name, and other/plain, which no removed
  // rule matches. Sorting first keeps the check free of directory order.
  EXPECT_EQ(*left, (std::vector<layout::Path>{{"Docs", "draft.tmp"}, {"build"}, {"link.tmp"}, {"other", "deep.tmp"}}));

  // Nothing there: nothing left.
  std::filesystem::remove_all(base);
  auto none = r.fs->left_by(*mounted, 0, now, removed, **local);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FsAside, ASyncedNamesakeOfAKeptItemMovesToTheFirstFreeConflictName) {
  Rules r;
  r.more_files = {"notes.md", "notes (conflict 1).md"};
  r.serve({at("/Work")});
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->listing(root, false));
  auto local = local::Local::open((r.d.folders.state / "local").string());
  ASSERT_TRUE(local);
  const auto base = r.d.folders.state / "local" / kSpace;
  std::filesystem::create_directories(base);
  std::ofstream(base / "notes.md") << "the kept one";
  std::ofstream(base / "notes (conflict 2).md") << "on disk";
  r.fs->change_kept(kSpace, {}, layout::Path{"notes.md"});
  r.fs->change_kept(kSpace, {}, layout::Path{"notes (conflict 3).md"});
  auto invalidations = r.d.store->invalidations();

  // Taken: 1 in the store, 2 on disk, 3 by the kept set.
  ASSERT_TRUE(r.fs->aside_arrival(root, "NOTES.md", **local));
  EXPECT_NE(r.d.find(root, "notes (conflict 4).md"), 0u);
  EXPECT_EQ(r.d.find(root, "notes.md"), 0u);
  // The 1 says that the item stays in its folder. The recorded name is the stored "notes.md",
  // although the arrival was announced as "NOTES.md".
  EXPECT_EQ(r.d.state("SELECT op, parent_ino = to_parent_ino, name, to_name FROM intents;"),
            "move|1|notes.md|notes (conflict 4).md\n");

  // Not kept, or nothing there: nothing moves.
  ASSERT_TRUE(r.fs->aside_arrival(root, "a.txt", **local));
  ASSERT_TRUE(r.fs->aside_arrival(root, "gone.md", **local));
  ASSERT_TRUE(r.fs->aside_kept(*r.fs->mounted(), 0, **local));
  EXPECT_NE(r.d.find(root, "a.txt"), 0u);
  EXPECT_EQ(r.d.state("SELECT count(*) FROM intents;"), "1\n");
}

TEST(FsAside, WithDurableSyncTheMoveWaitsAMinuteAtMostForTheService) {
  Rules r;
  // Both this and the runtime have to be in place before serve(): the option asks for the wait,
  // and the runtime supplies the clock on which it runs out.
  r.options.durable_sync = true;
  r.run_tasks();
  r.more_files = {"notes.md", "todo.md"};
  r.serve({at("/Work")});
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->listing(root, false));
  auto local = local::Local::open((r.d.folders.state / "local").string());
  ASSERT_TRUE(local);
  const auto base = r.d.folders.state / "local" / kSpace;
  std::filesystem::create_directories(base);
  for (const char* name : {"notes.md", "todo.md"}) {
    std::ofstream(base / name) << "kept";
    r.fs->change_kept(kSpace, {}, layout::Path{name});
  }
  // The number of sleepers while nothing is being moved; one more means that the move is waiting.
  // A new engine task that sleeps on this clock changes the number, and the waits below would then
  // be wrong.
  constexpr size_t kQuiet = 2;  // idle capture and checkpoints
  ASSERT_TRUE(r.d.clock.wait_for_sleepers(kQuiet, 5s));
  // Run on the blocking pool, as the rules task runs it.
  auto aside = [&](const char* name) {
    // A second thread is needed because block_on holds its caller until the move ends, while the
    // test thread has to advance the clock. The references it captures stay valid, since the
    // future from std::async waits for the thread when it is destroyed.
    auto f = std::async(std::launch::async, [&r, root, name, &local]() -> Answer<> {
      auto job = [&r, root, name, &local] { return r.fs->aside_arrival(root, name, **local); };
      auto running = r.runtime->blocking(std::move(job));
      auto ran = r.runtime->block_on(std::move(running));
      if (!ran) return refuse(Errno::Stale);  // the job did not run
      return *ran;
    });
    // Returns once the move's own timer is registered. Advancing the clock before that would start
    // the minute late, and the 59 s and 60 s checks would no longer be exact.
    EXPECT_TRUE(r.d.clock.wait_for_sleepers(kQuiet + 1, 5s));
    return f;
  };

  // Unacknowledged: still waiting after 59 s, EIO at 60 s; the move stays recorded.
  auto first = aside("notes.md");
  EXPECT_EQ(r.d.state("SELECT op, to_name FROM intents;"), "move|notes (conflict 1).md\n");
  r.d.clock.advance(59s);
  ASSERT_TRUE(r.d.clock.wait_for_sleepers(kQuiet + 1, 5s));
  // The 50 ms are real time, while the fake clock stands at 59 s; they give a move that wrongly
  // ended early the chance to show it.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  r.d.clock.advance(1s);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), Errno::Io);
  EXPECT_EQ(r.d.state("SELECT count(*) FROM intents;"), "1\n");

  // Acknowledged: the wait ends once the service took every move and the write-back moved on.
  auto second = aside("todo.md");
  auto intents = r.d.store->intents();
  ASSERT_TRUE(intents);
  // Two, because the move that timed out is still recorded beside the new one. Both must be
  // settled for the second wait to end.
  ASSERT_EQ(intents->size(), 2u);
  for (const auto& intent : *intents) ASSERT_TRUE(r.d.store->settle_intent(intent, "n-moved", false, 7));
  // Raised after the intents are settled, so a waiter that wakes on the new value finds none
  // outstanding.
  r.fs->progress().set(r.fs->progress().get() + 1);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

TEST(FsAside, TheFreeNameSearchEndsWithAFailingLookup) {
  Rules r;
  r.serve({at("/Work")});
  auto local = local::Local::open((r.d.folders.state / "local").string());
  ASSERT_TRUE(local);
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->listing(root, false));
  const auto rules = r.fs->mounted()->plan.bounds()[0].rules;
  EXPECT_EQ(*r.fs->free_name(root, {"a.txt"}, rules, kSpace, **local), "a (conflict 1).txt");
  // Every lookup fails now: the search ends with the store's error instead of going on.
  r.d.cache("DROP TABLE entries;");
  auto free = r.fs->free_name(root, {"a.txt"}, rules, kSpace, **local);
  // If a failed lookup counted as a taken name, the search would try the next number and meet the
  // same failure again, without end.
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error(), Errno::Io);
}

TEST(FsAside, AReadOnlyBindingMovesNothing) {
  Rules r;
  r.more_files = {"notes.md"};
  auto binding = at("/Work");
  binding.set_effective_access(v1::BINDING_ACCESS_READ_ONLY);
  r.serve({binding});
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->listing(root, false));
  auto local = local::Local::open((r.d.folders.state / "local").string());
  ASSERT_TRUE(local);
  // The name is now both synced and kept, as in the test where the item does move. Access is what
  // differs: the call succeeds and leaves the item in place.
  r.fs->change_kept(kSpace, {}, layout::Path{"notes.md"});
  ASSERT_TRUE(r.fs->aside_arrival(root, "notes.md", **local));
  EXPECT_NE(r.d.find(root, "notes.md"), 0u);
}

// A rule-file reader that answers what the test sets and counts its reads.
struct Reader {
  // Shared pointers, because the engine keeps a copy of the reader function: text or a failure set
  // by the test later still reaches that copy, and what the copy records is visible here.
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<bool> fails = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<bool>> open_while_read = std::make_shared<std::vector<bool>>();
  Fs::RuleReader reader(std::shared_ptr<store::Store> store = nullptr) const {
    return [text = text, fails = fails, store, open = open_while_read](uint64_t ino, uint64_t max) -> Answer<std::string> {
      // Recorded before the failure check, so failing reads leave an entry too. Without a store
      // nothing is recorded.
      if (store) open->push_back(store->is_open(ino));
      if (*fails) return refuse(Errno::Io);
      return text->substr(0, max);
    };
  }
};

TEST(FsRulesFor, NoRuleFileAppliesNoRules) {
  Rules r;
  r.serve({at("/Work")});
  const uint64_t root = *r.fs->mounted()->roots[0];
  // Until the root is listed the lookup cannot tell; the root's listing reads the rules.
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  EXPECT_TRUE(r.fs->spaces().waiting.contains(kSpace));
  EXPECT_EQ(r.fs->waiting_at(root), kSpace);
  EXPECT_EQ(r.fs->waiting_at(root + 1), std::nullopt);

  ASSERT_TRUE(r.fs->listing(root, false));
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  const Spaces s = r.fs->spaces();
  EXPECT_FALSE(s.waiting.contains(kSpace));
  EXPECT_FALSE(s.pending.contains(kSpace));
  EXPECT_FALSE(s.stale.contains(kSpace));
  ASSERT_TRUE(s.seen.contains(kSpace));
  // The key is present with an empty value: the root was looked at and has no rule file. Before
  // the first look the key itself is missing.
  EXPECT_EQ(s.seen.at(kSpace), std::nullopt);
  EXPECT_TRUE(s.notes.at(kSpace).empty());
  EXPECT_EQ(r.fs->rule_reads(), 0u);
  // An empty rule list is saved as well, so at the next start this space has a record and isn't
  // pending.
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[],"rules":[]}})");
}

TEST(FsRulesFor, ARuleFileIsReadOnceAVersion) {
  Rules r;
  r.more_files = {".kestignore"};
  r.serve({at("/Work")});
  Reader reader;
  *reader.text = "build/\n!x\n";
  r.fs->set_rule_reader(reader.reader(r.d.store));
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->listing(root, false));
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  EXPECT_EQ(r.fs->rule_reads(), 1u);
  const Spaces s = r.fs->spaces();
  EXPECT_EQ(s.notes.at(kSpace), std::vector<std::string>{"line 2 isn't a rule: !x"});
  ASSERT_TRUE(s.seen.at(kSpace));
  EXPECT_EQ(s.seen.at(kSpace)->content, std::optional<std::string>("adm-rules-1"));
  EXPECT_EQ(s.files.size(), 1u);
  EXPECT_EQ(r.fs->mounted()->plan.bounds()[0].rules.matching({"a", "build"}, true)->origin, layout::Origin::RuleFile);
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[],"rules":["build/"]}})");

  // The file is held open while it is read, and only then.
  EXPECT_EQ(*reader.open_while_read, std::vector<bool>{true});
  EXPECT_FALSE(r.d.store->is_open(s.files.begin()->first));

  // The same version is not read again.
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  EXPECT_EQ(r.fs->rule_reads(), 1u);

  // A new selection of the file is; a failing read leaves the space stale and the
  // rules in force.
  r.rule_admission = "adm-rules-2";
  r.seq = 7;
  ASSERT_TRUE(r.list(root));
  *reader.fails = true;
  EXPECT_EQ(r.fs->rules_for(kSpace).error(), Errno::Io);
  EXPECT_TRUE(r.fs->spaces().stale.contains(kSpace));
  EXPECT_EQ(r.fs->mounted()->plan.bounds()[0].rules.rules()[0].text, "build/");
  *reader.fails = false;
  *reader.text = "*.log\n";
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  // Two and not three: the failed read in between isn't counted, so rule_reads() gives successful
  // reads.
  EXPECT_EQ(r.fs->rule_reads(), 2u);
  EXPECT_FALSE(r.fs->spaces().stale.contains(kSpace));
  EXPECT_EQ(r.fs->mounted()->plan.bounds()[0].rules.rules()[0].text, "*.log");
}

TEST(FsRulesFor, ARuleFileBeingWrittenIsReadOnceItsWritesAreCaptured) {
  Rules r;
  r.serve({at("/Work")});
  Reader reader;
  *reader.text = "build/\n";
  r.fs->set_rule_reader(reader.reader());
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->listing(root, false));
  ASSERT_TRUE(r.fs->rules_for(kSpace));  // known: no rule file yet
  auto made = r.fs->create(root, ".kestignore", 0644);
  ASSERT_TRUE(made);
  auto writer = r.fs->open(made->ino);
  ASSERT_TRUE(writer);
  const std::string bytes = "build/\n";
  ASSERT_TRUE(r.fs->write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), *writer, 0));

  // Written through an open handle, then held open with uncaptured writes: not read.
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  EXPECT_EQ(r.fs->rule_reads(), 0u);
  // The call succeeds without reading, and staleness is what remembers that the file is still to
  // be read. A caller that looked at the result alone would take the rules for current.
  EXPECT_TRUE(r.fs->spaces().stale.contains(kSpace));
  ASSERT_TRUE(r.fs->close(*writer));
  auto holder = r.fs->open(made->ino);
  ASSERT_TRUE(holder);
  // Cuts the 7 bytes to 6 without going through the handle. The open handle delays the capture
  // until it is closed, which covers a change that wasn't written through a handle.
  ASSERT_TRUE(r.fs->truncate(made->ino, bytes.size() - 1));
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  EXPECT_EQ(r.fs->rule_reads(), 0u);
  EXPECT_TRUE(r.fs->spaces().stale.contains(kSpace));
  EXPECT_FALSE(r.fs->mounted()->plan.bounds()[0].rules.matching({"build"}, true));

  // Captured by its close, it is read and its rules apply.
  ASSERT_TRUE(r.fs->close(*holder));
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  EXPECT_EQ(r.fs->rule_reads(), 1u);
  EXPECT_FALSE(r.fs->spaces().stale.contains(kSpace));
  const auto rule = r.fs->mounted()->plan.bounds()[0].rules.matching({"build"}, true);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->origin, layout::Origin::RuleFile);
}

TEST(FsRulesFor, ARuleFileThatIsAFolderAppliesNothing) {
  Rules r;
  r.more_folders = {".kestignore"};
  r.serve({at("/Work")});
  ASSERT_TRUE(r.fs->listing(*r.fs->mounted()->roots[0], false));
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  // A folder in the rule file's place is a settled answer and not an error: it gives a note, and
  // the reader is never called.
  EXPECT_EQ(r.fs->spaces().notes.at(kSpace), std::vector<std::string>{"isn't a file, so none of its rules apply"});
  EXPECT_EQ(r.fs->rule_reads(), 0u);
  EXPECT_TRUE(r.fs->spaces().files.empty());
}

TEST(FsRulesFor, RemovingARuleKeepsWhatItKept) {
  Rules r;
  r.more_files = {".kestignore"};
  r.serve({at("/Work")});
  auto local = local::Local::open((r.d.folders.state / "local").string());
  ASSERT_TRUE(local);
  // rules_for has no parameter for the kept-file store, so the engine needs its own to find on
  // disk what a removed rule leaves behind.
  r.fs->set_kept_store(*local);
  Reader reader;
  *reader.text = "build/\n";
  r.fs->set_rule_reader(reader.reader());
  const uint64_t root = *r.fs->mounted()->roots[0];
  ASSERT_TRUE(r.fs->listing(root, false));
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  // A build folder was kept under the rule.
  const auto base = r.d.folders.state / "local" / kSpace;
  std::filesystem::create_directories(base / "build");
  std::ofstream(base / "build" / "out.o") << "o";

  r.rule_admission = "adm-rules-2";
  r.seq = 7;
  ASSERT_TRUE(r.list(root));
  *reader.text = "";
  ASSERT_TRUE(r.fs->rules_for(kSpace));
  const auto& rules = r.fs->mounted()->plan.bounds()[0].rules;
  // The folder is still kept, but now by its entry in the kept set and no longer by a rule, which
  // is why the saved record gains ["build"] while its rules become empty.
  EXPECT_TRUE(rules.keeps({"build"}));
  EXPECT_FALSE(rules.ruled({"build"}, true));
  EXPECT_EQ(slurp(r.saved()), R"({"%2Fwork@r@branch-b":{"kept":[["build"]],"rules":[]}})");
  // A new build folder elsewhere is synced now.
  EXPECT_FALSE(rules.matching({"src", "build"}, true));
}

}  // namespace
}  // namespace ksfs_mount::fs
