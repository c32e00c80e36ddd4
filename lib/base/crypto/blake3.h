// BLAKE3 (unkeyed hashing, 32-byte output), streaming and one-shot, written here in
// portable C++. One Blake3 object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kest::crypto {

using Blake3Digest = std::array<uint8_t, 32>;

class Blake3 {
 public:
  Blake3();

  Blake3& update(std::span<const uint8_t> bytes);
  Blake3& update(std::string_view bytes);
  // The digest of everything given; the object starts afresh afterwards.
  Blake3Digest finish();

 private:
  void reset();
  void push_chaining_value(const std::array<uint32_t, 8>& cv, uint64_t total_chunks);

  // Chaining values of completed subtrees, one a level at most (the merge stack).
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  uint8_t stack_size_ = 0;
  // The chunk being filled.
  std::array<uint32_t, 8> chunk_cv_{};
  uint64_t chunk_counter_ = 0;
  std::array<uint8_t, 64> block_{};
  uint8_t block_length_ = 0;
  uint8_t blocks_compressed_ = 0;
};

Blake3Digest blake3(std::span<const uint8_t> bytes);
Blake3Digest blake3(std::string_view bytes);

}  // namespace kest::crypto
