/*
 * Ends a tree's runner and removes its state, or keeps that state and counts what is still unsent.
 * release checks the id and calls release_tree, then asks the runner program for counts if the
 * tree was not released; released wraps this for the async runtime. The order matters: the runner
 * leaves the budget split and must end successfully before its mount is detached, its cache parked
 * and its folder deleted. The registry holds the shared state, namely the running children and the
 * sockets through which budgets are told.
 */
#include "folder_runner/release.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/encoding/utf8.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "base/sqlite/connection.h"
#include "folder_runner/kept_root.h"
#include "log/line.h"

namespace ksd::folder_runner {

namespace fs = std::filesystem;

// No trees counts as one, which avoids dividing by zero. Division rounds down, so the shares of
// three trees together never exceed a budget.
std::string budget_line(size_t trees) {
  const uint64_t n = trees == 0 ? 1 : trees;
  return "budget " + std::to_string(kCacheBudget / n) + " " + std::to_string(kBacklogBudget / n) + " " +
         std::to_string(kDiskBudget / n) + "\n";
}

// Sends one message and returns one reply line. A single deadline, set after connecting, covers
// all sending and receiving. The reply lacks its line feed if the peer closes early or 8192 bytes
// arrive without one, and may be empty.
kest::Result<std::string> tell(const fs::path& socket, std::string_view message, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, which leaves room for the terminating zero that the cleared
  // address already holds.
  if (socket.native().size() >= sizeof address.sun_path) return kest::fail("socket path too long: " + socket.string());
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  kest::files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kest::fail_errno("create a socket");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return kest::fail_errno("connect to " + socket.string());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait = [&](short events) -> kest::Result<void> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before poll, because a negative timeout would make poll wait without limit.
    if (left.count() <= 0) return kest::fail("timed out");
    pollfd p{fd.get(), events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) return kest::fail_errno("wait on " + socket.string());
    if (n == 0) return kest::fail("timed out");
    return {};
  };
  size_t sent = 0;
  while (sent < message.size()) {
    TRY(wait(POLLOUT));
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("write to " + socket.string());
    }
    sent += static_cast<size_t>(n);
  }
  std::string line;
  while (line.size() < 8192 && (line.empty() || line.back() != '\n')) {
    TRY(wait(POLLIN));
    char c[8192];
    // Peeks first to find the line's end, then takes just that much. With "ok\nrest" waiting, 7
    // bytes are peeked and 3 taken.
    const ssize_t n = ::recv(fd.get(), c, std::min(sizeof c, 8192 - line.size()), MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("read from " + socket.string());
    }
    if (n == 0) break;
    // Take up to and including the first line feed only.
    const void* nl = std::memchr(c, '\n', static_cast<size_t>(n));
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - c) + 1 : static_cast<size_t>(n);
    const ssize_t got = ::recv(fd.get(), c, take, 0);
    if (got <= 0) break;
    line.append(c, static_cast<size_t>(got));
  }
  return line;
}

// Tells every runner its share of the budgets. The lock is held until all have answered, so two
// calls cannot interleave and leave runners with shares from different tree counts.
void share(Runners& registry) {
  std::lock_guard budget(registry.budget_lock());
  const std::vector<fs::path> sockets = registry.sockets();
  const std::string line = budget_line(sockets.size());
  std::vector<std::future<kest::Result<void>>> tasks;
  // Each runner gets its own thread, so a slow one does not delay telling the others.
  for (const auto& socket : sockets)
    tasks.push_back(std::async(std::launch::async, [socket, line]() -> kest::Result<void> {
      std::string reply = TRY(tell(socket, line));
      const auto first = reply.find_first_not_of(" \t\r\n");
      const auto last = reply.find_last_not_of(" \t\r\n");
      // "ok\n" becomes "ok". A blank reply is handled apart because substr would throw when
      // started at npos.
      reply = first == std::string::npos ? "" : reply.substr(first, last - first + 1);
      if (reply != "ok") return kest::fail(reply);
      return {};
    }));
  // Futures and sockets share their order, so the index names the right runner. A failure is only
  // logged.
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto told = tasks[i].get();
    if (!told) log::line("KsFS tree at ", sockets[i].string(), " keeps its budgets: ", told.error().chain());
  }
}

