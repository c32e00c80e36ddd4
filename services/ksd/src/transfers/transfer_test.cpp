/*
 * Drives a real Transfer and `execute` against a fake gateway served over gRPC. The fixture builds
 * the gateway, runtime and client; each test either lets `work_` serve the pages or scripts single
 * answers, then compares the returned value or error code and the calls the gateway recorded.
 * Sizes sit on either side of the 262,144-byte page limit, where the choice between inline and
 * paged is made. The last test leaves paging aside and sends small inline commands through
 * `execute` to check dispatch and the state left on disk.
 */
#include "transfers/transfer.h"

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/files/temporary_directory.h"
#include "drive/shown.h"
#include "compute/codec.h"
#include "compute/paging.h"
#include "fake_gateway.h"
#include "transfers/execute.h"
#include "work.h"

namespace {

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::Step;
using ksd::transfers::Transfer;
namespace v1 = kest::compute::v1;

// Serves as command id, operation id and, in the dispatch test, tree id. It has to be a UUID
// there, because `execute` fails a prepare or file command whose ids are not.
constexpr const char* kId = "7d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f";

// A result whose encoding is exactly `size` bytes.
v1::WorkingTreeResult sized_result(size_t size) {
  v1::WorkingTreeResult result;
  result.set_id(kId);
  result.set_attempt_epoch(3);
  result.set_status("operated");
  result.set_backing(v1::WORKING_TREE_BACKING_NODE_MOUNT);
  // Starting with `size` content bytes overshoots by the other fields and the length prefixes. For
  // the sizes used here the content then shrinks by one byte a round until the encoding fits.
  size_t content = size;
  for (;;) {
    result.mutable_file_result()->set_content(std::string(content, 'r'));
    const size_t got = result.ByteSizeLong();
    if (got == size) return result;
    content -= got - size > content ? content : 1;
    if (got < size) content += 2;
  }
}

// A read command whose encoding is exactly `size` bytes.
v1::WorkingTreeCommand sized_command(size_t size) {
  v1::WorkingTreeCommand command;
  command.set_id(kId);
  command.set_attempt_epoch(3);
  // The path absorbs the difference, a byte a round, so `size` must leave room for the id, the
  // epoch and the field prefixes.
  size_t n = size;
  for (;;) {
    command.mutable_file_operation()->set_read_file(std::string(n, 'p'));
    const size_t got = command.ByteSizeLong();
    if (got == size) return command;
    n = got > size ? n - 1 : n + 1;
  }
}

// Holds one gateway, one runtime and one client per test. Transfers made by `handle` copy the
// client and share the same node, generation 9 and epoch 3, the values the tests expect to see in
// the recorded requests.
class Transfers : public ::testing::Test {
 protected:
  // The gateway starts first because the client's configuration needs its URL. A fatal failure
  // here makes gtest skip the test body, so the tests use the members unchecked.
  void SetUp() override {
    auto started = FakeGateway::start();
    ASSERT_TRUE(started) << started.error().chain();
    fake_ = std::move(*started);
    runtime_ = std::move(*kest::async::Runtime::create({.workers = 2, .blocking_threads = 2}));
    ksd::compute::ChannelConfig config;
    config.gateway_url = fake_->url();
    client_.emplace(std::move(*ksd::compute::NodeGatewayServiceClient::create(config)));
  }
  Transfer handle(std::string credential = "secret-credential") {
    return Transfer(*client_, "node", std::move(credential), 9, kId, 3);
  }
  // Blocks the test's thread until the task has finished, so recorded calls can be checked right
  // after it returns.
  template <class T>
  kest::Result<T> run(kest::async::Task<kest::Result<T>> task) {
    return runtime_->block_on(std::move(task));
  }
  // The fake's responders call into `work_` on gRPC's threads, so it outlives the fake.
  fake_gateway::WorkGateway work_;
  // Members are destroyed in reverse order: the client and the runtime go before the gateway they
  // talk to.
  std::unique_ptr<FakeGateway> fake_;
  std::unique_ptr<kest::async::Runtime> runtime_;
  std::optional<ksd::compute::NodeGatewayServiceClient> client_;
};

// One byte over the page size forces a second page: bytes 0 to 262,143 come first, then a single
// byte at offset 262,144.
TEST_F(Transfers, APagedCommandComesInPagesAtTheirOffsets) {
  fake_gateway::WorkGateway& work = work_;
  work.serve(*fake_);
  v1::WorkingTreeCommand command = sized_command(262145);
  work.hand_paged(command);
  // Mirrors what a paged command looks like on arrival: identity and reference, with no action.
  // The size and digest describe the encoded command, not its path.
  v1::WorkingTreeCommand reference;
  reference.set_id(kId);
  reference.set_attempt_epoch(3);
  reference.mutable_payload_reference()->set_size_bytes(262145);
  reference.mutable_payload_reference()->set_content_digest(
      ksd::compute::content_digest(ksd::compute::encode_to_string(command)));
  auto resolved = run(handle().command(reference));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().chain();
  EXPECT_EQ(ksd::compute::encode_to_string(*resolved), ksd::compute::encode_to_string(command));
  EXPECT_EQ(work.page_offsets(kId), (std::vector<int64_t>{0, 262144}));
  auto calls = fake_->calls("Transfer");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer secret-credential");
  // `command` sets nothing but the offset, so these values show that `request` stamped the
  // identity.
  v1::TransferRequest first;
  ASSERT_TRUE(first.ParseFromString(calls[0].messages.at(0)));
  EXPECT_EQ(first.node_id(), "node");
  EXPECT_EQ(first.connection_generation(), 9);
  EXPECT_EQ(first.attempt_epoch(), 3);

  // A wrong digest in the reference: the pages fit but the whole does not.
  reference.mutable_payload_reference()->set_content_digest("b3:" + std::string(64, '0'));
  EXPECT_EQ(run(handle().command(reference)).error().message(), "TRANSFER_FAILED");
}

// The limit is inclusive: 262,144 encoded bytes pass and 262,145 do not. The size is checked
// before a request is made, which is why the gateway has seen no call by the end.
TEST_F(Transfers, InlineCommandsUpToThePageSize) {
  EXPECT_TRUE(run(handle().command(sized_command(262144))).has_value());
  EXPECT_EQ(run(handle().command(sized_command(262145))).error().message(), "COMMAND_LIMIT");
  // Through execute the limit reaches the gateway as FILESYSTEM_ERROR.
  auto failed = runtime_->block_on(
      ksd::transfers::execute(handle(), "/nonexistent", sized_command(262145), std::make_shared<ksd::shell::Stop>()));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status(), "failed");
  EXPECT_EQ(failed->error_code(), "FILESYSTEM_ERROR");
  // A failed result still names its command and attempt, though the command never resolved.
  EXPECT_EQ(failed->id(), kId);
  EXPECT_EQ(failed->attempt_epoch(), 3);
  EXPECT_TRUE(fake_->calls("Transfer").empty());
}

