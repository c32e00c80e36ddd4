// A stand-in for `ksd process-worker` (and `ksd helper-guard`) in tests: the same
// arguments, the same bodies.
#include <cstdio>
#include <string>

#include "guard/guard.h"
#include "processes/worker/worker.h"

int main(int argc, char** argv) {
  // The guard of the jailed package probes, as `ksd helper-guard`.
  if (argc == 2 && std::string(argv[1]) == "helper-guard") return ksd::guard::run() ? 0 : 1;
  if (argc != 6 || std::string(argv[1]) != "process-worker" || std::string(argv[2]) != "--state-dir" ||
      std::string(argv[4]) != "--operation") {
    std::fprintf(stderr, "usage: %s process-worker --state-dir DIR --operation UUID\n", argv[0]);
    return 2;
  }
  auto result = ksd::processes::worker::worker_main(argv[3], argv[5]);
  if (!result) {
    std::fprintf(stderr, "process-worker: %s\n", result.error().chain().c_str());
    return 1;
  }
  return 0;
}
