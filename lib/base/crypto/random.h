// Randomness from the kernel (getrandom). Blocks only until the pool is seeded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kest::crypto {

// Fills `out` with random bytes; aborts if the kernel cannot give them.
void fill_random(std::span<uint8_t> out);
std::vector<uint8_t> random_bytes(size_t count);
uint64_t random_u64();
// A uniformly random fraction in [0, 1).
double random_fraction();

}  // namespace kest::crypto
