// Many small files through the drive's mount beside their references, all measured in one
// run on one fake file service:
//   small files: 10,000 files of 1-16 KiB in 100 folders (--small N for another count),
//     each read once on a fresh mount by one reader (median and p99 a file, files a second
//     beside one `curl` fetching the same files' byte URLs one after another on one
//     connection: >= 40%, <= 1.5 ms, <= 10 ms), then by 16 readers on another fresh mount
//     (beside 16 such `curl`s at once, >= 50%, and beside rclone's mount of the same folder
//     over its own `rclone serve http`, faster), and read again on the first mount (median
//     a file beside the page-cached local folder's, <= 3x; and, printed beside, the same
//     through the project's passthrough with the kernel keeping pages: its round trips
//     alone, no target); the service calls a file of each first-read pass (OpenRead, Stat,
//     ListDirectory, byte GETs) are printed beside;
//   a real user's tree: 30 root folders four levels deep, 20,000 files of 0 B-8 MiB (--tree
//     N), every file read once on a fresh mount by 16 readers, beside `curl` fetching the same
//     files with 16 parallel transfers (<= 2x its time), and KestFileSystem's peak resident
//     memory over it (< 160 MiB);
//   moved files: a folder of 2,000 files (--moved N) listed but not read, moved elsewhere by
//     another client while the drive was not mounted, first read by one reader after the
//     remount, beside as many files never moved, first read on the same mount (within 2x).
// Needs root and /dev/fuse, and KestFileSystem built; the rclone row also needs rclone.
// `--only small|tree|moved` measures one group; KEST_BENCH_PROFILE profiles each measured
// pass of the mount ("%n": first, second, sixteen, tree, moved). Arguments of the benchmark runner
// (--benchmark_*) are ignored.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::drive_mount;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes `size` random bytes to `file`, its folders made as needed.
void random_file(const fs::path& file, uint64_t size, std::mt19937_64& random) {
  fs::create_directories(file.parent_path());
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  for (size_t i = size & ~size_t{7}; i < size; ++i) bytes[i] = static_cast<char>(random());
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// `count` files of 1-16 KiB in `folders` folders below `at`, their paths relative to `top`.
std::vector<std::string> small_files(const fs::path& top, const std::string& at, size_t count, size_t folders,
                                     uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<uint64_t> size(1 * kKiB, 16 * kKiB);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(at + "/folder-" + std::to_string(i % folders) + "/file-" + std::to_string(i / folders) + ".bin");
    random_file(top / names.back(), size(random), random);
  }
  return names;
}

// A real user's tree: `roots` root folders, four levels deep, `count` files of 0 B to
// 8 MiB: mostly small (a few empty, most under 64 KiB), one in 150 from 64 KiB to 8 MiB.
std::vector<std::string> user_tree(const fs::path& top, const std::string& at, size_t count, size_t roots) {
  std::mt19937_64 random(7);
  std::vector<std::string> folders;
  for (size_t r = 0; r < roots; ++r)
    for (size_t a = 0; a < 3; ++a)
      for (size_t b = 0; b < 3; ++b)
        for (size_t c = 0; c < 3; ++c)
          folders.push_back(at + "/root-" + std::to_string(r) + "/a-" + std::to_string(a) + "/b-" +
                            std::to_string(b) + "/c-" + std::to_string(c));
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    const double pick = unit(random);
    uint64_t size = 0;
    if (pick < 0.02)
      size = 0;
    else if (pick < 1.0 - 1.0 / 150)
      size = static_cast<uint64_t>(std::exp(unit(random) * std::log(64.0 * kKiB)));
    else
      size = static_cast<uint64_t>(std::exp(std::log(64.0 * kKiB) + unit(random) * std::log(128.0)));
    size = std::min<uint64_t>(size, 8 * kMiB);
    // Some files in the upper levels too, as a real tree has.
    std::string folder = folders[random() % folders.size()];
    for (int up = static_cast<int>(random() % 5); up > 0 && up < 4; --up) folder = fs::path(folder).parent_path();
    names.push_back(folder + "/file-" + std::to_string(i) + ".dat");
    random_file(top / names.back(), size, random);
  }
  return names;
}

// Reads a whole file; its bytes, or -1 when it fails.
int64_t read_file(const fs::path& file, std::vector<char>& buffer) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += n;
  ::close(fd);
  return n < 0 ? -1 : total;
}

