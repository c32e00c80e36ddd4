// The release record that `ksd --release-info` prints: version, this build's platform
// words, and the protocol and journal versions it speaks.
#pragma once

#include <string>
#include <string_view>

namespace ksd {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kOperatingSystem = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "aarch64";
#else
#error "ksd is built for x86_64 and aarch64 only"
#endif
inline constexpr int kProtocolMin = 2;
inline constexpr int kProtocolMax = 2;
inline constexpr int kJournalMin = 1;
inline constexpr int kJournalMax = 4;
inline constexpr int kJournalWrite = 4;

// The record as one line of compact JSON, keys in their fixed order, without newline.
std::string release_info();

}  // namespace ksd
