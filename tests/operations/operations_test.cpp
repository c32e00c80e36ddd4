// Operations end to end: the real `ksd` pulls a command from the stateful fake gateway,
// admits it, runs it confined under its supervisor and ships its receipts, which the
// gateway acknowledges; across a SIGKILL of the daemon the supervisor lives on and every
// receipt reaches the ledger once, with the bytes first stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"
#include "fake_gateway.h"
#include "kest/compute/v1/gateway.pb.h"
#include "stateful.h"
#include "daemon.h"
#include "harness.h"

namespace {

using kest::testing::slurp;
using kest::testing::shell;
using kest::testing::hex;

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::StatefulGateway;
using fake_gateway::Step;
namespace v1 = kest::compute::v1;
namespace fs = std::filesystem;
using Ledger = std::map<std::pair<std::string, uint64_t>, fake_gateway::LedgerEntry>;

// The same id goes into the daemon's config and into the command specs, so an offered command is
// addressed to the node under test.
constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The stateful gateway served by the fake on loopback.
struct Gateway {
  // A constructor can't use the ASSERT macros, which return from the function, so a failed start
  // is recorded with EXPECT.
  Gateway() {
    auto started = FakeGateway::start();
    EXPECT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    // The script only waits for one message and then stays silent; the replies on the stream come
    // from the responder of `state`, set on the next line.
    fake->script("Connect", {{Step::await_messages(1), Step::silence()}});
    fake->respond("Connect", state.responder());
  }
  // Declared before `fake`, so it is destroyed after it: the state outlives the server that was
  // given its responder.
  StatefulGateway state;
  std::unique_ptr<FakeGateway> fake;
};

// A state directory with a kept working tree, and the real `ksd --config` on it.
class Node {
 public:
  // Lays out what the daemon finds at its first start: a state directory open to its owner only,
  // an entry for `tree` under both folders and trees, and the config beside the state directory,
  // not in it.
  Node(const std::string& url, const std::string& tree) {
    state_ = dir_.path() / "state";
    fs::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    fs::create_directories(state_ / "filesystem" / "folders" / tree);
    tree_ = state_ / "filesystem" / "trees" / tree;
    fs::create_directories(tree_);
    config_ = dir_.path() / "config.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes and before a daemon reads it.
    std::ofstream(config_) << R"({"node_id":")" << kNode << R"(","gateway_url":")" << url
                           << R"(","bootstrap_token":")" << kToken << "\"}";
    ::chmod(config_.c_str(), 0600);
  }

  // May be called again after kill(): config and state directory stay the same, so the next daemon
  // finds the journals of the one before. A failed ASSERT here returns from start() only; the test
  // goes on with the failure recorded.
  void start() {
    auto started = daemon_.start(KSD_BINARY, config_, state_, kest::testing::environment(), dir_.path() / "err");
    ASSERT_TRUE(started) << started.error().chain();
  }
  void kill() { daemon_.kill(); }
  void stop() { daemon_.stop(); }
  std::string err() const { return slurp(dir_.path() / "err"); }
  const fs::path& state() const { return state_; }
  const fs::path& tree() const { return tree_; }
  fs::path wire() const { return state_ / "processes" / "wire.sqlite"; }
  // The query stands inside double quotes in a shell command, so it must hold no double quote,
  // dollar sign or backtick. sqlite3 ends each row with a newline, hence expected values such as
  // "4\n", and puts `|` between columns.
  std::string sql(const fs::path& db, const std::string& query) const {
    return shell("sqlite3 '" + db.string() + "' \"" + query + "\"");
  }
  // Whether the operation's supervisor still holds its lock.
  bool supervised(const std::string& operation) const {
    const fs::path lock = state_ / "processes" / "supervisors" / (operation + ".lock");
    // With -n, flock fails at once if another process has the lock, and the last branch prints
    // "held". If the lock is free, `true` runs under it and it is released again, so asking
    // doesn't keep it.
    return shell("flock -n '" + lock.string() + "' true && echo free || echo held") == "held\n";
  }

