// The repository watch against the real stateful fake file service over gRPC, with a
// real store read back with sqlite3, on a runtime with a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/task_set.h"
#include "base/async/test_support.h"
#include "fake_file_service.h"
#include "store/test_support.h"
#include "watch/pin.h"
#include "watch/watcher.h"

namespace ksfs_mount::watch {
namespace {

namespace v1 = ksfs_proto::v1;
using namespace std::chrono_literals;
using ::grpc::StatusCode;
using kest::async::Task;
using kest::async::testing::eventually;
using store::testing::sql;

// Scripts are keyed by the full method path, so they need this prefix, while faults and calls()
// take the bare method name.
const std::string kApi = "/api/kest.ksfs.v1.";

// One mount's store, remote and watcher joined to a fake service that holds a single seeded file.
// Tests drive the watcher through run(), follow() or pin(), change the service's side through
// model(), and read the outcome from the two databases and the recorded requests. Timers of the
// code under test run on the fake clock, so a test that expects a wait to end has to advance it.
struct Bench {
  kest::async::testing::FakeRuntime runtime{2};
  store::testing::Folders folders;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  std::shared_ptr<const Remote> remote;
  std::shared_ptr<store::Store> store;
  store::Repository repository{"ws", "repo", "main"};
  uint64_t root = 0;
  std::shared_ptr<Watcher> watcher;
  std::unique_ptr<kest::async::TaskSet> tasks;

  explicit Bench(bool layout = false) {
    auto model = std::make_shared<fake_file_service::Model>();
    auto seed = folders.root.path() / "seed";
    std::filesystem::create_directories(seed);
    std::ofstream(seed / "first.txt") << "first\n";
    EXPECT_TRUE(model->seed(seed));
    auto started = fake_file_service::FakeFileService::start({.model = model, .heartbeat = 100ms});
    EXPECT_TRUE(started);
    fake = std::move(*started);
    auto backend = runtime.rt().block_on([](std::string origin) -> Task<remote::Outcome<Remote>> {
      auto client = remote::grpc::GrpcRemote::create(origin, "", {}, {.connect = 5s, .call = 10s});
      if (!client) co_return remote::failed(client.error());
      co_return Remote(std::move(*client));
    }(fake->origin()));
    EXPECT_TRUE(backend && *backend);
    remote = std::make_shared<const Remote>(std::move(**backend));
    auto opened = folders.open();
    EXPECT_TRUE(opened);
    store = *opened;
    auto bound = store->bind_root({"ws", "repo", "main", fake->model()->root_node_id(), "", 2});
    EXPECT_TRUE(bound);
    root = *bound;
    watcher = std::make_shared<Watcher>(store, remote, 35s);
    // This has to come before run(): with the layout's scope the served set starts out empty,
    // without it each repository bound in the store is watched.
    if (layout) watcher->for_layout();
    tasks = std::make_unique<kest::async::TaskSet>(runtime.rt().make_strand());
  }
  // Stops the tasks while the store, the service and the runtime they use still exist; members are
  // destroyed only after this body.
  ~Bench() {
    (void)runtime.rt().block_on(tasks->stop_and_wait());
  }

  fake_file_service::Model& model() { return *fake->model(); }
  void run() { tasks->spawn(Watcher::run(watcher)); }
  // The outcome of a follow, set on the runtime and read by the test.
  struct Followed {
    std::mutex mutex;
    std::optional<Result<void>> outcome;
  };
  // Follows the stream in the background; its outcome is read by followed().
  void follow() {
    // The lambda takes its values as parameters, not captures, because the closure is gone once
    // this statement ends while the coroutine still runs. Parameters are kept in the coroutine's
    // own frame.
    tasks->spawn([](std::shared_ptr<Watcher> w, store::Repository r, std::shared_ptr<Followed> out) -> Task<> {
      auto following = w->follow(r);
      auto outcome = co_await std::move(following);
      std::lock_guard lock(out->mutex);
      out->outcome = std::move(outcome);
    }(watcher, repository, followed_));
  }
  // An empty optional means the follow is still running; a filled one holds its success or error.
  std::optional<Result<void>> followed() {
    std::lock_guard lock(followed_->mutex);
    return followed_->outcome;
  }
  std::shared_ptr<Followed> followed_ = std::make_shared<Followed>();

