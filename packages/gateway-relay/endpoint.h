// The check of an inference endpoint before the relay sends anything to it.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace kest_gateway {

// The Docker development API's fixed plain-HTTP address, accepted without TLS when
// KEST_DOCKER_DEV is "1"; the same value the daemon configuration recognises.
inline constexpr std::string_view docker_development_address = "http://kest-control:8081";

// Accepts an https origin, or plain http on localhost, a loopback literal or the
// Docker development address. Changes nothing.
kest::Result<void> validate_endpoint(std::string_view text);

}  // namespace kest_gateway
