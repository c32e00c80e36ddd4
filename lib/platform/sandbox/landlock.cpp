// Landlock and mount-namespace enforcement. The kernel headers of the build
// machine may predate the network rules, so the UAPI constants and structs used here are
// declared below with the kernel's values and the ABI is read at run time.
#include "platform/sandbox/landlock.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files/fd.h"

namespace kest::platform::sandbox {
namespace {

// Landlock UAPI (include/uapi/linux/landlock.h), ABI 1 to 7.
namespace uapi {
constexpr long sys_create_ruleset = 444;
constexpr long sys_add_rule = 445;
constexpr long sys_restrict_self = 446;
constexpr uint32_t create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;
constexpr int rule_net_port = 2;

constexpr uint64_t fs_execute = 1ULL << 0;
constexpr uint64_t fs_write_file = 1ULL << 1;
constexpr uint64_t fs_read_file = 1ULL << 2;
constexpr uint64_t fs_read_dir = 1ULL << 3;
constexpr uint64_t fs_remove_dir = 1ULL << 4;
constexpr uint64_t fs_remove_file = 1ULL << 5;
constexpr uint64_t fs_make_char = 1ULL << 6;
constexpr uint64_t fs_make_dir = 1ULL << 7;
constexpr uint64_t fs_make_reg = 1ULL << 8;
constexpr uint64_t fs_make_sock = 1ULL << 9;
constexpr uint64_t fs_make_fifo = 1ULL << 10;
constexpr uint64_t fs_make_block = 1ULL << 11;
constexpr uint64_t fs_make_sym = 1ULL << 12;
constexpr uint64_t fs_refer = 1ULL << 13;      // ABI 2
constexpr uint64_t fs_truncate = 1ULL << 14;   // ABI 3
constexpr uint64_t fs_ioctl_dev = 1ULL << 15;  // ABI 5

constexpr uint64_t net_bind_tcp = 1ULL << 0;     // ABI 4
constexpr uint64_t net_connect_tcp = 1ULL << 1;  // ABI 4

constexpr uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr uint64_t scope_signal = 1ULL << 1;                // ABI 6

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};
}  // namespace uapi

// Rights that Landlock allows on a rule for a file (not a folder).
constexpr uint64_t file_rights =
    uapi::fs_execute | uapi::fs_write_file | uapi::fs_read_file | uapi::fs_truncate | uapi::fs_ioctl_dev;

uint64_t write_rights(int abi) {
  uint64_t rights = uapi::fs_write_file | uapi::fs_remove_dir | uapi::fs_remove_file | uapi::fs_make_char |
                    uapi::fs_make_dir | uapi::fs_make_reg | uapi::fs_make_sock | uapi::fs_make_fifo |
                    uapi::fs_make_block | uapi::fs_make_sym;
  if (abi >= 2) rights |= uapi::fs_refer;
  if (abi >= 3) rights |= uapi::fs_truncate;
  if (abi >= 5) rights |= uapi::fs_ioctl_dev;
  return rights;
}

uint64_t class_rights(AccessClass c, int abi) {
  switch (c) {
    case AccessClass::read:
      return uapi::fs_read_file | uapi::fs_read_dir;
    case AccessClass::write:
      return write_rights(abi);
    case AccessClass::execute:
      return uapi::fs_execute;
    default:
      return 0;
  }
}

// The dynamic loaders the kernel opens for execution along with a program.
constexpr const char* loaders[] = {
    "/lib64/ld-linux-x86-64.so.2",
    "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
    "/lib/ld-linux-aarch64.so.1",
    "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1",
};

Result<void> make_parents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return fail_errno("mkdir " + part);
  }
  return {};
}

// A private mount namespace for this process. Without the right to make one
// (not root), a user namespace that maps only the caller's own ids comes with it.
Result<void> private_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return fail_errno("private mount namespace");
    TRY(own_user_namespace());
    if (::unshare(CLONE_NEWNS) != 0) return fail_errno("private mount namespace");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail_errno("making mounts private");
  return {};
}

