// Conversions of command words (raw bytes, not required to be UTF-8) into the values
// the modes take. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ksd::words {

// The word's bytes as a path, unchanged.
std::filesystem::path path(std::string_view word);
// The word decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view word);
// The word when it is valid UTF-8.
std::optional<std::string> strict(std::string_view word);
// A decimal unsigned 64-bit number: one optional leading '+', then digits only.
std::optional<uint64_t> unsigned_number(std::string_view word);
// The word split at every colon into paths.
std::vector<std::filesystem::path> path_list(std::string_view word);
// Strict text split at every comma; empty pieces are kept, nothing is trimmed.
std::optional<std::vector<std::string>> host_list(std::string_view word);

}  // namespace ksd::words
