// Test helpers: bytes written as spaced hexadecimal, and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.h"

namespace ksfs_format::testing {

// "a2 00 02" -> {0xa2, 0x00, 0x02}; spaces are ignored.
inline std::vector<uint8_t> bytes_of(std::string_view spaced) {
  std::string digits;
  for (char c : spaced)
    if (c != ' ') digits.push_back(c);
  return kest::encoding::unhex(digits).value();
}

inline std::string hex_of(const std::vector<uint8_t>& bytes) { return kest::encoding::hex(bytes); }

}  // namespace ksfs_format::testing
