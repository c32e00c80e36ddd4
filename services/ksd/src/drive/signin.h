// The drive's sign-in and wanted record: the texts and limits of Drive::answer,
// Drive::apply_unmounted, Drive::deliver and Drive::undeliverable (signin.cpp), and the
// reading of the answer's API origin. Plain functions; any thread.
//
// `Drive::answer` keeps a sign-in lasting at least ten minutes, renewed half way, and makes the
// record the gateway's `Drive` answer wants: one volume for every Space, or one a Space with the
// ten most recently used unparked and the others parked or left out. `Drive::apply_unmounted`
// stores at once what touches no mounted volume, up to ten mounted, the rest waiting.
// `Drive::deliver` runs KestHost "--configure" or "--refresh" with the configuration on its input;
// `undeliverable` has its own back-off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::drive {

inline constexpr std::string_view kSignInTooShort = "Kest gave the drive a sign-in that expires too soon";
inline constexpr std::string_view kInvalidOrigin = "invalid API origin";
inline constexpr std::string_view kUndeliverable =
    "The drive could not take its new sign-in, and Kest tries again in a few minutes: ";
// A sign-in must last at least this long to be kept.
inline constexpr int64_t kShortestSignInMs = 600'000;
// At most this many Space volumes are mounted at once.
inline constexpr size_t kMountedLimit = 10;

// The wall-clock time of the runtime's clock in milliseconds since the UNIX epoch; 0
// before it.
int64_t wall_millis();

// The origin of an API URL in its ASCII form: scheme and host in lower case, and the port
// unless it is the scheme's default. "invalid API origin" (with the reason beneath it)
// when it does not read as a URL, has no host or a host that is not ASCII.
kest::Result<std::string> api_origin(std::string_view text);

}  // namespace ksd::drive
