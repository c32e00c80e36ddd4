// The command broker and the agent guard: requests with their descriptors, refusals that
// run nothing, process trees ended by the guard's exit, the client's hang-up, the broker's
// end and the driver's death. The program is its own `agent-guard` and `helper-guard`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/files/temporary_directory.h"
#include "guard/guard.h"
#include "native_agent/broker.h"
#include "native_agent/shell.h"
#include "processes/profiles/profile.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using namespace ksd::native_agent;
using kest::files::Fd;

// Both ends are close-on-exec, so a process started by a test gets only the ends it is handed. A
// stray copy of the write end would keep the reader from seeing end of file.
struct Pipe {
  Fd read, write;
  Pipe() {
    int p[2];
    (void)!::pipe2(p, O_CLOEXEC);
    read.reset(p[0]);
    write.reset(p[1]);
  }
};

// Captures this process's standard error while it lives.
class Stderr {
 public:
  explicit Stderr(const fs::path& file) : file_(file) {
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~Stderr() { restore(); }
  // Ends the capture before reading, so later output goes to the real standard error again.
  std::string text() {
    restore();
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the stream as restored, so the destructor does nothing after text() and does not close
    // a descriptor number that may be in use again.
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

Fd connect_to(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure was zeroed and the copy stops one byte short, so the path always ends in a zero
  // byte.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// Sends a request by hand: a length field (the text's own unless given), the text, and
// the given descriptors.
Fd send_request(const fs::path& socket, const std::string& text, const std::vector<int>& fds,
                std::optional<uint32_t> length = std::nullopt) {
  Fd fd = connect_to(socket);
  uint32_t l = length.value_or(uint32_t(text.size()));
  // The length goes first, as four bytes with the highest first: 5 becomes 0, 0, 0, 5, and 4194305
  // becomes 0, 64, 0, 1.
  std::string message{char(l >> 24), char(l >> 16), char(l >> 8), char(l)};
  message += text;
  iovec io{message.data(), message.size()};
  msghdr h{};
  h.msg_iov = &io;
  h.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
  // Without descriptors the control fields stay null and the message is plain bytes.
  if (!fds.empty()) {
    h.msg_control = control.data();
    h.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    // The receiver gets its own copies of these descriptors, so callers may close theirs right
    // after the send, and have to when they wait for a pipe to end.
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  EXPECT_GT(::sendmsg(fd.get(), &h, MSG_NOSIGNAL), 0);
  return fd;
}

// Reads until the other side closes. A command that ran leaves its exit status and a newline; an
// empty answer means that the connection closed without a status.
std::string answer_of(Fd& connection) { return agents_test::read_all(connection.get(), std::chrono::seconds(60)); }

// True when the pipe's last writer went within the limit.
bool closes(Fd& read_end) {
  // End of file comes only when each copy of the write end is closed, in whichever process it is.
  // The caller must therefore reset its own copy first, or this waits out the 60 seconds and gives
  // false.
  bool in_time = false;
  agents_test::read_all(read_end.get(), std::chrono::seconds(60), &in_time);
  return in_time;
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare paths with what `pwd` prints, so links in the temporary folder's own path
    // are resolved first.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "tree/sub");
    fs::create_directories(root / "scratch");
    fs::create_symlink(root / "tree/sub", root / "link-in");
    // The last argument is a fixed argv. Left out here, the broker runs the command named in each
    // request.
    auto started = Broker::start(root / "tree", root / "scratch", *ksd::processes::profiles::serialize({}),
                                 std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().chain();
    broker.emplace(std::move(*started));
  }
  std::string request(const std::string& command, const std::string& cwd = "") {
    nlohmann::ordered_json r = {{"cwd", cwd.empty() ? (root / "tree").string() : cwd}, {"command", command}};
    return r.dump();
  }

  // Members are destroyed in reverse order, so the broker goes before the folder it works in is
  // removed.
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("ksd-broker-");
  fs::path root;
  std::optional<Broker> broker;
};

TEST_F(BrokerTest, TheSocketIsPrivate) {
  struct stat folder {}, socket {};
  ASSERT_EQ(::stat(broker->path().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(broker->path().c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  EXPECT_TRUE(broker->path().string().starts_with("/tmp/ksa-"));
}

TEST_F(BrokerTest, ACommandRunsWithTheGivenStreamsInItsFolder) {
  struct Row {
    std::string cwd;
    std::string want;
  };
  // A folder inside the tree is used as it is. One outside it or missing falls back to the tree's
  // root, and a link counts by its target, so "link-in" ends in "tree/sub" although the link
  // itself lies outside the tree.
  const Row rows[] = {
      {(root / "tree/sub").string(), (root / "tree/sub").string()},
      {"/etc", (root / "tree").string()},
      {(root / "tree/missing").string(), (root / "tree").string()},
      {(root / "link-in").string(), (root / "tree/sub").string()},
  };
  for (const Row& row : rows) {
    Pipe out;
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // The three descriptors become the command's standard input, output and error, in that order.
    Fd c = send_request(broker->path(), request("pwd; exit 7", row.cwd), {null.get(), out.write.get(), null.get()});
    out.write.reset();
    // The exit status arrives on the connection, while the command's own output goes straight to
    // the pipe.
    EXPECT_EQ(answer_of(c), "7\n") << row.cwd;
    EXPECT_EQ(agents_test::read_all(out.read.get(), std::chrono::seconds(60)), row.want + "\n") << row.cwd;
  }
}

TEST_F(BrokerTest, SignalsAndTheShellClient) {
  ::setenv("KEST_AGENT_SOCKET", broker->path().c_str(), 1);
  // The agent shell with this program's own streams: a command killed by SIGTERM is 143.
  auto status = shell({"agent-shell", "kill -TERM $$"});
  ASSERT_TRUE(status) << status.error().chain();
  // A death by signal is reported as 128 plus the signal's number, here 128 + 15.
  EXPECT_EQ(*status, 143);
  EXPECT_EQ(*shell({"agent-shell", "exit 7"}), 7);
  auto usage = shell({"agent-shell"});
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "usage: ksd agent-shell command");
  ::setenv("KEST_AGENT_SOCKET", (root / "none.sock").c_str(), 1);
  auto gone = shell({"agent-shell", "true"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "BROKER_UNAVAILABLE");
  ::unsetenv("KEST_AGENT_SOCKET");
}

TEST_F(BrokerTest, RefusedRequestsRunNothingAndCloseTheirDescriptors) {
  fs::path marker = root / "tree/ran";
  // If a refused request ran after all, it would leave this file behind, which the check after the
  // loop looks for.
  std::string runs = request("touch " + marker.string());
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Row {
    std::string name;
    std::string text;
    int streams;  // how many copies of the pipe's write end go along
    bool directory;
    std::optional<uint32_t> length;
    std::string error;
  };
  // The length 4194305 is 4 MiB plus one byte, and 5 announces fewer bytes than are sent. The last
  // column need only occur somewhere in the message, so "parse" does not tie the test to the
  // parser's full wording.
  const Row rows[] = {
      {"no descriptors", runs, 0, false, std::nullopt, "THREE_STREAMS_REQUIRED"},
      {"two descriptors", runs, 2, false, std::nullopt, "THREE_STREAMS_REQUIRED"},
      {"four descriptors", runs, 4, false, std::nullopt, "BROKER_REQUEST_TRUNCATED"},
      {"a folder", runs, 3, true, std::nullopt, "INVALID_STREAM"},
      {"too long", runs, 3, false, 4194305u, "BROKER_REQUEST_INVALID"},
      {"shorter than sent", runs, 3, false, 5u, "BROKER_REQUEST_INVALID"},
      {"no command", R"({"cwd":"/"})", 3, false, std::nullopt, "COMMAND_REQUIRED"},
      {"not JSON", "{nope", 3, false, std::nullopt, "parse"},
  };
  for (const Row& row : rows) {
    // The broker was started before this redirection, so its complaint is caught only because it
    // runs in this process and writes to the same descriptor 2.
    Stderr captured(root / "stderr.txt");
    Pipe held;
    // All entries are the same write end, so a single read end tells whether every received copy
    // was closed. In the folder row the second one is replaced, and the other two still hold the
    // pipe.
    std::vector<int> fds(size_t(row.streams), held.write.get());
    if (row.directory) fds[1] = folder.get();
    Fd c = send_request(broker->path(), row.text, fds, row.length);
    held.write.reset();
    EXPECT_EQ(answer_of(c), "") << row.name;
    // Every received descriptor is closed: the pipe's last writer goes.
    EXPECT_TRUE(closes(held.read)) << row.name;
    std::string said = captured.text();
    EXPECT_NE(said.find("A command did not run: "), std::string::npos) << row.name << ": " << said;
    EXPECT_NE(said.find(row.error), std::string::npos) << row.name << ": " << said;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BrokerTest, TheClientHangingUpEndsTheCommandsTree) {
  Pipe out;
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // The background and the foreground sleep both hold the pipe's write end, so ending the shell
  // alone would not close it. They last 100 seconds and closes() waits 60, so a survivor fails the
  // test.
  Fd c = send_request(broker->path(), request("sleep 100 & sleep 100"), {null.get(), out.write.get(), null.get()});
  out.write.reset();
  ::usleep(300 * 1000);  // let it start; the end is checked, not the time
  c.reset();
  EXPECT_TRUE(closes(out.read));
}

TEST_F(BrokerTest, CloseWaitsForNothingOrEndsWhatRuns) {
  Broker::close(std::move(*broker));  // nothing runs: returns at once
  broker.reset();
  auto started = Broker::start(root / "tree", root / "scratch", *ksd::processes::profiles::serialize({}),
                               std::nullopt, std::vector<std::string>{"/bin/sh", "-c", "sleep 100"});
  ASSERT_TRUE(started);
  Pipe out;
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // A fixed argv ignores the request's command, also a missing one.
  Fd c = send_request(started->path(), R"({"cwd":"/"})", {null.get(), out.write.get(), null.get()});
  out.write.reset();
  ::usleep(300 * 1000);
  // Taken before close, which consumes the broker.
  fs::path folder = started->path().parent_path();
  Broker::close(std::move(*started));
  EXPECT_TRUE(closes(out.read));
  // The same rule as for SIGTERM: 128 plus SIGKILL's 9. The client still gets its answer when the
  // broker is closed under a running command.
  EXPECT_EQ(answer_of(c), "137\n") << "the guard was killed";
  EXPECT_FALSE(fs::exists(folder));
}

TEST(GuardTest, TheGuardEndsItsGroupWhenTheDriverGoes) {
  auto dir = *kest::files::TemporaryDirectory::create("ksd-guard-");
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "tree");
  fs::create_directories(root / "scratch");
  // A plain sleep plays the driver: the guard needs only a process id whose end it can notice.
  kest::process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"100"};
  auto driver = kest::process::spawn(sleeper);
  ASSERT_TRUE(driver);
  Pipe out;
  kest::process::Command guard;
  // Starts this same test program again, and main() sends the "agent-guard" word to guard()
  // instead of to the tests.
  guard.program = "/proc/self/exe";
  guard.args = {"agent-guard", std::to_string(driver->pid()), (root / "tree").string(), (root / "scratch").string(),
                (root / "tree").string(), *ksd::processes::profiles::serialize({}), R"(["/bin/sleep","100"])"};
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  guard.fds = {{0, null.get()}, {1, out.write.get()}, {2, 2}};
  auto running = kest::process::spawn(guard);
  ASSERT_TRUE(running);
  out.write.reset();
  ::usleep(300 * 1000);
  (void)driver->kill(SIGKILL);
  (void)driver->wait();
  EXPECT_TRUE(closes(out.read));
  auto status = running->wait();
  ASSERT_TRUE(status);
  // A signal and not an exit code is expected, because the guard belongs to the group it kills.
  EXPECT_EQ(status->signal, SIGKILL) << status->describe();
}

TEST(GuardTest, OperandErrors) {
  std::string profile = *ksd::processes::profiles::serialize({});
  // Calls guard() in the test process itself, so each case has to be refused before anything is
  // started.
  auto run = [&](std::vector<std::string> words) { return ksd::native_agent::guard(words); };
  auto usage = run({"agent-guard", "1"});
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "usage: ksd agent-guard driver tree scratch cwd profile argv");
  auto empty = run({"agent-guard", "1", "/t", "/s", "/t", profile, "[]"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "COMMAND_REQUIRED");
  // These three have the right number of operands but one bad value each: a driver that is not a
  // number, a profile that is an empty object, and an argv entry that is not a string.
  EXPECT_FALSE(run({"agent-guard", "x1", "/t", "/s", "/t", profile, R"(["true"])"}));
  EXPECT_FALSE(run({"agent-guard", "1", "/t", "/s", "/t", "{}", R"(["true"])"}));
  EXPECT_FALSE(run({"agent-guard", "1", "/t", "/s", "/t", profile, R"([1])"}));
}

}  // namespace

// The program stands in for the daemon in the two modes the broker and the probes start.
int main(int argc, char** argv) {
  // The modes are checked before GoogleTest starts; otherwise each guard that a test starts would
  // run the whole test suite again. The words passed on begin with the mode's name, as in
  // OperandErrors.
  if (argc >= 2 && std::string(argv[1]) == "agent-guard") {
    auto status = ksd::native_agent::guard(std::vector<std::string>(argv + 1, argv + argc));
    if (!status) {
      std::fprintf(stderr, "Error: %s\n", status.error().chain().c_str());
      return 1;
    }
    // The guard's status becomes this process's exit code.
    return *status;
  }
  if (argc >= 2 && std::string(argv[1]) == "helper-guard") return ksd::guard::run() ? 0 : 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
