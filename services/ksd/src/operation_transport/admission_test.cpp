// Admission through a real process manager and wire journal: the refusals, each of
// which leaves nothing behind, and the commands it takes.
#include "operation_transport/admission.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding/uuid.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "compute/codec.h"
#include "compute/digest.h"
#include "compute/wire.h"
#include "kest/compute/v1/operation.pb.h"
#include "processes/journal.h"
#include "processes/profiles/profile.h"

namespace ksd::operation_transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both the command and the request name this node, so the binding check passes unless a case
// changes one of them.
constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";

std::string uuid() { return kest::encoding::Uuid::random().to_string(); }

// The digest as raw bytes, not as hex text, which is the form the command and the request carry.
std::string digest_bytes(compute::Domain domain, std::string_view payload) {
  auto d = compute::domain_digest(domain, payload);
  return std::string(d.begin(), d.end());
}

// The raw bytes are appended after encoding, so a case can send field numbers and wire types that
// the generated classes cannot produce.
struct Command {
  v1::AdmittedNodeCommand admitted;
  v1::BashAction action;
  std::string extra;         // raw bytes appended to the encoded command
  std::string action_extra;  // raw bytes appended to the encoded action
};

// A command that passes check() as it stands, so a case that changes one thing is refused for that
// thing. The resource class must be set because 0 is refused, and the profile is the one that an
// action without profile or access gets by default.
Command command() {
  Command c;
  c.action.set_source("echo hi");
  c.action.set_cwd("/workspace");
  c.action.set_resource_class(v1::RESOURCE_CLASS_1);
  auto& a = c.admitted;
  a.set_operation_id(uuid());
  a.set_workspace_id(uuid());
  a.set_session_id(uuid());
  a.set_turn_id(uuid());
  a.set_node_id(kNode);
  a.set_working_tree_id(uuid());
  a.set_compute_lease_id(uuid());
  a.set_action_version(1);
  a.mutable_budget()->set_wall_time_ms(60000);
  // 4,000,000,000 s becomes 4,000,000,000,000 ms, far in the future and well inside int64.
  a.mutable_deadline()->set_seconds(4'000'000'000);
  a.set_profile_id("workspace.writable.v1");
  a.set_binding_version(1);
  return c;
}

// Works from the inside out: the action is encoded, its digest goes into the command, and then the
// command is encoded and hashed. Both digests cover the appended raw bytes, so such a case gets
// past the digest checks and fails at the field walk. A call_sha256 set earlier is overwritten.
AdmissionRequest request_of(Command c, const fs::path& filesystem) {
  const std::string action = compute::encode_to_string(c.action) + c.action_extra;
  c.admitted.set_action_payload(action);
  c.admitted.set_call_sha256(digest_bytes(compute::Domain::Bash, action));
  AdmissionRequest r;
  r.node_id = kNode;
  r.operation_id = c.admitted.operation_id();
  r.command_payload = compute::encode_to_string(c.admitted) + c.extra;
  r.command_digest = digest_bytes(compute::Domain::NodeCommand, r.command_payload);
  r.attempt_epoch = 1;
  r.filesystem_dir = filesystem;
  r.lease_left = 60s;
  r.lease_duration_ms = 60000;
  r.pull_sent = std::chrono::steady_clock::now();
  return r;
}

std::string field(uint32_t number, std::string_view value) {
  std::string out;
  compute::wire::put_length_delimited(out, number, value);
  return out;
}

// Each test gets a directory and a runtime of its own, so a count of operations starts from zero.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kest::files::ensure_private_directory(dir_.path() / "state"));
    processes::ManagerOptions options;
    // /bin/false exits at once with a failure. The tests here do not reach a launch, since their
    // working trees do not exist.
    options.worker_program = "/bin/false";
    auto opened = Runtime::open(dir_.path() / "state" / "processes", {}, options);
    ASSERT_TRUE(opened) << opened.error().chain();
    runtime_ = std::move(*opened);
  }
  // admit() needs the custody locked, and run_locked() provides that for the length of the step.
  kest::Result<bool> admit_now(const AdmissionRequest& request) {
    auto step = [&](Custody& c) { return admit(c, request, std::chrono::steady_clock::now()); };
    return runtime_->run_locked(step);
  }
  // Counts the rows in the journal itself. A failed query gives -1, which cannot pass for the 0 or
  // 1 that the tests expect.
  int64_t operations() {
    auto step = [](Custody& c) -> kest::Result<int64_t> {
      auto stmt = TRY(c.manager.journal().prepare("SELECT count(*) FROM operations"));
      TRY(stmt.step());
      return stmt.column_int64(0);
    };
    return runtime_->run_locked(step).value_or(-1);
  }
  // The fixture puts no working tree here, which is why a command that passes the checks ends as
  // WORKING_TREE_MISSING.
  fs::path filesystem() const { return dir_.path() / "state" / "filesystem"; }

  // Declared before `runtime_` and so destroyed after it: the journal's directory outlives the
  // runtime that uses it.
  kest::files::TemporaryDirectory dir_ =
      std::move(*kest::files::TemporaryDirectory::create("ksd-admission-"));
  std::shared_ptr<Runtime> runtime_;
};