// One reader's pass over files: the time of each, the whole, and whether all were read.
struct Pass {
  std::vector<double> each;  // seconds a file, sorted
  double wall = 0;
  bool ok = true;
  double rate() const { return ok && wall > 0 ? static_cast<double>(each.size()) / wall : 0; }
  double quantile(double q) const {
    if (!ok || each.empty()) return 0;
    return each[std::min(each.size() - 1, static_cast<size_t>(q * static_cast<double>(each.size())))];
  }
};

Pass one_reader(const fs::path& top, const std::vector<std::string>& names) {
  Pass pass;
  std::vector<char> buffer(kMiB);
  const auto start = Clock::now();
  for (const auto& name : names) {
    const auto began = Clock::now();
    if (read_file(top / name, buffer) < 0) {
      std::cerr << "could not read " << (top / name) << "\n";
      pass.ok = false;
    }
    pass.each.push_back(seconds(Clock::now() - began));
  }
  pass.wall = seconds(Clock::now() - start);
  std::sort(pass.each.begin(), pass.each.end());
  return pass;
}

// Files a second of `readers` threads taking the files in turn; 0 when one failed.
double many_readers(const fs::path& top, const std::vector<std::string>& names, size_t readers,
                    double* wall = nullptr) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (size_t r = 0; r < readers; ++r)
    threads.emplace_back([&] {
      std::vector<char> buffer(kMiB);
      for (size_t i; (i = next.fetch_add(1)) < names.size();)
        if (read_file(top / names[i], buffer) < 0) {
          std::cerr << "could not read " << (top / names[i]) << "\n";
          failed = true;
        }
    });
  for (auto& thread : threads) thread.join();
  const double took = seconds(Clock::now() - start);
  if (wall) *wall = failed ? 0 : took;
  return failed || took <= 0 ? 0 : static_cast<double>(names.size()) / took;
}

// The byte URLs of the files' whole contents on the fake, one a line of a curl
// configuration each, split into `parts` files; empty when one cannot be had.
std::vector<fs::path> curl_lists(FakeService& fake, const std::vector<std::string>& names, size_t parts,
                                 const fs::path& at) {
  std::vector<std::ofstream> outs;
  std::vector<fs::path> paths;
  for (size_t p = 0; p < parts; ++p) {
    paths.push_back(at.string() + "-" + std::to_string(p) + ".curl");
    outs.emplace_back(paths.back());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    auto answer = fake.control(kest::json::Json{{"content", names[i]}});
    if (!answer || !(*answer)["ok"].is_boolean() || !(*answer)["ok"].get<bool>()) return {};
    outs[i % parts] << "url = \"" << fake.origin() << (*answer)["path"].get<std::string>()
                    << "\"\noutput = \"/dev/null\"\n";
  }
  return paths;
}

// Seconds of `curl` over each list at once (one process a list, with `flags`), or 0.
double curl_time(const std::vector<fs::path>& lists, const std::string& flags = "") {
  if (lists.empty()) return 0;
  std::string command = "set -e; pids=; ";
  for (const auto& list : lists)
    command += "curl -sSf --no-progress-meter " + flags + " -K " + shell_word(list) + " & pids=\"$pids $!\"; ";
  command += "for p in $pids; do wait $p; done";
  const auto start = Clock::now();
  auto ran = sh(command);
  const double took = seconds(Clock::now() - start);
  if (ran.status != 0) {
    std::cerr << "curl: " << ran.output << "\n";
    return 0;
  }
  return took;
}

// The faster of two runs: the fake joins a content's chunks on its first GET.
template <typename Run>
double best_of_two(Run&& run) {
  const double a = run(), b = run();
  if (a <= 0 || b <= 0) return 0;
  return std::min(a, b);
}

// A value of /proc/PID/status in KiB ("VmHWM", "VmRSS"), or 0.
uint64_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

// Starts a new peak of a process's resident memory at its present size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n"; }

std::string fixed(double value, int digits) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(digits) << value;
  return text.str();
}

