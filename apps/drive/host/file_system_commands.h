// The host tool's command line after "--filesystem": one command word and its arguments,
// checked by shape before any identifier is parsed, then carried out. Results go to
// standard output, progress and failures to standard error; the exit status is 0 for
// success, 1 for a removal refused for a reason the user can act on, 2 for any other
// failure. The main thread; --follow starts threads of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kest_drive::host {

inline constexpr std::string_view kUsage = "usage: KestHost --filesystem <command>";

// The whole program: the words after the program path. 64 without "--filesystem" first.
int main_entry(const std::vector<std::string>& arguments);
// The commands: the words after "--filesystem". Returns the exit status.
int run(const std::vector<std::string>& words);

// Writes the whole text to a descriptor.
void write_all(int fd, std::string_view text);

}  // namespace kest_drive::host