  Result<void> pin(bool keep) {
    // The outer result tells whether the runtime ran the task, the inner one whether the pin
    // succeeded.
    auto done = runtime.rt().block_on(watch::pin(35s, *store, *remote, repository, keep));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : failed(Error::service(remote::make_status(StatusCode::INTERNAL, "runtime")));
  }
  // "after_seq|head_revision_id|resynced_seq" of the repository's cursor.
  std::string cursor() { return sql(folders.cache_db(), "SELECT after_seq, head_revision_id, resynced_seq FROM watch_cursors;"); }
  std::string state(const std::string& query) { return sql(folders.state_db(), query); }
  std::string cache(const std::string& query) { return sql(folders.cache_db(), query); }
  std::string head() { return std::to_string(model().repo_seq()) + "|" + model().head_revision(); }
  size_t calls(const std::string& method) {
    size_t n = 0;
    // The slash makes the whole last path segment match, and a true comparison adds one to the
    // count.
    for (const auto& r : fake->requests()) n += r.path.ends_with("/" + method);
    return n;
  }
  void fault(const std::string& method, StatusCode code, std::string message, size_t times = 1,
             fake_file_service::Metadata trailing = {}) {
    fake->fault(method, {.code = code, .message = std::move(message), .trailing = std::move(trailing), .times = times});
  }
  // True when all of the cursor stems from a pin at the present head. With sequence 7 and revision
  // r7 the row reads "7|r7|7"; had a diff brought it there from a pin at 5, it would read
  // "7|r7|5".
  bool resynced_at_head() { return cursor() == head() + "|" + std::to_string(model().repo_seq()) + "\n"; }
  // Whether a task sleeps until a time in (now + from, now + to]: the wait under test,
  // told from the time limits of calls still open beside it.
  bool sleeps_between(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
    const auto now = runtime.clock->now();
    for (const auto deadline : runtime.clock->deadlines())
      if (deadline > now + from && deadline <= now + to) return true;
    return false;
  }
};

std::string line(const std::string& text) { return text + "\n"; }

// Tells a diff from a second pin by two signs: the last cursor field keeps the sequence of the
// first pin, and ResolvePath stays at the one call that pin made.
TEST(RepositoryWatch, AnotherClientsChangeReachesTheCursorThroughADiff) {
  Bench bench;
  bench.run();
  // The first follow pins the repository: its cursor starts at the head.
  ASSERT_TRUE(eventually([&] { return bench.resynced_at_head(); })) << bench.cursor();
  // Taken before the write below, since repo_seq() moves on with it.
  const std::string started = std::to_string(bench.model().repo_seq());
  ASSERT_TRUE(eventually([&] { return bench.calls("WatchRepository") >= 1; }));

  ASSERT_TRUE(bench.model().write_path("docs/new.txt", "hello").ok());
  const std::string node = bench.model().node_at("docs/new.txt").value();
  ASSERT_TRUE(eventually([&] { return bench.cursor() == line(bench.head() + "|" + started); })) << bench.cursor();
  EXPECT_GE(bench.calls("Diff"), 1u);
  EXPECT_EQ(bench.cache("SELECT name FROM entries WHERE node_id = '" + node + "';"), "new.txt\n");
  EXPECT_EQ(bench.calls("ResolvePath"), 1u);
}

// The backoff starts at 50 ms and the jitter takes between half and all of it, which gives the 25
// to 50 ms checked here on the fake clock.
TEST(RepositoryWatch, ResyncRequiredTwiceWaitsNothingThenTwentyFiveToFiftyMilliseconds) {
  Bench bench;
  ASSERT_TRUE(bench.pin(true));
  // Moves the head past the stored cursor, so that the cursor check below can pass only if the
  // follow pinned again.
  ASSERT_TRUE(bench.model().write_path("later.txt", "x").ok());
  bench.fault("WatchRepository", StatusCode::FAILED_PRECONDITION, "RESYNC_REQUIRED: behind the kept log", 2);
  bench.follow();
  // The first demand pins at once; the second one waits on the clock (25 to 50 ms, not the
  // second watch call's time limit while its answer is still on the way).
  ASSERT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 2 && bench.sleeps_between(0ms, 50ms); }))
      << bench.calls("WatchRepository") << " " << bench.calls("ResolvePath") << " " << bench.runtime.clock->sleepers()
      << " " << (bench.followed() && !*bench.followed() ? bench.followed()->error().display() : "");
  // One call comes from the pin that set up the test, the other from the pin after the first
  // demand.
  EXPECT_EQ(bench.calls("ResolvePath"), 2u);
  EXPECT_TRUE(bench.resynced_at_head()) << bench.cursor();
  // 24 ms is just under the shortest possible wait, so no third pin may show up.
  bench.runtime.clock->advance(24ms);
  // A sleep in real time, which gives the runtime's threads the chance to make a call that should
  // not come. The fake clock does not move meanwhile.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bench.calls("ResolvePath"), 2u);
  // 24 and 26 ms add up to 50, the longest possible wait, so the third pin and the third watch
  // call are now due.
  bench.runtime.clock->advance(26ms);
  ASSERT_TRUE(eventually([&] { return bench.calls("ResolvePath") == 3 && bench.calls("WatchRepository") == 3; }));
  EXPECT_FALSE(bench.followed().has_value());
}


