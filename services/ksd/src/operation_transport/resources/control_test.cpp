// The checks of a pulled resource control, in their order, as a table.
#include "operation_transport/resources/control.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/encoding/uuid.h"
#include "compute/codec.h"
#include "compute/digest.h"
#include "compute/wire.h"

namespace ksd::operation_transport::resources {
namespace {

using compute::wire::WireType;
// A well-formed UUID, so it gets past the parser and is refused for being nil.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

std::string uuid() { return kest::encoding::Uuid::random().to_string(); }

// A promote that passes every check, so a case that changes one field fails for that field alone.
// Each call draws new ids.
v1::ResourceControl promote() {
  v1::ResourceControl c;
  auto* p = c.mutable_promote();
  p->set_service_id(uuid());
  p->set_operation_id(uuid());
  p->set_session_id(uuid());
  p->set_expected_profile("workspace.readonly.loopback.v1");
  p->set_expected_process_id(uuid());
  return c;
}
v1::ResourceControl stop() {
  v1::ResourceControl c;
  c.mutable_stop()->set_service_id(uuid());
  c.mutable_stop()->set_operation_id(uuid());
  return c;
}

// Wraps a payload with a new control id and the digest that matches it, so that bad payloads get
// past the digest check and reach the later ones. The digest is taken before the payload is moved
// away.
v1::NodeResourceCommand command_of(std::string payload) {
  v1::NodeResourceCommand command;
  command.set_control_id(uuid());
  auto digest = compute::domain_digest(compute::Domain::NodeResourceCommand, payload);
  command.set_command_sha256(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  command.set_command_payload(std::move(payload));
  return command;
}

TEST(ResourceControl, ValidControlsDecode) {
  // The digest, field walk and action checks all have to accept both kinds of control.
  for (const auto& control : {promote(), stop()}) {
    auto decoded = decode(command_of(compute::encode_to_string(control)));
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->action_case(), control.action_case());
  }
}

TEST(ResourceControl, RefusalsInTheirOrder) {
  using Change = std::function<void(v1::NodeResourceCommand&)>;
  // Builds a change that edits a copy of a valid control and replaces the whole command with it.
  // The digest is computed after the edit, so the refusal comes from the field. The lambda is
  // mutable because it edits its captured copy.
  auto with = [](v1::ResourceControl base, std::function<void(v1::ResourceControl&)> change) -> Change {
    return [base, change](v1::NodeResourceCommand& command) mutable {
      change(base);
      command = command_of(compute::encode_to_string(base));
    };
  };
  // The same for bytes that need not be a control at all; their digest matches too.
  auto raw = [](std::string payload) -> Change {
    return [payload](v1::NodeResourceCommand& command) { command = command_of(payload); };
  };
  std::string field3, varint1, overrun, promote6;
  compute::wire::put_length_delimited(field3, 3, "x");
  // Field 1 is a known number, so only the wire type can be the reason for this refusal.
  compute::wire::put_key(varint1, 1, WireType::Varint);
  varint1.push_back(1);
  compute::wire::put_key(overrun, 2, WireType::LengthDelimited);
  // Declares 9 bytes and supplies 2. The literal is split because a and b are hex digits and would
  // otherwise be read as part of the escape.
  overrun += "\x09" "ab";
  {
    // A complete valid promote with field 6 appended, wrapped again as top-level field 1, so that
    // the extra inner field is its one fault.
    std::string inner = compute::encode_to_string(promote().promote());
    compute::wire::put_length_delimited(inner, 6, "x");
    compute::wire::put_length_delimited(promote6, 1, inner);
  }
  // The error is the expected start of the message, not all of it. The cases follow the order of
  // the checks in decode.
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"control id no UUID", [](auto& c) { c.set_control_id("x"); }, "invalid UUID"},
      {"nil control id", [](auto& c) { c.set_control_id(kNil); }, "MALFORMED_RESOURCE_CONTROL"},
      {"empty payload", raw(""), "MALFORMED_RESOURCE_CONTROL"},
      {"payload too long", raw(std::string(kPayloadLimit + 1, 'a')), "MALFORMED_RESOURCE_CONTROL"},
      {"digest", [](auto& c) { c.set_command_sha256(std::string(32, '\0')); }, "DIGEST_MISMATCH"},
      {"top-level field 3", raw(field3), "FEATURE_UNAVAILABLE"},
      {"field 1 as a varint", raw(varint1), "FEATURE_UNAVAILABLE"},
      {"field overruns", raw(overrun), "MALFORMED_RESOURCE_CONTROL"},
      {"unknown field in a promote", raw(promote6), "FEATURE_UNAVAILABLE"},
      {"malformed key", raw("\x80"), "failed to decode Protobuf message"},
      {"stop with a nil service", with(stop(), [](auto& c) { c.mutable_stop()->set_service_id(kNil); }),
       "MALFORMED_RESOURCE_CONTROL"},
      {"stop with no operation UUID", with(stop(), [](auto& c) { c.mutable_stop()->set_operation_id("op"); }),
       "invalid UUID"},
      {"promote without process id", with(promote(), [](auto& c) { c.mutable_promote()->clear_expected_process_id(); }),
       "MALFORMED_RESOURCE_CONTROL"},
      {"promote with a long process id",
       with(promote(), [](auto& c) { c.mutable_promote()->set_expected_process_id(std::string(kProcessIdLimit + 1, 'p')); }),
       "MALFORMED_RESOURCE_CONTROL"},
      {"promote to another profile",
       with(promote(), [](auto& c) { c.mutable_promote()->set_expected_profile("agent.codex.v1"); }),
       "FEATURE_UNAVAILABLE"},
      {"promote with a nil session", with(promote(), [](auto& c) { c.mutable_promote()->set_session_id(kNil); }),
       "MALFORMED_RESOURCE_CONTROL"},
  };
  for (const auto& k : cases) {
    // Each case starts from a valid stop, so a change to just the control id or the digest leaves
    // everything else in order.
    auto command = command_of(compute::encode_to_string(stop()));
    k.change(command);
    auto decoded = decode(command);
    ASSERT_FALSE(decoded) << k.name;
    EXPECT_TRUE(decoded.error().message().starts_with(k.error)) << k.name << ": " << decoded.error().chain();
  }
  // An empty promote is no promote at all.
  EXPECT_EQ(decode(command_of(std::string("\x0a\x00", 2))).error().message(), "MALFORMED_RESOURCE_CONTROL");
}

}  // namespace
}  // namespace ksd::operation_transport::resources