TEST_F(AdmissionTest, EachRefusalHasItsCodeAndStoresNothing) {
  // `change` edits the command before it is encoded and hashed, so the digests still match.
  // `change_request` edits the finished request, and that is how a case can break the outer
  // digest.
  struct Case {
    const char* what;
    std::function<void(Command&)> change;
    std::function<void(AdmissionRequest&)> change_request;
    std::string code;  // the whole error text, or its start for decoder errors
  };
  const Case cases[] = {
      {"attempt epoch 0", nullptr, [](AdmissionRequest& r) { r.attempt_epoch = 0; }, "MALFORMED_ACTION"},
      {"empty payload", nullptr,
       [](AdmissionRequest& r) {
         r.command_payload.clear();
         // Recomputed so that the digest matches the empty payload and the emptiness is the sole
         // cause of the refusal.
         r.command_digest = digest_bytes(compute::Domain::NodeCommand, "");
       },
       "MALFORMED_ACTION"},
      {"payload too long", nullptr,
       [](AdmissionRequest& r) { r.command_payload.assign(kMaxCommandBytes + 1, 'x'); }, "MALFORMED_ACTION"},
      {"digest changed", nullptr, [](AdmissionRequest& r) { r.command_digest[0] ^= 1; }, "DIGEST_MISMATCH"},
      {"digest short", nullptr, [](AdmissionRequest& r) { r.command_digest.resize(31); }, "DIGEST_MISMATCH"},
      {"command field 15", [](Command& c) { c.extra = field(15, "x"); }, nullptr, "FEATURE_UNAVAILABLE"},
      {"budget not length-delimited", [](Command& c) { c.extra = std::string("\x58\x01", 2); }, nullptr,
       "MALFORMED_ACTION"},
      {"budget field 5", [](Command& c) { c.extra = field(11, std::string("\x28\x01", 2)); }, nullptr,
       "FEATURE_UNAVAILABLE"},
      {"action field 18", [](Command& c) { c.action_extra = field(18, "x"); }, nullptr,
       "FEATURE_UNAVAILABLE"},
      {"group in the action", [](Command& c) { c.action_extra = std::string("\x0b\x0c", 2); }, nullptr,
       "FEATURE_UNAVAILABLE"},
      {"field 0", [](Command& c) { c.extra = std::string("\x00\x01", 2); }, nullptr,
       "failed to decode Protobuf message"},
      {"another node", [](Command& c) { c.admitted.set_node_id(uuid()); }, nullptr, "BINDING_CONFLICT"},
      {"another operation", nullptr, [](AdmissionRequest& r) { r.operation_id = uuid(); },
       "BINDING_CONFLICT"},
      {"binding version 0", [](Command& c) { c.admitted.set_binding_version(0); }, nullptr,
       "BINDING_CONFLICT"},
      {"nil workspace",
       [](Command& c) { c.admitted.set_workspace_id("00000000-0000-0000-0000-000000000000"); }, nullptr,
       "MALFORMED_ACTION"},
      {"turn not a UUID", [](Command& c) { c.admitted.set_turn_id("turn"); }, nullptr,
       "invalid UUID in turn_id"},
      {"action version 2", [](Command& c) { c.admitted.set_action_version(2); }, nullptr,
       "FEATURE_UNAVAILABLE"},
      {"call digest",
       [](Command& c) {
         c.action_extra = "";
         c.admitted.set_call_sha256("x");
       },
       nullptr, ""},
      {"17 packages",
       [](Command& c) {
         // Without a source the packages would form a proper solve, so the count decides: 17
         // against kMaxPackages of 16.
         c.action.clear_source();
         for (int i = 0; i < 17; ++i) c.action.add_packages("p" + std::to_string(i));
       },
       nullptr, "MALFORMED_ACTION"},
      {"blank package",
       [](Command& c) {
         // The source is removed here as well, which leaves the blank name as the reason.
         c.action.clear_source();
         c.action.add_packages(" \t");
       },
       nullptr, "MALFORMED_ACTION"},
      {"packages with a lock",
       [](Command& c) {
         // The lock is well formed, 64 lower-case hex digits, so it is the combination with
         // packages that is refused.
         c.action.add_packages("numpy");
         c.action.set_package_lock(std::string(64, 'a'));
       },
       nullptr, "MALFORMED_ACTION"},
      {"upper-case lock", [](Command& c) { c.action.set_package_lock(std::string(64, 'A')); }, nullptr,
       "MALFORMED_ACTION"},
      {"solve with a source", [](Command& c) { c.action.add_packages("numpy"); }, nullptr,
       "MALFORMED_ACTION"},
      {"empty source", [](Command& c) { c.action.clear_source(); }, nullptr, "MALFORMED_ACTION"},
      {"NUL in source", [](Command& c) { c.action.set_source(std::string("a\0b", 3)); }, nullptr,
       "MALFORMED_ACTION"},
      {"yield 1001", [](Command& c) { c.action.set_initial_yield_ms(1001); }, nullptr, "MALFORMED_ACTION"},
      {"resource class 0", [](Command& c) { c.action.clear_resource_class(); }, nullptr, "MALFORMED_ACTION"},
      {"stdin too long", [](Command& c) { c.action.set_stdin(std::string(65537, 'x')); }, nullptr,
       "MALFORMED_ACTION"},
      {"unknown profile", [](Command& c) { c.action.set_profile_id("workspace.root.v1"); }, nullptr,
       "FEATURE_UNAVAILABLE"},
      {"profile differs", [](Command& c) { c.action.set_profile_id("workspace.readonly.v1"); }, nullptr,
       "BINDING_CONFLICT"},
      {"writable access, read-only profile",
       [](Command& c) {
         // Action and command agree on the profile, so the comparison of the two passes and the
         // clash between writable access and the read-only row is what remains.
         c.action.set_access(v1::WORKSPACE_ACCESS_WRITABLE);
         c.action.set_profile_id("workspace.readonly.v1");
         c.admitted.set_profile_id("workspace.readonly.v1");
       },
       nullptr, "BINDING_CONFLICT"},
      {"five runtimes",
       [](Command& c) {
         // All five are known and distinct; they fail on the count, as kMaxRuntimeIds is 4.
         for (auto id : {"ks.v1", "node.v1", "cuda.v1", "blender.v1", "chromium.v1"})
           c.action.add_runtime_ids(id);
       },
       nullptr, "MALFORMED_ACTION"},
      {"repeated runtime",
       [](Command& c) {
         c.action.add_runtime_ids("node.v1");
         c.action.add_runtime_ids("node.v1");
       },
       nullptr, "MALFORMED_ACTION"},
      {"unknown runtime", [](Command& c) { c.action.add_runtime_ids("ruby.v1"); }, nullptr,
       "FEATURE_UNAVAILABLE"},
      {"agent without its runtime",
       [](Command& c) {
         // Set on both sides to get past the profile comparison, so the refusal comes from the
         // empty runtime list.
         c.action.set_profile_id("agent.codex.v1");
         c.admitted.set_profile_id("agent.codex.v1");
       },
       nullptr, "MALFORMED_ACTION"},
      {"rows without a pty", [](Command& c) { c.action.set_terminal_rows(10); }, nullptr, "MALFORMED_ACTION"},
      {"pty rows 0 columns 100",
       [](Command& c) {
         // The 24 by 80 default needs both sizes to be 0, so these rows stay 0 and are out of
         // range.
         c.action.set_pty(true);
         c.action.set_terminal_columns(100);
       },
       nullptr, "MALFORMED_ACTION"},
      {"cwd with a slash only", [](Command& c) { c.action.set_cwd("/workspace/"); }, nullptr,
       "MALFORMED_ACTION"},
      {"cwd outside", [](Command& c) { c.action.set_cwd("/etc"); }, nullptr, "MALFORMED_ACTION"},
      {"cwd with a backslash", [](Command& c) { c.action.set_cwd("/workspace/a\\b"); }, nullptr,
       "MALFORMED_ACTION"},
      {"cwd escaping", [](Command& c) { c.action.set_cwd("/workspace/../x"); }, nullptr,
       "PATH_NOT_REPRESENTABLE"},
      {"cwd .git", [](Command& c) { c.action.set_cwd("/workspace/.git"); }, nullptr, "INVALID_COMMAND_CWD"},
      {"cwd inside .ssh", [](Command& c) { c.action.set_cwd("/workspace/home/.SSH/keys"); }, nullptr,
       "INVALID_COMMAND_CWD"},
      {"no budget", [](Command& c) { c.admitted.clear_budget(); }, nullptr, "MALFORMED_ACTION"},
      {"wall time 0", [](Command& c) { c.admitted.mutable_budget()->set_wall_time_ms(0); }, nullptr,
       "MALFORMED_ACTION"},
      {"a memory budget", [](Command& c) { c.admitted.mutable_budget()->set_memory_bytes(1); }, nullptr,
       "FEATURE_UNAVAILABLE"},
      {"no deadline", [](Command& c) { c.admitted.clear_deadline(); }, nullptr, "MALFORMED_ACTION"},
      {"deadline overflows", [](Command& c) { c.admitted.mutable_deadline()->set_seconds(INT64_MAX / 10); },
       nullptr, "MALFORMED_ACTION"},
      {"no lease left", nullptr, [](AdmissionRequest& r) { r.lease_left = 0s; }, "LEASE_EXPIRED"},
  };
  for (const auto& c : cases) {
    // A fresh command has new random ids, so no case can meet the operation of another.
    Command cmd = command();
    if (c.change) c.change(cmd);
    AdmissionRequest request = request_of(cmd, filesystem());
    // request_of() computes call_sha256 from the action, so `change` cannot break it. Here the
    // command is parsed back, given a wrong digest of the right length, and encoded again under a
    // matching outer digest, which leaves the inner check to refuse it.
    if (std::string(c.what) == "call digest") {
      // The action's digest is not the action's.
      v1::AdmittedNodeCommand admitted;
      ASSERT_TRUE(admitted.ParseFromString(request.command_payload));
      admitted.set_call_sha256(std::string(32, 'x'));
      request.command_payload = compute::encode_to_string(admitted);
      request.command_digest = digest_bytes(compute::Domain::NodeCommand, request.command_payload);
    }
    if (c.change_request) c.change_request(request);
    auto admitted = admit_now(request);
    // Stops the whole test, because an admitted case would leave a row that the count in the later
    // cases would see.
    ASSERT_FALSE(admitted) << c.what;
    const std::string expected = c.code.empty() ? "DIGEST_MISMATCH" : c.code;
    // Compares the start of the text because decoder errors go on with details after it.
    EXPECT_TRUE(admitted.error().message().starts_with(expected))
        << c.what << ": " << admitted.error().chain();
    // Holds for the expired lease too, which is refused after the journal lookup but before
    // prepare().
    EXPECT_EQ(operations(), 0) << c.what;
  }
}