// A page of a Diff that names no change; `more` asks for another page.
fake_file_service::Script diff_page(bool more) {
  v1::DiffResponse page;
  if (more) page.set_next_page_token("more");
  return fake_file_service::reply(page);
}

// Each case breaks or stretches the Diff that follows a change from elsewhere. Pins expects a
// fresh pin at the head, Applies a cursor moved by the diff alone, and Fails an ended follow with
// the cursor left where it was. The last column is the number of Diff calls expected.
TEST(RepositoryWatch, AHostileDiffPinsOrEndsTheFollowButNeverMovesTheCursorBack) {
  enum class Then { Pins, Applies, Fails };
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    Then then;
    size_t diffs;
  } cases[] = {
      {"expired", [](Bench& b) { b.fault("Diff", StatusCode::FAILED_PRECONDITION, "EXPIRED: revision r0 is gone"); },
       Then::Pins, 1},
      {"exhausted", [](Bench& b) { b.fault("Diff", StatusCode::RESOURCE_EXHAUSTED, "the reply is too large"); },
       Then::Pins, 1},
      {"an eleventh page",
       [](Bench& b) {
         // Eleven pages are scripted, each asking for another, but only ten are fetched: the tenth
         // still names a next page, and the follow pins instead.
         for (int i = 0; i < 11; ++i) b.fake->script(kApi + "VersionService/Diff", diff_page(true));
       },
       Then::Pins, 10},
      {"ten pages",
       [](Bench& b) {
         // Nine pages that ask for more and one that does not make ten, which is just within the
         // limit.
         for (int i = 0; i < 9; ++i) b.fake->script(kApi + "VersionService/Diff", diff_page(true));
         b.fake->script(kApi + "VersionService/Diff", diff_page(false));
       },
       Then::Applies, 10},
      {"unavailable", [](Bench& b) { b.fault("Diff", StatusCode::UNAVAILABLE, "the service is restarting"); },
       Then::Fails, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_TRUE(bench.pin(true));
    const std::string pinned = bench.cursor();
    // The sequence of the setup pin. It has to remain in the cursor's last field when the diff is
    // applied without another pin.
    const std::string first_seq = std::to_string(bench.model().repo_seq());
    c.arrange(bench);
    bench.follow();
    ASSERT_TRUE(bench.model().write_path("other.txt", "from elsewhere").ok());
    switch (c.then) {
      case Then::Pins:
        ASSERT_TRUE(eventually([&] { return bench.resynced_at_head(); })) << bench.cursor();
        EXPECT_EQ(bench.calls("ResolvePath"), 2u);
        // The new pin starts the cached tree afresh, so the cache holds no entries afterwards.
        EXPECT_EQ(bench.cache("SELECT count(*) FROM entries;"), "0\n");
        break;
      case Then::Applies:
        ASSERT_TRUE(eventually([&] { return bench.cursor() == line(bench.head() + "|" + first_seq); }))
            << bench.cursor();
        EXPECT_EQ(bench.calls("ResolvePath"), 1u);
        break;
      case Then::Fails:
        ASSERT_TRUE(eventually([&] { return bench.followed().has_value(); }));
        ASSERT_FALSE(*bench.followed());
        EXPECT_EQ(bench.followed()->error().display(), "the service: UNAVAILABLE: the service is restarting");
        // The change was not applied, so the cursor still stands before it and a later follow can
        // fetch it again.
        EXPECT_EQ(bench.cursor(), pinned);
        break;
    }
    EXPECT_EQ(bench.calls("Diff"), c.diffs);
  }
}

