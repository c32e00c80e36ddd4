// The drive's mount beside its references, in one run over files of random bytes on the
// fake file service (1 GiB unless --mib N):
//   cold: a first sequential read through a fresh mount (1 MiB blocks) and the engine's
//         own read of the same file through ksfs_read on a fresh engine (1 MiB reads),
//         each beside one curl GET of the file's whole content URL on the fake
//         (>= 70% and >= 80%), and KestFileSystem's peak resident memory over the
//         mount's read (< 160 MiB);
//   four readers: four files of a quarter of the size read at once through the mount,
//         one reader each, beside one such file read alone (>= 2 times), with the
//         mount's processor time a GiB and the machine's busy cores in each, and the
//         byte GETs the mount sent for the four files beside their chunks (one each when
//         no fetch was made twice);
//   warm: fio --direct=1 through the mount once the engine holds the file, beside fio
//         --direct=1 through kest-passthrough over the local file (>= 90%), 3 s each;
//   re-read: a buffered read of the file that the kernel already holds, beside a buffered
//         read of the page-cached local file (>= 80%);
//   fresh: a buffered read through a new mount of the same drive, whose engine holds the
//         file, beside a buffered read through a new passthrough mount (>= 80%);
//   write: a new file of the same size written in 1 MiB blocks and closed, through the
//         mount beside through the passthrough (>= 80%).
// Needs root and /dev/fuse; the drive's rows need KestFileSystem built. Arguments of the
// benchmark runner (--benchmark_*) are ignored. `--only warm`, `reread` or `fresh` measures that
// drive row alone (after the cold read that fills the engine), `--only readers` the four
// readers' row, beside four `curl` GETs of their files at once; with KEST_BENCH_PROFILE set,
// that command runs for the row's length with %p replaced by the serving process's id (for
// `reread`, which the kernel serves alone, the benchmark's own, the reader; with `--only cold`
// or `--only readers` it covers the four readers at once) and is then sent SIGINT (for example
// `perf record -g -o perf.data -p %p`).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "harness.h"
#include "ksfs.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::drive_mount;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kChunk = 8 * kMiB;  // the drive's chunk length

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void find(void* context, const uint8_t*, size_t, const KsfsAttr* attr) { *static_cast<KsfsAttr*>(context) = *attr; }

// MiB/s of one sequential read of the whole file in 1 MiB blocks (buffered), or 0.
double read_rate(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buffer(kMiB);
  uint64_t total = 0;
  const auto start = Clock::now();
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<uint64_t>(n);
  const auto took = Clock::now() - start;
  ::close(fd);
  return n < 0 ? 0 : static_cast<double>(total) / kMiB / seconds(took);
}

// MiB/s of a buffered read of a file whose pages the kernel holds, measured the same way
// for the mount and the local file: two reads first, so that every page is cached and has
// had the second use that moves it to the active list (a cost of that pass, not of later
// ones), then the measured one.
double settled_read_rate(const fs::path& file) {
  read_rate(file);
  read_rate(file);
  return read_rate(file);
}

// MiB/s of fio's direct sequential reads of the file in 1 MiB blocks, over and over for
// 3 s, or 0.
double fio_rate(const fs::path& file, uint64_t mib) {
  auto ran = sh("fio --name=direct --filename=" + shell_word(file) + " --rw=read --bs=1M --direct=1 --size=" +
                std::to_string(mib) + "M --time_based --runtime=3 --ioengine=psync --numjobs=1 --output-format=json");
  auto from = ran.output.find('{');
  if (ran.status != 0 || from == std::string::npos) {
    std::cerr << ran.output;
    return 0;
  }
  auto parsed = kest::json::parse(std::string_view(ran.output).substr(from));
  if (!parsed) return 0;
  const double bytes_per_s = (*parsed)["jobs"][0]["read"]["bw_bytes"].get<double>();
  return bytes_per_s / kMiB;
}

