/*
 * Joins and splits paged working-tree payloads. For a command, start() fixes size and digest from
 * the reference, add() appends pages until complete() holds, and finish() checks the hash before
 * decoding. For a result, plan_result() encodes once and cuts that encoding, so the pages and the
 * reference carry the same size and digest. Requests to the jail child get a length prefix.
 */
#include "compute/paging.h"

#include <cstring>

#include "base/crypto/blake3.h"
#include "base/encoding/hex.h"
#include "compute/codec.h"

namespace ksd::compute {

std::string content_digest(std::string_view bytes) {
  return "b3:" + kest::encoding::hex(kest::crypto::blake3(bytes));
}

kest::Result<CommandPages> CommandPages::start(const v1::WorkingTreePayloadReference& reference) {
  // Zero has to be ruled out here, since a CommandPages of size zero would count as complete
  // before any page came.
  if (reference.size_bytes() < 1 || static_cast<uint64_t>(reference.size_bytes()) > kMaxPagedBytes)
    return kest::fail(kest::Error::with_code("COMMAND_LIMIT"));
  CommandPages pages;
  pages.size_ = static_cast<uint64_t>(reference.size_bytes());
  pages.digest_ = reference.content_digest();
  return pages;
}

kest::Result<> CommandPages::add(const v1::TransferResponse& answer) {
  const auto failed = [] { return kest::fail(kest::Error::with_code("TRANSFER_FAILED")); };
  if (!answer.has_command_page() || !answer.command_page().has_page() || complete()) return failed();
  const v1::WorkingTreePayloadPage& page = answer.command_page().page();
  // At least 1, as complete() was ruled out above and bytes_ never grows past size_. For 300,000
  // bytes the first page must hold 262,144 and the second 37,856.
  const uint64_t missing = size_ - bytes_.size();
  const uint64_t expected = missing < kPageBytes ? missing : kPageBytes;
  // A repeated or skipped page fails on its offset. Nothing is appended on failure, so
  // next_offset() stays the same.
  if (page.offset() != next_offset() || page.total_size() != static_cast<int64_t>(size_) ||
      page.content_digest() != digest_ || page.data().size() != expected)
    return failed();
  bytes_.append(page.data());
  return {};
}

kest::Result<v1::WorkingTreeCommand> CommandPages::finish() const {
  if (!complete()) return kest::fail(kest::Error::with_code("TRANSFER_FAILED"));
  // Pages only repeat the digest of the whole, so their bytes are first verified here.
  if (content_digest(bytes_) != digest_) return kest::fail(kest::Error::with_code("CHECKSUM_MISMATCH"));
  return decode<v1::WorkingTreeCommand>(bytes_);
}

kest::Result<ResultDelivery> plan_result(const v1::WorkingTreeResult& result) {
  ResultDelivery delivery;
  const std::string encoding = encode_to_string(result);
  if (encoding.size() <= kPageBytes) {
    delivery.whole = result;
    return delivery;
  }
  if (encoding.size() > kMaxPagedBytes) return kest::fail(kest::Error::with_code("CHANGESET_LIMIT"));
  const std::string digest = content_digest(encoding);
  for (uint64_t offset = 0; offset < encoding.size(); offset += kPageBytes) {
    v1::WorkingTreePayloadPage& page = delivery.pages.emplace_back();
    // substr stops at the end of the encoding, so the last page may be shorter.
    page.set_data(encoding.substr(offset, kPageBytes));
    page.set_total_size(static_cast<int64_t>(encoding.size()));
    page.set_content_digest(digest);
    page.set_offset(static_cast<int64_t>(offset));
  }
  delivery.reference.mutable_payload_reference()->set_size_bytes(static_cast<int64_t>(encoding.size()));
  delivery.reference.mutable_payload_reference()->set_content_digest(digest);
  return delivery;
}

std::string frame_jail_request(const v1::ExecuteWorkingTree& request) {
  const std::string encoding = encode_to_string(request);
  const auto length = static_cast<uint32_t>(encoding.size());
  std::string framed(sizeof length, '\0');
  std::memcpy(framed.data(), &length, sizeof length);
  return framed + encoding;
}

kest::Result<> check_jail_request_length(uint32_t bytes) {
  if (bytes > kMaxJailRequestBytes) return kest::fail(kest::Error::with_code("INVALID_COMMAND"));
  return {};
}

}  // namespace ksd::compute
