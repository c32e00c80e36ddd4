// Conversions between gRPC's byte buffers and metadata maps and the helper's own types,
// shared by the blocking and the asynchronous call forms. Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "ksfs_proto/caller.h"

namespace ksfs_proto::detail {

grpc::ByteBuffer to_buffer(const google::protobuf::Message& message);
std::vector<std::uint8_t> to_bytes(const grpc::ByteBuffer& buffer);
ReceivedMetadata copy(const std::multimap<grpc::string_ref, grpc::string_ref>& from);

// Attaches the options' metadata and, when `timeout` is set, the deadline (returned).
void prepare(grpc::ClientContext& context, const CallOptions& options, std::optional<std::chrono::nanoseconds> timeout,
             std::optional<std::chrono::system_clock::time_point>& deadline);

// How an over-limit reply is reported: the blocking form says OUT_OF_RANGE, the
// asynchronous forms RESOURCE_EXHAUSTED (the code the gRPC stack itself gives, which
// paging callers recognise to ask for smaller pages).
enum class LimitCode { OutOfRange, ResourceExhausted };

grpc::Status too_large(std::size_t bytes, std::uint64_t limit, LimitCode code);
// The stack's own statuses in the helper's words: a local deadline that passed is
// CANCELLED "Timeout expired"; an over-limit reply refused by the channel takes `code`.
grpc::Status settle(grpc::Status status, std::optional<std::chrono::system_clock::time_point> deadline, LimitCode code);
// Checks the reply against the service's limit and decodes it into `reply`.
grpc::Status accept(const Method& method, const grpc::ByteBuffer& incoming, google::protobuf::Message& reply,
                    LimitCode code);

}  // namespace ksfs_proto::detail