// MiB/s of the engine's own read of `name` on a fresh engine over the fake, or 0.
double engine_rate(const FakeService& fake, const fs::path& folder, const std::string& name, uint64_t bytes) {
  const std::string drive = folder.string(), origin = fake.origin(), token = fake.token();
  const std::string bindings = R"([{"path":"/","workspace":"ws","repository":"repo"}])";
  KsfsMount* mount = nullptr;
  uint64_t top = 0;
  if (ksfs_network_open(u8(drive), drive.size(), u8(origin), origin.size(), u8(bindings), bindings.size(), u8(token),
                        token.size(), 1.0, nullptr, 0, nullptr, 0, 0, 0, 0, &mount, &top) != 0)
    return 0;
  KsfsAttr file{};
  double rate = 0;
  if (ksfs_lookup_entry(mount, top, u8(name), name.size(), 1, find, &file) == 0 &&
      ksfs_open_item(mount, file.ino, 0, 0) == 0) {
    std::vector<uint8_t> buffer(kMiB);
    bool ok = true;
    const auto start = Clock::now();
    for (uint64_t offset = 0; ok && offset < bytes; offset += kMiB) {
      size_t got = 0;
      ok = ksfs_read(mount, file.ino, offset, buffer.data(), kMiB, &got) == 0 && got == kMiB;
    }
    const auto took = Clock::now() - start;
    if (ok) rate = static_cast<double>(bytes) / kMiB / seconds(took);
    ksfs_close_item(mount, file.ino);
  }
  ksfs_mount_destroy(mount);
  return rate;
}

// How many GETs the fake's byte server has answered so far.
uint64_t byte_gets(FakeService& fake) {
  auto answer = fake.control(kest::json::Json{{"byte_requests", true}});
  if (!answer || !(*answer)["gets"].is_array()) return 0;
  return (*answer)["gets"].size();
}

// MiB/s of one curl GET of the whole content of `name` from the fake's origin, or 0.
double curl_rate(FakeService& fake, const std::string& name) {
  auto answer = fake.control(kest::json::Json{{"content", name}});
  if (!answer || !(*answer)["ok"].is_boolean() || !(*answer)["ok"].get<bool>()) return 0;
  const std::string url = fake.origin() + (*answer)["path"].get<std::string>();
  auto ran = sh("curl -s -o /dev/null -w '%{size_download} %{speed_download}' " + shell_word(url));
  double bytes = 0, bytes_per_s = 0;
  if (ran.status != 0 || std::sscanf(ran.output.c_str(), "%lf %lf", &bytes, &bytes_per_s) != 2 || bytes <= 0) {
    std::cerr << ran.output;
    return 0;
  }
  return bytes_per_s / kMiB;
}

// MiB/s of the whole contents of `names` fetched at once, one `curl` GET each: their
// bytes over the time until the last one ended; 0 when one failed.
double curls_rate(FakeService& fake, const std::vector<std::string>& names) {
  std::string command = "set -e; ";
  for (const auto& name : names) {
    auto answer = fake.control(kest::json::Json{{"content", name}});
    if (!answer || !(*answer)["ok"].is_boolean() || !(*answer)["ok"].get<bool>()) return 0;
    command += "curl -sf -o /dev/null -w '%{size_download}\\n' " +
               shell_word(fake.origin() + (*answer)["path"].get<std::string>()) + " & ";
  }
  command += "wait";
  const auto start = Clock::now();
  auto ran = sh(command);
  const auto took = Clock::now() - start;
  double total = 0;
  for (size_t at = 0, next; at < ran.output.size(); at = next + 1) {
    next = ran.output.find('\n', at);
    if (next == std::string::npos) next = ran.output.size();
    total += std::atof(ran.output.substr(at, next - at).c_str());
  }
  if (ran.status != 0 || total <= 0) return 0;
  return total / kMiB / seconds(took);
}

