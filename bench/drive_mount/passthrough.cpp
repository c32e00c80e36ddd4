// kest-passthrough: a minimal FUSE file system that serves a local folder as it is, the
// reference beside which the drive's mount is measured and on which the mount tests prove
// themselves. Low-level libfuse, multi-threaded, 1 MiB requests, the same mount options as
// the drive (default_permissions, never allow_other), and the drive's 1 MiB read-ahead. Each node holds an O_PATH descriptor
// of its host item; file handles are host descriptors.
//
//   kest-passthrough SOURCE MOUNTPOINT [-o ro|cache|ro,cache]
//
// With "cache" the kernel keeps what it learns as the drive's mount lets it: entries and
// attributes for an hour, and a file's pages from one open to the next, and a file opened
// only to read is closed without a flush (the floor of a read served from the kernel's
// pages). Without it, for 1 s and until the next open, and every close flushes.
// Serves in the foreground until unmounted or SIGTERM/SIGINT, then unmounts and exits 0.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fskit/session_threads.h"

namespace {

// The kernel's timeouts of entries and attributes, and whether an open keeps the file's pages.
double kept_for = 1.0;
bool keep_pages = false;

struct Node {
  int fd = -1;  // O_PATH descriptor of the host item
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t lookups = 0;
};

std::mutex nodes_mutex;
std::map<std::pair<dev_t, ino_t>, Node*> nodes;
Node root_node;

Node* node_of(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &root_node : reinterpret_cast<Node*>(ino); }
int fd_of(fuse_ino_t ino) { return node_of(ino)->fd; }

// "/proc/self/fd/N": the path through which calls that take no descriptor reach a node.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void reply_errno(fuse_req_t req, int err) { fuse_reply_err(req, err); }

// Looks `name` up under `parent` and answers the entry, counting the kernel's reference.
int make_entry(fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  *e = {};
  int fd = ::openat(fd_of(parent), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::lock_guard lock(nodes_mutex);
  auto key = std::make_pair(e->attr.st_dev, e->attr.st_ino);
  Node* node;
  if (auto found = nodes.find(key); found != nodes.end()) {
    node = found->second;
    ::close(fd);
  } else {
    node = new Node{fd, e->attr.st_dev, e->attr.st_ino, 0};
    nodes[key] = node;
  }
  ++node->lookups;
  e->ino = reinterpret_cast<fuse_ino_t>(node);
  e->attr_timeout = kept_for;
  e->entry_timeout = kept_for;
  return 0;
}

void forget_one(fuse_ino_t ino, uint64_t count) {
  if (ino == FUSE_ROOT_ID) return;
  Node* node = node_of(ino);
  std::lock_guard lock(nodes_mutex);
  if (node->lookups > count) {
    node->lookups -= count;
    return;
  }
  nodes.erase({node->dev, node->ino});
  ::close(node->fd);
  delete node;
}

void op_init(void*, fuse_conn_info* conn) {
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  conn->max_write = 1u << 20;
  conn->max_readahead = 1u << 20;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  if (int err = make_entry(parent, name, &e)) return reply_errno(req, err);
  fuse_reply_entry(req, &e);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  forget_one(ino, n);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) forget_one(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st {};
  if (::fstatat(fd_of(ino), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return reply_errno(req, errno);
  fuse_reply_attr(req, &st, kept_for);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  const std::string path = proc_path(fd_of(ino));
  if (to_set & FUSE_SET_ATTR_MODE) {
    if (::chmod(path.c_str(), attr->st_mode) != 0) return reply_errno(req, errno);
  }
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (::fchownat(fd_of(ino), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return reply_errno(req, errno);
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    int r = fi ? ::ftruncate(static_cast<int>(fi->fh), attr->st_size) : ::truncate(path.c_str(), attr->st_size);
    if (r != 0) return reply_errno(req, errno);
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME_NOW)
      times[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME)
      times[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
      times[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME)
      times[1] = attr->st_mtim;
    int r = fi ? ::futimens(static_cast<int>(fi->fh), times) : ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    if (r != 0) return reply_errno(req, errno);
  }
  op_getattr(req, ino, fi);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlinkat(fd_of(ino), "", buffer, sizeof buffer - 1);
  if (n < 0) return reply_errno(req, errno);
  buffer[n] = '\0';
  fuse_reply_readlink(req, buffer);
}

// Answers the entry `name` under `parent` after a call `made` it (0, or the call's errno).
void reply_made(fuse_req_t req, fuse_ino_t parent, const char* name, int made) {
  if (made != 0) return reply_errno(req, errno);
  fuse_entry_param e;
  if (int err = make_entry(parent, name, &e)) return reply_errno(req, err);
  fuse_reply_entry(req, &e);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  reply_made(req, parent, name, ::mknodat(fd_of(parent), name, mode, rdev));
}
void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  reply_made(req, parent, name, ::mkdirat(fd_of(parent), name, mode));
}
void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  reply_made(req, parent, name, ::symlinkat(target, fd_of(parent), name));
}
void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  reply_made(req, parent, name, ::linkat(AT_FDCWD, proc_path(fd_of(ino)).c_str(), fd_of(parent), name, AT_SYMLINK_FOLLOW));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  reply_errno(req, ::unlinkat(fd_of(parent), name, 0) == 0 ? 0 : errno);
}
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  reply_errno(req, ::unlinkat(fd_of(parent), name, AT_REMOVEDIR) == 0 ? 0 : errno);
}
void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t to_parent, const char* to_name,
               unsigned int flags) {
  int r = ::renameat2(fd_of(parent), name, fd_of(to_parent), to_name, flags);
  reply_errno(req, r == 0 ? 0 : errno);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // The kernel has already bypassed its own cache for O_DIRECT; the host file keeps its.
  int fd = ::open(proc_path(fd_of(ino)).c_str(), (fi->flags & ~(O_NOFOLLOW | O_DIRECT)) | O_CLOEXEC);
  if (fd < 0) return reply_errno(req, errno);
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = keep_pages;
  // As the drive's mount does: a close of a file only read asks nothing.
  fi->noflush = keep_pages && (fi->flags & O_ACCMODE) == O_RDONLY;
  fuse_reply_open(req, fi);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  int fd = ::openat(fd_of(parent), name, (fi->flags | O_CREAT) & ~(O_NOFOLLOW | O_DIRECT), mode);
  if (fd < 0) return reply_errno(req, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fuse_entry_param e;
  if (int err = make_entry(parent, name, &e)) {
    ::close(fd);
    return reply_errno(req, err);
  }
  fi->fh = static_cast<uint64_t>(fd);
  fuse_reply_create(req, &e, fi);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  ssize_t n = ::pread(static_cast<int>(fi->fh), buffer.data(), size, offset);
  if (n < 0) return reply_errno(req, errno);
  fuse_reply_buf(req, buffer.data(), static_cast<size_t>(n));
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = ::pwrite(static_cast<int>(fi->fh), data, size, offset);
  if (n < 0) return reply_errno(req, errno);
  fuse_reply_write(req, static_cast<size_t>(n));
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // Closing a duplicate reports write errors, as the kernel's close of a local file would.
  int r = ::close(::dup(static_cast<int>(fi->fh)));
  reply_errno(req, r == 0 ? 0 : errno);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  reply_errno(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  reply_errno(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

struct Listing {
  DIR* dir;
  std::mutex mutex;
};

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  int fd = ::openat(fd_of(ino), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return reply_errno(req, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return reply_errno(req, err);
  }
  fi->fh = reinterpret_cast<uint64_t>(new Listing{dir, {}});
  fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  auto* listing = reinterpret_cast<Listing*>(fi->fh);
  std::vector<char> buffer(size);
  size_t used = 0;
  // The lock goes before the reply: once the kernel has it, the listing's release may
  // come at once on another thread and free the listing with its mutex.
  std::unique_lock lock(listing->mutex);
  ::seekdir(listing->dir, offset);
  for (;;) {
    long here = ::telldir(listing->dir);
    errno = 0;
    dirent* entry = ::readdir(listing->dir);
    if (!entry) break;
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
    off_t next = ::telldir(listing->dir);
    size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entry->d_name, &st, next);
    if (need > size - used) {
      ::seekdir(listing->dir, here);
      break;
    }
    used += need;
  }
  lock.unlock();
  fuse_reply_buf(req, buffer.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* listing = reinterpret_cast<Listing*>(fi->fh);
  ::closedir(listing->dir);
  delete listing;
  reply_errno(req, 0);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  int fd = ::openat(fd_of(ino), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return reply_errno(req, errno);
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  reply_errno(req, r == 0 ? 0 : err);
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st {};
  if (::fstatvfs(fd_of(ino), &st) != 0) return reply_errno(req, errno);
  fuse_reply_statfs(req, &st);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  int r = ::setxattr(proc_path(fd_of(ino)).c_str(), name, value, size, flags);
  reply_errno(req, r == 0 ? 0 : errno);
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  const std::string path = proc_path(fd_of(ino));
  if (size == 0) {
    ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
    return n < 0 ? reply_errno(req, errno) : (void)fuse_reply_xattr(req, static_cast<size_t>(n));
  }
  std::vector<char> value(size);
  ssize_t n = ::getxattr(path.c_str(), name, value.data(), size);
  if (n < 0) return reply_errno(req, errno);
  fuse_reply_buf(req, value.data(), static_cast<size_t>(n));
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  const std::string path = proc_path(fd_of(ino));
  if (size == 0) {
    ssize_t n = ::listxattr(path.c_str(), nullptr, 0);
    return n < 0 ? reply_errno(req, errno) : (void)fuse_reply_xattr(req, static_cast<size_t>(n));
  }
  std::vector<char> names(size);
  ssize_t n = ::listxattr(path.c_str(), names.data(), size);
  if (n < 0) return reply_errno(req, errno);
  fuse_reply_buf(req, names.data(), static_cast<size_t>(n));
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  int r = ::removexattr(proc_path(fd_of(ino)).c_str(), name);
  reply_errno(req, r == 0 ? 0 : errno);
}

int usage() {
  std::fprintf(stderr, "usage: kest-passthrough SOURCE MOUNTPOINT [-o ro|cache|ro,cache]\n");
  return 2;
}

// The same read-ahead as the drive's mount gives its device (the kernel caps a new FUSE
// mount's at 128 KiB whatever max_readahead asks), found in mountinfo.
void raise_read_ahead(const char* point) {
  std::error_code ignored;
  std::string wanted = std::filesystem::absolute(point, ignored).lexically_normal().string();
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
  if (!info) return;
  std::string device;
  char* line = nullptr;
  size_t capacity = 0;
  while (::getline(&line, &capacity, info) > 0) {
    char dev[64], root[4096], at[4096];
    if (std::sscanf(line, "%*s %*s %63s %4095s %4095s", dev, root, at) != 3) continue;
    if (wanted == at) device = dev;
  }
  std::free(line);
  std::fclose(info);
  if (device.empty()) return;
  if (std::FILE* knob = std::fopen(("/sys/class/bdi/" + device + "/read_ahead_kb").c_str(), "we")) {
    std::fprintf(knob, "1024\n");
    std::fclose(knob);
  }
}

// Each node the kernel holds keeps a descriptor open here, one a file of a deep listing:
// as many as the system lets this process have (past the hard limit when privileged).
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t most = limit.rlim_max;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1 && n > most) most = static_cast<rlim_t>(n);
    std::fclose(f);
  }
  const rlimit wanted{most, most};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "-o") == 0)) return usage();
  bool read_only = false;
  if (argc == 5) {
    const std::string given = argv[4];
    if (given != "ro" && given != "cache" && given != "ro,cache") return usage();
    read_only = given != "cache";
    if (given != "ro") kept_for = 3600, keep_pages = true;
  }
  root_node.fd = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_node.fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  ::umask(0);
  raise_descriptor_limit();

  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.symlink = op_symlink;
  ops.link = op_link;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;

  std::string options = "fsname=passthrough,subtype=passthrough,default_permissions";
  if (read_only) options += ",ro";
  std::vector<std::string> words = {"kest-passthrough", "-o", options};
  std::vector<char*> args_v;
  for (auto& w : words) args_v.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(args_v.size()), args_v.data());
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!session) return 1;
  if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[2]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  raise_read_ahead(argv[2]);
  // libfuse's own loop at its defaults: up to 10 threads.
  const bool served = kest::platform::fskit::SessionThreads(session, 10, /*outside_end=*/true).run();
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  // The nodes the kernel still held at the unmount: it sends no forget for them.
  for (auto& [key, node] : nodes) {
    ::close(node->fd);
    delete node;
  }
  nodes.clear();
  return served ? 0 : 1;
}