TEST_F(AdmissionTest, KnownFieldsAcceptBudgetFieldTwo) {
  std::string budget;
  compute::wire::put_key(budget, 2, compute::wire::WireType::Varint);
  // The walk looks at the field number and not at the value; check() decides later whether a
  // budget value is allowed.
  compute::wire::put_varint(budget, 7);
  EXPECT_TRUE(known_fields(field(11, budget), 14, true));
  // An empty message has no key to refuse.
  EXPECT_TRUE(known_fields("", 14, true));
  // 0x18 is 3 * 8 + 0, so the deadline contains a field 3 where the highest allowed is 2.
  EXPECT_EQ(known_fields(field(12, std::string("\x18\x01", 2)), 14, true).error().message(),
            "FEATURE_UNAVAILABLE");
  // 0x62 is 12 * 8 + 2, a length-delimited field 12. It announces 5 bytes and has 1, and inside a
  // nested field that is a malformed action, not a decode error.
  EXPECT_EQ(known_fields(std::string("\x62\x05\x08", 3), 14, true).error().message(), "MALFORMED_ACTION");
}

TEST_F(AdmissionTest, AMissingTreeClosesTheOperationAsNotStarted) {
  Command cmd = command();
  // Access stays unset, so the read-only profile does not clash with it.
  cmd.action.set_profile_id("workspace.readonly.v1");
  cmd.admitted.set_profile_id("workspace.readonly.v1");
  auto request = request_of(cmd, filesystem());
  auto admitted = admit_now(request);
  ASSERT_TRUE(admitted) << admitted.error().chain();
  // True means newly recorded, not running: the tree is missing and nothing was launched.
  EXPECT_TRUE(*admitted);
  auto step = [&](Custody& c) -> kest::Result<std::vector<processes::Receipt>> {
    return c.manager.updates(request.operation_id, 0, 10);
  };
  auto receipts = runtime_->run_locked(step);
  ASSERT_TRUE(receipts && receipts->size() == 2u);
  // The operation was prepared and then closed, and the closing receipt carries the code of the
  // tree failure.
  EXPECT_EQ(std::get<processes::facts::NotStarted>((*receipts)[1].fact).reason, "WORKING_TREE_MISSING");

  // The same command again is known; another command under its id is refused.
  auto again = admit_now(request);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The copy keeps the operation id, while the new source changes the payload and with it the
  // digest.
  Command changed = cmd;
  changed.action.set_source("echo changed");
  auto other = request_of(changed, filesystem());
  EXPECT_EQ(admit_now(other).error().message(), "OPERATION_CHANGED");
  // Neither the repeat nor the refused command added a row.
  EXPECT_EQ(operations(), 1);
}