// A refusal is put aside for a jittered 600 s, so for 300 to 600 s. The test checks both ends of
// that range and that the waiter in refused() is woken once.
TEST(RepositoryWatch, ARefusedServedRepositoryRestsFiveToTenMinutesAndTellsTheRelayout) {
  Bench bench(true);
  bench.run();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bench.calls("WatchRepository"), 0u) << "nothing is served yet";
  // A served repository is watched only when it has a cursor, and this pin stores one.
  ASSERT_TRUE(bench.pin(true));
  bench.fault("WatchRepository", StatusCode::PERMISSION_DENIED, "no access to repo");
  auto told = std::make_shared<std::atomic<int>>(0);
  bench.tasks->spawn([](std::shared_ptr<Watcher> w, std::shared_ptr<std::atomic<int>> told) -> Task<> {
    for (;;) {
      auto waiting = w->refused();
      // The wait fails when the Bench stops its tasks, which ends this loop.
      if (!co_await std::move(waiting)) co_return;
      ++*told;
    }
  }(bench.watcher, told));
  bench.watcher->serve({bench.repository});
  ASSERT_TRUE(eventually([&] { return *told == 1; }));
  EXPECT_EQ(bench.calls("WatchRepository"), 1u);
  // 299 s is one second short of the shortest rest.
  bench.runtime.clock->advance(299s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bench.calls("WatchRepository"), 1u);
  // 299 and 301 s make 600, the longest rest, so the watch must have been opened again.
  bench.runtime.clock->advance(301s);
  ASSERT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 2; }));
  // The fault was set for one call, so the second open is not refused and tells nobody.
  EXPECT_EQ(*told, 1);
}

