// ksfs_read of a cached file in 1 MiB calls beside Reader::read of the same file on the
// same mount, in one run: a 1 GiB file of random bytes on the fake file service, read
// once to fill the chunk cache, then timed through each path in turn, twice.
//
//   ksfs_fskit_read_bench [--mib N]   (N MiB instead of 1024)
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/files/temporary_directory.h"
#include "calls/mount.h"
#include "fake_file_service.h"
#include "ksfs.h"
#include "model.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1 << 20;

// Passes on the pointer alone: the caller gives the length separately and keeps the text alive
// during the call.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The cast comes first, so the division keeps fractions: 1 GiB in 0.5 s is 1024 / 0.5 = 2048
// MiB/s.
double mib_per_s(uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / kMiB / std::chrono::duration<double>(took).count();
}

// Callback for ksfs_lookup_entry: `context` is the caller's own KsfsAttr, filled by copy so that
// it stays usable after the lookup returns.
void find(void* context, const uint8_t*, size_t, const KsfsAttr* attr) { *static_cast<KsfsAttr*>(context) = *attr; }

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  if (argc == 3 && std::string(argv[1]) == "--mib") mib = std::stoull(argv[2]);
  const uint64_t bytes = mib * kMiB;
  auto temporary = kest::files::TemporaryDirectory::create("ksfs-fskit-bench-");
  if (!temporary) return 1;
  const auto root = temporary->path();
  std::filesystem::create_directories(root / "seed");
  {
    // A fixed seed, so every run writes the same bytes.
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(kMiB / 8);
    // The enclosing block closes the stream, and so flushes the last bytes, before the model is
    // seeded from the directory.
    std::ofstream out(root / "seed" / "big.bin", std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), kMiB);
    }
  }
  auto model = std::make_shared<fake_file_service::Model>();
  if (!model->seed(root / "seed")) return 1;
  fake_file_service::Options options;
  options.model = model;
  options.token = "bench";
  // Started before the mount is opened, because the mount needs its origin.
  auto fake = fake_file_service::FakeFileService::start(options);
  if (!fake) return 1;

  // Named strings, since the open call below receives only pointers into them and their lengths.
  const std::string drive = (root / "drive").string(), origin = (*fake)->origin();
  const std::string bindings = R"([{"path":"/","workspace":"ws","repository":"repo"}])";
  KsfsMount* mount = nullptr;
  uint64_t top = 0;
  if (ksfs_network_open(u8(drive), drive.size(), u8(origin), origin.size(), u8(bindings), bindings.size(),
                        u8("bench"), 5, 1.0, nullptr, 0, nullptr, 0, 0, 0, 0, &mount, &top) != 0)
    return 1;
  KsfsAttr file{};
  // 7 is the length of "big.bin". The inode number that `find` stores in `file` is what every
  // later read uses.
  if (ksfs_lookup_entry(mount, top, u8("big.bin"), 7, 1, find, &file) != 0) return 1;

  std::vector<uint8_t> buffer(kMiB);
  auto through_calls = [&] {
    for (uint64_t offset = 0; offset < bytes; offset += kMiB) {
      size_t got = 0;
      // A short read counts as a failure. `bytes` is a whole number of MiB, so even the last call
      // must fill the buffer: with --mib 4 the offsets are 0, 1, 2 and 3 MiB.
      if (ksfs_read(mount, file.ino, offset, buffer.data(), kMiB, &got) != 0 || got != kMiB) return false;
    }
    return true;
  };
  if (!through_calls()) return 1;  // fills the chunk cache

  // The reader path takes the handle the mount already holds for this inode, so both paths work on
  // the same open file and chunk cache.
  auto slot = mount->existing_slot(file.ino);
  auto handle = mount->fs->handle(slot->held->handle);
  if (!handle) return 1;
  auto through_reader = [&] {
    for (uint64_t offset = 0; offset < bytes; offset += kMiB) {
      // Each read is waited for before the next starts, as in the other path. The result has two
      // layers to check, the outer one and the one inside it, before the size can be read.
      auto got = mount->runtime->block_on(mount->reader->read(*handle, offset, kMiB));
      if (!got || !*got || (*got)->size() != kMiB) return false;
    }
    return true;
  };
  // Each path twice, in turn; the faster pass of each counts.
  Clock::duration calls_took = Clock::duration::max(), reader_took = Clock::duration::max();
  for (int round = 0; round < 2; ++round) {
    auto start = Clock::now();
    if (!through_reader()) return 1;
    // The first round always replaces the starting maximum; the second does so only if quicker, so
    // 500 ms then 450 ms keeps 450 ms.
    reader_took = std::min(reader_took, Clock::now() - start);
    start = Clock::now();
    if (!through_calls()) return 1;
    calls_took = std::min(calls_took, Clock::now() - start);
  }

  const double calls = mib_per_s(bytes, calls_took), reader = mib_per_s(bytes, reader_took);
  // The ratio compares speeds, not times: 1800 MiB/s through the calls beside 2000 through the
  // reader prints 90%.
  std::cout << "cached " << mib << " MiB in 1 MiB reads\n"
            << "  ksfs_read:    " << calls << " MiB/s\n"
            << "  Reader::read: " << reader << " MiB/s\n"
            << "  ratio:        " << 100.0 * calls / reader << "% (target >= 90%)\n";
  // The fake service and the temporary directory are locals that outlive this call, so both still
  // exist while the mount shuts down.
  ksfs_mount_destroy(mount);
  return 0;
}
