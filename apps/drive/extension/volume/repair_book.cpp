/*
 * Compares two names through the engine library, counting a failed call as unequal; lengths are
 * passed, so no terminator is needed.
 */
#include "repair_book.h"

#include "ksfs.h"

namespace kest_drive {

bool names_equal(std::string_view a, std::string_view b) {
  int32_t equal = 0;
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  return ksfs_names_equal(pa, a.size(), pb, b.size(), &equal) == 0 && equal == 1;
}

}  // namespace kest_drive