// A create of this mount frozen in a batch whose request the service applied but whose
// answer was lost; returns the item's inode.
uint64_t dropped_answer(Bench& bench, const std::string& name, bool send = true) {
  // Plays the write-back's part by hand: gets a retry scope, records the create in the store,
  // freezes a matching request as a batch and sends it. With `send` false the request stays
  // unsent, so the service has no result for it.
  v1::IssueRetryScopeRequest asked;
  *asked.mutable_repository() = reference(bench.repository);
  auto scoped = bench.runtime.rt().block_on(bench.remote->issue_retry_scope(asked));
  EXPECT_TRUE(scoped && *scoped);
  const std::string scope = (*scoped)->retry_scope();
  auto ino = bench.store->create(bench.root, name, store::Kind::file(), 0644);
  EXPECT_TRUE(ino) << ino.error().display();
  auto intents = bench.store->intents();
  EXPECT_TRUE(intents);
  uint64_t seq = 0;
  // The batch names its member by the intent's sequence, which create() does not return, so it is
  // looked up by inode.
  for (const auto& intent : *intents)
    if (intent.ino == *ino) seq = intent.seq;
  v1::ApplyEditsRequest request;
  *request.mutable_context()->mutable_repository() = reference(bench.repository);
  request.mutable_context()->set_branch_id(bench.repository.branch_id);
  request.mutable_context()->mutable_request()->set_retry_scope(scope);
  request.mutable_context()->mutable_request()->set_request_id("request-" + name);
  auto* create = request.add_edits()->mutable_create_file();
  create->mutable_parent()->set_node_id(bench.model().root_node_id());
  create->set_name(name);
  create->set_mode(0644);
  // The settle decodes these bytes to count the creates, so the stored body must be the very
  // request that is sent.
  const std::string body = request.SerializeAsString();
  std::vector<store::Member> members{{store::Member::IntentSeq{seq}}};
  auto id = bench.store->freeze_batch(members, {{seq, store::Op::Create}}, scope, "request-" + name,
                                      std::vector<uint8_t>(body.begin(), body.end()));
  EXPECT_TRUE(id && *id);
  if (send) {
    // With `apply` the fake carries out the edit and still answers UNAVAILABLE, which is how the
    // answer gets lost.
    bench.fake->fault("ApplyEdits", {.code = StatusCode::UNAVAILABLE, .message = "connection reset", .apply = true});
    auto sent = bench.runtime.rt().block_on(bench.remote->apply_edits(request));
    EXPECT_TRUE(sent && !*sent);
    EXPECT_TRUE(bench.model().node_at(name).has_value());
  }
  return *ino;
}

// The follow meets the mount's own create in the stream while the item has no node id. It has to
// ask for the request's result first, so that the node is bound to the existing inode, and it does
// so without another pin.
TEST(RepositoryWatch, ABatchWhoseAnswerWasDroppedIsSettledBeforeItsCreateIsApplied) {
  Bench bench;
  ASSERT_TRUE(bench.pin(true));
  const uint64_t ino = dropped_answer(bench, "made.txt");
  const std::string item = "SELECT ifnull(node_id, '-') FROM items WHERE ino = " + std::to_string(ino) + ";";
  EXPECT_EQ(bench.state(item), "-\n");
  EXPECT_EQ(bench.state("SELECT count(*) FROM batches;"), "1\n");
  bench.follow();
  const std::string node = bench.model().node_at("made.txt").value();
  ASSERT_TRUE(eventually([&] { return bench.state(item) == line(node); })) << bench.state(item);
  EXPECT_EQ(bench.state("SELECT count(*) FROM batches;"), "0\n");
  ASSERT_TRUE(eventually([&] { return bench.cursor().starts_with(bench.head() + "|"); })) << bench.cursor();
  EXPECT_EQ(bench.calls("GetRequestResult"), 1u);
  // The only ResolvePath is the setup pin's, so the cursor reached the head through the diff.
  EXPECT_EQ(bench.calls("ResolvePath"), 1u);
}

