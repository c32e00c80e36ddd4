// Prepared: the part links of one batch of one upload, shared by the batch's part
// tasks. Links older than 60 s, or known bad, are fetched again with the batch's own
// request id behind a gate, so one task re-prepares while the others wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/semaphore.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback {

inline constexpr std::chrono::seconds kLinkLife{60};

struct Link {
  v1::PartUpload part;
  uint64_t fills = 0;
};

class Prepared {
 public:
  Prepared(std::string scope, std::string request_id, v1::PreparePartsRequest request,
           std::map<uint32_t, v1::PartUpload> links, Instant filled, std::shared_ptr<const Remote> remote,
           const kest::async::Clock& clock);

  // The index's link unless the links are stale or known bad at fill count `seen`.
  std::optional<Link> current(uint32_t index, bool known_bad, uint64_t seen);
  // The index's link, preparing the batch again when needed.
  kest::async::Task<remote::Outcome<Link>> link(uint32_t index, bool known_bad, uint64_t seen);
  // A gateway link for one part, after storage refused its direct link.
  kest::async::Task<remote::Outcome<v1::PartUpload>> through_gateway(uint32_t index);
  const std::string& request_id() const { return request_id_; }

 private:
  std::string scope_;
  std::string request_id_;
  v1::PreparePartsRequest template_;
  std::shared_ptr<const Remote> remote_;
  const kest::async::Clock& clock_;
  kest::async::Semaphore gate_{1};
  std::mutex mutex_;
  std::map<uint32_t, v1::PartUpload> links_;
  uint64_t fills_ = 0;
  Instant filled_;
};

// The parts of a reply by their index.
std::map<uint32_t, v1::PartUpload> by_index(const google::protobuf::RepeatedPtrField<v1::PartUpload>& parts);

// One part of a batch: waits for a slot, gets its link, reads its bytes from the spool,
// PUTs them and records the part, retrying under the part rules. Sets `abort` when it
// fails; does nothing once it is set.
struct PartJob {
  std::shared_ptr<Writeback> writeback;
  store::Captured generation;
  uint32_t index = 0;
  bool big = false;
  std::shared_ptr<Prepared> prepared;
  std::shared_ptr<std::atomic<bool>> abort;
};
kest::async::Task<Result<void>> put_part(PartJob job);

}  // namespace ksfs_mount::writeback
