// The generated file protocol messages under short names: ksfs_proto::v1 is the
// package kest.ksfs.v1 and ksfs_proto::engine_v1 the package kest.ksfs.engine.v1.
#pragma once

#include "kest/ksfs/engine/v1/engine.pb.h"
#include "kest/ksfs/v1/management.pb.h"
#include "kest/ksfs/v1/records.pb.h"
#include "kest/ksfs/v1/service.pb.h"

namespace ksfs_proto {
namespace v1 = ::kest::ksfs::v1;
namespace engine_v1 = ::kest::ksfs::engine::v1;
}  // namespace ksfs_proto