// Moves a tree's cache to a place named after its repository, after emptying three of its tables.
// The runner must have ended, since the database is edited and its folder renamed.
kest::Result<void> park(const fs::path& state_folder, const fs::path& tree_folder) {
  const std::string text = TRY(kest::files::read_bounded(tree_folder / "bindings.json", 1 << 20));
  auto parsed = TRY(kest::json::parse(text));
  std::string repository;
  if (parsed.is_object() && parsed.contains("repository") && parsed["repository"].is_string())
    repository = parsed["repository"].get<std::string>();
  if (repository.empty()) return kest::fail("no repository");
  // The id becomes part of a folder name that may be deleted below, so separators and dots are
  // refused: "repo-1" passes, "a/b" does not.
  for (char c : repository)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return kest::fail("no repository");
  {
    // The inner block ends the connection's life before the folder holding the database is
    // renamed.
    auto db = TRY(kest::sqlite::Connection::open(tree_folder / "cache" / "cache.db"));
    TRY(db.exec("DELETE FROM entries; DELETE FROM dirs; DELETE FROM watch_cursors;"));
  }
  const fs::path parked = state_folder / "folders" / (".cache-" + repository);
  std::error_code ec;
  // One cache is kept per repository. The older one goes first, because a rename onto a folder
  // with contents fails.
  if (fs::exists(parked, ec)) {
    fs::remove_all(parked, ec);
    if (ec) return kest::fail(kest::Error::from_errno("remove " + parked.string(), ec.value()));
  }
  fs::rename(tree_folder / "cache", parked, ec);
  if (ec) return kest::fail(kest::Error::from_errno("park the cache", ec.value()));
  return {};
}

