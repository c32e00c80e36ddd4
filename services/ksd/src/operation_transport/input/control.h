// One pulled input control: its table in wire.sqlite, its domain digests, and the
// checks a NodeInputCommand passes before anything of it is stored. Pure functions
// except initialize; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "kest/compute/v1/control.pb.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::operation_transport::input {

namespace v1 = kest::compute::v1;

inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS input_controls(id TEXT PRIMARY KEY,operation_id TEXT NOT NULL,epoch INTEGER NOT "
    "NULL,sequence INTEGER NOT NULL,command BLOB,digest BLOB NOT NULL,accepted BLOB,final BLOB,accepted_ack INTEGER "
    "NOT NULL DEFAULT 0,final_ack INTEGER NOT NULL DEFAULT 0); CREATE UNIQUE INDEX IF NOT EXISTS "
    "input_control_sequence ON input_controls(operation_id,sequence) WHERE sequence>0; CREATE UNIQUE INDEX IF NOT "
    "EXISTS input_control_epoch ON input_controls(operation_id,epoch) WHERE sequence=0;";

inline constexpr std::string_view kCommandTag = "kest.node-input-command.v1";
inline constexpr std::string_view kReceiptTag = "kest.node-input-receipt.v1";

inline constexpr size_t kPayloadLimit = 66560;
inline constexpr size_t kWriteLimit = 65536;

// Creates the input_controls table and its two indexes.
kest::Result<> initialize(kest::sqlite::Connection& wire);

// SHA-256 over the tag, one zero byte and the payload.
std::array<uint8_t, 32> hash(std::string_view tag, std::string_view payload);

// The payload of every top-level occurrence of `number`; a field that is not
// length-delimited or overruns gives "MALFORMED_INPUT".
kest::Result<std::vector<std::string_view>> nested(std::string_view bytes, uint32_t number);

struct Decoded {
  std::string control_id;  // as sent
  v1::ProcessInputControl control;
  std::string payload;     // as received
  std::string digest;      // as received
  bool advance() const { return control.has_advance(); }
};

// The checks of one pulled command, in their fixed order; nothing is stored.
kest::Result<Decoded> decode(const v1::NodeInputCommand& command);

}  // namespace ksd::operation_transport::input
