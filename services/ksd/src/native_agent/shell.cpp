/*
 * Carries a shell command to a broker over a Unix socket, and runs a command under confinement
 * while watching another process. shell checks its words and working directory, builds the request
 * and lets hand_over send it with the caller's standard streams; the number that comes back is the
 * result. guard parses its words into a jailed command, starts it and polls both the child and the
 * driver. The two halves share no state in memory; each works from its words and environment.
 */
#include "native_agent/shell.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "jail/jail.h"
#include "native_agent/broker.h"
#include "processes/profiles/profile.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;
using kest::files::Fd;

namespace {

kest::unexpected<Error> code(std::string text) { return kest::fail(Error::with_code(std::move(text))); }

// Bounds both delays in guard: an exit or a vanished driver is noticed about 200 ms late at worst.
constexpr std::chrono::milliseconds kGuardPoll{200};

// Follows the shell convention for signals: a child killed by SIGKILL, 9, gives 137. With neither
// a code nor a signal the result is 128.
int status_of(const kest::process::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return 128;
}

}  // namespace

Result<int> hand_over(const std::string& socket, const kest::json::Json& request) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kest::fail(Error::from_errno("socket").context("BROKER_UNAVAILABLE").set_code("BROKER_UNAVAILABLE"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, which the copy below includes, so a length equal to
  // the array is already too long.
  if (socket.size() >= sizeof address.sun_path)
    return kest::fail(Error::from_errno("connect " + socket, ENAMETOOLONG).context("BROKER_UNAVAILABLE"));
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return kest::fail(Error::from_errno("connect " + socket).context("BROKER_UNAVAILABLE"));
  std::string text = TRY(kest::json::dump(request));
  // Checked before any byte goes out, so an oversized request is never sent in part.
  if (text.size() > kMaxRequestBytes) return code("BROKER_REQUEST_TOO_LARGE");
  uint32_t length = static_cast<uint32_t>(text.size());
  std::string message;
  // The length goes first as four bytes, highest first: 300 is sent as 0, 0, 1, 44. It counts the
  // JSON only, not these four bytes.
  message.push_back(char(length >> 24));
  message.push_back(char(length >> 16));
  message.push_back(char(length >> 8));
  message.push_back(char(length));
  message += text;

  // The control data passes descriptors 0, 1 and 2, so the receiver gets its own references to
  // this process's streams. The buffer is aligned because it is accessed through a cmsghdr
  // pointer.
  alignas(cmsghdr) char control[CMSG_LEN(3 * sizeof(int))] = {};
  iovec io{message.data(), message.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(3 * sizeof(int));
  int streams[3] = {0, 1, 2};
  std::memcpy(CMSG_DATA(c), streams, sizeof streams);
  ssize_t sent;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process.
  do sent = ::sendmsg(fd.get(), &header, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent <= 0) return kest::fail(Error::from_errno("sendmsg").context("BROKER_UNAVAILABLE"));
  // A stream socket may take only part of the message. The descriptors went with the first part,
  // so the remainder is sent as plain bytes and they are not passed twice.
  std::string_view rest = std::string_view(message).substr(static_cast<size_t>(sent));
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("writing the broker request");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buffer[256];
  // The answer has no length of its own: it ends when the peer closes, or is cut off once it
  // exceeds 64 bytes.
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("reading the broker answer");
    if (n == 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > 64) break;  // a status is a short number
  }
  if (!kest::encoding::is_utf8(answer)) return kest::fail("the broker answer is not UTF-8");
  size_t start = answer.find_first_not_of(" \t\r\n\f\v");
  size_t end = answer.find_last_not_of(" \t\r\n\f\v");
  if (start == std::string::npos) return 1;
  std::string_view number = std::string_view(answer).substr(start, end - start + 1);
  // from_chars accepts no leading plus, so one is dropped: "+7" and a newline give 7. Text after
  // the digits, or a number outside 32 bits, gives 1.
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  int32_t status = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), status);
  if (ec != std::errc() || ptr != number.data() + number.size() || number.empty()) return 1;
  return status;
}

Result<int> shell(const std::vector<std::string>& words) {
  // The command must arrive as one word after the mode word; it is not joined from several.
  if (words.size() != 2) return kest::fail(std::string(kShellUsage));
  const char* socket = std::getenv("KEST_AGENT_SOCKET");
  if (!socket) return kest::fail("KEST_AGENT_SOCKET unset");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return kest::fail("read the working directory: " + ec.message());
  // A working directory the request cannot carry fails here: the command must not run elsewhere.
  if (!kest::encoding::is_utf8(cwd.native())) return code("CWD_NOT_UTF8");
  if (!kest::encoding::is_utf8(words[1])) return code("COMMAND_NOT_UTF8");
  kest::json::Json request = kest::json::Json::object();
  request["cwd"] = cwd.native();
  request["command"] = words[1];
  return hand_over(socket, request);
}

Result<int> guard(const std::vector<std::string>& words) {
  if (words.size() != 7) return kest::fail(std::string(kGuardUsage));
  const std::string& driver_word = words[1];
  if (!kest::encoding::is_utf8(driver_word)) return code("INVALID_DRIVER");
  int32_t driver = 0;
  auto [ptr, ec] = std::from_chars(driver_word.data(), driver_word.data() + driver_word.size(), driver);
  // The whole word must be a number: "12x" stops the parser early and is refused.
  if (ec != std::errc() || ptr != driver_word.data() + driver_word.size() || driver_word.empty())
    return kest::fail("invalid driver number \"" + driver_word + "\"");
  if (!kest::encoding::is_utf8(words[5])) return code("INVALID_PROFILE");
  auto profile = TRY(processes::profiles::parse(words[5]));
  // The egress address comes from the environment alone. Without a usable variable, the one in the
  // profile word is cleared rather than kept.
  const char* url = std::getenv("KSD_EGRESS_URL");
  if (url && kest::encoding::is_utf8(url)) profile.egress_url = url;
  else profile.egress_url.reset();
  if (!kest::encoding::is_utf8(words[6])) return code("COMMAND_NOT_UTF8");
  auto parsed = TRY(kest::json::parse(words[6]));
  auto argv = TRY(kest::json::as<std::vector<std::string>>(parsed, "argv"));
  if (argv.empty()) return code("COMMAND_REQUIRED");
  fs::path tree(words[2]), scratch(words[3]), cwd(words[4]);
  // The jail takes the working directory before the scratch folder, the reverse of the order of
  // the words.
  auto command = TRY(shell::jail::command_with_profile(tree, cwd, scratch, argv, {},
                                                        processes::profiles::run_profile("agent", profile)));
  command.cwd = cwd.string();
  // The child stays in the guard's process group, so that ending the group when the driver is gone
  // reaches the command too.
  command.grouping = kest::process::Grouping::inherit;
  auto started = kest::process::spawn(command);
  if (!started) return kest::fail(std::move(started).error().context("JAIL_UNAVAILABLE"));
  kest::process::Child child = std::move(*started);
  while (true) {
    // The child is checked before the driver, so a command that has already finished still reports
    // its status when both are gone.
    auto status = TRY(child.wait_for(std::chrono::milliseconds(0)));
    if (status) return status_of(*status);
    // Signal 0 only probes for existence. Other errors, such as EPERM for a process of another
    // user, mean the driver still exists.
    if (::kill(driver, 0) != 0 && errno == ESRCH) end_group(::getpid());
    std::this_thread::sleep_for(kGuardPoll);
  }
}

}  // namespace ksd::native_agent