// Whatever cannot be settled must leave the item without a node id and its batch in the store.
// Only an error of the service other than an expired scope makes the pin itself fail, as the
// "unavailable" row shows.
TEST(RepositoryWatch, APinAsksAboutUnansweredCreatesAndKeepsWhatTheServiceCannotSettle) {
  struct Case {
    const char* name;
    bool send;
    std::optional<std::pair<StatusCode, std::string>> fault;
    bool pins, settles;
    bool wrong = false;
  } cases[] = {
      {"answered", true, {}, true, true},
      {"answered without the created node", true, {}, true, false, true},
      {"never received", false, {}, true, false},
      {"scope expired", true, std::pair(StatusCode::FAILED_PRECONDITION, "REQUEST_SCOPE_EXPIRED: gone"), true, false},
      {"unavailable", true, std::pair(StatusCode::UNAVAILABLE, "try later"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_TRUE(bench.pin(true));
    const uint64_t ino = dropped_answer(bench, "made.txt", c.send);
    if (c.fault) bench.fault("GetRequestResult", c.fault->first, c.fault->second);
    if (c.wrong) {
      // A result with a sequence but no created node ids: zero ids for one create is too few, so
      // the batch stays and the pin still succeeds.
      v1::GetRequestResultResponse wrong;
      wrong.mutable_result()->set_repo_seq(bench.model().repo_seq());
      bench.fake->script(kApi + "RepositoryService/GetRequestResult", fake_file_service::reply(wrong));
    }
    auto pinned = bench.pin(false);
    EXPECT_EQ(bool(pinned), c.pins) << (pinned ? "" : pinned.error().display());
    if (!pinned) EXPECT_EQ(pinned.error().display(), "the service: UNAVAILABLE: try later");
    const std::string item = bench.state("SELECT ifnull(node_id, '-') FROM items WHERE ino = " + std::to_string(ino) + ";");
    EXPECT_EQ(item, c.settles ? line(bench.model().node_at("made.txt").value()) : "-\n");
    EXPECT_EQ(bench.state("SELECT count(*) FROM batches;"), c.settles ? "0\n" : "1\n");
    EXPECT_EQ(bench.calls("GetRequestResult"), 1u);
  }
}

// The sleep is the larger of the jittered delay and the service's retry-after. Each case checks
// that no open comes within `quiet` and that one does once `due` has passed as well.
TEST(RepositoryWatch, AWatchTaskSleepsTheLongerOfItsJitteredDelayAndTheRetryAfter) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::chrono::milliseconds quiet, due;  // no new open within `quiet`, one within `due` more
  } cases[] = {
      {"retry-after 600 s",
       [](Bench& b) { b.fault("WatchRepository", StatusCode::UNAVAILABLE, "busy", 1, {{"retry-after", "600"}}); },
       599'999ms, 2s},
      {"a stream the service ended",
       [](Bench& b) {
         // The stream opens and ends without an event. The delay is then 1 s, jittered to 500 ms
         // at least: 499 ms must stay quiet, and 499 plus 501 ms reach the full second.
         b.fake->script(kApi + "EventService/WatchRepository",
                        {fake_file_service::Step::headers(), fake_file_service::Step::end()});
       },
       499ms, 501ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_TRUE(bench.pin(true));
    c.arrange(bench);
    bench.run();
    // The ended follow reaches its sleep until the next open.
    ASSERT_TRUE(eventually(
        [&] { return bench.calls("WatchRepository") == 1 && bench.sleeps_between(c.quiet, c.quiet + c.due); }));
    bench.runtime.clock->advance(c.quiet);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(bench.calls("WatchRepository"), 1u);
    bench.runtime.clock->advance(c.due);
    EXPECT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 2; }));
  }
}

// An empty served set must cancel the open stream and not only prevent new ones. Serving the
// repository again opens a second stream with no advance of the clock.
TEST(RepositoryWatch, ServingNoRepositoryEndsTheRunningWatch) {
  Bench bench(true);
  ASSERT_TRUE(bench.pin(true));
  bench.watcher->serve({bench.repository});
  bench.run();
  ASSERT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 1; }));
  bench.watcher->serve({});
  EXPECT_TRUE(bench.fake->wait_for_cancels(1, 5s));
  // Leaves real time for a wrong reopening to show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bench.calls("WatchRepository"), 1u);
  bench.watcher->serve({bench.repository});
  EXPECT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 2; }));
}

