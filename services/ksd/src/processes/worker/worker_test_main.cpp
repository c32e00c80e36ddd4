// A stand-in for `ksd process-worker` in tests: the same arguments, the same body.
#include <cstdio>
#include <string>

#include "processes/worker/worker.h"

int main(int argc, char** argv) {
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