// MiB/s of `files` read at once, one thread each (buffered, 1 MiB blocks): their bytes
// over the time until the last one ended; 0 when one of them failed.
double together_rate(const std::vector<fs::path>& files) {
  std::vector<uint64_t> read(files.size(), 0);
  std::vector<bool> failed(files.size(), false);
  std::vector<std::thread> readers;
  const auto start = Clock::now();
  for (size_t i = 0; i < files.size(); ++i)
    readers.emplace_back([&, i] {
      int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed[i] = true;
        return;
      }
      std::vector<char> buffer(kMiB);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) read[i] += static_cast<uint64_t>(n);
      failed[i] = n < 0;
      ::close(fd);
    });
  for (auto& reader : readers) reader.join();
  const auto took = Clock::now() - start;
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (failed[i]) return 0;
    total += read[i];
  }
  return static_cast<double>(total) / kMiB / seconds(took);
}

// Writes `mib` MiB of random bytes from `seed` to `file`.
void random_file(const fs::path& file, uint64_t mib, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(kMiB / 8);
  std::ofstream out(file, std::ios::binary);
  for (uint64_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), kMiB);
  }
}

// The peak resident memory of a process since its last reset, in KiB, or 0.
uint64_t peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string text; std::getline(in, text);)
    if (text.starts_with("VmHWM:")) return std::strtoull(text.c_str() + 6, nullptr, 10);
  return 0;
}

// Processor time a measured stretch used: the serving process's and the whole machine's.
struct Busy {
  double mount = 0;    // the mount's CPU-seconds
  double machine = 0;  // CPU-seconds of every core, idle and waiting time left out
  double wall = 0;     // 0 when not measured
};