// Checks both sides of the limit: 262,144 bytes come back unchanged without a call, while 262,145
// go up as two pages and leave a reference in their place.
TEST_F(Transfers, ALargeResultGoesUpInPagesAndComesBackAsAReference) {
  fake_gateway::WorkGateway& work = work_;
  work.serve(*fake_);
  const v1::WorkingTreeResult inline_result = sized_result(262144);
  auto same = run(handle().result(inline_result));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->file_result().content(), inline_result.file_result().content());
  EXPECT_TRUE(fake_->calls("Transfer").empty());

  const v1::WorkingTreeResult large = sized_result(262145);
  auto reference = run(handle().result(large));
  ASSERT_TRUE(reference.has_value()) << reference.error().chain();
  EXPECT_EQ(reference->id(), kId);
  EXPECT_EQ(reference->attempt_epoch(), 3);
  EXPECT_EQ(reference->backing(), v1::WORKING_TREE_BACKING_NODE_MOUNT);
  // These are absent from the reference because they are part of the uploaded encoding.
  EXPECT_TRUE(reference->status().empty());
  EXPECT_FALSE(reference->has_file_result());
  EXPECT_EQ(reference->payload_reference().size_bytes(), 262145);
  EXPECT_EQ(work.page_offsets(kId), (std::vector<int64_t>{0, 262144}));
  // The pages joined together must equal the encoding of the whole result, and the digest covers
  // that encoding rather than a single page.
  auto collected = work.collected(kId);
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(*collected, ksd::compute::encode_to_string(large));
  EXPECT_EQ(reference->payload_reference().content_digest(), ksd::compute::content_digest(*collected));
}

