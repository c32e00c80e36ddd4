// The welcome check: whether a gateway's NodeWelcome may start a connection, given the
// capability names the node offered. Pure, any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::daemon_lifecycle {

// The codes of the check, in the order of its rules.
inline constexpr std::string_view kInvalidWelcome = "INVALID_WELCOME";
inline constexpr std::string_view kIncompatibleCapabilities = "INCOMPATIBLE_CAPABILITIES";
inline constexpr std::string_view kCompatibilityRequired = "COMPATIBILITY_REQUIRED";
inline constexpr std::string_view kProtocolNotOffered = "PROTOCOL_NOT_OFFERED";
inline constexpr std::string_view kCapabilityNotOffered = "CAPABILITY_NOT_OFFERED";

inline constexpr uint32_t kProtocol = 2;

// Nothing, or an error whose whole text (and code) is one of the codes above.
kest::Result<> validate_welcome(const kest::compute::v1::NodeWelcome& welcome,
                                std::span<const std::string> offered_capabilities);

}  // namespace ksd::daemon_lifecycle