// The mount process's CPU-seconds so far (all its threads), or a negative number.
double process_seconds(pid_t pid) {
  const uint64_t ticks = cpu_ticks(pid);
  return ticks == 0 ? -1 : static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The machine's busy CPU-seconds so far, from the first line of /proc/stat.
double machine_seconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) return -1;
  return (user + nice + system + irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs `work` and measures what it cost in processor time.
template <typename Work>
Busy measure(pid_t mount, Work&& work) {
  const double mount_before = process_seconds(mount), machine_before = machine_seconds();
  const auto start = Clock::now();
  work();
  Busy busy;
  busy.wall = seconds(Clock::now() - start);
  const double mount_after = process_seconds(mount), machine_after = machine_seconds();
  if (mount_before < 0 || machine_before < 0 || mount_after < 0 || machine_after < 0) return Busy{};  // unmeasured
  busy.mount = mount_after - mount_before;
  busy.machine = machine_after - machine_before;
  return busy;
}

// The four-readers row: `together` MiB/s of four files read at once beside `alone` of
// one of the same size read by itself, and what each cost in processor time for `mib` MiB.
void readers_line(double together, double alone, const Busy& four, const Busy& one, uint64_t mib) {
  std::cout << "four cold readers of four files at once through the mount: " << together
            << " MiB/s, one reader alone " << alone << " MiB/s: ";
  if (together <= 0 || alone <= 0)
    std::cout << "not measured";
  else
    std::cout << static_cast<int>(100.0 * together / alone + 0.5) / 100.0 << " times";
  std::cout << " (target >= 2 times)\n";
  if (together <= 0 || alone <= 0 || four.wall <= 0 || one.wall <= 0) return;
  const double gib = static_cast<double>(mib) / 1024;
  const auto cores = [](const Busy& busy) { return busy.machine / busy.wall; };
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << "  the mount's processor time a GiB: " << one.mount / (gib / 4)
       << " s alone, " << four.mount / gib << " s with four readers (target <= 2.5 s); cores busy on the machine: " << cores(one)
       << " alone, " << cores(four) << " with four readers, of " << std::thread::hardware_concurrency() << "\n";
  std::cout << text.str();
}

// MiB/s of writing a new file of `mib` MiB of random bytes in 1 MiB blocks, the close
// included, or 0.
double write_rate(const fs::path& file, uint64_t mib) {
  std::vector<uint64_t> block(kMiB / 8);
  std::mt19937_64 random(5);
  for (auto& word : block) word = random();
  const auto start = Clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  bool ok = true;
  for (uint64_t i = 0; ok && i < mib; ++i) {
    block[0] = i;  // no two blocks alike
    ok = ::write(fd, block.data(), kMiB) == static_cast<ssize_t>(kMiB);
  }
  ok = ::close(fd) == 0 && ok;
  const auto took = Clock::now() - start;
  return ok ? static_cast<double>(mib) / seconds(took) : 0;
}


void line(const std::string& what, double ours, double reference, const std::string& beside, int target) {
  std::cout << what << ": " << ours << " MiB/s, " << beside << " " << reference << " MiB/s: ";
  if (ours <= 0 || reference <= 0)
    std::cout << "not measured";
  else
    std::cout << static_cast<int>(100.0 * ours / reference + 0.5) << "%";
  std::cout << " (target >= " << target << "%)\n";
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
  }
  const auto wanted = [&](const char* row) { return only.empty() || only == row; };
  if (!std::getenv("KEST_BINARY_DIR"))
    ::setenv("KEST_BINARY_DIR", fs::canonical("/proc/self/exe").parent_path().parent_path().c_str(), 1);
  if (auto why = cannot_mount()) {
    std::cout << "drive mount benchmarks skipped: " << *why << "\n";
    return 0;
  }
  unmount_leftovers();
  auto temporary = kest::files::TemporaryDirectory::create("kest-drive-mount-" + std::to_string(::getpid()) + "-");
  if (!temporary) return 1;
  const fs::path root = temporary->path();
  fs::create_directories(root / "seed");
  {
    std::mt19937_64 random(11);
    std::vector<uint64_t> block(kMiB / 8);
    std::ofstream out(root / "seed" / "big.bin", std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), kMiB);
    }
  }
  // The four-readers row's files, each alone in its folder so that no read of one makes
  // the mount prefetch another: the first is read alone, the other four at once.
  const uint64_t quarter = std::max<uint64_t>(1, mib / 4);
  std::vector<std::string> quarters;
  for (uint64_t i = 0; i < 5; ++i) {
    quarters.push_back("quarter-" + std::to_string(i) + "/part.bin");
    fs::create_directories((root / "seed" / quarters.back()).parent_path());
    random_file(root / "seed" / quarters.back(), quarter, 100 + i);
  }
  const uint64_t bytes = mib * kMiB;
  auto fake = FakeService::start(root / "fake", root / "seed");
  if (!fake) {
    std::cerr << fake.error().chain() << "\n";
    return 1;
  }

  // The references.
  const double engine = wanted("cold") ? engine_rate(*fake, root / "engine", "big.bin", bytes) : 0;
  // The fake joins a whole content's chunks on its first GET: the faster of two.
  const double curl = wanted("cold") ? std::max(curl_rate(*fake, "big.bin"), curl_rate(*fake, "big.bin")) : 0;
  // The four-readers row (alone with `--only readers`, which profiles the four at once),
  // and what four `curl` GETs of the same files reach at once: the wire's and the fake's
  // ceiling for that row.
  const bool readers = wanted("cold") || only == "readers";
  double curls = 0;
  if (readers) {
    const std::vector<std::string> four(quarters.begin() + 1, quarters.end());
    curls_rate(*fake, four);  // the fake joins each content's chunks on its first GET
    curls = curls_rate(*fake, four);
  }
  double passthrough = 0;
  fs::create_directories(root / "pt");
  if (wanted("warm")) {
    auto mounted = PassthroughMount::start(root / "seed", root / "pt");
    if (!mounted) {
      std::cerr << mounted.error().chain() << "\n";
      return 1;
    }
    passthrough = fio_rate(root / "pt" / "big.bin", mib);
  }
  double passthrough_fresh = 0, passthrough_write = 0;
  if (wanted("fresh") || wanted("write")) {
    auto mounted = PassthroughMount::start(root / "seed", root / "pt");
    if (!mounted) {
      std::cerr << mounted.error().chain() << "\n";
      return 1;
    }
    if (wanted("fresh")) passthrough_fresh = read_rate(root / "pt" / "big.bin");
    if (wanted("write")) passthrough_write = write_rate(root / "pt" / "written.bin", mib);
    fs::remove(root / "seed" / "written.bin");
  }
  const double local = settled_read_rate(root / "seed" / "big.bin");

  double cold = 0, warm = 0, reread = 0, fresh = 0, written = 0, alone = 0, together = 0;
  uint64_t cold_peak_kib = 0, four_gets = 0;
  Busy busy_one, busy_four;
  if (drive_program()) {
    fs::create_directories(root / "mnt");
    const DriveHome home = DriveHome::in(root / "home");
    auto mounted = DriveMount::start(*fake, home, root / "mnt");
    if (!mounted) {
      std::cerr << mounted.error().chain() << "\n";
      return 1;
    }
    const fs::path file = root / "mnt" / "big.bin";
    if (only != "readers") {
      // The mount's peak resident memory over the cold read alone.
      std::ofstream("/proc/" + std::to_string((*mounted)->pid()) + "/clear_refs") << "5\n";
      cold = read_rate(file);
      cold_peak_kib = peak_kib((*mounted)->pid());
    }
    if (readers) {
      const pid_t pid = (*mounted)->pid();
      busy_one = measure(pid, [&] { alone = read_rate(root / "mnt" / quarters[0]); });
      std::vector<fs::path> four;
      for (size_t i = 1; i < quarters.size(); ++i) four.push_back(root / "mnt" / quarters[i]);
      std::optional<Profile> profile;
      if (only == "readers" || only == "cold") profile.emplace(pid);
      const uint64_t gets_before = byte_gets(*fake);
      busy_four = measure(pid, [&] { together = together_rate(four); });
      four_gets = byte_gets(*fake) - gets_before;
    }
    if (wanted("warm")) {
      Profile profile((*mounted)->pid());
      warm = fio_rate(file, mib);
    }
    if (wanted("reread")) {
      // fio drops the file's pages before its direct reads (its invalidate option):
      // the file is read into them again first, as the local file's are settled.
      read_rate(file);
      read_rate(file);
      Profile profile(::getpid());  // the kernel serves it: the reading process is profiled
      reread = read_rate(file);
    }
    // The same drive mounted anew: the kernel holds none of the file, the engine all.
    const auto uuid = (*mounted)->uuid();
    if (auto ended = (*mounted)->unmount(); !ended) {
      std::cerr << ended.error().chain() << "\n";
      return 1;
    }
    mounted->reset();
    auto again = DriveMount::start(*fake, home, root / "mnt", {}, uuid);
    if (!again) {
      std::cerr << again.error().chain() << "\n";
      return 1;
    }
    if (wanted("fresh")) {
      Profile profile((*again)->pid());
      fresh = read_rate(file);
    }
    if (wanted("write")) written = write_rate(root / "mnt" / "written.bin", mib);
  } else {
    std::cout << "KestFileSystem is not built: the drive's rows are not measured\n";
  }
  std::cout << mib << " MiB of random bytes\n";
  line("cold sequential read through the mount", cold, curl, "curl of the same bytes", 70);
  std::cout << "KestFileSystem's peak RSS over the cold read: ";
  if (cold_peak_kib == 0)
    std::cout << "not measured";
  else
    std::cout << cold_peak_kib / 1024 << " MiB";
  std::cout << " (target < 160 MiB)\n";
  line("cold read by the engine alone (ksfs_read, 1 MiB reads)", engine, curl, "curl of the same bytes", 80);
  readers_line(together, alone, busy_four, busy_one, 4 * quarter);
  if (readers) {
    std::cout << "four curl GETs of the same four files at once: " << curls << " MiB/s\n";
    std::cout << "  byte GETs the mount sent for the four files: " << four_gets << ", their chunks "
              << 4 * ((quarter * kMiB + kChunk - 1) / kChunk) << "\n";
  }
  line("warm direct read through the mount", warm, passthrough, "the passthrough", 90);
  line("buffered re-read through the mount", reread, local, "a page-cached local file", 80);
  line("warm buffered read through a fresh mount", fresh, passthrough_fresh, "a fresh passthrough mount", 80);
  line("write of a new file through the mount", written, passthrough_write, "the passthrough's write", 80);
  return 0;
}