// An agent command is bound for the relay with its attempt, and a changed command under
// its id never replaces that binding.
TEST_F(AdmissionTest, AnAgentCommandIsBoundOnlyAfterItsDigestIsChecked) {
  auto registered = [](Custody& c) {
    return c.manager.register_runtime("codex.v1", processes::profiles::RuntimeKind::codex, "/opt/codex");
  };
  ASSERT_TRUE(runtime_->run_locked(registered));
  auto connected = [](Custody& c) {
    return c.manager.relay().connect({"https://inference.example", kNode, "secret", 1});
  };
  auto lease = runtime_->run_locked(connected);
  ASSERT_TRUE(lease) << lease.error().chain();
  Command agent = command();
  agent.action.set_profile_id("agent.codex.v1");
  agent.admitted.set_profile_id("agent.codex.v1");
  // The agent profile requires its own runtime as the first entry, and the relay binding is
  // decided from this same list.
  agent.action.add_runtime_ids("codex.v1");
  auto request = request_of(agent, filesystem());
  // Differs from the 1 that request_of() sets, so the lookup below shows which attempt was bound.
  request.attempt_epoch = 3;
  auto admitted = admit_now(request);
  ASSERT_TRUE(admitted) << admitted.error().chain();
  auto lookup = [&](Custody& c) -> kest::Result<int64_t> {
    auto bound = c.manager.relay().lookup(request.operation_id);
    // 0 stands for no binding. It cannot be mistaken for a real attempt, because check() refuses
    // an epoch below 1.
    return bound ? bound->second.attempt_epoch : 0;
  };
  // The binding exists although the tree is missing, as admit() binds before it looks for the
  // tree.
  EXPECT_EQ(*runtime_->run_locked(lookup), 3);

  Command changed = agent;
  changed.action.set_source("echo other");
  auto other = request_of(changed, filesystem());
  // Would show up in the next lookup if the binding were made before the digests are compared.
  other.attempt_epoch = 9;
  EXPECT_EQ(admit_now(other).error().message(), "OPERATION_CHANGED");
  EXPECT_EQ(*runtime_->run_locked(lookup), 3) << "the changed command bound nothing";
  // The epoch is part of the request and not of the payload, so the digest stays the same and the
  // command is recognised.
  request.attempt_epoch = 4;
  auto again = admit_now(request);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(*runtime_->run_locked(lookup), 4) << "the same command, delivered again, binds its new attempt";
}

