// Many small writes through the drive's mount beside their references, in one run:
//   tar x: a tarball of 5,000 files of 1-16 KiB in 50 folders (--files N) unpacked onto
//          the mount, beside the same tarball unpacked into a local folder and through
//          the project's passthrough file system over a local folder (files a second;
//          target at least 25% of each), with the passthrough's share of the local rate
//          printed: the kernel's round trips alone; then 200 of the files just written
//          read back through the mount, the time a file printed (median, p90, slowest; no
//          target);
//   SQLite: a database in WAL mode on the mount, one insert a transaction (400 of them,
//          --inserts N), beside the same through the project's passthrough file system
//          over a local folder (inserts a second; target at least 25%).
// Each rate is the median of 3 runs (--runs N), each into a folder of its own. Needs root,
// /dev/fuse, tar and sqlite3, and KestFileSystem built. Arguments of the benchmark runner
// (--benchmark_*) are ignored. `--only tar` or `--only sqlite` measures that row alone; with
// KEST_BENCH_PROFILE set, that command runs over the mount's rows with %p replaced by the
// serving process's id and is then sent SIGINT (for example `perf record -g -p %p`).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/files/temporary_directory.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::drive_mount;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> runs) {
  if (runs.empty() || std::find(runs.begin(), runs.end(), 0.0) != runs.end()) return 0;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// Files a second of `tar x` of `tarball` into the new folder `into`, or 0 when it fails
// or leaves other than `files` files.
double untar_rate(const fs::path& tarball, const fs::path& into, size_t files) {
  std::error_code ec;
  fs::create_directories(into, ec);
  const auto start = Clock::now();
  auto ran = sh("tar -x -f " + shell_word(tarball) + " -C " + shell_word(into));
  const double took = seconds(Clock::now() - start);
  if (ran.status != 0) {
    std::cerr << "tar x into " << into << ": " << ran.output << "\n";
    return 0;
  }
  size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(into, ec))
    if (entry.is_regular_file()) ++found;
  if (found != files) {
    std::cerr << "tar x into " << into << " left " << found << " files of " << files << "\n";
    return 0;
  }
  return static_cast<double>(files) / took;
}

// Inserts a second of `inserts` single-row transactions into a new WAL database at
// `database` through sqlite3 (its statements written to the local file `script` first),
// or 0 when it fails or the rows are not all there.
double sqlite_rate(const fs::path& database, const fs::path& script, size_t inserts) {
  {
    std::ofstream out(script);
    out << "PRAGMA journal_mode=WAL;\nCREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);\n";
    for (size_t i = 0; i < inserts; ++i)
      out << "INSERT INTO t(body) VALUES('row " << i << " of the benchmark, a line of some length');\n";
  }
  const auto start = Clock::now();
  auto ran = sh("sqlite3 " + shell_word(database) + " < " + shell_word(script));
  const double took = seconds(Clock::now() - start);
  if (ran.status != 0 || ran.output != "wal\n") {
    std::cerr << "sqlite3 " << database << ": " << ran.output << "\n";
    return 0;
  }
  auto counted = sh("sqlite3 " + shell_word(database) + " 'SELECT count(*) FROM t'");
  if (counted.status != 0 || counted.output != std::to_string(inserts) + "\n") {
    std::cerr << "sqlite3 " << database << " counted " << counted.output << "\n";
    return 0;
  }
  return static_cast<double>(inserts) / took;
}

// Milliseconds each of `files` takes to read whole, in order.
std::vector<double> read_times(const std::vector<fs::path>& files) {
  std::vector<double> times;
  std::vector<char> buffer(1 << 16);
  for (const auto& file : files) {
    const auto start = Clock::now();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    }
    ::close(fd);
    if (n < 0) return {};
    times.push_back(seconds(Clock::now() - start) * 1000);
  }
  return times;
}


