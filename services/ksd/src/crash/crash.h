// The crash reporter: a panic (an exception that reaches one of the daemon's catch-all
// boundaries, or std::terminate) becomes one scrubbed event posted to the crash-report
// service whose address this build was given. Fatal signals are not reported: nothing
// can be built and sent safely from a signal handler.
//
// The panicking thread captures the stack, resolves its symbols, builds and scrubs the
// event and queues it (30 at most; a full queue drops the report): the 2 s given to
// pending reports at the end are the network's alone, however long a large binary's
// debug data takes to read. One sender thread posts each event with libcurl (5 s to
// connect, 10 s in all). The request:
// POST {scheme}://{host}/api/{project}/events, body the event as JSON, the project's
// key in the "Kest-Crash-Key" header, never in the URL.
//
// A panic is an exception that reaches a catch-all boundary of the runtime (a spawned task, a
// task-set member, a blocking job, a race's winner, `block_on`; `kest::async::set_panic_hook`),
// the main task's status-101 path, or `std::terminate`. The runtime's worker and pool threads are
// named "runtime-worker"; the process's first thread reports as "main". The address is the build
// setting `KSD_CRASH_ADDRESS`, empty by default: such a build logs "ksd reports no panics: its
// crash-report address is invalid: " and the reason, and sends nothing. No redirects are followed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error/error.h"
#include "crash/capture.h"

namespace ksd::crash {

inline constexpr size_t kQueueLimit = 30;
inline constexpr std::chrono::seconds kConnectLimit{5};
inline constexpr std::chrono::seconds kRequestLimit{10};
inline constexpr std::chrono::seconds kFlushLimit{2};

// A crash-report address: "https://KEY@HOST[:PORT]/PROJECT" with a key of 32
// hexadecimal digits and a numeric project; plain http only to a loopback host.
struct Address {
  std::string scheme, key, authority, project;
  std::string endpoint() const;  // where events are posted
};
kest::Result<Address> parse_address(std::string_view text);

// The address this build was given (empty unless the build set one). Defined alone in
// address.cpp, so that a test program of the whole daemon can link its own in its place.
std::string_view compiled_address();

// The transport: one sender thread and its queue.
class Bounded {
 public:
  Bounded(Address address, std::string environment);
  // Flushes for up to 2 seconds, then abandons what is still pending and joins.
  ~Bounded();
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // Queues the event of a panic (see event_body); false (dropped) when 30 wait
  // already. Never blocks on the network.
  bool enqueue(std::string body);
  const std::string& environment() const { return environment_; }
  // Waits until nothing is pending or `limit` has passed; true when nothing is.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run();
  // Posts one event; gives up when the sender is stopping.
  void send(const std::string& body);

  Address address_;
  std::string environment_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The handle of crash reporting: while it lives, panics are reported; releasing it
// flushes pending reports for up to 2 seconds.
class Handle {
 public:
  explicit Handle(std::unique_ptr<Bounded> transport);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

 private:
  std::unique_ptr<Bounded> transport_;
};

// Starts crash reporting at the compiled-in address, the environment chosen from the
// gateway URL; nothing (after one log line) when the address is not usable.
std::unique_ptr<Handle> report(std::string_view gateway_url);
// The same with an address of the caller's (the test programs).
std::unique_ptr<Handle> report_to(std::string_view address, std::string_view gateway_url);

// Waits up to 2 seconds for the pending reports of the running handle; nothing to do
// without one. Called by the process's end, which never runs destructors.
void flush();

// The event of one capture as it is sent: symbols, the panic event, the client's own
// fields, then the before-send step. Built on the panicking thread.
std::string event_body(const Capture& capture, std::string_view environment);

}  // namespace ksd::crash
