// ksfs-fuse (stand-in for tests): the working-tree file-system tool's interface with a
// plain inside.
//   ksfs-fuse serve MOUNT --source DIR [--socket PATH] [--budget-log FILE] [--on-term 0|5|hang]
//                   [--untyped] [--plain-renames]
//     serves DIR at MOUNT (FUSE, passthrough; listings without entry types with
//     --untyped, renames with flags refused with --plain-renames) until SIGTERM, then
//     ends with the scripted
//     exit code (or hangs, ignoring SIGTERM, until killed); a control socket at PATH
//     answers each budget line "ok" and appends it to FILE.
//   ksfs-fuse sync --wait --timeout N MOUNT
//     exits with the number in the file MOUNT.sync-exit (0 without it).
//   ksfs-fuse unsent --state-dir S --cache-dir C
//     prints the text of S/unsent ("0 0 0 0" without it).
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string source;
bool untyped = false;         // listings leave entry types out (DT_UNKNOWN)
bool plain_renames = false;   // renames with flags are refused (EINVAL)

std::string at(const char* path) { return source + path; }

int fail() { return -errno; }

int do_getattr(const char* path, struct stat* st, fuse_file_info*) {
  return ::lstat(at(path).c_str(), st) == 0 ? 0 : fail();
}
int do_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlink(at(path).c_str(), buffer, size - 1);
  if (n < 0) return fail();
  buffer[n] = '\0';
  return 0;
}
int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* d = ::opendir(at(path).c_str());
  if (!d) return fail();
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = untyped ? 0 : static_cast<mode_t>(e->d_type) << 12;
    if (fill(buffer, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}
int do_mkdir(const char* path, mode_t mode) { return ::mkdir(at(path).c_str(), mode) == 0 ? 0 : fail(); }
int do_unlink(const char* path) { return ::unlink(at(path).c_str()) == 0 ? 0 : fail(); }
int do_rmdir(const char* path) { return ::rmdir(at(path).c_str()) == 0 ? 0 : fail(); }
int do_symlink(const char* target, const char* path) { return ::symlink(target, at(path).c_str()) == 0 ? 0 : fail(); }
int do_rename(const char* from, const char* to, unsigned int flags) {
  if (plain_renames && flags != 0) return -EINVAL;
  return ::renameat2(AT_FDCWD, at(from).c_str(), AT_FDCWD, at(to).c_str(), flags) == 0 ? 0 : fail();
}
int do_link(const char* from, const char* to) { return ::link(at(from).c_str(), at(to).c_str()) == 0 ? 0 : fail(); }
int do_chmod(const char* path, mode_t mode, fuse_file_info*) { return ::chmod(at(path).c_str(), mode) == 0 ? 0 : fail(); }
int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
  return ::truncate(at(path).c_str(), size) == 0 ? 0 : fail();
}
int do_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  return ::utimensat(AT_FDCWD, at(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}
int do_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(at(path).c_str(), fi->flags);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(at(path).c_str(), fi->flags, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}
int do_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}
int do_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}
int do_fsync(const char*, int, fuse_file_info* fi) { return ::fsync(static_cast<int>(fi->fh)) == 0 ? 0 : fail(); }
int do_fsyncdir(const char*, int, fuse_file_info*) { return 0; }
int do_opendir(const char*, fuse_file_info*) { return 0; }

void* do_init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

// Answers every budget line on the control socket with "ok" and logs it.
void control(const std::string& socket_path, const std::string& log) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ::unlink(socket_path.c_str());
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 8) != 0) return;
  for (;;) {
    const int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string line;
    char ch;
    while (line.size() < 8192 && ::read(c, &ch, 1) == 1) {
      line.push_back(ch);
      if (ch == '\n') break;
    }
    if (!log.empty()) std::ofstream(log, std::ios::app) << line;
    (void)!::write(c, "ok\n", 3);
    ::close(c);
  }
}

int serve(int argc, char** argv) {
  std::string mount, socket_path, budget_log, on_term = "0";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--source" && i + 1 < argc) source = argv[++i];
    else if (arg == "--socket" && i + 1 < argc) socket_path = argv[++i];
    else if (arg == "--budget-log" && i + 1 < argc) budget_log = argv[++i];
    else if (arg == "--on-term" && i + 1 < argc) on_term = argv[++i];
    else if (arg == "--untyped") untyped = true;
    else if (arg == "--plain-renames") plain_renames = true;
    else mount = arg;
  }
  if (mount.empty() || source.empty()) return 2;
  if (!socket_path.empty()) std::thread(control, socket_path, budget_log).detach();
  static fuse_operations ops{};
  ops.getattr = do_getattr;
  ops.readlink = do_readlink;
  ops.readdir = do_readdir;
  ops.opendir = do_opendir;
  ops.mkdir = do_mkdir;
  ops.unlink = do_unlink;
  ops.rmdir = do_rmdir;
  ops.symlink = do_symlink;
  ops.rename = do_rename;
  ops.link = do_link;
  ops.chmod = do_chmod;
  ops.truncate = do_truncate;
  ops.utimens = do_utimens;
  ops.open = do_open;
  ops.create = do_create;
  ops.read = do_read;
  ops.write = do_write;
  ops.release = do_release;
  ops.fsync = do_fsync;
  ops.fsyncdir = do_fsyncdir;
  ops.init = do_init;
  std::vector<std::string> args = {"ksfs-fuse", "-o", "fsname=ksfs-standin,subtype=ksfs"};
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
  fuse* f = fuse_new(&fargs, &ops, sizeof ops, nullptr);
  // fuse_new may grow the argument list on the heap: it is done with it here.
  fuse_opt_free_args(&fargs);
  if (!f || fuse_mount(f, mount.c_str()) != 0) return 2;
  fuse_session* se = fuse_get_session(f);
  fuse_set_signal_handlers(se);
  fuse_loop(f);
  fuse_remove_signal_handlers(se);
  if (on_term == "hang") {
    // Ignores further SIGTERMs and keeps the mount until killed.
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  fuse_unmount(f);
  fuse_destroy(f);
  return std::stoi(on_term);
}

int sync(int argc, char** argv) {
  const std::string mount = argv[argc - 1];
  std::ifstream in(mount + ".sync-exit");
  int code = 0;
  if (in) in >> code;
  return code;
}

int unsent(int argc, char** argv) {
  std::string state;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--state-dir") state = argv[i + 1];
  std::ifstream in(state + "/unsent");
  if (!in) {
    std::cout << "0 0 0 0\n";
    return 0;
  }
  std::stringstream s;
  s << in.rdbuf();
  std::cout << s.str();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "serve") return serve(argc, argv);
  if (command == "sync") return sync(argc, argv);
  if (command == "unsent") return unsent(argc, argv);
  return 2;
}
