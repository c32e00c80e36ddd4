// Paged working-tree payloads (commands fetched and results sent through Transfer in
// pages of 262,144 bytes) and the framing of the confined command child's request.
// Failures are errors whose whole text is the code ("COMMAND_LIMIT",
// "TRANSFER_FAILED", "CHECKSUM_MISMATCH", "CHANGESET_LIMIT", "INVALID_COMMAND").
// Values belong to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::compute {

namespace v1 = kest::compute::v1;

inline constexpr uint64_t kPageBytes = 262144;
inline constexpr uint64_t kMaxPagedBytes = 268435456;
// The longest request the confined command child reads, and the most of its answer the
// shell reads.
inline constexpr uint32_t kMaxJailRequestBytes = 73728;
inline constexpr uint64_t kMaxJailAnswerBytes = 132096;

// "b3:" and the lower-case hexadecimal BLAKE3 hash of `bytes`.
std::string content_digest(std::string_view bytes);

// Assembles a command that arrives in pages, asked for in order from offset 0.
class CommandPages {
 public:
  // COMMAND_LIMIT unless the reference's size is 1 to 268,435,456 bytes.
  static kest::Result<CommandPages> start(const v1::WorkingTreePayloadReference& reference);

  // The offset of the next page to ask for.
  int64_t next_offset() const { return static_cast<int64_t>(bytes_.size()); }
  bool complete() const { return bytes_.size() == size_; }
  // Takes the gateway's answer to the page request at next_offset(); TRANSFER_FAILED
  // for an answer without a page or a page that does not fit exactly.
  kest::Result<> add(const v1::TransferResponse& answer);
  // The whole command: CHECKSUM_MISMATCH when the joined bytes hash differently, or a
  // decode error.
  kest::Result<v1::WorkingTreeCommand> finish() const;

 private:
  CommandPages() = default;
  uint64_t size_ = 0;
  std::string digest_;
  std::string bytes_;
};

// How a result goes to the gateway: whole, or as pages with a reference in its place.
struct ResultDelivery {
  std::optional<v1::WorkingTreeResult> whole;
  std::vector<v1::WorkingTreePayloadPage> pages;
  // With pages: the result reported for the command, carrying only the reference.
  v1::WorkingTreeResult reference;
};

// Whole when the encoding is at most 262,144 bytes; CHANGESET_LIMIT beyond
// 268,435,456 bytes; pages otherwise.
kest::Result<ResultDelivery> plan_result(const v1::WorkingTreeResult& result);

// The request to the confined command child: its length as a native-order unsigned
// 32-bit integer, then the encoding.
std::string frame_jail_request(const v1::ExecuteWorkingTree& request);
// INVALID_COMMAND for a request length the child must not read.
kest::Result<> check_jail_request_length(uint32_t bytes);

}  // namespace ksd::compute
