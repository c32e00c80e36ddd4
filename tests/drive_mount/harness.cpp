#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "drive_configuration.h"
#include "drive_keychain.h"
#include "platform/mount/channel.h"
#include "platform/mount/mountinfo.h"

extern char** environ;

namespace kest::drive_mount {

using namespace std::chrono_literals;

namespace {

// Test folders carry the pid of the test that made them, so a later run can tell a
// leftover of a killed run from a mount of a test still running beside it.
std::string folder_prefix() { return "kest-drive-mount-" + std::to_string(::getpid()) + "-"; }

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_mounted_at(const fs::path& point) {
  auto all = platform::mount::mounts();
  if (!all) return false;
  for (const auto& m : *all)
    if (m.point == point) return true;
  return false;
}

// The process whose command line holds both words: the daemon serving a mount, which
// left its parent behind when it forked.
pid_t find_process(const std::string& program, const std::string& word) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = slurp(entry.path() / "cmdline");
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find('\0', at);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (words.empty() || fs::path(words[0]).filename() != fs::path(program).filename()) continue;
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i] == word) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie has ended; only its parent can reap it.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The size and modification time of each file, "" for one that is missing.
std::string marks(const std::vector<fs::path>& files) {
  std::string out;
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
      out += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec);
    out += ";";
  }
  return out;
}


