// Resolving raw return addresses of this process: module and symbol from the dynamic
// loader, demangled function names, and file, line and column from the DWARF debug
// data through libdw. Slow; only on the crash reporter's sender thread.
#pragma once

#include <cstdint>
#include <vector>

#include "crash/event.h"

namespace ksd::crash {

// One frame for each address, innermost first (a return address is looked up one byte
// back, so that the line is the call's).
std::vector<RawFrame> symbolise(const std::vector<uintptr_t>& addresses);

}  // namespace ksd::crash