 private:
  // Declared first, so the directory exists before the constructor body uses it, and it is
  // destroyed last, after `daemon_`.
  kest::files::TemporaryDirectory dir_ =
      std::move(*kest::files::TemporaryDirectory::create("ksd-operations-"));
  fs::path state_, tree_, config_;
  kest::testing::Daemon daemon_;
};

// The tests call this before node.start(), so the command is already waiting when the daemon
// connects. The returned operation carries the ids that the checks look up.
fake_gateway::OfferedOperation offer(Gateway& gateway, const std::string& source, const std::string& tree,
                                     const std::string& cwd = "/workspace") {
  fake_gateway::CommandSpec spec;
  spec.node_id = kNode;
  spec.source = source;
  spec.tree_id = tree;
  spec.cwd = cwd;
  auto operation = fake_gateway::make_operation(spec);
  gateway.state.offer(operation);
  return operation;
}

// Every sequence from 1 to `last` of the operation is in the ledger and acknowledged.
auto acknowledged_through(const std::string& operation, uint64_t last) {
  // Captures by value, because the predicate is used after this function's arguments are gone. A
  // receipt that is in the ledger with no acknowledgement doesn't count: with `last` 4, rows 1 to
  // 4 present and row 4 at zero acks, the answer is still false.
  return [operation, last](const Ledger& ledger) {
    for (uint64_t s = 1; s <= last; ++s) {
      auto it = ledger.find({operation, s});
      if (it == ledger.end() || it->second.acks == 0) return false;
    }
    return true;
  };
}

// Turns a stored payload into protobuf text by running protoc, so the expectations don't depend on
// the daemon's own reading of its bytes. `scratch` is overwritten on each call and is closed
// before protoc opens it.
std::string decoded(const fs::path& scratch, const std::string& payload) {
  std::ofstream(scratch, std::ios::binary) << payload;
  return shell("protoc --decode=kest.compute.v1.NodeJournalEntry -I " KEST_PROTO_DIR
               " kest/compute/v1/operation.proto < '" +
               scratch.string() + "'");
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts, and a zero limit still checks once.
  return done();
}

// Node creates this tree on disk and the specs name it; the two must agree for the command to find
// its working tree.
constexpr const char* kTree = "2b3c4d5e-6f70-4812-9345-6789abcdef01";

