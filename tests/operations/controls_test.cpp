// Controls end to end: the real `ksd` against the stateful fake gateway feeds `cat` from
// input controls while its output streams live, promotes and stops a running command
// through resource controls, and refuses controls that do not check out without
// storing anything new or replacing what it stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "fake_gateway.h"
#include "kest/compute/v1/control.pb.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/operation.pb.h"
#include "stateful.h"
#include "harness.h"

namespace {

using kest::testing::slurp;
using kest::testing::shell;
using kest::testing::hex;

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::StatefulGateway;
using fake_gateway::Step;
using kest::files::Fd;
namespace v1 = kest::compute::v1;
namespace fs = std::filesystem;
using Ledger = std::map<std::pair<std::string, uint64_t>, fake_gateway::LedgerEntry>;

constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Node creates folders and trees entries under this id, and run() names it as the command's tree,
// so both sides must use the same value.
constexpr const char* kTree = "3c4d5e6f-7081-4923-a456-789abcdef012";

std::string uuid() { return kest::encoding::Uuid::random().to_string(); }

// The condition is tested once more after the deadline, so a change during the last sleep still
// counts and a zero limit still tests once. It may be called many times and should therefore only
// observe.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The stateful gateway served by the fake on loopback, Output calls recorded.
struct Gateway {
  Gateway() {
    auto started = FakeGateway::start();
    EXPECT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    fake->script("Connect", {{Step::await_messages(1), Step::silence()}});
    fake->respond("Connect", state.responder());
    // The Output call stays open until the node half-closes it, for up to 60 s, so output can be
    // recorded while the command is still running.
    fake->script("Output", {{Step::await_half_close(60s), Step::finish()}});
    fake->respond("Output", state.controls.output());
    // Lets the control state announce new work on the open Connect stream, stamped with the
    // generation current at that moment. The lambda holds this object's address, so a Gateway must
    // stay where it was constructed.
    state.controls.wake = [this] {
      fake->push("Connect", fake_gateway::ControlGateway::work_available(state.generation()));
    };
  }
  // Destroyed after the fake, which takes its responders from this state.
  StatefulGateway state;
  std::unique_ptr<FakeGateway> fake;
};

// A state directory with a kept working tree, and the real `ksd --config` on it.
class Node {
 public:
  explicit Node(const std::string& url) {
    state_ = dir_.path() / "state";
    fs::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    // The tree's two directories are created before the daemon starts, so the commands find a kept
    // working tree.
    fs::create_directories(state_ / "filesystem" / "folders" / kTree);
    fs::create_directories(state_ / "filesystem" / "trees" / kTree);
    config_ = dir_.path() / "config.json";
    std::ofstream(config_) << R"({"node_id":")" << kNode << R"(","gateway_url":")" << url
                           << R"(","bootstrap_token":")" << kToken << "\"}";
    ::chmod(config_.c_str(), 0600);
  }
  // Ends the daemon before the members are destroyed, so its files are not removed while it still
  // runs. There is nothing to stop if start() was never called or failed.
  ~Node() {
    if (!child_) return;
    (void)child_->signal(SIGTERM);
    (void)child_->wait_for(10s);
  }
  void start() {
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Opened for appending, so starting the daemon again on the same node would keep the earlier
    // log.
    Fd err(::open((dir_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    kest::process::Command command;
    command.program = KSD_BINARY;
    command.args = {"--config", config_.string(), "--state-dir", state_.string()};
    command.env = kest::testing::environment();
    command.fds = {{0, null.get()}, {1, err.get()}, {2, err.get()}};
    auto child = kest::process::spawn(command);
    ASSERT_TRUE(child) << child.error().chain();
    child_.emplace(std::move(*child));
  }
  std::string err() const { return slurp(dir_.path() / "err"); }
  // Reads the daemon's live database through the sqlite3 tool: read-only, and waiting up to 2 s
  // for a lock. The query stands in double quotes in the shell, so its own literals need single
  // quotes. Results end in a newline, hence comparisons with "1\n" or "2\n".
  std::string wire(const std::string& query) const {
    return shell("sqlite3 -readonly -cmd '.timeout 2000' '" + (state_ / "processes" / "wire.sqlite").string() + "' \"" + query + "\"");
  }
  fs::path scratch() const { return dir_.path() / "scratch.bin"; }
  // The command lines of the processes started for this node's state directory.
  std::vector<std::string> processes() const {
    // Processes are found by the state path in their command line. One that was forked without an
    // exec still shows its parent's command line and is therefore counted as well.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string cmdline = slurp(entry.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      // The daemon's own processes: a command's sandbox launcher and its run name the state too.
      if (cmdline.find(state_.string()) != std::string::npos && cmdline.find("kest-sandbox") == std::string::npos)
        out.push_back(cmdline);
    }
    return out;
  }

 private:
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-controls-"));
  fs::path state_, config_;
  std::optional<kest::process::Child> child_;
};

// Holds what a later control needs to address a running command: its operation, its session and
// the process id the node reported.
struct Running {
  fake_gateway::OfferedOperation offered;
  std::string session_id;
  std::string process_id;
};

// Offers a command and waits until its started receipt names its process.
Running run(Gateway& gateway, Node& node, const std::string& source, bool stdin_open) {
  fake_gateway::CommandSpec spec;
  spec.node_id = kNode;
  spec.source = source;
  spec.tree_id = kTree;
  spec.session_id = uuid();
  spec.stdin_open = stdin_open;
  // The process id starts empty and is filled in only from the node's started receipt.
  Running r{fake_gateway::make_operation(spec), spec.session_id, {}};
  gateway.state.offer(r.offered);
  const std::string id = r.offered.operation_id;
  // Entry 2 of an operation's ledger is its started receipt. An ASSERT cannot be used in a
  // function that returns a value, so a timeout is recorded here and callers check that the
  // process id is not empty before going on.
  EXPECT_TRUE(gateway.state.wait_for([&](const Ledger& l) { return l.contains({id, 2}); }, 30s)) << node.err();
  v1::NodeJournalEntry started;
  // The check guards at(), which would throw for a missing entry when the wait above has timed
  // out.
  if (gateway.state.ledger().contains({id, 2})) started.ParseFromString(gateway.state.ledger().at({id, 2}).payload);
  r.process_id = started.result().process_id();
  return r;
}

std::string protoc(const Node& node, const std::string& type, const std::string& bytes) {
  // The stream closes at the end of this statement, so the bytes are on disk before protoc reads
  // them. The one scratch file is overwritten by each call.
  std::ofstream(node.scratch(), std::ios::binary) << bytes;
  return shell("protoc --decode=kest.compute.v1." + type + " -I " KEST_PROTO_DIR " kest/compute/v1/control.proto < '" +
               node.scratch().string() + "'");
}

// Only builds the message; the caller hands it to the gateway. The controller epoch is fixed at 1,
// while the sequence is the caller's to advance, as with 1 and 2 for the two writes to cat.
v1::ProcessInputControl write(const Running& r, int64_t sequence, std::string data, bool eof) {
  v1::ProcessInputControl c;
  c.set_operation_id(r.offered.operation_id);
  c.set_process_id(r.process_id);
  c.set_controller_epoch(1);
  c.set_sequence(sequence);
  c.mutable_input()->mutable_write()->set_data(std::move(data));
  c.mutable_input()->mutable_write()->set_eof(eof);
  return c;
}

// Stage 2 is the final receipt of an input control, and it counts only once it has been
// acknowledged. Merely having arrived is not enough.
bool finished(const Gateway& gateway, const std::string& control_id) {
  auto receipts = gateway.state.controls.input_receipts();
  auto it = receipts.find({control_id, 2});
  return it != receipts.end() && it->second.acks > 0;
}

TEST(Controls, CatIsFedByInputControlsAndItsOutputStreams) {
  Gateway gateway;
  Node node(gateway.fake->url());
  node.start();
  // Standard input stays open here, otherwise cat would end before the first control could reach
  // it.
  const Running cat = run(gateway, node, "cat", true);
  ASSERT_FALSE(cat.process_id.empty());
  const std::string& id = cat.offered.operation_id;

  const std::string first = gateway.state.controls.input(write(cat, 1, "hello\n", false));
  // The live view shows the first line while cat still waits for more.
  ASSERT_TRUE(gateway.state.controls.wait_for([&] { return gateway.state.controls.output_of(id) == "hello\n"; }, 20s))
      << node.err();
  // The second write also carries end of file, which is what lets cat finish and the operation
  // close.
  const std::string last = gateway.state.controls.input(write(cat, 2, "world\n", true));
  ASSERT_TRUE(gateway.state.controls.wait_for([&] { return finished(gateway, first) && finished(gateway, last); }, 20s))
      << node.err();
  // Entry 4 closes the operation, and its payload holds the collected output checked below.
  ASSERT_TRUE(gateway.state.wait_for([&](const Ledger& l) { return l.contains({id, 4}) && l.at({id, 4}).acks > 0; }, 20s))
      << node.err();
  EXPECT_TRUE(gateway.state.controls.refusals().empty()) << gateway.state.controls.refusals().front();
  EXPECT_TRUE(gateway.state.refusals().empty()) << gateway.state.refusals().front();

  v1::NodeJournalEntry closed;
  ASSERT_TRUE(closed.ParseFromString(gateway.state.ledger().at({id, 4}).payload));
  // The live view kept the newline after "hello", but the closed result does not carry the one
  // that ended "world".
  EXPECT_EQ(closed.result().output(), "hello\nworld");
  auto receipts = gateway.state.controls.input_receipts();
  const std::string applied = protoc(node, "ProcessInputResult", receipts.at({last, 2}).payload);
  EXPECT_NE(applied.find("stage: \"applied\""), std::string::npos) << applied;
  // The count covers this control alone: "world\n" is 5 letters and a newline, so 6, not the 12
  // bytes of both writes.
  EXPECT_NE(applied.find("written_bytes: 6"), std::string::npos) << applied;
  EXPECT_NE(applied.find("control_id: \"" + last + "\""), std::string::npos) << applied;
  // Each receipt reached the gateway once per stage, with the bytes stored in wire.sqlite.
  for (const auto& [key, receipt] : receipts) EXPECT_EQ(receipt.copies, 1u) << key.first << " " << key.second;
  // SQLite's hex() gives upper case letters, so the query lowers them to match the test's own
  // encoding.
  EXPECT_EQ(node.wire("SELECT lower(hex(final)) FROM input_controls WHERE id='" + last + "'"),
            hex(receipts.at({last, 2}).payload) + "\n");
  // The node takes the acknowledgements in: each final receipt closed, its command dropped.
  EXPECT_TRUE(eventually(
      [&] { return node.wire("SELECT count(*) FROM input_controls WHERE final_ack=1 AND command IS NULL") == "2\n"; },
      10s));
  EXPECT_EQ(gateway.state.generation(), 1) << "one session throughout";
}

TEST(Controls, PromoteAndStopOfARunningCommand) {
  Gateway gateway;
  Node node(gateway.fake->url());
  node.start();
  // The command must outlast the promotion and the wait for its report, because the stop has to
  // reach it while it is still running.
  const Running service = run(gateway, node, "sleep 30", false);
  ASSERT_FALSE(service.process_id.empty());
  const std::string& id = service.offered.operation_id;
  const std::string service_id = uuid();
  // The supervisor was forked by the launcher: the daemon, the launcher, the supervisor
  // and the launcher's spare for the next run, and no `ksd process-worker` program.
  EXPECT_TRUE(eventually([&] { return node.processes().size() == 4; }, 10s)) << node.processes().size();
  const auto started = node.processes();
  for (const auto& cmdline : started) EXPECT_EQ(cmdline.find("process-worker"), std::string::npos) << cmdline;

  v1::ResourceControl promote;
  promote.mutable_promote()->set_service_id(service_id);
  promote.mutable_promote()->set_operation_id(id);
  promote.mutable_promote()->set_session_id(service.session_id);
  promote.mutable_promote()->set_expected_profile("workspace.writable.v1");
  promote.mutable_promote()->set_expected_process_id(service.process_id);
  // The lease names the same service and operation as the promotion and reaches the gateway before
  // it. Its 60000 ms are longer than the 20 s waits that follow.
  v1::NodeServiceLease lease;
  lease.set_service_id(service_id);
  lease.set_operation_id(id);
  lease.set_lease_duration_ms(60000);
  gateway.state.controls.lease(lease);
  const std::string promoted = gateway.state.controls.resource(promote);
  // Resource controls have one receipt per id, with no stages, so the control id alone is the key,
  // unlike for input controls.
  auto has_receipt = [&](const std::string& control) {
    auto receipts = gateway.state.controls.resource_receipts();
    return receipts.contains(control) && receipts.at(control).acks > 0;
  };
  ASSERT_TRUE(gateway.state.controls.wait_for([&] { return has_receipt(promoted); }, 20s)) << node.err();
  const std::string result = protoc(node, "NodeResourceResult", gateway.state.controls.resource_receipts().at(promoted).payload);
  EXPECT_NE(result.find("confirmed: true"), std::string::npos) << result;
  EXPECT_NE(result.find("running: true"), std::string::npos) << result;
  EXPECT_NE(result.find("profile_id: \"workspace.writable.v1\""), std::string::npos) << result;
  EXPECT_NE(result.find("process_id: \"" + service.process_id + "\""), std::string::npos) << result;
  // Resource pulls report the live service.
  ASSERT_TRUE(gateway.state.controls.wait_for(
      [&] { return gateway.state.controls.reported_services() == std::vector<std::string>{service_id}; }, 20s));

  v1::ResourceControl stop;
  stop.mutable_stop()->set_service_id(service_id);
  stop.mutable_stop()->set_operation_id(id);
  const std::string stopped = gateway.state.controls.resource(stop);
  ASSERT_TRUE(gateway.state.controls.wait_for([&] { return has_receipt(stopped); }, 20s)) << node.err();
  EXPECT_NE(protoc(node, "NodeResourceResult", gateway.state.controls.resource_receipts().at(stopped).payload)
                .find("confirmed: true"),
            std::string::npos);
  // Entry 3 records the exit. Its outcome "cancelled" shows that the stop ended the command,
  // rather than the sleep running out.
  ASSERT_TRUE(gateway.state.wait_for([&](const Ledger& l) { return l.contains({id, 3}); }, 20s));
  v1::NodeJournalEntry exited;
  ASSERT_TRUE(exited.ParseFromString(gateway.state.ledger().at({id, 3}).payload));
  EXPECT_EQ(exited.outcome(), "cancelled");
  EXPECT_TRUE(eventually(
      [&] { return node.wire("SELECT count(*) FROM resource_controls WHERE acknowledged=1 AND receipt IS NOT NULL") == "2\n"; },
      10s));
  EXPECT_TRUE(gateway.state.controls.refusals().empty()) << gateway.state.controls.refusals().front();
  EXPECT_EQ(gateway.state.generation(), 1) << "one session throughout";
}

// Controls the node cannot deliver: an unknown stop id and a control for an operation
// it never held. Neither ends the session.
TEST(Controls, ControlsForWhatTheNodeDoesNotHoldAreAnswered) {
  Gateway gateway;
  Node node(gateway.fake->url());
  node.start();
  gateway.state.controls.stop_input(uuid());
  // The operation is filled in on the next line and the process id is random, so the node has
  // nothing that matches either.
  Running nobody{{}, {}, uuid()};
  nobody.offered.operation_id = uuid();
  const std::string control = gateway.state.controls.input(write(nobody, 1, "x", false));
  ASSERT_TRUE(gateway.state.controls.wait_for([&] { return finished(gateway, control); }, 20s)) << node.err();
  EXPECT_NE(protoc(node, "ProcessInputResult", gateway.state.controls.input_receipts().at({control, 2}).payload)
                .find("stage: \"abandoned\""),
            std::string::npos);
  // Nothing signals that a session will not end, so the test allows a short time for a drop to
  // happen before it checks that the first session is still in use.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.state.generation(), 1) << node.err();
}

// The digest is taken before the payload is moved into the message; the other way round it would
// cover a moved-from string.
v1::NodeInputCommand input_command(std::string id, std::string payload) {
  v1::NodeInputCommand command;
  command.set_control_id(std::move(id));
  command.set_command_sha256(fake_gateway::tagged_digest("kest.node-input-command.v1", payload));
  command.set_command_payload(std::move(payload));
  return command;
}

// Each refused control ends the session with its code, stores nothing new and never
// replaces what is stored.
TEST(Controls, RefusedControlsStoreNothingNew) {
  Running nobody{{}, {}, uuid()};
  nobody.offered.operation_id = uuid();
  std::string encoded;
  write(nobody, 1, "kept", false).SerializeToString(&encoded);
  std::string changed;
  // Operation, process and sequence are the same as in the kept control and only the data differs,
  // so under the same id nothing but the payload has changed.
  write(nobody, 1, "changed", false).SerializeToString(&changed);
  // An input control and a resource control share this id on purpose: they are stored in separate
  // tables and each is checked against its own kind.
  const std::string kept_id = uuid();
  v1::ResourceControl stop;
  stop.mutable_stop()->set_service_id(uuid());
  stop.mutable_stop()->set_operation_id(uuid());
  std::string stop_bytes;
  stop.SerializeToString(&stop_bytes);
  struct Case {
    const char* code;
    std::function<void(fake_gateway::ControlGateway&)> offer;
  } cases[] = {
      {"INPUT_CONTROL_CHANGED", [&](auto& g) { g.input_raw(input_command(kept_id, changed)); }},
      {"DIGEST_MISMATCH", [&](auto& g) {
         auto c = input_command(uuid(), encoded);
         // The replacement has the 32 bytes of a SHA-256 digest, so it is the value that fails to
         // match and not the length.
         c.set_command_sha256(std::string(32, '\x01'));
         g.input_raw(c);
       }},
      {"FEATURE_UNAVAILABLE", [&](auto& g) { g.input_raw(input_command(uuid(), encoded + std::string("\x3a\x01x", 3))); }},
      {"RESOURCE_CONTROL_CHANGED", [&](auto& g) {
         v1::NodeResourceCommand c;
         c.set_control_id(kept_id);
         // The two added bytes are a protobuf tag for field 2 (0x12 is 2 * 8 + 2, a
         // length-delimited field) and a length of zero. The explicit size of 2 is needed because
         // the literal contains a NUL, at which the string would otherwise stop.
         c.set_command_payload(stop_bytes + std::string("\x12\x00", 2));
         // The digest covers the altered payload, so this control passes the digest check and is
         // refused for differing from what is stored under its id.
         c.set_command_sha256(fake_gateway::tagged_digest("kest.node-resource-command.v1", c.command_payload()));
         g.resource_raw(c);
       }},
      {"UNEXPECTED_SERVICE_LEASE", [&](auto& g) {
         // Both ids are random, so the lease belongs to no service that the node holds.
         v1::NodeServiceLease lease;
         lease.set_service_id(uuid());
         lease.set_operation_id(uuid());
         lease.set_lease_duration_ms(1000);
         g.lease(lease);
       }},
  };
  // Each case gets a new gateway and node, because a refusal ends the session and the stored rows
  // must start from the same point.
  for (const auto& k : cases) {
    Gateway gateway;
    Node node(gateway.fake->url());
    // What is stored first: an input control and a resource control under one id.
    gateway.state.controls.input_raw(input_command(kept_id, encoded));
    // Queued before the daemon starts, as is the input control, so both are waiting when it
    // connects.
    v1::NodeResourceCommand kept_stop;
    kept_stop.set_control_id(kept_id);
    kept_stop.set_command_payload(stop_bytes);
    kept_stop.set_command_sha256(fake_gateway::tagged_digest("kest.node-resource-command.v1", stop_bytes));
    gateway.state.controls.resource_raw(kept_stop);
    node.start();
    // Both answered and acknowledged (which drops the input control's command).
    ASSERT_TRUE(eventually([&] { return node.wire("SELECT count(*) FROM input_controls WHERE final_ack=1") == "1\n" &&
                                        node.wire("SELECT count(*) FROM resource_controls WHERE acknowledged=1") == "1\n"; },
                           20s))
        << k.code << node.err();
    // Withdraws the two kept controls so that only the case's own control is offered from here on.
    gateway.state.controls.clear_raw();
    // Columns are read as hex so that binary values compare exactly. hex() of NULL is empty, so
    // the input control's dropped command shows as an empty column, and a refusal that put it back
    // would change the text.
    const std::string before = node.wire("SELECT id, hex(command), hex(digest), hex(final) FROM input_controls") +
                               node.wire("SELECT id, hex(command), hex(digest), hex(receipt) FROM resource_controls");
    k.offer(gateway.state.controls);
    // Waiting for the code in the log ensures that the refusal has happened before the tables are
    // read again; comparing earlier could pass without testing anything.
    ASSERT_TRUE(eventually([&] { return node.err().find(k.code) != std::string::npos; }, 20s)) << k.code << node.err();
    EXPECT_EQ(node.wire("SELECT id, hex(command), hex(digest), hex(final) FROM input_controls") +
                  node.wire("SELECT id, hex(command), hex(digest), hex(receipt) FROM resource_controls"),
              before)
        << k.code;
  }
}

}  // namespace