// The service calls so far: OpenRead, Stat, ListDirectory and byte GETs, in that order.
std::array<uint64_t, 4> service_calls(FakeService& fake) {
  std::array<uint64_t, 4> counts{};
  if (auto answer = fake.control(kest::json::Json{{"calls", true}}); answer && (*answer)["calls"].is_object()) {
    const auto& calls = (*answer)["calls"];
    const char* methods[] = {"OpenRead", "Stat", "ListDirectory"};
    for (size_t i = 0; i < 3; ++i)
      if (calls.contains(methods[i])) counts[i] = calls[methods[i]].get<uint64_t>();
  }
  if (auto answer = fake.control(kest::json::Json{{"byte_requests", true}}); answer && (*answer)["gets"].is_array())
    counts[3] = (*answer)["gets"].size();
  return counts;
}

// The service calls a file of a pass: between the counts before and after it.
std::string calls_a_file(const std::array<uint64_t, 4>& before, const std::array<uint64_t, 4>& after, size_t files) {
  const char* names[] = {"OpenRead", "Stat", "ListDirectory", "byte GET"};
  std::string text;
  for (size_t i = 0; i < 4; ++i)
    text += std::string(i ? ", " : "") + names[i] + " " +
            fixed(files ? static_cast<double>(after[i] - before[i]) / static_cast<double>(files) : 0, 2);
  return text;
}

void verdict(bool measured, bool met) { std::cout << (!measured ? " not measured\n" : met ? " ok\n" : " missed\n"); }

std::unique_ptr<DriveMount> mount_drive(FakeService& fake, const fs::path& root, const std::string& name,
                                        std::optional<kest::encoding::Uuid> uuid = {}) {
  fs::create_directories(root / ("mnt-" + name));
  auto mounted = DriveMount::start(fake, DriveHome::in(root / ("home-" + name)), root / ("mnt-" + name), {}, uuid);
  if (!mounted) {
    std::cerr << mounted.error().chain() << "\n";
    return nullptr;
  }
  return std::move(*mounted);
}

}  // namespace