// The two refusals carry a different prefix in their text from failures a later try may get past.
// In all four cases the follow ends and the cursor stays as pinned.
TEST(RepositoryWatch, ARefusedSilentOrFailingStreamEndsTheFollowWithItsError) {
  struct Case {
    const char* name;
    fake_file_service::MethodFault fault;
    std::chrono::seconds advance;
    std::string display;
  } cases[] = {
      {"not found", {.code = StatusCode::NOT_FOUND, .message = "no repository repo"}, 0s,
       "the service refused the watch: NOT_FOUND: no repository repo"},
      {"permission denied", {.code = StatusCode::PERMISSION_DENIED, .message = "no access"}, 0s,
       "the service refused the watch: PERMISSION_DENIED: no access"},
      {"unavailable", {.code = StatusCode::UNAVAILABLE, .message = "restarting"}, 0s,
       "the service: UNAVAILABLE: restarting"},
      {"silent", {.silence = true, .headers = true}, 36s, "the service: UNAVAILABLE: the watch went silent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_TRUE(bench.pin(true));
    const std::string pinned = bench.cursor();
    bench.fake->fault("WatchRepository", c.fault);
    bench.follow();
    ASSERT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 1; }));
    if (c.advance > 0s) {
      // Lets the follow get as far as waiting on the stream in real time. Were the clock to jump
      // earlier, the silence would be counted from after the jump and would not run out. The 36 s
      // lie just past the 35 s given to the Watcher.
      std::this_thread::sleep_for(300ms);
      bench.runtime.clock->advance(c.advance);
    }
    ASSERT_TRUE(eventually([&] { return bench.followed().has_value(); }));
    ASSERT_FALSE(*bench.followed());
    EXPECT_EQ(bench.followed()->error().display(), c.display);
    EXPECT_EQ(bench.cursor(), pinned);
  }
}

// Serving alone starts nothing: one repository has no cursor yet and the other is not bound in the
// store, so neither a watch nor a pin may be seen at first.
TEST(RepositoryWatch, AServedRepositoryIsWatchedOnceItsCursorIsStored) {
  Bench bench(true);
  bench.watcher->serve({bench.repository, {"ws", "unbound", "main"}});
  bench.run();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bench.calls("WatchRepository"), 0u);
  EXPECT_EQ(bench.calls("ResolvePath"), 0u);
  ASSERT_TRUE(bench.pin(true));  // a listing's pin stores the cursor
  ASSERT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 1; }));
  // The store notes that the repository was heard from, which shows the stream is live and not
  // merely requested.
  EXPECT_TRUE(eventually([&] { return bench.store->heard(bench.repository).has_value(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bench.calls("WatchRepository"), 1u);
}

TEST(RepositoryWatch, ANewBindingWakesTheRunnerOfAnEngineThatWatchesEverything) {
  Bench bench;
  bench.run();
  ASSERT_TRUE(eventually([&] { return bench.calls("WatchRepository") == 1; }));
  // ResolvePath is called for each repository that is pinned, so the request bodies are decoded to
  // tell which one was meant.
  auto asked_about = [&](const std::string& repo) {
    for (const auto& r : bench.fake->requests()) {
      if (!r.path.ends_with("/ResolvePath")) continue;
      v1::ResolvePathRequest request;
      if (request.ParseFromArray(r.body.data(), static_cast<int>(r.body.size())) && request.repository().repo_id() == repo)
        return true;
    }
    return false;
  };
  EXPECT_FALSE(asked_about("second"));
  // No serve() or advance of the clock follows, so it is the store's own signal that has to wake
  // the runner.
  ASSERT_TRUE(bench.store->bind_root({"ws", "second", "main", "node-of-second", "", 2}));
  // Its watch starts with a pin, which the service refuses for an unknown repository.
  EXPECT_TRUE(eventually([&] { return asked_about("second"); }));
}

}  // namespace
}  // namespace ksfs_mount::watch
