// The drive reader's throughput, in one run: a 1 GiB file of random bytes (128 chunks)
// read sequentially through a fresh reader and an empty cache from the fake file
// service's byte URLs on loopback, beside curl fetching the same 128 ranges with 8
// parallel transfers and beside parallel SHA-256 (openssl speed); the same file again
// from the cache, beside reading the cached chunk files directly, with the fixed cost of
// one call; the first pass after a restart; and the peak RSS growth of the cold read. The
// warm row's target is on the road the mount takes (read_cached on the calling thread).
//
//   ksfs_read_bench [--mib N]   (N MiB instead of 1024)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/async/runtime.h"
#include "base/files/temporary_directory.h"
#include "fake_file_service.h"
#include "read/reader.h"
#include "read/test_support.h"
#include "store/store.h"

namespace {

using namespace ksfs_mount;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace v1 = ksfs_mount::read::v1;

constexpr uint64_t kMiB = 1 << 20;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// Starts the peak RSS afresh at the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib_per_s(uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / kMiB / std::chrono::duration<double>(took).count();
}

struct Mount {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<read::Reader> reader;
  uint64_t ino = 0;
};

// The parallel SHA-256 rate of 8 MiB blocks over every core, in MiB/s.
double sha256_rate() {
  const std::string out = run("openssl speed -seconds 2 -evp sha256 -bytes 8388608 -multi $(nproc) 2>/dev/null");
  // The last line: "sha256  <rate in 1000s of bytes per second>k"
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line))
    if (line.starts_with("sha256")) last = line;
  std::istringstream fields(last);
  std::string name, rate;
  fields >> name >> rate;
  if (rate.empty()) return 0;
  return std::stod(rate) * 1000 / kMiB;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mib") mib = std::stoull(argv[i + 1]);
  const uint64_t size = mib * kMiB;

  auto scratch = kest::files::TemporaryDirectory::create("ksfs-read-bench-");
  if (!scratch) return 1;
  const auto root = scratch->path();
  std::filesystem::create_directories(root / "seed");
  {
    std::ofstream out(root / "seed" / "big.bin", std::ios::binary);
    std::mt19937_64 random(2026);
    std::vector<uint64_t> block(kMiB / 8);
    for (uint64_t at = 0; at < size; at += kMiB) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kMiB));
    }
  }
  auto model = std::make_shared<fake_file_service::Model>();
  if (!model->seed(root / "seed")) return 1;
  auto fake = fake_file_service::FakeFileService::start({.model = model});
  if (!fake) return 1;
  auto runtime = kest::async::Runtime::create({.workers = 4});
  if (!runtime) return 1;
  auto made = (*runtime)->block_on([](std::string origin) -> kest::async::Task<remote::Outcome<read::Backend>> {
    auto client = remote::grpc::GrpcRemote::create(origin, "", {}, {.connect = 5s, .call = 60s});
    if (!client) co_return remote::failed(client.error());
    co_return read::Backend(std::move(*client));
  }((*fake)->origin()));
  if (!made || !*made) return 1;
  auto backend = std::make_shared<const read::Backend>(std::move(**made));
  const store::Binding binding{"ws", "repo", "main", model->root_node_id(), "", 2};

  auto mount = [&]() -> Mount {
    Mount m;
    m.store = *store::Store::open(std::make_shared<store::RealDisk>(), root / "state", root / "cache");
    m.reader = read::Reader::create(m.store, backend, fs::Options{});
    m.reader->set_pin(read::testing::stand_in_pin());
    const uint64_t top = *m.store->bind_root(binding);
    auto head = (*runtime)->block_on(m.reader->head(binding));
    v1::ListDirectoryRequest request;
    *request.mutable_repository() = model->repository();
    request.mutable_selector()->set_revision_id((**head).second);
    request.set_directory_node_id(binding.node_id);
    auto page = (*runtime)->block_on(backend->list_directory(request));
    std::vector<v1::Entry> entries((**page).entries().begin(), (**page).entries().end());
    (void)m.store->fill(top, (**head).second, (**head).first, entries, true);
    m.ino = m.store->find(top, "big.bin")->shown()->ino;
    return m;
  };
  auto close = [&](Mount& m) {
    while (m.reader->fetching().size() > 0) std::this_thread::sleep_for(1ms);
    m.reader.reset();
    (void)store::Store::close(std::move(m.store));
  };
  // The file read through a new handle in reads of `step`; its duration.
  auto pass = [&](Mount& m, uint64_t step) -> std::optional<Clock::duration> {
    auto handle = std::make_shared<read::Handle>(m.ino, std::nullopt);
    const auto started = Clock::now();
    for (uint64_t at = 0; at < size;) {
      auto got = (*runtime)->block_on(m.reader->read(handle, at, step));
      if (!got || !*got || (*got)->empty()) return std::nullopt;
      at += (*got)->size();
    }
    return Clock::now() - started;
  };

  // Cold, in 1 MiB reads, with the peak RSS growth; then cold again in 128 KiB reads.
  Mount m = mount();
  const uint64_t rss_before = status_kib("VmRSS");
  reset_peak();
  auto cold = pass(m, kMiB);
  const uint64_t rss_peak = status_kib("VmHWM");
  if (!cold) {
    std::cerr << "the cold read failed\n";
    return 1;
  }
  // Warm: the same engine again, every chunk cached, in 1 MiB and in 128 KiB reads;
  // beside the chunk files read directly in 1 MiB reads. The machine may be shared, so
  // the passes take turns and each measure keeps its fastest of kWarmPasses.
  std::vector<std::string> chunk_files;
  {
    auto opened = (*runtime)->block_on(m.reader->open(m.ino, *m.store->binding(m.ino).value(), std::nullopt));
    for (const auto& chunk : *(**opened)->chunks)
      chunk_files.push_back((root / "cache" / "chunks" / chunk.digest.substr(0, 2) / chunk.digest).string());
  }
  auto read_directly = [&]() -> std::optional<Clock::duration> {
    const auto started = Clock::now();
    std::vector<char> buffer(kMiB);
    for (const auto& file : chunk_files) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
    return Clock::now() - started;
  };
  auto fastest = [](std::optional<Clock::duration>& best, std::optional<Clock::duration> took) {
    if (took && (!best || *took < *best)) best = took;
  };
  // The warm road the mount takes: reads on the calling thread into one buffer.
  auto pass_cached = [&](Mount& m) -> std::optional<Clock::duration> {
    auto handle = std::make_shared<read::Handle>(m.ino, std::nullopt);
    auto bound = (*runtime)->block_on(m.reader->read(handle, 0, 1));  // binds the handle
    if (!bound || !*bound) return std::nullopt;
    std::vector<uint8_t> buffer(kMiB);
    const auto started = Clock::now();
    for (uint64_t at = 0; at < size; at += kMiB) {
      auto got = m.reader->read_cached(*handle, at, buffer);
      if (!got || *got == 0) return std::nullopt;
    }
    return Clock::now() - started;
  };
  constexpr int kWarmPasses = 5;
  std::optional<Clock::duration> warm, warm_small, direct, warm_cached;
  for (int round = 0; round < kWarmPasses; ++round) {
    fastest(warm_cached, pass_cached(m));
    fastest(warm, pass(m, kMiB));
    fastest(warm_small, pass(m, 128 * 1024));
    fastest(direct, read_directly());
  }
  if (!warm || !direct || !warm_cached) {
    std::cerr << "the warm read failed\n";
    return 1;
  }
  // The fixed cost of one call from outside the runtime: an empty read, as a mean.
  std::optional<double> call_us;
  {
    auto handle = std::make_shared<read::Handle>(m.ino, std::nullopt);
    (void)(*runtime)->block_on(m.reader->read(handle, 0, 1));
    constexpr int kCalls = 2000;
    const auto started = Clock::now();
    for (int i = 0; i < kCalls; ++i) (void)(*runtime)->block_on(m.reader->read(handle, 0, 0));
    call_us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kCalls;
  }
  close(m);

  // The first pass after a restart: each cached chunk hashed once.
  Mount again = mount();
  auto restarted = pass(again, kMiB);
  close(again);

  std::filesystem::remove_all(root / "cache");
  std::filesystem::remove_all(root / "state");
  Mount small = mount();
  auto cold_small = pass(small, 128 * 1024);
  // The download URL of the file, for curl.
  auto opened = (*runtime)->block_on(small.reader->open(small.ino, *small.store->binding(small.ino).value(), std::nullopt));
  const read::Bound bound = **opened.value();
  close(small);

  // curl: the same ranges of the download URL, 8 at once.
  {
    std::ofstream config(root / "curl.cfg");
    std::string url = bound.download_url;
    if (!url.starts_with("http")) url = (*fake)->origin() + url;
    for (size_t i = 0; i < bound.count(); ++i) {
      auto [start, end] = bound.span(i);
      config << "url = \"" << url << "\"\nrange = " << start << "-" << end - 1 << "\noutput = /dev/null\n";
    }
  }
  const auto curl_started = Clock::now();
  const std::string curl_out = run("curl -s --parallel --parallel-max 8 -K " + (root / "curl.cfg").string() + " 2>&1");
  const auto curl = Clock::now() - curl_started;
  const double sha = sha256_rate();

  const double ours = mib_per_s(size, *cold);
  const double reference = std::min(mib_per_s(size, curl), sha);
  std::printf("file: %llu MiB in %zu chunks\n", static_cast<unsigned long long>(mib), bound.count());
  std::printf("cold, 1 MiB reads: %.0f MiB/s; curl (8 parallel) %.0f MiB/s, parallel SHA-256 %.0f MiB/s: %.0f%% of "
              "the smaller (target at least 70%%)\n",
              ours, mib_per_s(size, curl), sha, 100 * ours / reference);
  if (cold_small) std::printf("cold, 128 KiB reads: %.0f MiB/s\n", mib_per_s(size, *cold_small));
  std::printf("warm, 1 MiB reads on the caller's thread (read_cached, the mount's road): %.0f MiB/s; cached chunk "
              "files read directly %.0f MiB/s: %.0f%% (target at least 80%%; fastest of %d passes each)\n",
              mib_per_s(size, *warm_cached), mib_per_s(size, *direct),
              100 * mib_per_s(size, *warm_cached) / mib_per_s(size, *direct), kWarmPasses);
  std::printf("warm, 1 MiB reads through the runtime (Reader::read): %.0f MiB/s\n", mib_per_s(size, *warm));
  if (warm_small) std::printf("warm, 128 KiB reads: %.0f MiB/s\n", mib_per_s(size, *warm_small));
  std::printf("one empty read from outside the runtime: %.0f us (the fixed cost of a call)\n", *call_us);
  if (restarted)
    std::printf("first pass after a restart: %.0f MiB/s beside parallel SHA-256 %.0f MiB/s (no target)\n",
                mib_per_s(size, *restarted), sha);
  const double growth = (rss_peak > rss_before ? rss_peak - rss_before : 0) / 1024.0;
  std::printf("peak RSS growth of the cold read: %.0f MiB (target under 160 MiB)\n", growth);
  return 0;
}
