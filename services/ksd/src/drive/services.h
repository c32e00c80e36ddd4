// What the rest of the daemon meets the drive task through: the registered gateway link
// (the connection registers its own and the drive task reads a copy at each pass), and
// whether this computer offers the drive at all. Thread-safe.
//
// The drive is offered when `KEST_FILESYSTEM_HOST` is set, `/dev/fuse` opens and `fusermount3` is
// there. `connected` returns a `Connected` guard that clears only its own link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/watch.h"
#include "compute/client.h"

namespace ksd::drive {

// The link of an accepted gateway connection.
struct Link {
  compute::NodeGatewayServiceClient client;
  std::string node_id;
  std::string credential;  // sent as "Bearer " and it
  uint64_t generation = 0;  // of that connection's welcome
};

namespace links {
// The process-wide slot of the current connection's link.
kest::async::Watch<std::optional<Link>>& LINKS();
}  // namespace links

// Holds a registered link: dropping it empties the slot, unless a later connection's
// link has replaced it meanwhile.
class Connected {
 public:
  explicit Connected(uint64_t serial) : serial_(serial) {}
  ~Connected();
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

 private:
  uint64_t serial_;
};

// Registers the link in the slot (replacing any earlier one) and wakes its readers.
std::unique_ptr<Connected> connected(Link link);

// Whether this computer offers the drive ("ksfs.drive.v1"): KEST_FILESYSTEM_HOST is set,
// /dev/fuse opens and fusermount3 is there.
bool offered();
// The same with the parts given: the variable's value, the FUSE device and fusermount3.
bool offered(const char* host_variable, const std::filesystem::path& fuse_device,
             const std::filesystem::path& fusermount);

}  // namespace ksd::drive
