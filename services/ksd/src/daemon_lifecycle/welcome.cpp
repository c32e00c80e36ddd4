// The welcome check.
#include "daemon_lifecycle/welcome.h"

#include <algorithm>

namespace ksd::daemon_lifecycle {
namespace {

kest::unexpected<kest::Error> refuse(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

}  // namespace

kest::Result<> validate_welcome(const kest::compute::v1::NodeWelcome& welcome,
                                std::span<const std::string> offered) {
  // The ranges come first, so they also bind the compatibility 2 welcome accepted below. Both ends
  // are allowed: a heartbeat of 30 passes, 31 does not.
  if (welcome.connection_generation() < 1 || welcome.heartbeat_interval_seconds() < 1 ||
      welcome.heartbeat_interval_seconds() > 30 || welcome.recovery_poll_interval_seconds() < 20 ||
      welcome.recovery_poll_interval_seconds() > 300)
    return refuse(kInvalidWelcome);
  // Compatibility 2 passes only with protocol 0 and nothing enabled. It must return here, since
  // protocol 0 would fail the kProtocol comparison further down.
  if (welcome.compatibility() == 2) {
    if (welcome.selected_protocol() == 0 && welcome.enabled_capabilities().empty()) return {};
    return refuse(kIncompatibleCapabilities);
  }
  if (welcome.compatibility() != 1) return refuse(kCompatibilityRequired);
  if (welcome.selected_protocol() != kProtocol) return refuse(kProtocolNotOffered);
  // One enabled name outside the offer refuses the whole welcome; with nothing enabled, even an
  // empty offer passes.
  for (const auto& name : welcome.enabled_capabilities())
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) return refuse(kCapabilityNotOffered);
  return {};
}

}  // namespace ksd::daemon_lifecycle
