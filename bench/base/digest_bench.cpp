// Throughput of the digests on 8 MiB buffers, one thread.
#include <benchmark/benchmark.h>

#include "base/crypto/blake3.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"

namespace {

// 8 << 20 is 8388608 bytes.
constexpr size_t kBytes = 8 << 20;

// Filled on the first call and kept, so both benchmarks hash the same bytes. They call it before
// their timed loops, which leaves the random generation out of the figures.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = kest::crypto::random_bytes(kBytes);
  return data;
}

void BM_Sha256_8MiB(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(kest::crypto::sha256(data));
  // Widened to 64 bits before multiplying; the total becomes the reported bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Sha256_8MiB)->Unit(benchmark::kMillisecond);

void BM_Blake3_8MiB(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(kest::crypto::blake3(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Blake3_8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
