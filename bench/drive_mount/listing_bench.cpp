// Deep listings through the drive's mount beside their references, over a tree of
// 100,000 small files in 1,000 folders (10 groups of 100 folders of 100 files; --folders N
// and --files N for other sizes) on the fake file service:
//   first: `ls -lR` on a fresh engine (nothing listed yet), beside rclone's first run of
//          the same tree, mounted fresh from its own `rclone serve http` of the seed folder
//          in the same run; target at most 1x;
//   second: `ls -lR` again on the same mount, beside rclone's second run (at most 1x) and
//          the second `ls -lR` of the local folder (at most 2x). The second run through the project's passthrough
//          file system over the same folder is printed beside it: the kernel's round trips
//          alone (a lookup and two attribute reads a file once the 1 s timeouts passed).
//          The passthrough holds a descriptor for each node: on a tree of more nodes than
//          it may open, it lists one group of folders, beside the same group listed locally.
// Each figure is the median of 3 runs (--runs N). Needs root and /dev/fuse, and
// KestFileSystem built. Arguments of the benchmark runner (--benchmark_*) are ignored.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/files/temporary_directory.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace kest::drive_mount;
using Clock = std::chrono::steady_clock;

// Seconds of one `ls -lR` of `folder` (its output dropped), or 0 when it fails or does
// not show `files` files.
double ls_lr(const fs::path& folder, const fs::path& out, size_t files) {
  const auto start = Clock::now();
  auto ran = sh("ls -lR " + shell_word(folder) + " > " + shell_word(out));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (ran.status != 0) {
    std::cerr << "ls -lR " << folder << ": " << ran.output << "\n";
    return 0;
  }
  std::ifstream in(out);
  size_t shown = 0;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '-') ++shown;
  if (shown != files) {
    std::cerr << "ls -lR " << folder << " showed " << shown << " files of " << files << "\n";
    return 0;
  }
  return took;
}

// The descriptors the passthrough may hold: it raises its limit as far as the system lets
// it, as this process can.
uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  uint64_t most = limit.rlim_max;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1 && n > most) {
      const rlimit wanted{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
      if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) most = n;
    }
    std::fclose(f);
  }
  return most;
}

