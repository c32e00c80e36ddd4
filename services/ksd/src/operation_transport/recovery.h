// The recovery wait of idle pulls and heartbeats: the gateway's recovery poll interval
// less a random part, so that nodes do not poll in step. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace ksd {

// n seconds less a random part of up to a tenth (and a millisecond).
std::chrono::milliseconds recovery_delay(uint32_t seconds);

}  // namespace ksd
