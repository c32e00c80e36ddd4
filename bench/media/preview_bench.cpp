// kest-media's preview of a 24-megapixel JPEG to 1568 pixels beside djpeg decoding the
// same file in full (its output thrown away), in one run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "fixtures.h"
#include "media.h"

namespace {

namespace fs = std::filesystem;

// The JPEG is encoded on the first call and kept for the life of the process, so callers that
// fetch it before their loop keep the encoding out of the timing.
const std::string& photo() {
  static const std::string bytes = [] {
    kest_media::fixtures::JpegSpec s;
    s.width = 6000;
    s.height = 4000;
    s.quality = 90;
    s.fill = [](uint32_t x, uint32_t y) {
      // A hash of the position adds 0 to 15 to red and green over slow ramps, so the picture is
      // not smooth. At x = 5999 the ramp is 249, and noise of 15 gives 264, which wraps to 8 in a
      // byte.
      const uint32_t v = (x * 2654435761u) ^ (y * 2246822519u);
      return std::array<uint8_t, 4>{uint8_t(x / 24 + (v & 15)), uint8_t(y / 16 + (v >> 8 & 15)),
                                    uint8_t((x + y) / 40), 255};
    };
    return kest_media::fixtures::jpeg(s);
  }();
  return bytes;
}

const fs::path& photo_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("kest-media-bench-" + std::to_string(::getpid()) + ".jpg");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before djpeg opens it.
    std::ofstream(p, std::ios::binary) << photo();
    std::atexit([] { fs::remove(photo_file()); });
    return p;
  }();
  return path;
}

void BM_Preview24MegapixelsTo1568(benchmark::State& state) {
  const auto& bytes = photo();
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    auto p = kest_media::preview(span, 1568);
    if (!p) state.SkipWithError(p.error().chain().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Preview24MegapixelsTo1568)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DjpegFullDecode(benchmark::State& state) {
  const std::string path = photo_file().string();
  for (auto _ : state) {
    pid_t pid;
    const char* argv[] = {"djpeg", "-outfile", "/dev/null", path.c_str(), nullptr};
    if (::posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("djpeg cannot start");
      // Without a child there is no pid to wait for.
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("djpeg failed");
  }
}
// The decoding runs in a child process, so wall time is what captures it; the preview uses the
// same clock to stay comparable.
BENCHMARK(BM_DjpegFullDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