TEST(Delivery, ARebindIsTakenOnlyForItsConnectionAndAWaitingOperation) {
  Delivery delivery(7);
  delivery.awaiting_rebind.insert("op");
  auto rebind = [](int64_t generation, std::string op, int64_t epoch) {
    v1::NodeRebindAccepted r;
    r.set_connection_generation(generation);
    r.set_operation_id(op);
    r.set_attempt_epoch(epoch);
    return r;
  };
  // Each of the three refusals differs from the accepted call in one value: the generation, an
  // epoch of 0, or an operation that is not waiting. "op" has to stay in the waiting set through
  // them, or the good rebind below would fail.
  EXPECT_EQ(delivery.rebound(rebind(6, "op", 2)).error().message(), "UNEXPECTED_REBIND");
  EXPECT_EQ(delivery.rebound(rebind(7, "op", 0)).error().message(), "UNEXPECTED_REBIND");
  EXPECT_EQ(delivery.rebound(rebind(7, "other", 2)).error().message(), "UNEXPECTED_REBIND");
  EXPECT_TRUE(delivery.attempts.empty());
  EXPECT_TRUE(delivery.rebound(rebind(7, "op", 2)));
  EXPECT_EQ(delivery.attempt("op"), 2);
  // A rebind uses up the wait, so another one for the same operation is refused even with a higher
  // epoch.
  EXPECT_TRUE(delivery.awaiting_rebind.empty());
  EXPECT_EQ(delivery.rebound(rebind(7, "op", 3)).error().message(), "UNEXPECTED_REBIND");
}

TEST(UuidId, IsAVersionFourUuidInLowerCase) {
  auto id = uuid_id();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  // The third group starts at index 8 + 1 + 4 + 1 = 14, and its first digit is the version.
  EXPECT_EQ((*id)[14], '4');
  // The fourth group starts at 14 + 4 + 1 = 19. The variant bits are 10, which leaves 8, 9, a or b
  // as its first digit.
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_EQ(kest::encoding::Uuid::parse(*id)->to_string(), *id);
}

}  // namespace
}  // namespace ksd::operation_transport
