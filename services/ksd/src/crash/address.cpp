// The crash-report address compiled into this build.
#include "crash/crash.h"

#ifndef KSD_CRASH_ADDRESS
#define KSD_CRASH_ADDRESS ""
#endif

namespace ksd::crash {

std::string_view compiled_address() { return KSD_CRASH_ADDRESS; }

}  // namespace ksd::crash
