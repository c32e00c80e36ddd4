// This machine's virtual packages and conda subdir: __linux (the kernel release),
// __glibc (the C library's version), __unix and __archspec (1, built for the machine
// name). No overrides. Any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "record.h"

namespace kest_conda {

// "linux-64" on x86_64, "linux-aarch64" on aarch64; fails elsewhere.
kest::Result<std::string> platform_subdir();

kest::Result<std::vector<Record>> detect_virtual_packages();

// The leading "N.N.N" of a kernel release such as "6.1.0-18-amd64".
std::string release_version(std::string_view release);

}  // namespace kest_conda
