/*
 * Frames controls for the supervisor's pipe and reads them back under a time limit. A message is a
 * 32-bit length followed by a JSON string, and the reader takes the two parts in turn against one
 * shared deadline. The length is in the machine's own byte order, so both ends must run on the
 * same kind of machine.
 */
#include "processes/control.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json/json.h"

namespace ksd::processes {

std::string encode(Control control) {
  // The enum value is the index into kControlWords, so the two must keep the same order. Start
  // gives a 7-byte body, quotes included, and 11 bytes in all.
  std::string body = "\"" + std::string(kControlWords[static_cast<int>(control)]) + "\"";
  uint32_t length = static_cast<uint32_t>(body.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out + body;
}

kest::Result<Control> decode(std::string_view body) {
  auto value = kest::json::parse(body);
  if (!value || !value->is_string()) return kest::fail(kest::Error::with_code("INVALID_CONTROL"));
  auto text = value->get<std::string>();
  for (int i = 0; i < 2; ++i)
    if (text == kControlWords[i]) return static_cast<Control>(i);
  return kest::fail(kest::Error::with_code("INVALID_CONTROL"));
}

namespace {

// Reads exactly `size` bytes before `deadline`; false at the end of the pipe before any byte.
kest::Result<bool> read_exact(int fd, char* out, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    // What is left is worked out anew on each pass, so interrupted or partial reads do not extend
    // the wait. Less than a whole millisecond rounds to zero and counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kest::fail(kest::Error::with_code("CONTROL_TIMEOUT"));
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("poll control pipe");
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return kest::fail_errno("read control pipe");
    }
    if (n == 0) {
      // An end between messages is normal; an end after some bytes means a message was cut off.
      if (got == 0) return false;
      return kest::fail(kest::Error::with_code("INVALID_CONTROL"));
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

kest::Result<std::optional<Control>> read_control(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint32_t length = 0;
  if (!TRY(read_exact(fd, reinterpret_cast<char*>(&length), sizeof length, deadline)))
    return std::optional<Control>();
  // The limit is checked before the body is allocated, so a bad length cannot ask for a huge
  // buffer.
  if (length == 0 || length > kControlLimit) return kest::fail(kest::Error::with_code("INVALID_CONTROL"));
  std::string body(length, '\0');
  // Once a length has arrived, an end of the pipe is an error even if no body byte was read.
  if (!TRY(read_exact(fd, body.data(), length, deadline))) return kest::fail(kest::Error::with_code("INVALID_CONTROL"));
  return std::optional<Control>(TRY(decode(body)));
}

}  // namespace ksd::processes
