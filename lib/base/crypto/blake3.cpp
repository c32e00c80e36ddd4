/*
 * Hashes input as a binary tree of 1024-byte chunks. update() gathers bytes into 64-byte blocks,
 * and push_chaining_value() folds finished chunks into a stack of subtree values. On a chunk
 * boundary, long input skips the block buffer and goes eight chunks at a time through
 * hash_chunks(), which shares rounds() with the scalar compress(). The last chunk stays open until
 * finish(), because the final compression, and no other, must carry kRoot.
 */
#include "base/crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

// The lane vectors are passed between always-inline helpers only; their ABI never matters.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace kest::crypto {

namespace {

using Words = std::array<uint32_t, 8>;

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Flags are or'ed together: a chunk of one block carries both kChunkStart and kChunkEnd, and kRoot
// too if it is the whole input.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr size_t kLanes = 8;

// The message word order of each of the seven rounds: the permutation applied r times.
struct Schedule {
  uint8_t at[7][16];
};
// Row r is row r - 1 read through kPermutation, so rounds() indexes the message words instead of
// moving them. For example, at[1][0] is 2 and at[2][0] is at[1][2], which is 3.
constexpr Schedule make_schedule() {
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.at[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s.at[r][i] = s.at[r - 1][kPermutation[i]];
  return s;
}
constexpr Schedule kSchedule = make_schedule();

// memcpy allows an unaligned p, and the swap makes the words little-endian on every host, so
// digests do not depend on the machine.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// n must lie between 1 and 31, since a shift by 32 is undefined; g() uses 16, 12, 8 and 7.
template <class V>
[[gnu::always_inline]] inline V rotr(const V& x, int n) {
  return (x >> n) | (x << (32 - n));
}

template <class V>
[[gnu::always_inline]] inline void g(V* s, int a, int b, int c, int d, const V& x, const V& y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The seven rounds over a state of 16 words (scalar) or 16 vectors of lanes.
template <class V>
[[gnu::always_inline]] inline void rounds(V* s, const V* m) {
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const uint8_t* k = kSchedule.at[r];
    // Four calls mix the columns of the 4x4 state, then four mix its diagonals. The diagonal calls
    // read what the column calls wrote, so the two groups cannot be swapped.
    g(s, 0, 4, 8, 12, m[k[0]], m[k[1]]);
    g(s, 1, 5, 9, 13, m[k[2]], m[k[3]]);
    g(s, 2, 6, 10, 14, m[k[4]], m[k[5]]);
    g(s, 3, 7, 11, 15, m[k[6]], m[k[7]]);
    g(s, 0, 5, 10, 15, m[k[8]], m[k[9]]);
    g(s, 1, 6, 11, 12, m[k[10]], m[k[11]]);
    g(s, 2, 7, 8, 13, m[k[12]], m[k[13]]);
    g(s, 3, 4, 9, 14, m[k[14]], m[k[15]]);
  }
}

// The compression function: the full 16-word output.
void compress(const Words& cv, const uint8_t block[kBlockLen], uint32_t block_len, uint64_t counter, uint32_t flags,
              uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  rounds(s, m);
  for (int i = 0; i < 8; ++i) {
    // Both callers use only these first eight words, as a chaining value or as the digest.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

Words compress_cv(const Words& cv, const uint8_t block[kBlockLen], uint32_t block_len, uint64_t counter,
                  uint32_t flags) {
  uint32_t out[16];
  compress(cv, block, block_len, counter, flags, out);
  Words w;
  std::memcpy(w.data(), out, sizeof w);
  return w;
}

Words iv_words() {
  Words w;
  std::memcpy(w.data(), kIv, sizeof w);
  return w;
}

// The order of the children counts: left must cover the earlier input. A parent starts from the IV
// with counter 0, wherever it sits in the tree.
Words parent_cv(const Words& left, const Words& right) {
  uint8_t block[kBlockLen];
  for (int i = 0; i < 8; ++i) {
    store32(block + 4 * i, left[i]);
    store32(block + 32 + 4 * i, right[i]);
  }
  return compress_cv(iv_words(), block, kBlockLen, 0, kParent);
}

// Chaining values of whole chunks, several at once: lane j hashes the chunk at
// input + j * 1024 with counter + j.
using Lanes = uint32_t __attribute__((vector_size(4 * kLanes)));

// Reads kLanes * kChunkLen bytes and fills kLanes entries of out. Being inlined into each wrapper,
// it is compiled once for each instruction set. It does not set kRoot, so the caller must know
// that more input follows.
[[gnu::always_inline]] inline void hash_chunks_body(const uint8_t* input, uint64_t counter, Words* out) {
  Lanes cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Lanes{} + kIv[i];
  Lanes lo, hi;
  for (size_t j = 0; j < kLanes; ++j) {
    // The sum is taken in 64 bits before the split, so a carry reaches the high word: with counter
    // 0xFFFFFFFE, lane 2 gets lo 0 and hi 1.
    lo[j] = static_cast<uint32_t>(counter + j);
    hi[j] = static_cast<uint32_t>((counter + j) >> 32);
  }
  for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    // Transposed load: m[w] holds word w of block b from all eight chunks, one in each lane.
    Lanes m[16];
    for (int w = 0; w < 16; ++w)
      for (size_t j = 0; j < kLanes; ++j) m[w][j] = load32(input + j * kChunkLen + b * kBlockLen + 4 * w);
    uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0);
    Lanes s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                   Lanes{} + kIv[0], Lanes{} + kIv[1], Lanes{} + kIv[2], Lanes{} + kIv[3],
                   lo, hi, Lanes{} + static_cast<uint32_t>(kBlockLen), Lanes{} + flags};
    rounds(s, m);
    for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
  }
  for (size_t j = 0; j < kLanes; ++j)
    for (int i = 0; i < 8; ++i) out[j][i] = cv[i][j];
}

#if defined(__x86_64__) && defined(__GNUC__)
// May run only on a CPU with AVX2, which pick_hash_chunks() checks first.
__attribute__((target("avx2"))) void hash_chunks_avx2(const uint8_t* input, uint64_t counter, Words* out) {
  hash_chunks_body(input, counter, out);
}
#endif

void hash_chunks_portable(const uint8_t* input, uint64_t counter, Words* out) {
  hash_chunks_body(input, counter, out);
}

using HashChunks = void (*)(const uint8_t*, uint64_t, Words*);

HashChunks pick_hash_chunks() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return hash_chunks_avx2;
#endif
  return hash_chunks_portable;
}