double median(std::vector<double> runs) {
  if (runs.empty() || std::find(runs.begin(), runs.end(), 0.0) != runs.end()) return 0;
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void line(const std::string& what, double ours, double reference, const std::string& beside, double target) {
  std::cout << what << ": " << ours << " s, " << beside << " " << reference << " s: ";
  if (ours <= 0 || reference <= 0)
    std::cout << "not measured";
  else
    std::cout << ours / reference << "x";
  std::cout << " (target <= " << target << "x)"
            << (ours > 0 && ours <= target * reference ? " ok" : " missed") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  size_t folders = 1000, files = 100, runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--folders" && i + 1 < argc) folders = std::stoull(argv[++i]);
    if (arg == "--files" && i + 1 < argc) files = std::stoull(argv[++i]);
    if (arg == "--runs" && i + 1 < argc) runs = std::max<size_t>(1, std::stoull(argv[++i]));
  }
  if (!std::getenv("KEST_BINARY_DIR"))
    ::setenv("KEST_BINARY_DIR", fs::canonical("/proc/self/exe").parent_path().parent_path().c_str(), 1);
  if (auto why = cannot_mount()) {
    std::cout << "drive listing benchmarks skipped: " << *why << "\n";
    return 0;
  }
  if (!drive_program()) {
    std::cout << "KestFileSystem is not built: the drive's listing rows are not measured\n";
    return 0;
  }
  unmount_leftovers();
  auto temporary =
      kest::files::TemporaryDirectory::create("kest-drive-mount-" + std::to_string(::getpid()) + "-");
  if (!temporary) return 1;
  const fs::path root = temporary->path();
  const fs::path seed = root / "seed", out = root / "ls.txt";
  const size_t groups = std::max<size_t>(1, folders / 100);
  for (size_t f = 0; f < folders; ++f) {
    const fs::path folder = seed / ("group-" + std::to_string(f % groups)) / ("folder-" + std::to_string(f));
    fs::create_directories(folder);
    for (size_t n = 0; n < files; ++n)
      std::ofstream(folder / ("file-" + std::to_string(n) + ".txt")) << n << "\n";
  }
  const size_t total = folders * files;
  auto fake = FakeService::start(root / "fake", seed);
  if (!fake) {
    std::cerr << fake.error().chain() << "\n";
    return 1;
  }

  ls_lr(seed, out, total);  // in the kernel's caches
  std::vector<double> local;
  for (size_t i = 0; i < runs; ++i) local.push_back(ls_lr(seed, out, total));

  // The passthrough's tree: the whole one, or its first group when the whole one has more
  // nodes than the passthrough may hold open (with room for its own few descriptors).
  const size_t nodes = 1 + groups + folders + total;
  const bool whole = nodes + 64 <= descriptor_limit();
  const size_t group_folders = (folders + groups - 1) / groups;
  const fs::path through_tree = whole ? seed : seed / "group-0";
  const size_t through_files = whole ? total : group_folders * files;
  std::vector<double> through, through_local;
  {
    const fs::path point = root / "passthrough";
    fs::create_directories(point);
    auto mounted = PassthroughMount::start(through_tree, point);
    if (!mounted) {
      std::cerr << mounted.error().chain() << "\n";
      return 1;
    }
    ls_lr(point, out, through_files);
    for (size_t i = 0; i < runs; ++i) {
      ::sleep(2);  // past the kernel's timeouts, as a second run finds them
      through.push_back(ls_lr(point, out, through_files));
    }
  }
  if (whole) {
    through_local = local;
  } else {
    ls_lr(through_tree, out, through_files);
    for (size_t i = 0; i < runs; ++i) through_local.push_back(ls_lr(through_tree, out, through_files));
  }

  std::vector<double> first, second;
  for (size_t i = 0; i < runs; ++i) {
    const fs::path point = root / ("mnt-" + std::to_string(i));
    fs::create_directories(point);
    auto mounted = DriveMount::start(*fake, DriveHome::in(root / ("home-" + std::to_string(i))), point);
    if (!mounted) {
      std::cerr << mounted.error().chain() << "\n";
      return 1;
    }
    first.push_back(ls_lr(point, out, total));
    ::sleep(2);  // as a second look some time later finds it
    second.push_back(ls_lr(point, out, total));
  }
  // The peer: rclone's mount of the same tree, fresh for each run.
  std::vector<double> peer_first, peer_second;
  if (auto why = PeerMount::missing()) {
    std::cout << "rclone's mount is not measured: " << *why << "\n";
  } else {
    for (size_t i = 0; i < runs; ++i) {
      const fs::path point = root / ("peer-" + std::to_string(i));
      fs::create_directories(point);
      auto mounted = PeerMount::start(seed, point);
      if (!mounted) {
        std::cerr << mounted.error().chain() << "\n";
        break;
      }
      peer_first.push_back(ls_lr(point, out, total));
      ::sleep(2);  // as the drive's second run waits
      peer_second.push_back(ls_lr(point, out, total));
    }
  }
  std::cout << total << " files in " << folders << " folders, median of " << runs << "\n";
  line("ls -lR, first run on a fresh engine", median(first), median(peer_first), "rclone's mount's first run", 1);
  line("ls -lR, second run", median(second), median(peer_second), "rclone's mount's second run", 1);
  line("ls -lR, second run", median(second), median(local), "the local folder's", 2);
  if (median(through) > 0 && median(through_local) > 0) {
    std::cout << "ls -lR, second run through the passthrough";
    if (!whole)
      std::cout << " of one group (" << through_files << " files; the whole tree's " << nodes
                << " nodes are more than it may hold open)";
    std::cout << ": " << median(through) << " s, " << median(through) / median(through_local) << "x the local "
              << (whole ? "folder's" : "group's") << " (the floor of the kernel's round trips; no target)\n";
  }
  return 0;
}