// Fresh file systems at the private folders: a pseudo-terminal instance of the
// run's own (its master at /dev/ptmx) and an empty /dev/shm.
Result<void> mount_private_folders(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // nothing there to grant
    if (folder == "/dev/pts") {
      if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                  "newinstance,ptmxmode=0666,mode=0620") != 0)
        return fail_errno("a private /dev/pts");
      if (::stat("/dev/ptmx", &st) == 0 &&
          ::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        return fail_errno("the private terminal master /dev/ptmx");
    } else if (folder == "/dev/shm") {
      if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return fail_errno("a private /dev/shm");
    } else {
      return fail("no private file system for " + folder);
    }
  }
  return {};
}

// Hides each masked folder under an empty file system and mounts back what the
// policy keeps inside it; the mounts live only in this process's namespace.
Result<void> apply_masks(const std::vector<Mask>& masks) {
  for (const Mask& mask : masks) {
    struct stat st {};
    if (::stat(mask.path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno("stat " + mask.path);
    }
    if (!S_ISDIR(st.st_mode)) return fail("hiding the file \"" + mask.path + "\" is not supported");
    struct Kept {
      std::string path;
      files::Fd fd;
      bool dir;
    };
    std::vector<Kept> kept;
    for (const PathGrant& keep : mask.keep) {
      files::Fd fd(::open(keep.path.c_str(), O_PATH | O_CLOEXEC));
      if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return fail_errno("open " + keep.path);
      }
      struct stat ks {};
      if (::fstat(fd.get(), &ks) != 0) return fail_errno("stat " + keep.path);
      kept.push_back({keep.path, std::move(fd), S_ISDIR(ks.st_mode)});
    }
    if (::mount("tmpfs", mask.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
      return fail_errno("hiding " + mask.path);
    for (size_t i = 0; i < kept.size(); ++i) {
      const Kept& k = kept[i];
      // A path kept twice (for reading and for running, say), or one inside a folder that
      // comes back, is back already: making its mount point again would open the real
      // file for writing, or make a real folder.
      bool back = false;
      for (size_t j = 0; j < kept.size(); ++j)
        back |= (j < i && kept[j].path == k.path) ||
                (kept[j].dir && kept[j].path != k.path && path_within(k.path, kept[j].path));
      if (back) continue;
      TRY(make_parents(k.path));
      if (k.dir) {
        if (::mkdir(k.path.c_str(), 0755) != 0 && errno != EEXIST) return fail_errno("mkdir " + k.path);
      } else {
        files::Fd made(::open(k.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!made) return fail_errno("create " + k.path);
      }
      std::string source = "/proc/self/fd/" + std::to_string(k.fd.get());
      if (::mount(source.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail_errno("mounting back " + k.path);
    }
    if (::mount(nullptr, mask.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0)
      return fail_errno("sealing " + mask.path);
  }
  return {};
}

// Landlock does not govern metadata (modes, owners, times, extended attributes),
// so every mount is made read-only and each write grant is mounted back over
// itself as it was. The grants are cloned before anything turns read-only, so a
// mount that was read-only to begin with stays so.
Result<void> seal_writes(const std::vector<PathGrant>& grants) {
  std::vector<std::string> paths;
  for (const PathGrant& g : grants) paths.push_back(g.path);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  struct Tree {
    files::Fd target;
    files::Fd tree;
  };
  std::vector<Tree> trees;
  std::vector<std::string> taken;
  for (const std::string& path : paths) {
    bool covered = false;
    for (const std::string& t : taken) covered |= path_within(path, t);
    if (covered) continue;  // already inside a writable tree
    files::Fd target(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!target) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail_errno("open " + path);
    }
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return fail_errno("stat " + path);
    // A link is written through its target's own grant; devices, pipes and sockets
    // are written on a read-only mount too, and a device mounted over itself can
    // break (the pseudo-terminal master finds its pts folder from its mount).
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    files::Fd tree(
        ::open_tree(target.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    if (!tree) return fail_errno("cloning the mount of " + path);
    trees.push_back({std::move(target), std::move(tree)});
    taken.push_back(path);
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0)
    return fail_errno("making mounts read-only");
  for (size_t i = 0; i < trees.size(); ++i) {
    if (::move_mount(trees[i].tree.get(), "", trees[i].target.get(), "",
                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      return fail_errno("mounting back " + taken[i]);
  }
  return {};
}

// Drops every capability for good (bounding, ambient, inheritable, effective,
// permitted): a confined program started as root keeps no privilege that
// reaches around the ruleset (raw sockets, modules, device access).
Result<void> drop_capabilities() {
  int last = 63;
  if (FILE* file = std::fopen("/proc/sys/kernel/cap_last_cap", "re")) {
    if (std::fscanf(file, "%d", &last) != 1) last = 63;
    std::fclose(file);
  }
  for (int cap = 0; cap <= last; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM)
      return fail_errno("dropping capability " + std::to_string(cap));
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return fail_errno("dropping capabilities");
  return {};
}

// A classic BPF program written forwards with named targets; jumps are resolved
// when it is finished.
class FilterProgram {
 public:
  void load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
  void alu_and(uint32_t mask) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask)); }
  // if (A == value) goto on_true else goto on_false; "" is the next instruction.
  void jeq(uint32_t value, std::string on_true, std::string on_false = "") {
    jumps_.push_back({code_.size(), std::move(on_true), std::move(on_false)});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  }
  void jge(uint32_t value, std::string on_true, std::string on_false = "") {
    jumps_.push_back({code_.size(), std::move(on_true), std::move(on_false)});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 0));
  }
  void label(const std::string& name) { labels_[name] = code_.size(); }

  Result<std::vector<sock_filter>> finish() {
    for (const Jump& j : jumps_) {
      auto offset = [&](const std::string& name) -> Result<uint8_t> {
        if (name.empty()) return uint8_t(0);
        auto it = labels_.find(name);
        if (it == labels_.end() || it->second <= j.at || it->second - j.at - 1 > 255)
          return fail("system call filter: bad jump to " + name);
        return uint8_t(it->second - j.at - 1);
      };
      code_[j.at].jt = TRY(offset(j.on_true));
      code_[j.at].jf = TRY(offset(j.on_false));
    }
    return code_;
  }

 private:
  struct Jump {
    size_t at;
    std::string on_true, on_false;
  };
  std::vector<sock_filter> code_;
  std::vector<Jump> jumps_;
  std::map<std::string, size_t> labels_;
};

// What the system call filter lets through.
struct FilterRules {
  bool families = false;  // sockets limited to AF_UNIX, plus Internet ones when `internet`
  bool internet = false;  // TCP sockets of AF_INET and AF_INET6 (other Internet sockets refused)
  bool no_uring = false;  // io_uring refused, as seccomp cannot see its socket operations
};

// A seccomp filter that always refuses the kernel keyring (keyctl, add_key,
// request_key) and pushing input into a terminal (TIOCSTI, TIOCLINUX), and, where
// the network is confined, every socket family but the allowed ones with EACCES:
// Landlock's network rules cover TCP only.
Result<void> install_filter(const FilterRules& rules) {
#if defined(__x86_64__)
  constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return fail("the system call filter is not built for this architecture");
#endif
  constexpr uint32_t refuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  constexpr uint32_t not_permitted = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  constexpr uint32_t no_uring = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  // The low half of an argument (the kernel reads ioctl requests and socket
  // families as 32-bit values, whatever the upper half holds).
  auto arg = [](int i) { return uint32_t(offsetof(seccomp_data, args) + i * sizeof(uint64_t)); };
  FilterProgram p;
  p.load(offsetof(seccomp_data, arch));
  p.jeq(arch, "native", "kill");
  p.label("native");
  p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 call numbers would pass around the checks below.
  p.jge(0x40000000u, "kill");
#endif
  for (long nr : {long(SYS_keyctl), long(SYS_add_key), long(SYS_request_key)}) p.jeq(uint32_t(nr), "refuse");
  if (rules.no_uring) p.jeq(SYS_io_uring_setup, "no_uring");
  p.jeq(SYS_ioctl, "ioctl");
  if (rules.families) {
    p.jeq(SYS_socket, "socket");
    p.jeq(SYS_socketpair, "socketpair");
  }
  p.ret(SECCOMP_RET_ALLOW);

  p.label("ioctl");
  p.load(arg(1));
  p.jeq(TIOCSTI, "not_permitted");
  p.jeq(TIOCLINUX, "not_permitted");
  p.ret(SECCOMP_RET_ALLOW);

  if (rules.families) {
    p.label("socketpair");
    p.load(arg(0));
    p.jeq(AF_UNIX, "allow", "refuse");
    p.label("socket");
    p.load(arg(0));
    p.jeq(AF_UNIX, "allow");
    if (rules.internet) {
      p.jeq(AF_INET, "internet");
      p.jeq(AF_INET6, "internet");
    }
    p.ret(refuse);
    if (rules.internet) {
      p.label("internet");
      p.load(arg(1));
      p.alu_and(0xf);
      p.jeq(SOCK_STREAM, "", "refuse");
      p.load(arg(2));
      p.jeq(0, "allow");
      p.jeq(IPPROTO_TCP, "allow", "refuse");
    }
    p.label("allow");
    p.ret(SECCOMP_RET_ALLOW);
  }
  p.label("refuse");
  p.ret(refuse);
  p.label("not_permitted");
  p.ret(not_permitted);
  p.label("no_uring");
  p.ret(rules.no_uring ? no_uring : refuse);
  p.label("kill");
  p.ret(SECCOMP_RET_KILL_PROCESS);

  std::vector<sock_filter> program = TRY(p.finish());
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0)
    return fail_errno("system call filter");
  return {};
}

FilterRules filter_rules(const Policy& policy) {
  const ClassPolicy& connect = policy.of(AccessClass::connect);
  const ClassPolicy& bind = policy.of(AccessClass::bind);
  FilterRules rules;
  rules.families = connect.confined;
  rules.no_uring = connect.confined;
  rules.internet = !connect.ports.empty() || !bind.confined || !bind.ports.empty();
  return rules;
}

// A session keyring of the run's own, so that no key of the caller's session is
// reachable, even before the filter refuses the keyring calls.
Result<void> fresh_session_keyring() {
  constexpr long join_session_keyring = 1;  // KEYCTL_JOIN_SESSION_KEYRING
  if (::syscall(SYS_keyctl, join_session_keyring, nullptr) < 0 && errno != ENOSYS)
    return fail_errno("a fresh session keyring");
  return {};
}

}  // namespace

int kernel_abi() {
  long abi = ::syscall(uapi::sys_create_ruleset, nullptr, 0, uapi::create_ruleset_version);
  return abi < 0 ? 0 : int(abi);
}

Result<int> check_kernel(const Policy& policy, const AbiProbe& probe) {
  int abi = probe ? probe() : 0;
  if (abi < 1) return fail("Landlock is not available on this system; refusing to run unconfined");
  bool connect = policy.of(AccessClass::connect).confined;
  if ((connect || policy.of(AccessClass::bind).confined) && abi < 4)
    return fail("Landlock ABI " + std::to_string(abi) + " cannot confine TCP; refusing to run");
  if ((policy.of(AccessClass::signal).confined || connect) && abi < 6)
    return fail("Landlock ABI " + std::to_string(abi) + " cannot scope signals and sockets; refusing to run");
  return abi;
}

Result<void> own_user_namespace() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return fail_errno("a user namespace of the caller's own");
  auto put = [](const char* path, const std::string& text) -> Result<void> {
    files::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
      return fail_errno(std::string("writing ") + path);
    return {};
  };
  TRY(put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"));
  TRY(put("/proc/self/setgroups", "deny"));
  TRY(put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"));
  return {};
}

Result<void> build_mounts(const Policy& policy, bool fresh_proc) {
  const ClassPolicy& write = policy.of(AccessClass::write);
  bool seal = write.confined && std::none_of(write.paths.begin(), write.paths.end(),
                                             [](const PathGrant& g) { return g.path == "/"; });
  if (policy.masks.empty() && policy.private_folders.empty() && !seal && !fresh_proc) return {};
  std::string cwd;
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = here;
    std::free(here);
  } else {
    return fail_errno("reading the working folder");
  }
  TRY(private_namespace());
  if (fresh_proc && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail_errno("a /proc of the run's own");
  TRY(mount_private_folders(policy.private_folders));
  TRY(apply_masks(policy.masks));
  if (seal) TRY(seal_writes(write.paths));
  if (::chdir(cwd.c_str()) != 0) return fail_errno("entering the working folder " + cwd);
  return {};
}

Result<void> confine(const Policy& policy, int abi) {
  uapi::RulesetAttr attr{};
  for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute})
    if (policy.of(c).confined) attr.handled_access_fs |= class_rights(c, abi);
  bool connect = policy.of(AccessClass::connect).confined;
  if (connect) attr.handled_access_net |= uapi::net_connect_tcp;
  if (policy.of(AccessClass::bind).confined) attr.handled_access_net |= uapi::net_bind_tcp;
  if (policy.of(AccessClass::signal).confined) attr.scoped |= uapi::scope_signal;
  if (connect) attr.scoped |= uapi::scope_abstract_unix_socket;

  // Every path with the rights all classes grant it: beneath it (a subpath, or a
  // private folder) or on that one object only (a literal).
  struct Rights {
    uint64_t beneath = 0;
    uint64_t literal = 0;
  };
  std::map<std::string, Rights> rights;
  for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute}) {
    const ClassPolicy& cp = policy.of(c);
    if (!cp.confined) continue;
    for (const PathGrant& g : cp.paths) {
      Rights& r = rights[g.path];
      (g.beneath ? r.beneath : r.literal) |= class_rights(c, abi);
    }
    if (c == AccessClass::execute)
      for (const char* loader : loaders) rights[loader].literal |= uapi::fs_execute;
  }

  TRY(drop_capabilities());
  TRY(fresh_session_keyring());
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail_errno("no_new_privs");
  TRY(install_filter(filter_rules(policy)));
  if (attr.handled_access_fs == 0 && attr.handled_access_net == 0 && attr.scoped == 0) return {};

  size_t attr_size = abi >= 6   ? sizeof(uapi::RulesetAttr)
                     : abi >= 4 ? 2 * sizeof(uint64_t)
                                : sizeof(uint64_t);
  files::Fd ruleset(int(::syscall(uapi::sys_create_ruleset, &attr, attr_size, 0)));
  if (!ruleset) return fail_errno("creating the Landlock ruleset");

  for (const auto& [path, wanted] : rights) {
    files::Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // a rule that matches nothing
      return fail_errno("open " + path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno("stat " + path);
    uint64_t allowed = (wanted.beneath | wanted.literal) & attr.handled_access_fs;
    if (S_ISDIR(st.st_mode) && (wanted.literal & ~wanted.beneath & attr.handled_access_fs) != 0) {
      // A rule on a folder reaches everything beneath it. A link to a folder
      // (/dev/fd) needs no rule: what it leads to is checked under its own.
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        allowed = wanted.beneath & attr.handled_access_fs;
      } else {
        return fail("the literal folder \"" + path +
                    "\" cannot be enforced: a grant of it would reach what lies beneath");
      }
    }
    if (!S_ISDIR(st.st_mode)) allowed &= file_rights;
    if (allowed == 0) continue;
    uapi::PathBeneathAttr rule{allowed, fd.get()};
    if (::syscall(uapi::sys_add_rule, ruleset.get(), uapi::rule_path_beneath, &rule, 0) != 0)
      return fail_errno("Landlock rule for " + path);
  }
  auto add_ports = [&](AccessClass c, uint64_t access) -> Result<void> {
    if (!policy.of(c).confined) return {};
    for (uint16_t port : policy.of(c).ports) {
      uapi::NetPortAttr rule{access, port};
      if (::syscall(uapi::sys_add_rule, ruleset.get(), uapi::rule_net_port, &rule, 0) != 0)
        return fail_errno("Landlock rule for port " + std::to_string(port));
    }
    return {};
  };
  TRY(add_ports(AccessClass::connect, uapi::net_connect_tcp));
  TRY(add_ports(AccessClass::bind, uapi::net_bind_tcp));
  if (::syscall(uapi::sys_restrict_self, ruleset.get(), 0) != 0) return fail_errno("Landlock restrict");
  return {};
}

Result<void> enforce(const Policy& policy, const AbiProbe& probe) {
  int abi = TRY(check_kernel(policy, probe));
  TRY(build_mounts(policy, false));
  return confine(policy, abi);
}

}  // namespace kest::platform::sandbox
