// A stand-in for the drive file system in the mount channel's tests, speaking its command
// line: `PROGRAM URL MOUNTPOINT [-o ro]`. KEST_STANDIN selects what it does:
//   mount (default): mounts an empty folder at MOUNTPOINT (fsname=URL, subtype=kest) and
//                    serves it in the background; exits 0 once mounted.
//   refuse:          prints the loading failure words and exits 1.
//   disabled, final, loading: print the words of a switched-off file system, of a failed
//                    last mount step, or of a resource that would not load, and exit 1.
//   die:             ends itself with SIGKILL.
//   hang:            waits until a signal ends it.
//   deaf:            waits, ignoring SIGTERM, until SIGKILL ends it.
//   args:            writes its arguments, one a line, to the file KEST_STANDIN_ARGS.
//   missing:         answers as a drive file system that cannot start, and exits 1.
//   gate:            waits until the file KEST_STANDIN_GATE exists (two minutes at most),
//                    then fails as final.
// For a probe resource (host "probe"), KEST_STANDIN_PROBE, when set, selects instead.
// With KEST_STANDIN_CALLS set, each run first appends "URL MOUNTPOINT" to that file.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  return 0;
}

int readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL MOUNTPOINT [-o ro]\n", argv[0]);
    return 64;
  }
  if (const char* calls = std::getenv("KEST_STANDIN_CALLS")) {
    if (FILE* out = std::fopen(calls, "a")) {
      std::fprintf(out, "%s %s\n", argv[1], argv[2]);
      std::fclose(out);
    }
  }
  const char* mode_env = std::getenv("KEST_STANDIN");
  const char* probe_env = std::getenv("KEST_STANDIN_PROBE");
  if (probe_env && std::strncmp(argv[1], "kest-drive://probe/", 19) == 0) mode_env = probe_env;
  const std::string mode = mode_env ? mode_env : "mount";
  if (mode == "missing") {
    std::fprintf(stderr, "No extension with fsShortName kest\n");
    return 1;
  }
  if (mode == "gate") {
    const char* gate = std::getenv("KEST_STANDIN_GATE");
    // At most two minutes, so that a test that fails never leaves it behind for long.
    for (int i = 0; i < 6000 && (!gate || ::access(gate, F_OK) != 0); ++i) ::usleep(20000);
    std::fprintf(stderr, "Final mount step ended with error\n");
    return 1;
  }
  if (mode == "refuse") {
    std::fprintf(stderr, "Loading resource: Program version wrong\n");
    return 1;
  }
  if (mode == "disabled" || mode == "final" || mode == "loading") {
    const char* words = mode == "disabled" ? "File system kest is disabled"
                        : mode == "final"  ? "Final mount step ended with error"
                                           : "Loading resource: the drive is not configured";
    std::fprintf(stderr, "%s\n", words);
    return 1;
  }
  if (mode == "die") ::raise(SIGKILL);
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "deaf") {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  if (mode == "args") {
    FILE* out = std::fopen(std::getenv("KEST_STANDIN_ARGS"), "w");
    if (!out) return 2;
    for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
    return 0;
  }
  bool read_only = argc >= 5 && std::strcmp(argv[3], "-o") == 0 && std::strcmp(argv[4], "ro") == 0;
  std::string options = std::string("fsname=") + argv[1] + ",subtype=kest" + (read_only ? ",ro" : "");
  fuse_operations ops{};
  ops.getattr = getattr;
  ops.readdir = readdir;
  char* fuse_argv[] = {argv[0], argv[2], const_cast<char*>("-o"), options.data(), nullptr};
  return fuse_main(4, fuse_argv, &ops, nullptr);
}