// Chosen on first use, so that hashing from other static initialisers works too.
void hash_chunks(const uint8_t* input, uint64_t counter, Words* out) {
  static const HashChunks chosen = pick_hash_chunks();
  chosen(input, counter, out);
}

}  // namespace

Blake3::Blake3() { reset(); }

// Old stack_ entries may stay, as a zero stack_size_ puts them out of use. block_ has to be
// cleared, because a short last block is compressed together with its padding.
void Blake3::reset() {
  stack_size_ = 0;
  chunk_cv_ = iv_words();
  chunk_counter_ = 0;
  block_.fill(0);
  block_length_ = 0;
  blocks_compressed_ = 0;
}

// total_chunks includes the chunk being added, so it is at least 1; zero has no set bit to stop
// the loop.
void Blake3::push_chaining_value(const std::array<uint32_t, 8>& cv, uint64_t total_chunks) {
  // Merge each completed subtree: as many as trailing zero bits of the chunk count.
  Words merged = cv;
  // The stack top is always the left neighbour. With total_chunks 4 (binary 100) chunk 4 joins
  // chunk 3, then that pair joins the pair 1-2, leaving one entry. With 3 nothing merges and two
  // entries remain.
  while ((total_chunks & 1) == 0) {
    merged = parent_cv(stack_[--stack_size_], merged);
    total_chunks >>= 1;
  }
  stack_[stack_size_++] = merged;
}