TEST(Operations, EchoHiRunsConfinedAndItsFourReceiptsAreAcknowledged) {
  Gateway gateway;
  Node node(gateway.fake->url(), kTree);
  const auto operation = offer(gateway, "echo hi", kTree);
  node.start();
  ASSERT_TRUE(gateway.state.wait_for(acknowledged_through(operation.operation_id, 4), 30s)) << node.err();
  // The streamed text is evaluated only if the expectation fails, so front() isn't called on an
  // empty list.
  EXPECT_TRUE(gateway.state.refusals().empty()) << gateway.state.refusals().front();
  const Ledger ledger = gateway.state.ledger();

  // The payloads, read by protoc.
  const fs::path scratch = node.state().parent_path() / "entry.bin";
  const std::string prepared = decoded(scratch, ledger.at({operation.operation_id, 1}).payload);
  const std::string started = decoded(scratch, ledger.at({operation.operation_id, 2}).payload);
  const std::string exited = decoded(scratch, ledger.at({operation.operation_id, 3}).payload);
  const std::string closed = decoded(scratch, ledger.at({operation.operation_id, 4}).payload);
  // Compared whole, not searched: an extra field set in the prepared receipt would fail here. The
  // later receipts hold values that change from run to run, such as the process id, so only parts
  // of them are matched.
  EXPECT_EQ(prepared, "kind: JOURNAL_ENTRY_KIND_PREPARED\nresult {\n}\n");
  EXPECT_TRUE(started.starts_with("kind: JOURNAL_ENTRY_KIND_STARTED\nresult {\n  process_id: \"")) << started;
  EXPECT_NE(started.find("  started: true\n"), std::string::npos) << started;
  EXPECT_NE(exited.find("kind: JOURNAL_ENTRY_KIND_EXITED\n"), std::string::npos) << exited;
  EXPECT_NE(exited.find("  exit_code: 0\n"), std::string::npos) << exited;
  EXPECT_NE(exited.find("outcome: \"completed\"\n"), std::string::npos) << exited;
  EXPECT_NE(closed.find("kind: JOURNAL_ENTRY_KIND_OUTPUT_CLOSED\n"), std::string::npos) << closed;
  // echo writes "hi" and a newline; the receipt's output is expected without that newline.
  EXPECT_NE(closed.find("  output: \"hi\"\n"), std::string::npos) << closed;

  // Each receipt's digest, as sha256sum computes it over the tag, a zero byte and the payload.
  const auto calls = gateway.fake->calls("Connect");
  size_t receipts = 0;
  for (const auto& raw : calls.at(0).messages) {
    v1::ConnectRequest request;
    ASSERT_TRUE(request.ParseFromString(raw));
    // The same stream also carries other messages from the daemon, such as pulls.
    if (!request.has_receipt()) continue;
    ++receipts;
    const auto& receipt = request.receipt();
    {
      // The inner block closes the file before sha256sum reads it. The zero byte is streamed as a
      // char of its own, since inside the string literal it would end the text.
      std::ofstream out(scratch, std::ios::binary);
      out << "kest.node-receipt.v1" << '\0' << receipt.payload();
    }
    EXPECT_EQ(shell("sha256sum < '" + scratch.string() + "' | cut -d' ' -f1"),
              hex(receipt.receipt_sha256()) + "\n");
    EXPECT_EQ(receipt.attempt_epoch(), 1);
  }
  EXPECT_EQ(receipts, 4u) << "one copy of each receipt";

  // The wire journal holds the same bytes, privately.
  EXPECT_EQ(node.sql(node.wire(), "PRAGMA user_version"), "4\n");
  struct stat st {};
  ASSERT_EQ(::stat(node.wire().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Built in the shape sqlite3 prints: id, sequence and payload in hex, joined by `|`, one row a
  // line.
  std::string expected;
  for (uint64_t s = 1; s <= 4; ++s)
    expected += operation.operation_id + "|" + std::to_string(s) + "|" +
                hex(ledger.at({operation.operation_id, s}).payload) + "\n";
  std::string lower;
  // The query does the change to lower case, because SQLite's hex() writes capitals; the loop
  // copies the characters as they come.
  for (char c : node.sql(
           node.wire(), "SELECT operation_id, sequence, lower(hex(payload)) FROM receipts ORDER BY sequence"))
    lower.push_back(c);
  EXPECT_EQ(lower, expected);
  EXPECT_NE(
      node.sql(node.wire(), "SELECT fact FROM receipts WHERE sequence = 3").find("\"reason\":\"exited\""),
      std::string::npos);
}

TEST(Operations, WithLeaseLanesAnOperationIsPulledOnItsLeasesLane) {
  Gateway gateway;
  // Set before the daemon starts, so its first connection already works with lanes.
  gateway.state.set_lease_lanes(true);
  Node node(gateway.fake->url(), kTree);
  const auto operation = offer(gateway, "echo lanes", kTree);
  node.start();
  ASSERT_TRUE(gateway.state.wait_for(acknowledged_through(operation.operation_id, 4), 30s)) << node.err();
  EXPECT_TRUE(gateway.state.refusals().empty());
  size_t on_lane = 0;
  const auto calls = gateway.fake->calls("Connect");
  for (const auto& raw : calls.at(0).messages) {
    v1::ConnectRequest request;
    ASSERT_TRUE(request.ParseFromString(raw));
    if (request.has_pull()) {
      // Each pull on the first connection must name the lease's lane, not just one of them.
      EXPECT_EQ(request.pull().lane(), operation.lease_id);
      ++on_lane;
    }
  }
  // Without this count the loop would also pass if no pull had been sent at all.
  EXPECT_GE(on_lane, 1u);
}

TEST(Operations, ARedeliveredCommandRunsOnce) {
  Gateway gateway;
  Node node(gateway.fake->url(), kTree);
  // Appending makes a second run visible as a second line; the sleep keeps the command running
  // while the redelivery is asked for.
  const auto operation = offer(gateway, "echo once >> runs.txt; sleep 1", kTree);
  node.start();
  // Receipt 2 is the started one, so the redelivery is requested only once the command has begun.
  ASSERT_TRUE(gateway.state.wait_for(acknowledged_through(operation.operation_id, 2), 30s)) << node.err();
  gateway.state.redeliver(operation.operation_id);
  ASSERT_TRUE(gateway.state.wait_for(acknowledged_through(operation.operation_id, 4), 30s)) << node.err();
  // Once the lane is free again the gateway delivers the same command a second time.
  ASSERT_TRUE(eventually([&] { return gateway.state.deliveries(operation.operation_id) == 2; }, 10s));
  // Leaves a wrongly started second run time to write its line before the file is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slurp(node.tree() / "runs.txt"), "once\n");
  const fs::path journal = node.state() / "processes" / "operations.sqlite";
  EXPECT_EQ(node.sql(journal, "SELECT count(*) FROM operations"), "1\n");
  EXPECT_TRUE(gateway.state.refusals().empty());
}

TEST(Operations, AKilledDaemonAdoptsItsSupervisorAndReportsEachReceiptOnce) {
  Gateway gateway;
  Node node(gateway.fake->url(), kTree);
  // The sleep gives time to kill the daemon and start it again around the command; "late" is
  // printed only after it.
  const auto operation = offer(gateway, "sleep 2; echo late", kTree);
  const std::string& id = operation.operation_id;
  // The acknowledgement of the started receipt is lost on the way.
  gateway.state.lose_ack(id, 2);
  node.start();
  // Waits for the receipt to be in the ledger, not for its acknowledgement: that one is lost, so
  // acknowledged_through would be the wrong test here.
  ASSERT_TRUE(gateway.state.wait_for(
      [&](const Ledger& l) {
        return l.contains({id, 2});
      },
      30s))
      << node.err();
  // Taken before the kill, to compare with what the gateway holds at the end: a receipt must not
  // be encoded anew after the restart.
  const std::string stored =
      node.sql(node.wire(), "SELECT lower(hex(payload)) FROM receipts WHERE sequence = 2");
  node.kill();
  EXPECT_TRUE(node.supervised(id)) << "the supervisor outlives the daemon";

  node.start();
  // The rebind tells the new daemon that the gateway holds receipt 2: it is not sent again.
  ASSERT_TRUE(gateway.state.wait_for(
      [&](const Ledger& l) {
        // The order matters: at() throws on a missing key, so contains() has to come first.
        return l.size() == 4 && l.contains({id, 4}) && l.at({id, 4}).acks == 1;
      },
      30s))
      << node.err();
  EXPECT_TRUE(gateway.state.refusals().empty()) << gateway.state.refusals().front();
  const Ledger ledger = gateway.state.ledger();
  EXPECT_EQ(ledger.size(), 4u);
  // `copies` counts arrivals, so a receipt sent again after the restart would show as 2 even
  // though its ledger key is the same.
  for (uint64_t s = 1; s <= 4; ++s) EXPECT_EQ(ledger.at({id, s}).copies, 1u) << "sequence " << s;
  EXPECT_EQ(hex(ledger.at({id, 2}).payload) + "\n", stored);
  EXPECT_EQ(ledger.at({id, 3}).attempt_epoch, 2) << "the new connection's attempt";
  const fs::path scratch = node.state().parent_path() / "entry.bin";
  EXPECT_NE(decoded(scratch, ledger.at({id, 3}).payload).find("outcome: \"completed\""), std::string::npos);
  EXPECT_NE(decoded(scratch, ledger.at({id, 4}).payload).find("output: \"late\""), std::string::npos);
  EXPECT_EQ(node.sql(node.wire(), "SELECT count(*) FROM receipts"), "4\n");
}

TEST(Operations, ReceiptsGoOutOneAtATime) {
  Gateway gateway;
  gateway.state.set_lease_lanes(
      true);  // each operation on a lane (and tree) of its own, both in custody at once
  Node node(gateway.fake->url(), kTree);
  std::vector<std::string> ids;
  // Node prepares only kTree, so the test creates the second tree's two directories itself.
  const std::string second_tree = "3c4d5e6f-7081-4923-a456-789abcdef012";
  fs::create_directories(node.state() / "filesystem" / "folders" / second_tree);
  fs::create_directories(node.state() / "filesystem" / "trees" / second_tree);
  // kTree is wrapped in std::string so that both pairs have one type; otherwise the braced list
  // could not be deduced.
  for (const auto& [source, tree] :
       {std::pair{"echo a", std::string(kTree)}, std::pair{"echo b", second_tree}}) {
    // Filled in by hand because offer() has no parameter for the profile.
    fake_gateway::CommandSpec spec;
    spec.node_id = kNode;
    spec.source = source;
    spec.tree_id = tree;
    spec.profile_id = "workspace.readonly.v1";
    auto operation = fake_gateway::make_operation(spec);
    ids.push_back(operation.operation_id);
    gateway.state.offer(operation);
  }
  // The first receipt's acknowledgement never comes: nothing else may follow it.
  gateway.state.lose_ack(ids[0], 1);
  // Which operation reports first isn't fixed, so both lose their first acknowledgement.
  gateway.state.lose_ack(ids[1], 1);
  node.start();
  ASSERT_TRUE(gateway.state.wait_for([](const Ledger& l) { return !l.empty(); }, 20s)) << node.err();
  // Both commands must have been delivered before the wait below means anything; otherwise a
  // missing second receipt could just be a command that had not arrived.
  ASSERT_TRUE(eventually(
      [&] { return gateway.state.deliveries(ids[0]) == 1 && gateway.state.deliveries(ids[1]) == 1; }, 10s))
      << gateway.state.deliveries(ids[0]) << " " << gateway.state.deliveries(ids[1]) << node.err();
  // Time enough for a second receipt to turn up if the daemon didn't hold it back.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(gateway.state.ledger().size(), 1u) << "one receipt in flight at a time";
}

TEST(Operations, AStopRequestEndsARunningCommand) {
  Gateway gateway;
  Node node(gateway.fake->url(), kTree);
  const auto operation = offer(gateway, "sleep 10", kTree);
  node.start();
  // The stop must meet a running command, so the test first waits for the started receipt.
  ASSERT_TRUE(gateway.state.wait_for(acknowledged_through(operation.operation_id, 2), 30s)) << node.err();
  gateway.state.stop(operation.operation_id);
  // The next pull naming the running operation carries the stop.
  ASSERT_TRUE(gateway.state.wait_for(acknowledged_through(operation.operation_id, 4), 20s)) << node.err();
  const fs::path scratch = node.state().parent_path() / "entry.bin";
  const std::string exited = decoded(scratch, gateway.state.ledger().at({operation.operation_id, 3}).payload);
  EXPECT_NE(exited.find("outcome: \"cancelled\""), std::string::npos) << exited;
  // 137 is 128 + 9, the shell's way to report a process ended by SIGKILL.
  EXPECT_NE(exited.find("exit_code: 137"), std::string::npos) << exited;
}

TEST(Operations, AProtectedNameAsWorkingFolderIsRefused) {
  Gateway gateway;
  Node node(gateway.fake->url(), kTree);
  // The folder really exists, so the refusal comes from its name and not from a missing directory.
  fs::create_directories(node.tree() / ".git");
  const auto operation = offer(gateway, "touch planted", kTree, "/workspace/.git");
  node.start();
  // A refused command leaves no receipt to wait for, so the test watches the daemon's error output
  // instead.
  ASSERT_TRUE(eventually(
      [&] { return node.err().find("Operation transport ended: INVALID_COMMAND_CWD") != std::string::npos; },
      20s))
      << node.err();
  // The refusal must come before any effect: no file from the command, no receipt at the gateway
  // and no row in the operations journal.
  EXPECT_FALSE(fs::exists(node.tree() / ".git" / "planted"));
  EXPECT_TRUE(gateway.state.ledger().empty());
  EXPECT_EQ(node.sql(node.state() / "processes" / "operations.sqlite", "SELECT count(*) FROM operations"),
            "0\n");
}

}  // namespace