// Runs the program's unsent command on the tree's state and cache and reads four counts from its
// output. An empty result means the counts are unknown, not that they are zero.
std::optional<v1::KsfsUnsent> unsent(const Runners& registry, const fs::path& tree_folder) {
  kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  kest::files::Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  kest::process::Command command;
  command.program = registry.program().string();
  command.args = {"unsent", "--state-dir", (tree_folder / "state").string(), "--cache-dir",
                  (tree_folder / "cache").string()};
  command.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  command.fds = {{0, null.get()}, {1, write_end.get()}, {2, 2}};
  auto child = kest::process::spawn(command);
  // The parent's copy has to be closed, or the read loop would never see the end of the output.
  write_end.reset();
  if (!child) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit so the child cannot block on a full pipe. The size is checked
    // before appending, so up to 65535 + 4096 bytes may be kept.
    if (out.size() < 65536) out.append(buffer, static_cast<size_t>(n));
  }
  auto status = child->wait();
  if (!status || !status->success() || !kest::encoding::is_utf8(out)) return std::nullopt;
  std::istringstream words(out);
  std::vector<uint64_t> numbers;
  std::string word;
  while (words >> word) {
    // Twenty digits is the length of the largest 64-bit value, 18446744073709551615; a larger
    // number of that length is caught by ERANGE. The digit check matters because strtoull would
    // accept "-1" and wrap it.
    if (word.empty() || word.size() > 20 || word.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    errno = 0;
    const unsigned long long n = std::strtoull(word.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    numbers.push_back(n);
  }
  if (numbers.size() != 4) return std::nullopt;
  v1::KsfsUnsent counts;
  counts.set_changes(numbers[0]);
  counts.set_bytes(numbers[1]);
  counts.set_recovery_files(numbers[2]);
  counts.set_recovery_bytes(numbers[3]);
  return counts;
}

namespace {

kest::Result<bool> release_tree(Runners& registry, const fs::path& state_folder, const std::string& tree_id) {
  const fs::path folder = state(state_folder, tree_id);
  std::error_code ec;
  // A tree recorded on the drive loses only its state folder; the Space's own folder is not
  // touched.
  if (on_drive(state_folder, tree_id)) {
    fs::remove_all(folder, ec);
    if (ec) return kest::fail(kest::Error::from_errno("remove " + folder.string(), ec.value()));
    return true;
  }
  std::optional<Running> running;
  if (auto slot = registry.take(tree_id)) {
    std::lock_guard lock(slot->mutex);
    running = std::move(slot->running);
    // A moved-from optional still counts as filled, so without the reset the slot would seem to
    // hold a runner.
    slot->running.reset();
  }
  if (!running) {
    struct stat st {};
    // With no runner to stop, the tree counts as released only if its state folder cannot be
    // found. A leftover folder gives false, and release then asks for the counts.
    return ::stat(folder.c_str(), &st) != 0;
  }
  // The socket is taken out first, so the budgets are divided among the remaining runners only.
  if (registry.take_socket(tree_id)) share(registry);
  (void)running->child.signal(SIGTERM);
  auto ended = running->child.wait_for(registry.stop_limit());
  if (!ended) return kest::fail(std::move(ended).error());
  if (!*ended) {
    (void)running->child.kill(SIGKILL);
    auto killed = running->child.wait();
    if (!killed) return kest::fail(std::move(killed).error());
    // A killed runner has not confirmed that its work is done, so its state is kept.
    return false;
  }
  if ((*ended)->code && *(*ended)->code == 5)
    log::write_stderr("KsFS state of " + tree_id + " kept: it holds files the service did not take, in " +
                      folder.string() + "\n");
  // Deleting starts only after a successful end. Otherwise state and cache stay in place, where
  // unsent reads them.
  if (!(*ended)->success()) return false;
  const fs::path mount_point = tree(state_folder, tree_id);
  auto is_mounted = mounted(mount_point);
  // Detaching is also tried when the mount query fails; the second query then decides what
  // happens.
  if (!is_mounted || *is_mounted) (void)detach(mount_point);
  auto still = mounted(mount_point);
  if (!still) {
    // A mount point that is gone needs no deleting.
    if (still.error().sys_errno() != ENOENT) return kest::fail(std::move(still).error());
  } else if (*still) {
    return true;
  } else {
    // Must pass before the recursive delete, which would otherwise descend into whatever lies at
    // the mount point.
    TRY(registry.removable(state_folder, mount_point));
    fs::remove_all(mount_point, ec);
    if (ec) return kest::fail(kest::Error::from_errno("remove " + mount_point.string(), ec.value()));
  }
  // Parking comes before the folder is deleted because the cache lies inside it. A failure costs
  // only the cache, and the release goes on.
  if (auto parked = park(state_folder, folder); !parked)
    log::write_stderr("KsFS cache of " + tree_id + " not kept: " + parked.error().chain() + "\n");
  fs::remove_all(folder, ec);
  if (ec) return kest::fail(kest::Error::from_errno("remove " + folder.string(), ec.value()));
  return true;
}

}  // namespace

kest::Result<Released> release(Runners& registry, const fs::path& state_folder, const std::string& tree_id) {
  // The id is checked first because it goes into paths that are deleted recursively.
  TRY(parse_uuid(tree_id));
  Released out;
  out.released = TRY(release_tree(registry, state_folder, tree_id));
  if (!out.released) out.unsent = unsent(registry, state(state_folder, tree_id));
  return out;
}

kest::async::Task<kest::Result<v1::WorkingTreeResult>> released(fs::path state_folder, std::string tree_id,
                                                                v1::WorkingTreeCommand command,
                                                                std::shared_ptr<shell::Stop> stop) {
  stop->blocking();
  // release waits for processes and threads, so it runs on the blocking pool with its own copies
  // of the arguments.
  std::function<kest::Result<Released>()> body = [state_folder, tree_id]() -> kest::Result<Released> {
    auto registry = TRY(Runners::node());
    return release(*registry, state_folder, tree_id);
  };
  auto outcome = co_await kest::async::Runtime::current()->blocking(std::move(body));
  if (!outcome) co_return kest::fail(std::move(outcome).error());
  v1::WorkingTreeResult result;
  result.set_id(command.id());
  result.set_attempt_epoch(command.attempt_epoch());
  result.set_status(outcome->released ? "released" : "retained");
  // A retained tree without this field is one whose counts could not be obtained.
  if (outcome->unsent) *result.mutable_unsent() = *outcome->unsent;
  co_return result;
}

}  // namespace ksd::folder_runner
