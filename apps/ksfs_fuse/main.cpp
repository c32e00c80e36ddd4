// ksfs-fuse: the working-tree file-system tool. The daemon runs it as a child:
//   ksfs-fuse serve --service-fd N <state>/trees/<id>
//   ksfs-fuse sync --wait --timeout SECONDS <mount point>
//   ksfs-fuse unsent --state-dir <tree folder>/state --cache-dir <tree folder>/cache
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "serve.h"
#include "tree_folder.h"

namespace {

constexpr const char* kUsageText =
    "usage: ksfs-fuse serve --service-fd N MOUNTPOINT\n"
    "       ksfs-fuse sync --wait --timeout SECONDS MOUNTPOINT\n"
    "       ksfs-fuse unsent --state-dir DIR --cache-dir DIR\n";

int usage(int code) {
  std::fputs(kUsageText, stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage(ksfs_tree::kUsage);
  const std::string& command = args[0];
  if (command == "serve") {
    if (args.size() != 4 || args[1] != "--service-fd") return usage(ksfs_tree::kUsage);
    auto fd = ksfs_tree::decimal(args[2]);
    if (!fd || *fd < 3 || *fd > 1 << 20) return usage(ksfs_tree::kUsage);
    const int code = ksfs_tree::serve(args[3], static_cast<int>(*fd));
    // A control connection still answering keeps its own share of the engine: the
    // process ends here without running the exit handlers under it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (command == "sync") {
    // Every usage fault is a failed sync.
    if (args.size() != 5 || args[1] != "--wait" || args[2] != "--timeout") return usage(2);
    auto seconds = ksfs_tree::decimal(args[3]);
    if (!seconds) return usage(2);
    return ksfs_tree::sync(args[4], *seconds);
  }
  if (command == "unsent") {
    if (args.size() != 5 || args[1] != "--state-dir" || args[3] != "--cache-dir") return usage(ksfs_tree::kUsage);
    return ksfs_tree::unsent(args[2], args[4]);
  }
  return usage(ksfs_tree::kUsage);
}