Blake3& Blake3::update(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A full block waits in block_ until more input arrives, so a full chunk shows up as 15 * 64 +
    // 64 = 1024.
    size_t in_chunk = static_cast<size_t>(blocks_compressed_) * kBlockLen + block_length_;
    if (in_chunk == kChunkLen) {
      // The chunk is full and more input follows, so it is not the root.
      Words cv = compress_cv(chunk_cv_, block_.data(), block_length_, chunk_counter_,
                             kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0));
      push_chaining_value(cv, chunk_counter_ + 1);
      ++chunk_counter_;
      chunk_cv_ = iv_words();
      block_.fill(0);
      block_length_ = 0;
      blocks_compressed_ = 0;
      in_chunk = 0;
    }
    // The lanes may take over only on a chunk boundary, when block_ is empty. Of 8193 bytes left
    // the loop takes 8192 and leaves 1; of exactly 8192 it takes none.
    if (in_chunk == 0) {
      // Whole chunks straight from the input, several at a time, keeping at least one byte
      // back so that the last chunk stays open.
      while (left > kLanes * kChunkLen) {
        Words cvs[kLanes];
        hash_chunks(p, chunk_counter_, cvs);
        for (size_t j = 0; j < kLanes; ++j) {
          push_chaining_value(cvs[j], chunk_counter_ + 1);
          ++chunk_counter_;
        }
        p += kLanes * kChunkLen;
        left -= kLanes * kChunkLen;
      }
    }
    // A full sixteenth block was dealt with above, so this one is not the chunk's last and gets no
    // kChunkEnd.
    if (block_length_ == kBlockLen) {
      chunk_cv_ = compress_cv(chunk_cv_, block_.data(), kBlockLen, chunk_counter_,
                              blocks_compressed_ == 0 ? kChunkStart : 0);
      ++blocks_compressed_;
      block_length_ = 0;
      block_.fill(0);
    }
    size_t take = std::min(left, kBlockLen - block_length_);
    std::memcpy(block_.data() + block_length_, p, take);
    block_length_ = static_cast<uint8_t>(block_length_ + take);
    p += take;
    left -= take;
  }
  return *this;
}

Blake3& Blake3::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Blake3Digest Blake3::finish() {
  // The output node: the open chunk's last block, then each parent up the stack.
  Words cv = chunk_cv_;
  uint8_t block[kBlockLen];
  std::memcpy(block, block_.data(), kBlockLen);
  uint32_t block_len = block_length_;
  uint64_t counter = chunk_counter_;
  uint32_t flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  // Goes from the newest, smallest subtree down to the oldest. With seven chunks the stack holds
  // 1-4 and 5-6: chunk 7 joins 5-6, and the result joins 1-4. Each pass compresses the node from
  // the pass before, so the last parent leaves the loop uncompressed and can take kRoot. With an
  // empty stack the open chunk itself is the root.
  for (size_t i = stack_size_; i > 0; --i) {
    Words child = compress_cv(cv, block, block_len, counter, flags);
    for (int w = 0; w < 8; ++w) {
      store32(block + 4 * w, stack_[i - 1][w]);
      store32(block + 32 + 4 * w, child[w]);
    }
    cv = iv_words();
    block_len = kBlockLen;
    counter = 0;
    flags = kParent;
  }
  uint32_t out[16];
  compress(cv, block, block_len, counter, flags | kRoot, out);
  Blake3Digest digest;
  for (int i = 0; i < 8; ++i) store32(digest.data() + 4 * i, out[i]);
  reset();
  return digest;
}

Blake3Digest blake3(std::span<const uint8_t> bytes) { return Blake3().update(bytes).finish(); }
Blake3Digest blake3(std::string_view bytes) { return Blake3().update(bytes).finish(); }

}  // namespace kest::crypto
