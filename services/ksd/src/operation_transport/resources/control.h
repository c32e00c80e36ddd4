// One pulled resource control (promote a running process to a service, or stop one):
// its table in wire.sqlite and the checks a NodeResourceCommand passes before anything
// of it is stored. Pure functions except initialize; any thread.
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "kest/compute/v1/control.pb.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::operation_transport::resources {

namespace v1 = kest::compute::v1;

inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS resource_controls(\n        id TEXT PRIMARY KEY, command BLOB NOT NULL, digest BLOB "
    "NOT NULL,\n        receipt BLOB, acknowledged INTEGER NOT NULL DEFAULT 0);";

inline constexpr size_t kPayloadLimit = 65536;
inline constexpr size_t kProcessIdLimit = 256;
inline constexpr std::string_view kPromoteProfiles[] = {"workspace.writable.v1", "workspace.readonly.v1",
                                                        "workspace.writable.loopback.v1",
                                                        "workspace.readonly.loopback.v1"};

// Creates the resource_controls table.
kest::Result<> initialize(kest::sqlite::Connection& wire);

// The checks of one pulled command, in their fixed order; the decoded control.
kest::Result<v1::ResourceControl> decode(const v1::NodeResourceCommand& command);

}  // namespace ksd::operation_transport::resources
