// The supervisor's control pipe: each message is a native-order 32-bit length and a
// JSON control ("Start" or "Cancel") of at most 1024 bytes. Also the fixed descriptor
// numbers a supervisor inherits. Pure functions over descriptors; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::processes {

inline constexpr int kControlFd = 199;   // the control pipe's reading end
inline constexpr int kRootFd = 198;      // the working tree's root folder
inline constexpr int kTreeLockFd = 197;  // the working tree's lock, held shared
inline constexpr int kLifelineFd = 196;  // reaches its end when the manager is gone

inline constexpr uint32_t kControlLimit = 1024;

enum class Control { start, cancel };
inline constexpr std::string_view kControlWords[] = {"Start", "Cancel"};

// The framed bytes of one control.
std::string encode(Control control);
// Decodes one control's JSON body; anything but "Start" or "Cancel" is refused.
kest::Result<Control> decode(std::string_view body);

// Reads one framed control from a blocking or non-blocking descriptor, waiting at most
// `timeout`: nullopt at the end of the pipe; "INVALID_CONTROL" for a length above the
// limit or a malformed body; "CONTROL_TIMEOUT" when nothing whole arrived in time.
kest::Result<std::optional<Control>> read_control(int fd, std::chrono::milliseconds timeout);

}  // namespace ksd::processes