// Waits for the drive's process to end after its unmount. Its deactivation publishes
// what is still pending first, which on a loaded machine (or under a sanitizer) takes as
// long as the drive and the service need for it: the process is killed once neither the
// service's records nor the drive's own processor time have moved for `quiet` (a drive
// that hangs), or after `most` in all.
void reap_drive(pid_t pid, const std::vector<fs::path>& records, std::chrono::milliseconds quiet,
                std::chrono::milliseconds most) {
  if (pid <= 0) return;
  const auto start = std::chrono::steady_clock::now();
  auto last = marks(records) + std::to_string(cpu_ticks(pid));
  auto moved = start;
  while (alive(pid)) {
    const auto now = std::chrono::steady_clock::now();
    if (now - moved > quiet || now - start > most) {
      std::fprintf(stderr, "the drive still ran %lld s after its unmount, %s: killed\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                   now - moved > quiet ? "without moving" : "for longer than its bound");
      ::kill(pid, SIGKILL);
      eventually([&] { return !alive(pid); }, 5s);
      return;
    }
    std::this_thread::sleep_for(20ms);
    if (auto next = marks(records) + std::to_string(cpu_ticks(pid)); next != last) {
      last = std::move(next);
      moved = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace

uint64_t cpu_ticks(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  uint64_t ticks = 0;
  // After the name: state (3) ... utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  return ticks;
}

std::optional<std::string> cannot_mount() {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) return "needs root and /dev/fuse";
  return std::nullopt;
}

fs::path built(const std::string& name) {
  const char* dir = std::getenv("KEST_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "bin" / name;
}

std::optional<fs::path> drive_program() {
  const char* given = std::getenv("KEST_FILE_SYSTEM");
  fs::path program = given && *given ? fs::path(given) : built("KestFileSystem");
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return fs::absolute(program);
}

Ran sh(const std::string& command) {
  std::string line = command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return {};
  Ran ran;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
  int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string shell_word(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string sha256_of(const fs::path& file) {
  auto ran = sh("sha256sum " + shell_word(file));
  if (ran.status != 0) return "";
  return ran.output.substr(0, ran.output.find(' '));
}

// --- the fake file service ---------------------------------------------------------

Result<FakeService> FakeService::start(const fs::path& dir, const fs::path& seed) {
  FakeService fake;
  fake.dir_ = dir;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail_errno("pipe");
  files::Fd in_read(in[0]), out_write(out[1]);
  fake.to_ = files::Fd(in[1]);
  fake.from_ = files::Fd(out[0]);
  auto child = TRY(process::spawn({
      .program = built("fake-file-service").string(),
      .args = {"--dir", dir.string(), "--seed", seed.string()},
      .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
  }));
  fake.child_ = std::move(child);
  // Seeding reads and hashes every file first: a tree of a real drive's size takes a while.
  if (!eventually([&] { return fs::exists(dir / "origin") && fs::exists(dir / "token"); }, 120s))
    return fail(Error("the fake file service did not start"));
  std::ifstream(dir / "origin") >> fake.origin_;
  fake.token_ = slurp(dir / "token");
  while (!fake.token_.empty() && (fake.token_.back() == '\n' || fake.token_.back() == '\r')) fake.token_.pop_back();
  return fake;
}

FakeService::~FakeService() {
  to_ = files::Fd();  // the end of its input ends the service
  if (child_ && child_->pid() > 0) {
    auto done = child_->wait_for(5s);
    if (!done || !*done) child_->kill();
  }
}

Result<json::Json> FakeService::control(const json::Json& line) {
  std::string text = TRY(json::dump(line)) + "\n";
  if (::write(to_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return fail_errno("write");
  // A control line can carry megabytes the fake stores and hashes; a loaded machine is slow.
  auto answer = read_line(from_.get(), 60s);
  return json::parse(answer);
}

json::Json FakeService::tree() const {
  auto parsed = json::parse(slurp(dir_ / "tree.json"));
  return parsed ? *parsed : json::Json::object();
}

bool FakeService::holds(const std::string& path, const std::string& sha256, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        auto t = tree();
        return t.contains(path) && t[path].value("sha256", "") == sha256;
      },
      limit);
}

// --- mounts ------------------------------------------------------------------------

bool Mounted::mounted() const { return is_mounted_at(point_); }

Result<std::unique_ptr<PassthroughMount>> PassthroughMount::start(const fs::path& source, const fs::path& point,
                                                                  bool read_only, bool kernel_keeps) {
  auto mount = std::unique_ptr<PassthroughMount>(new PassthroughMount());
  mount->point_ = point;
  std::vector<std::string> args = {source.string(), point.string()};
  if (read_only || kernel_keeps)
    args.insert(args.end(), {"-o", kernel_keeps ? (read_only ? "ro,cache" : "cache") : "ro"});
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  mount->child_ = TRY(process::spawn({
      .program = built("kest-passthrough").string(),
      .args = std::move(args),
      .env = std::move(env),
      .fds = {{0, 0}, {1, 2}, {2, 2}},
  }));
  if (!eventually([&] { return is_mounted_at(point); }, 10s)) return fail(Error("the passthrough did not mount"));
  return mount;
}

PassthroughMount::~PassthroughMount() { (void)unmount(true); }

Result<void> PassthroughMount::unmount(bool forced) {
  if (is_mounted_at(point_)) {
    if (forced) {
      ::umount2(point_.c_str(), MNT_DETACH);
    } else {
      auto ran = sh("fusermount3 -u " + shell_word(point_));
      if (ran.status != 0) return fail(Error("fusermount3: " + ran.output));
    }
  }
  if (child_) {
    auto done = child_->wait_for(10s);
    if (!done || !*done) child_->kill();
    child_.reset();
  }
  return {};
}

namespace {

// The loopback port on which `pid` listens, or 0: its sockets' inodes matched against the
// listening TCP sockets of /proc/net/tcp.
int listening_port(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.back() == ']')
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::istringstream table(slurp("/proc/net/tcp"));
  std::string row;
  std::getline(table, row);  // the heading
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    auto colon = local.find(':');
    if (colon != std::string::npos) return static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace

std::optional<std::string> PeerMount::missing() {
  if (sh("command -v rclone").status != 0) return "rclone is not installed";
  return std::nullopt;
}

Result<std::unique_ptr<PeerMount>> PeerMount::start(const fs::path& source, const fs::path& point,
                                                    const std::vector<std::string>& mount_args) {
  if (auto why = missing()) return fail(Error::from_errno(*why, ENOENT));
  auto mount = std::unique_ptr<PeerMount>(new PeerMount());
  mount->point_ = point;
  // Its own folder for what rclone keeps, beside the mount point; no configuration file.
  const fs::path cache = point.parent_path() / (point.filename().string() + "-rclone");
  fs::create_directories(cache);
  mount->server_ = TRY(process::spawn({
      .program = "rclone",
      .args = {"serve", "http", source.string(), "--addr", "127.0.0.1:0", "--read-only", "--config", "/dev/null",
               "--cache-dir", (cache / "serve").string()},
      .env = own_environment(),
      .fds = {{0, 0}, {1, 2}, {2, 2}},
  }));
  int port = 0;
  const pid_t server = mount->server_->pid();
  if (!eventually([&] { return (port = listening_port(server)) != 0; }, 30s))
    return fail(Error("rclone serve http did not listen"));
  mount->url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> args = {"mount",       ":http:", point.string(), "--http-url", mount->url_,
                                   "--read-only", "--config", "/dev/null",  "--cache-dir", (cache / "mount").string()};
  args.insert(args.end(), mount_args.begin(), mount_args.end());
  mount->mounter_ = TRY(process::spawn({
      .program = "rclone",
      .args = std::move(args),
      .env = own_environment(),
      .fds = {{0, 0}, {1, 2}, {2, 2}},
  }));
  if (!eventually([&] { return is_mounted_at(point); }, 30s)) return fail(Error("rclone mount did not mount"));
  return mount;
}

PeerMount::~PeerMount() { (void)unmount(true); }

Result<void> PeerMount::unmount(bool forced) {
  Result<void> result;
  if (is_mounted_at(point_)) {
    if (forced) {
      ::umount2(point_.c_str(), MNT_DETACH);
    } else if (auto ran = sh("fusermount3 -u " + shell_word(point_)); ran.status != 0) {
      result = fail(Error("fusermount3: " + ran.output));
    }
  }
  // rclone ends once its mount is gone; the server is told to.
  for (auto* child : {&mounter_, &server_}) {
    if (!*child) continue;
    if (child == &server_) (void)(*child)->signal(SIGTERM);
    auto done = (*child)->wait_for(10s);
    if (!done || !*done) (void)(*child)->kill();
    child->reset();
  }
  return result;
}

DriveHome DriveHome::in(const fs::path& dir) {
  DriveHome home{dir / "data", dir / "state", dir / "run"};
  for (const auto& p : {home.data, home.state, home.runtime}) {
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
  }
  return home;
}

std::vector<std::pair<std::string, std::string>> DriveHome::env() const {
  return {{"XDG_DATA_HOME", data.string()}, {"XDG_STATE_HOME", state.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
}

Result<std::unique_ptr<DriveMount>> DriveMount::start(const FakeService& fake, const DriveHome& home,
                                                      const fs::path& point, DriveOptions options,
                                                      std::optional<encoding::Uuid> uuid) {
  auto program = options.program ? options.program : drive_program();
  if (!program) return fail(Error::from_errno("KestFileSystem is not built", ENOENT));
  auto mount = std::unique_ptr<DriveMount>(new DriveMount());
  mount->point_ = point;
  mount->uuid_ = uuid ? *uuid : encoding::Uuid::random();

  kest_drive::DriveConfiguration configuration;
  configuration.api = fake.origin();
  kest_drive::DriveBinding binding;
  binding.path = "/";
  binding.workspace = "ws";
  binding.repository = "repo";
  binding.branch = "main";
  binding.access = "read-write";
  configuration.bindings = {binding};
  configuration.token = fake.token();
  configuration.read_only = false;
  configuration.name = "Test drive";
  if (options.delete_guard) configuration.delete_guard = true;
  kest_drive::DriveKeychain keychain(std::string(kest_drive::kKeychainGroup), home.data / "kest" / "keychain");
  if (!options.configured) TRY(keychain.save(configuration, kest_drive::DriveKeychain::Record::network, mount->uuid_));

  platform::mount::MountRequest request;
  request.program = *program;
  request.url = mount->url();
  request.point = point;
  request.read_only = options.read_only;
  request.env = home.env();
  request.env.insert(request.env.end(), options.env.begin(), options.env.end());
  request.timeout = 30s;
  TRY(platform::mount::request(request));
  mount->pid_ = find_process(program->string(), mount->url());
  mount->records_ = fake.records();
  return mount;
}

std::string DriveMount::url() const {
  // The drive resource URL as the host tool builds it: the UUID in upper case.
  std::string id = uuid_.to_string();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::string(kest_drive::DriveType::scheme) + "://network/" + id;
}

DriveMount::~DriveMount() { (void)unmount(true); }

Result<void> DriveMount::unmount(bool forced) {
  if (is_mounted_at(point_)) {
    auto done = platform::mount::eject(url(), point_,
                                       forced ? platform::mount::Unmount::forced : platform::mount::Unmount::normal,
                                       kest_drive::DriveType::short_name);
    if (!done && forced) ::umount2(point_.c_str(), MNT_DETACH);
    if (!done && !forced) return done;
  }
  reap_drive(pid_, records_, 15s, 240s);
  pid_ = 0;
  return {};
}

Result<void> DriveMount::signal(int signal) {
  if (pid_ <= 0) return fail(Error::from_errno("no process serves the drive", ESRCH));
  if (::kill(pid_, signal) != 0) return fail_errno("kill");
  return {};
}

Result<void> DriveMount::end_with(int signal) {
  if (pid_ <= 0) return fail(Error::from_errno("no process serves the drive", ESRCH));
  if (::kill(pid_, signal) != 0) return fail_errno("kill");
  if (!eventually([&] { return !alive(pid_); }, 15s)) return fail(Error::from_errno("the drive did not end", ETIMEDOUT));
  pid_ = 0;
  // A killed server leaves the kernel's mount behind, answering ENOTCONN.
  if (is_mounted_at(point_)) ::umount2(point_.c_str(), MNT_DETACH);
  return {};
}

const char* name_of(Kind kind) { return kind == Kind::drive ? "Drive" : "Passthrough"; }

// --- a test's world ----------------------------------------------------------------

Result<std::unique_ptr<World>> World::make(Kind kind, const std::function<void(const fs::path&)>& seed,
                                           DriveOptions options) {
  if (auto why = cannot_mount()) return fail(Error::from_errno(*why, EPERM));
  if (kind == Kind::drive && !drive_program()) return fail(Error::from_errno("KestFileSystem is not built", ENOENT));
  unmount_leftovers();
  auto dir = TRY(files::TemporaryDirectory::create(folder_prefix()));
  auto world = std::unique_ptr<World>(new World(std::move(dir)));
  world->kind_ = kind;
  world->options_ = std::move(options);
  const fs::path source = world->dir() / "source";
  fs::create_directories(source);
  if (seed) seed(source);
  fs::create_directories(world->dir() / "mnt");
  if (kind == Kind::passthrough) {
    world->mount_ = TRY(PassthroughMount::start(source, world->dir() / "mnt", world->options_.read_only));
    return world;
  }
  world->fake_ = TRY(FakeService::start(world->dir() / "fake", source));
  if (world->options_.before_mount) TRY(world->options_.before_mount(*world->fake_));
  world->home_ = DriveHome::in(world->dir());
  auto mount = TRY(DriveMount::start(*world->fake_, world->home_, world->dir() / "mnt", world->options_));
  world->uuid_ = mount->uuid();
  world->mount_ = std::move(mount);
  return world;
}

World::~World() {
  mount_.reset();  // lazy unmount, and the server waited for
  fake_.reset();
}

Result<void> World::unmount() {
  if (mount_) TRY(mount_->unmount());
  return {};
}

Result<void> World::remount(bool read_only) {
  if (mount_) TRY(mount_->unmount());
  mount_.reset();
  if (kind_ == Kind::passthrough) {
    mount_ = TRY(PassthroughMount::start(dir() / "source", dir() / "mnt", read_only));
    return {};
  }
  auto options = options_;
  options.read_only = read_only;
  mount_ = TRY(DriveMount::start(*fake_, home_, dir() / "mnt", options, uuid_));
  return {};
}

bool World::backed(const std::string& path, const std::string& sha256, std::chrono::milliseconds limit) {
  if (kind_ == Kind::passthrough) return sha256_of(dir() / "source" / path) == sha256;
  return fake_->holds(path, sha256, limit);
}

void unmount_leftovers() {
  auto all = platform::mount::mounts();
  if (!all) return;
  const std::string prefix = (fs::temp_directory_path() / "kest-drive-mount-").string();
  for (const auto& m : *all) {
    const std::string point = m.point.string();
    if (!point.starts_with(prefix)) continue;
    const pid_t pid = std::atoi(point.c_str() + prefix.size());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ::umount2(point.c_str(), MNT_DETACH);
  }
  // Then the folders of those runs, once nothing is mounted in them.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string path = entry.path().string();
    if (!path.starts_with(prefix)) continue;
    const pid_t pid = std::atoi(path.c_str() + prefix.size());
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH || is_mounted_at(entry.path() / "mnt")) continue;
    fs::remove_all(entry.path(), ec);
  }
}

Profile::Profile(pid_t pid, const std::string& name) {
  const char* command = std::getenv("KEST_BENCH_PROFILE");
  if (!command || pid <= 0) return;
  std::string text = command;
  for (auto at = text.find("%p"); at != std::string::npos; at = text.find("%p"))
    text.replace(at, 2, std::to_string(pid));
  for (auto at = text.find("%n"); at != std::string::npos; at = text.find("%n")) text.replace(at, 2, name);
  child_ = ::fork();
  if (child_ == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", ("exec " + text).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::sleep(1);  // let it attach
}

Profile::~Profile() {
  if (child_ <= 0) return;
  ::kill(child_, SIGINT);
  int status = 0;
  ::waitpid(child_, &status, 0);
}

}  // namespace kest::drive_mount