void line(const std::string& what, double ours, double reference, const std::string& unit, const std::string& beside,
          int target) {
  std::cout << what << ": " << ours << " " << unit << ", " << beside << " " << reference << " " << unit << ": ";
  if (ours <= 0 || reference <= 0)
    std::cout << "not measured";
  else
    std::cout << static_cast<int>(100.0 * ours / reference + 0.5) << "%";
  std::cout << " (target >= " << target << "%)" << (ours > 0 && ours * 100 >= target * reference ? " ok" : " missed")
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 5000, inserts = 400, runs = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::max<size_t>(1, std::stoull(argv[++i]));
    if (arg == "--inserts" && i + 1 < argc) inserts = std::max<size_t>(1, std::stoull(argv[++i]));
    if (arg == "--runs" && i + 1 < argc) runs = std::max<size_t>(1, std::stoull(argv[++i]));
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
  }
  const bool tar = only.empty() || only == "tar", sqlite = only.empty() || only == "sqlite";
  if (!std::getenv("KEST_BINARY_DIR"))
    ::setenv("KEST_BINARY_DIR", fs::canonical("/proc/self/exe").parent_path().parent_path().c_str(), 1);
  if (auto why = cannot_mount()) {
    std::cout << "drive write benchmarks skipped: " << *why << "\n";
    return 0;
  }
  if (!drive_program()) {
    std::cout << "KestFileSystem is not built: the drive's write rows are not measured\n";
    return 0;
  }
  if (sh("command -v tar && command -v sqlite3").status != 0) {
    std::cout << "tar or sqlite3 is missing: the drive's write rows are not measured\n";
    return 0;
  }
  unmount_leftovers();
  auto temporary =
      kest::files::TemporaryDirectory::create("kest-drive-mount-" + std::to_string(::getpid()) + "-");
  if (!temporary) return 1;
  const fs::path root = temporary->path();

  // The tarball: files of 1-16 KiB of random bytes in folders of 100.
  const fs::path made = root / "made", tarball = root / "files.tar";
  {
    std::mt19937_64 random(7);
    std::vector<char> bytes(16 << 10);
    for (size_t i = 0; i < files; ++i) {
      const fs::path file = made / ("folder-" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".bin");
      fs::create_directories(file.parent_path());
      const size_t size = 1024 + random() % (15 << 10);
      for (size_t at = 0; at < size; at += 8) {
        const uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, size - at));
      }
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    }
    auto packed = sh("tar -c -f " + shell_word(tarball) + " -C " + shell_word(made) + " .");
    if (packed.status != 0) {
      std::cerr << "tar c: " << packed.output << "\n";
      return 1;
    }
  }
  fs::create_directories(root / "seed");
  auto fake = FakeService::start(root / "fake", root / "seed");
  if (!fake) {
    std::cerr << fake.error().chain() << "\n";
    return 1;
  }

  // The references: the local folder and the passthrough over one.
  std::vector<double> local_tar, passthrough_tar, passthrough_sql;
  for (size_t i = 0; tar && i < runs; ++i)
    local_tar.push_back(untar_rate(tarball, root / ("local-" + std::to_string(i)), files));
  {
    fs::create_directories(root / "pt-source");
    fs::create_directories(root / "pt");
    auto mounted = PassthroughMount::start(root / "pt-source", root / "pt");
    if (!mounted) {
      std::cerr << mounted.error().chain() << "\n";
      return 1;
    }
    for (size_t i = 0; tar && i < runs; ++i)
      passthrough_tar.push_back(untar_rate(tarball, root / "pt" / ("tar-" + std::to_string(i)), files));
    for (size_t i = 0; sqlite && i < runs; ++i)
      passthrough_sql.push_back(sqlite_rate(root / "pt" / ("db-" + std::to_string(i) + ".sqlite"), root / "inserts.sql", inserts));
  }

  std::vector<double> drive_tar, drive_sql, back;
  {
    fs::create_directories(root / "mnt");
    auto mounted = DriveMount::start(*fake, DriveHome::in(root / "home"), root / "mnt");
    if (!mounted) {
      std::cerr << mounted.error().chain() << "\n";
      return 1;
    }
    std::optional<Profile> profile;
    if (!only.empty()) profile.emplace((*mounted)->pid());
    for (size_t i = 0; tar && i < runs; ++i)
      drive_tar.push_back(untar_rate(tarball, root / "mnt" / ("tar-" + std::to_string(i)), files));
    // 200 of the files just written, spread over the folders, read back.
    std::vector<fs::path> written;
    const size_t step = std::max<size_t>(1, files / 200);
    for (size_t i = 0; i < files && written.size() < 200; i += step)
      written.push_back(root / "mnt" / ("tar-" + std::to_string(runs - 1)) / ("folder-" + std::to_string(i / 100)) /
                        ("file-" + std::to_string(i) + ".bin"));
    if (tar) back = read_times(written);
    for (size_t i = 0; sqlite && i < runs; ++i)
      drive_sql.push_back(sqlite_rate(root / "mnt" / ("db-" + std::to_string(i) + ".sqlite"), root / "inserts.sql", inserts));
  }

  std::cout << files << " small files (1-16 KiB) in tar; " << inserts << " SQLite inserts; median of " << runs << "\n";
  line("tar x of small files onto the mount", median(drive_tar), median(local_tar), "files/s", "the local folder's", 25);
  line("tar x of small files onto the mount", median(drive_tar), median(passthrough_tar), "files/s", "the passthrough's",
       25);
  if (median(passthrough_tar) > 0 && median(local_tar) > 0)
    std::cout << "tar x through the passthrough: " << median(passthrough_tar) << " files/s, "
              << static_cast<int>(100.0 * median(passthrough_tar) / median(local_tar) + 0.5)
              << "% of the local folder's (the floor of the kernel's round trips)\n";
  if (!back.empty()) {
    std::vector<double> sorted = back;
    std::sort(sorted.begin(), sorted.end());
    double total = 0;
    for (double t : back) total += t;
    std::cout << "reading back " << back.size() << " files just written: " << total / 1000 << " s, a file median "
              << sorted[sorted.size() / 2] << " ms, p90 " << sorted[sorted.size() * 9 / 10] << " ms, slowest "
              << sorted.back() << " ms (no target)\n";
  } else {
    std::cout << "reading back the files just written: not measured\n";
  }
  line("SQLite WAL inserts, one a transaction, on the mount", median(drive_sql), median(passthrough_sql), "inserts/s",
       "the passthrough's", 25);
  return 0;
}