int main(int argc, char** argv) {
  size_t small = 10000, tree = 20000, moved = 2000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--small" && i + 1 < argc) small = std::max<size_t>(100, std::stoull(argv[++i]));
    if (arg == "--tree" && i + 1 < argc) tree = std::max<size_t>(100, std::stoull(argv[++i]));
    if (arg == "--moved" && i + 1 < argc) moved = std::max<size_t>(10, std::stoull(argv[++i]));
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
  }
  const auto wanted = [&](const char* group) { return only.empty() || only == group; };
  if (!std::getenv("KEST_BINARY_DIR"))
    ::setenv("KEST_BINARY_DIR", fs::canonical("/proc/self/exe").parent_path().parent_path().c_str(), 1);
  if (auto why = cannot_mount()) {
    std::cout << "drive small-file benchmarks skipped: " << *why << "\n";
    return 0;
  }
  if (!drive_program()) {
    std::cout << "KestFileSystem is not built: the drive's small-file rows are not measured\n";
    return 0;
  }
  unmount_leftovers();
  auto temporary = kest::files::TemporaryDirectory::create("kest-drive-mount-" + std::to_string(::getpid()) + "-");
  if (!temporary) return 1;
  const fs::path root = temporary->path(), seed = root / "seed";
  std::vector<std::string> smalls, trees, moving, still;
  if (wanted("small")) smalls = small_files(seed, "small", small, 100, 1);
  if (wanted("tree")) trees = user_tree(seed, "tree", tree, 30);
  if (wanted("moved")) {
    moving = small_files(seed, "moving/batch", moved, 1, 2);
    still = small_files(seed, "still/batch", moved, 1, 3);
  }
  auto fake = FakeService::start(root / "fake", seed);
  if (!fake) {
    std::cerr << fake.error().chain() << "\n";
    return 1;
  }

  if (wanted("small")) {
    const auto one_list = curl_lists(*fake, smalls, 1, root / "small-one");
    const auto sixteen_lists = curl_lists(*fake, smalls, 16, root / "small-sixteen");
    const double curl_one = best_of_two([&] { return curl_time(one_list); });
    const double curl_sixteen = best_of_two([&] { return curl_time(sixteen_lists); });
    one_reader(seed, smalls);  // the local files in the page cache
    const Pass local = one_reader(seed, smalls);

    Pass first, second;
    double sixteen = 0, peer = 0, peer_one = 0;
    std::string first_calls, sixteen_calls;
    if (auto mounted = mount_drive(*fake, root, "small-one")) {
      {
        const auto before = service_calls(*fake);
        Profile profile(mounted->pid(), "first");
        first = one_reader(mounted->root(), smalls);
        first_calls = calls_a_file(before, service_calls(*fake), smalls.size());
      }
      Profile profile(mounted->pid(), "second");
      second = one_reader(mounted->root(), smalls);
    }
    if (auto mounted = mount_drive(*fake, root, "small-sixteen")) {
      const auto before = service_calls(*fake);
      {
        Profile profile(mounted->pid(), "sixteen");
        sixteen = many_readers(mounted->root(), smalls, 16);
      }
      sixteen_calls = calls_a_file(before, service_calls(*fake), smalls.size());
    }
    // A read from the kernel's pages through the simplest FUSE file system: the passthrough
    // with the kernel keeping entries and pages as the drive's mount lets it, read twice.
    Pass simplest;
    fs::create_directories(root / "pt");
    if (auto mounted = PassthroughMount::start(seed, root / "pt", /*read_only=*/true, /*kernel_keeps=*/true);
        mounted) {
      one_reader((*mounted)->root(), smalls);
      simplest = one_reader((*mounted)->root(), smalls);
    } else {
      std::cerr << mounted.error().chain() << "\n";
    }
    if (!PeerMount::missing()) {
      fs::create_directories(root / "peer");
      if (auto mounted = PeerMount::start(seed / "small", root / "peer"); mounted) {
        std::vector<std::string> below;
        for (const auto& name : smalls) below.push_back(name.substr(std::string("small/").size()));
        peer = many_readers(root / "peer", below, 16);
        peer_one = one_reader(root / "peer", std::vector<std::string>(below.begin(), below.begin() + below.size() / 10))
                       .rate();
      } else {
        std::cerr << mounted.error().chain() << "\n";
      }
    }
    const double curl_one_rate = curl_one > 0 ? static_cast<double>(smalls.size()) / curl_one : 0;
    const double curl_sixteen_rate = curl_sixteen > 0 ? static_cast<double>(smalls.size()) / curl_sixteen : 0;
    std::cout << smalls.size() << " files of 1-16 KiB in 100 folders\n";
    std::cout << "small files, first read on a fresh mount, one reader: median " << fixed(first.quantile(0.5) * 1e3, 2)
              << " ms, p99 " << fixed(first.quantile(0.99) * 1e3, 2) << " ms a file (target <= 1.5 ms / <= 10 ms);"
              << " " << fixed(first.rate(), 0) << " files/s, one curl over the same byte URLs "
              << fixed(curl_one_rate, 0) << " files/s: "
              << (curl_one_rate > 0 ? std::to_string(static_cast<int>(100 * first.rate() / curl_one_rate + 0.5)) : "?")
              << "% (target >= 40%)";
    verdict(first.rate() > 0 && curl_one_rate > 0, first.quantile(0.5) <= 1.5e-3 && first.quantile(0.99) <= 10e-3 &&
                                                       first.rate() >= 0.4 * curl_one_rate);
    std::cout << "  service calls a file, one reader: " << first_calls << "\n";
    std::cout << "small files, first read on a fresh mount, 16 readers: " << fixed(sixteen, 0) << " files/s, 16 curls "
              << fixed(curl_sixteen_rate, 0) << " files/s: "
              << (curl_sixteen_rate > 0 ? std::to_string(static_cast<int>(100 * sixteen / curl_sixteen_rate + 0.5))
                                        : "?")
              << "% (target >= 50%); rclone's mount of the same folder " << fixed(peer, 0) << " files/s: "
              << (peer > 0 ? fixed(sixteen / peer, 2) : "?") << "x (target > 1x)";
    verdict(sixteen > 0 && curl_sixteen_rate > 0 && peer > 0, sixteen >= 0.5 * curl_sixteen_rate && sixteen > peer);
    std::cout << "  service calls a file, 16 readers: " << sixteen_calls << "\n";
    std::cout << "  rclone's mount, one reader (a tenth of the files): " << fixed(peer_one, 0) << " files/s\n";
    std::cout << "small files, second read on the same mount: median " << fixed(second.quantile(0.5) * 1e3, 3)
              << " ms a file, the local folder's " << fixed(local.quantile(0.5) * 1e3, 3) << " ms: "
              << (local.quantile(0.5) > 0 ? fixed(second.quantile(0.5) / local.quantile(0.5), 2) : "?")
              << "x (target <= 3x)";
    verdict(second.rate() > 0 && local.rate() > 0, second.quantile(0.5) <= 3 * local.quantile(0.5));
    std::cout << "small files, second read through the passthrough keeping pages: median "
              << fixed(simplest.quantile(0.5) * 1e3, 3) << " ms a file, "
              << (simplest.rate() > 0 && local.quantile(0.5) > 0
                      ? fixed(simplest.quantile(0.5) / local.quantile(0.5), 2)
                      : "?")
              << "x the local folder's (the kernel's round trips through the simplest FUSE file system;"
              << " no target)\n";
  }

  if (wanted("tree")) {
    uint64_t bytes = 0;
    for (const auto& name : trees) bytes += fs::file_size(seed / name);
    const auto lists = curl_lists(*fake, trees, 1, root / "tree");
    const double curl = best_of_two([&] { return curl_time(lists, "--parallel --parallel-max 16"); });
    double took = 0;
    uint64_t peak_kib = 0;
    if (auto mounted = mount_drive(*fake, root, "tree")) {
      reset_peak(mounted->pid());
      Profile profile(mounted->pid(), "tree");
      many_readers(mounted->root(), trees, 16, &took);
      peak_kib = status_kib(mounted->pid(), "VmHWM");
    }
    std::cout << "a real user's tree: " << trees.size() << " files of 0 B-8 MiB in 30 root folders, "
              << bytes / kMiB << " MiB\n";
    std::cout << "every file read once on a fresh mount, 16 readers: " << fixed(took, 2)
              << " s, curl with 16 parallel transfers " << fixed(curl, 2)
              << " s: " << (curl > 0 ? fixed(took / curl, 2) : "?") << "x (target <= 2x)";
    verdict(took > 0 && curl > 0, took <= 2 * curl);
    std::cout << "KestFileSystem's peak RSS over it: " << peak_kib / 1024 << " MiB (target < 160 MiB)";
    verdict(peak_kib > 0, peak_kib < 160 * 1024);
  }

  if (wanted("moved")) {
    Pass moved_pass, still_pass;
    if (auto mounted = mount_drive(*fake, root, "moved")) {
      // Listed with their attributes, not read.
      sh("ls -lR " + shell_word(mounted->root() / "moving") + " " + shell_word(mounted->root() / "still") +
         " > /dev/null");
      const auto uuid = mounted->uuid();
      if (auto ended = mounted->unmount(); !ended) std::cerr << ended.error().chain() << "\n";
      mounted.reset();
      auto answer = fake->control(kest::json::Json{{"rename", "moving/batch"}, {"to", "elsewhere"}});
      if (!answer || !(*answer)["ok"].get<bool>()) std::cerr << "the fake did not move the folder\n";
      if (auto again = mount_drive(*fake, root, "moved", uuid)) {
        std::vector<std::string> there;
        for (const auto& name : moving) there.push_back("elsewhere" + name.substr(std::string("moving/batch").size()));
        // The remount shows the move once its watch caught up with the service.
        if (!eventually([&] { return fs::exists(again->root() / "elsewhere"); }, std::chrono::seconds(60)))
          std::cerr << "the remounted drive did not show the moved folder\n";
        Profile profile(again->pid(), "moved");
        moved_pass = one_reader(again->root(), there);
        still_pass = one_reader(again->root(), still);
      }
    }
    std::cout << "files moved elsewhere by another client, first read after a remount: "
              << fixed(moved_pass.rate(), 0) << " files/s (median " << fixed(moved_pass.quantile(0.5) * 1e3, 2)
              << " ms), files never moved " << fixed(still_pass.rate(), 0) << " files/s (median "
              << fixed(still_pass.quantile(0.5) * 1e3, 2) << " ms): "
              << (moved_pass.rate() > 0 ? fixed(still_pass.rate() / moved_pass.rate(), 2) : "?")
              << "x the time (target <= 2x)";
    verdict(moved_pass.rate() > 0 && still_pass.rate() > 0, 2 * moved_pass.rate() >= still_pass.rate());
  }
  return 0;
}