// Feeds `command` one bad answer at a time and checks which code comes out. Then come a fetched
// command of another attempt and a credential refused before the call.
TEST_F(Transfers, StatusesAndBadAnswers) {
  v1::WorkingTreeCommand reference;
  reference.set_id(kId);
  reference.set_attempt_epoch(3);
  // At 100 bytes the command fits in one page, so one good answer would complete the fetch and
  // each case needs just one scripted step.
  const std::string bytes = ksd::compute::encode_to_string(sized_command(100));
  reference.mutable_payload_reference()->set_size_bytes(static_cast<int64_t>(bytes.size()));
  reference.mutable_payload_reference()->set_content_digest(ksd::compute::content_digest(bytes));
  // Builds a page that agrees with the reference in total size and digest whatever data it is
  // given, so a case differs in its bytes or offset alone.
  auto page = [&](std::string data, int64_t offset = 0) {
    v1::TransferResponse answer;
    auto* p = answer.mutable_command_page()->mutable_page();
    p->set_data(std::move(data));
    p->set_offset(offset);
    p->set_total_size(static_cast<int64_t>(bytes.size()));
    p->set_content_digest(reference.payload_reference().content_digest());
    return answer;
  };
  // Epochs 3 and 4 both encode in one byte, so this command is still 100 bytes long and the size
  // check cannot be what refuses it.
  v1::WorkingTreeCommand other_epoch = sized_command(100);
  other_epoch.set_attempt_epoch(4);
  v1::WorkingTreeCommand tampered = sized_command(100);
  // Swapping each 'p' for a 'q' keeps the length, which leaves the digest as the one thing that
  // does not match.
  tampered.mutable_file_operation()->set_read_file(std::string(tampered.file_operation().read_file().size(), 'q'));
  v1::TransferResponse stored;
  stored.mutable_result_page_stored();
  struct Case {
    std::string name;
    Step step;
    std::string word;
  };
  // The two statuses are sorted by `request`, and so is the empty response. An acknowledgement
  // gets past `request`, which asks just for some result to be set, and fails later in `command`.
  const std::vector<Case> cases = {
      {"permission denied", Step::finish(grpc::StatusCode::PERMISSION_DENIED, "no"), "FILESYSTEM_ERROR"},
      {"unavailable", Step::finish(grpc::StatusCode::UNAVAILABLE, "later"), "TRANSFER_FAILED"},
      {"short page", Step::send(page(bytes.substr(0, bytes.size() - 1))), "TRANSFER_FAILED"},
      {"wrong offset", Step::send(page(bytes, 1)), "TRANSFER_FAILED"},
      {"an acknowledgement", Step::send(stored), "TRANSFER_FAILED"},
      {"no result", Step::send(v1::TransferResponse()), "TRANSFER_FAILED"},
      {"other bytes", Step::send(page(ksd::compute::encode_to_string(tampered))), "CHECKSUM_MISMATCH"},
  };
  for (const auto& c : cases) {
    fake_->script("Transfer", {{c.step}});
    auto got = run(handle().command(reference));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.word) << c.name;
  }
  // Another attempt epoch in the fetched command.
  const std::string other = ksd::compute::encode_to_string(other_epoch);
  // The reference now vouches for the other command's bytes, so the digest agrees and the
  // comparison of epochs in `command` is left to refuse it.
  reference.mutable_payload_reference()->set_content_digest(ksd::compute::content_digest(other));
  v1::TransferResponse answer = page(other);
  answer.mutable_command_page()->mutable_page()->set_content_digest(reference.payload_reference().content_digest());
  fake_->script("Transfer", {{Step::send(answer)}});
  EXPECT_EQ(run(handle().command(reference)).error().message(), "INVALID_COMMAND");

  // A credential that cannot travel: no call, and the error does not quote it.
  const size_t calls = fake_->calls("Transfer").size();
  auto refused = run(handle("bad\ncredential").command(reference));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain().find("credential\n"), std::string::npos);
  EXPECT_EQ(refused.error().chain().find("bad"), std::string::npos);
  EXPECT_EQ(fake_->calls("Transfer").size(), calls);
}

// The gateway takes the call and never answers, so the routine stays at its wait inside `request`
// until the task set is destroyed.
TEST_F(Transfers, ARoutineDroppedAtItsWaitEndsTheCallInFlight) {
  fake_->script("Transfer", {{Step::silence()}});
  v1::WorkingTreeCommand reference;
  reference.set_id(kId);
  reference.set_attempt_epoch(3);
  reference.mutable_payload_reference()->set_size_bytes(10);
  reference.mutable_payload_reference()->set_content_digest("b3:" + std::string(64, '0'));
  auto tasks = std::make_unique<kest::async::TaskSet>(runtime_->make_strand());
  tasks->spawn([](Transfer t, v1::WorkingTreeCommand c) -> kest::async::Task<> {
    (void)co_await t.command(c);
  }(handle(), reference));
  // The call must have arrived before the drop; otherwise the routine could end before there was a
  // call to cancel.
  ASSERT_TRUE(fake_->wait_for([](const auto& calls) { return !calls.empty(); }, 5s));
  tasks.reset();
  // Five seconds is far below the 60-second call limit, so a call that merely timed out would not
  // pass.
  EXPECT_TRUE(fake_->wait_for(
      [](const auto& calls) { return calls.size() == 1 && calls[0].cancelled; }, 5s));
}

