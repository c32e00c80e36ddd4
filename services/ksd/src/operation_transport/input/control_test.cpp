// The checks of a pulled input control, in their order, as a table; and the digests
// against an independent checker.
#include "operation_transport/input/control.h"

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "compute/codec.h"
#include "compute/wire.h"
#include "operation_transport/controls/testing.h"

namespace ksd::operation_transport::input {
namespace {

using compute::wire::WireType;

std::string uuid() { return kest::encoding::Uuid::random().to_string(); }

v1::ProcessInputControl write(std::string data, bool eof = false) {
  v1::ProcessInputControl c;
  c.set_operation_id(uuid());
  c.set_process_id(uuid());
  c.set_controller_epoch(1);
  c.set_sequence(1);
  c.mutable_input()->mutable_write()->set_data(std::move(data));
  c.mutable_input()->mutable_write()->set_eof(eof);
  return c;
}

v1::NodeInputCommand command_of(std::string payload) {
  v1::NodeInputCommand command;
  command.set_control_id(uuid());
  auto digest = hash(kCommandTag, payload);
  command.set_command_sha256(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  command.set_command_payload(std::move(payload));
  return command;
}
v1::NodeInputCommand command_of(const v1::ProcessInputControl& control) {
  return command_of(compute::encode_to_string(control));
}

TEST(InputControl, HashIsSha256OverTagZeroAndPayload) {
  auto digest = hash(kCommandTag, "payload");
  auto expected = testing::shell("printf 'kest.node-input-command.v1\\000payload' | sha256sum | cut -c1-64");
  EXPECT_EQ(kest::encoding::hex(digest) + "\n", expected);
}

TEST(InputControl, ValidControlsDecode) {
  auto advance = write("");
  advance.set_sequence(0);
  advance.mutable_advance()->set_sequence_floor(3);
  auto resize = write("");
  resize.mutable_input()->mutable_resize()->set_columns(1000);
  resize.mutable_input()->mutable_resize()->set_rows(1);
  for (const auto& control : {write("x"), write("", true), write(std::string(kWriteLimit, 'a')), advance, resize}) {
    auto command = command_of(control);
    auto decoded = decode(command);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->payload, command.command_payload());
    EXPECT_EQ(decoded->control_id, command.control_id());
    EXPECT_EQ(decoded->advance(), control.has_advance());
  }
}

TEST(InputControl, RefusalsInTheirOrder) {
  using Change = std::function<void(v1::NodeInputCommand&)>;
  auto with_control = [](std::function<void(v1::ProcessInputControl&)> change) -> Change {
    return [change](v1::NodeInputCommand& command) {
      auto control = write("x");
      change(control);
      command = command_of(control);
    };
  };
  auto raw = [](std::string payload) -> Change {
    return [payload](v1::NodeInputCommand& command) { command = command_of(payload); };
  };
  std::string extra;
  compute::wire::put_length_delimited(extra, 7, "z");
  std::string write_extra;  // input { write { field 3 } }
  {
    std::string inner, action;
    compute::wire::put_length_delimited(inner, 3, "q");
    compute::wire::put_length_delimited(action, 1, inner);
    compute::wire::put_length_delimited(write_extra, 6, action);
  }
  std::string advance_extra;  // advance { field 2 }
  {
    std::string inner;
    compute::wire::put_key(inner, 2, WireType::Varint);
    inner.push_back(1);
    compute::wire::put_length_delimited(advance_extra, 5, inner);
  }
  struct Case {
    const char* name;
    Change change;
    std::string error;  // message, or its start for parser errors
  } cases[] = {
      {"control id no UUID", [](auto& c) { c.set_control_id("nope"); }, "invalid UUID"},
      {"nil control id", [](auto& c) { c.set_control_id("00000000-0000-0000-0000-000000000000"); }, "MALFORMED_INPUT"},
      {"empty payload", raw(""), "MALFORMED_INPUT"},
      {"payload too long", raw(std::string(kPayloadLimit + 1, '\0')), "MALFORMED_INPUT"},
      {"digest of another payload", [](auto& c) { c.set_command_payload(c.command_payload() + "x"); }, "DIGEST_MISMATCH"},
      {"short digest", [](auto& c) { c.set_command_sha256(c.command_sha256().substr(0, 31)); }, "DIGEST_MISMATCH"},
      {"unknown top-level field", raw(compute::encode_to_string(write("x")) + extra), "FEATURE_UNAVAILABLE"},
      {"unknown field in a write", raw(compute::encode_to_string(write("x")) + write_extra), "FEATURE_UNAVAILABLE"},
      {"unknown field in an advance", raw(advance_extra), "FEATURE_UNAVAILABLE"},
      {"undecodable", raw(std::string("\x0a\x05" "ab", 4)), "failed to decode Protobuf message"},
      {"nil operation", with_control([](auto& c) { c.set_operation_id("00000000-0000-0000-0000-000000000000"); }),
       "MALFORMED_INPUT"},
      {"process id no UUID", with_control([](auto& c) { c.set_process_id("p"); }), "invalid UUID"},
      {"epoch 0", with_control([](auto& c) { c.set_controller_epoch(0); }), "MALFORMED_INPUT"},
      {"no action", with_control([](auto& c) { c.clear_action(); }), "MALFORMED_INPUT"},
      {"advance with a sequence", with_control([](auto& c) { c.mutable_advance()->set_sequence_floor(0); }),
       "MALFORMED_INPUT"},
      {"advance with a negative floor",
       with_control([](auto& c) { c.set_sequence(0); c.mutable_advance()->set_sequence_floor(-1); }), "MALFORMED_INPUT"},
      {"input at sequence 0", with_control([](auto& c) { c.set_sequence(0); }), "MALFORMED_INPUT"},
      {"input without inner action", with_control([](auto& c) { c.mutable_input()->clear_action(); }), "MALFORMED_INPUT"},
      {"resize to 1001 columns", with_control([](auto& c) {
         c.mutable_input()->mutable_resize()->set_columns(1001);
         c.mutable_input()->mutable_resize()->set_rows(10);
       }), "MALFORMED_INPUT"},
      {"resize to 0 rows", with_control([](auto& c) { c.mutable_input()->mutable_resize()->set_columns(10); }),
       "MALFORMED_INPUT"},
      {"write too long", with_control([](auto& c) { c.mutable_input()->mutable_write()->set_data(std::string(kWriteLimit + 1, 'a')); }),
       "MALFORMED_INPUT"},
      {"empty write without eof", with_control([](auto& c) { c.mutable_input()->mutable_write()->clear_data(); }),
       "MALFORMED_INPUT"},
  };
  for (const auto& k : cases) {
    auto command = command_of(write("x"));
    k.change(command);
    auto decoded = decode(command);
    ASSERT_FALSE(decoded) << k.name;
    EXPECT_TRUE(decoded.error().message().starts_with(k.error)) << k.name << ": " << decoded.error().chain();
  }
}

}  // namespace
}  // namespace ksd::operation_transport::input