// Follows one drive tree through prepare, write and drain, with failing commands in between. The
// steps build on each other through the state folder and the shown volumes, so their order
// matters.
TEST_F(Transfers, CommandsAreDispatchedByTheirAction) {
  auto dir = *kest::files::TemporaryDirectory::create("dispatch-");
  const std::filesystem::path state = dir.path() / "filesystem";
  const std::filesystem::path space = dir.path() / "Kest" / "Space";
  std::filesystem::create_directories(space);
  ksd::drive::ShownVolume volume;
  volume.id = "v";
  volume.repository_id = "repo-1";
  volume.state = "mounted";
  volume.mounted = true;
  volume.mount_point = space;
  // `execute` is given no volume; preparation finds the Space among the shown ones, so this has to
  // come before the first prepare. The repository id matches the one in `prepared`.
  ksd::drive::SHOWN().set({{volume}});
  auto run_command = [&](const v1::WorkingTreeCommand& command) {
    return *runtime_->block_on(
        ksd::transfers::execute(handle(), state, command, std::make_shared<ksd::shell::Stop>()));
  };
  // Prepare and drain carry the same message: kind 0 fills the prepare action, another kind the
  // drain.
  auto prepared = [&](int kind, const std::string& tree) {
    v1::WorkingTreeCommand command;
    command.set_id(kId);
    command.set_attempt_epoch(3);
    v1::KsfsPrepare* p = kind == 0 ? command.mutable_prepare() : command.mutable_drain();
    p->set_api_origin("https://files.example");
    p->set_token("secret");
    p->set_workspace_id("ws");
    p->set_repository_id("repo-1");
    p->set_working_tree_id(tree);
    return command;
  };
  // A prepare without a tree id names the tree by the command's id.
  const auto ready = run_command(prepared(0, ""));
  EXPECT_EQ(ready.status(), "ready") << ready.error_code();
  EXPECT_EQ(ready.root_path(), space.string());
  EXPECT_EQ(ready.backing(), v1::WORKING_TREE_BACKING_DRIVE_FOLDER);
  // The record is kept under the tree's id, which shows that the command's id took the place of
  // the empty one.
  EXPECT_TRUE(std::filesystem::exists(state / "folders" / kId / "drive"));

  // The drive tree takes file commands though the registry holds nothing for it.
  v1::WorkingTreeCommand write;
  // Differs from the tree id on purpose: the tree is found by the operation's own field, not by
  // the command's id.
  write.set_id("8d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  write.mutable_file_operation()->set_working_tree_id(kId);
  write.mutable_file_operation()->mutable_write_file()->set_path("a.txt");
  write.mutable_file_operation()->mutable_write_file()->set_content("a");
  EXPECT_EQ(run_command(write).status(), "operated");

  struct Case {
    std::string name;
    v1::WorkingTreeCommand command;
    std::string status, code;
  };
  // Each variant changes one field of the working write, so its row can fail for one reason.
  v1::WorkingTreeCommand node_tree = write;
  node_tree.mutable_file_operation()->set_working_tree_id("9d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  v1::WorkingTreeCommand bad_tree = write;
  bad_tree.mutable_file_operation()->set_working_tree_id("../tree");
  v1::WorkingTreeCommand bad_id = write;
  bad_id.set_id("not-a-uuid");
  v1::WorkingTreeCommand nothing;
  nothing.set_id(kId);
  v1::WorkingTreeCommand release_missing;
  // Releasing a tree that is not held still reports "released", and this command id would have
  // failed a write.
  release_missing.set_id("not-a-uuid");
  release_missing.set_release("9d8e9f00-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  // The drain stays last because it removes the tree's record, which the checks after the loop
  // rely on.
  const Case cases[] = {
      {"a node tree not held", node_tree, "failed", "WORKING_TREE_MISSING"},
      {"a tree id that is no UUID", bad_tree, "failed", "FILESYSTEM_ERROR"},
      {"a command id that is no UUID", bad_id, "failed", "FILESYSTEM_ERROR"},
      {"no action", nothing, "failed", "INVALID_COMMAND"},
      {"a release needs no UUID command id", release_missing, "released", ""},
      {"a drain of the prepared tree", prepared(1, kId), "released", ""},
  };
  for (const auto& c : cases) {
    const auto got = run_command(c.command);
    EXPECT_EQ(got.status(), c.status) << c.name;
    EXPECT_EQ(got.error_code(), c.code) << c.name;
  }
  // Draining drops the record of the tree but leaves the user's file in the Space.
  EXPECT_FALSE(std::filesystem::exists(state / "folders" / kId));
  EXPECT_TRUE(std::filesystem::exists(space / "a.txt"));

  // Without the Space on the drive, preparation fails with the drive's code.
  ksd::drive::SHOWN().set({});
  const auto failed = run_command(prepared(0, kId));
  EXPECT_EQ(failed.status(), "failed");
  EXPECT_EQ(failed.error_code(), "DRIVE_UNAVAILABLE");
  EXPECT_TRUE(failed.root_path().empty());
}

}  // namespace
