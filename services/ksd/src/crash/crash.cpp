/*
 * Turns panics into JSON events and posts them from a background thread. report parses the address
 * and builds a Handle, which publishes its Bounded transport in `active` and installs the panic
 * hook and the terminate handler. Both handlers capture the stack, build the event without holding
 * active_mutex, then take it again to enqueue. Bounded has its own mutex for the queue and the
 * stop flag, and its thread sends one body at a time.
 */
#include "crash/crash.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>

#include "base/async/task.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "crash/event.h"
#include "crash/symbols.h"
#include "log/line.h"

namespace ksd::crash {
namespace {

using namespace std::chrono_literals;

bool loopback(std::string_view host) {
  if (host == "localhost") return true;
  if (host == "[::1]") return true;
  in_addr v4{};
  const std::string text(host);
  // The whole 127 block counts as loopback, not just its first address; inet_pton gives network
  // order, hence ntohl before taking the top byte.
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool all_of(std::string_view text, bool (*test)(char)) {
  // Empty text fails, so callers need no separate check for an empty port, project or host.
  if (text.empty()) return false;
  for (char c : text)
    if (!test(c)) return false;
  return true;
}

// The handle's transport while one is running; the boundaries reach it under the lock.
std::mutex active_mutex;
// Not owned: it points into the running Handle, and is read, changed and used under active_mutex.
Bounded* active = nullptr;
std::terminate_handler previous_terminate = nullptr;
// Set while this thread is inside the reporter: a fault there (say, no memory for the
// queue) ends in std::terminate, which must then not take the reporter's locks again.
thread_local bool reporting = false;

// The event of a capture, built outside the reporter's locks (reading the debug data
// may take seconds); nothing when no handle runs or the event cannot be built.
std::optional<std::string> body_of(const Capture& capture) {
  std::string environment;
  {
    // The environment is copied out because the transport may be destroyed once the lock is
    // released.
    std::lock_guard lock(active_mutex);
    if (!active) return std::nullopt;
    environment = active->environment();
  }
  // A fault while building the report loses that report, never the process.
  try {
    return event_body(capture, environment);
  } catch (...) {
    return std::nullopt;
  }
}

void on_panic(std::exception_ptr exception) {
  // A cancelled task is no fault, and a panic inside the reporter itself must not start another
  // report.
  if (reporting || is_cancellation(exception)) return;
  reporting = true;
  if (auto body = body_of(capture_of(exception))) {
    std::lock_guard lock(active_mutex);
    // Tested again, since the handle may have ended while the event was being built.
    if (active) active->enqueue(std::move(*body));
  }
  reporting = false;
}

[[noreturn]] void on_terminate() {
  // A thread that dies inside the reporter may already hold its locks, so it goes straight to the
  // previous handler.
  if (!reporting) {
    reporting = true;
    // Null when terminate was called without an exception in flight; the stack here is then the
    // best there is.
    std::exception_ptr exception = std::current_exception();
    auto body = body_of(exception ? capture_of(exception) : capture_here());
    std::lock_guard lock(active_mutex);
    if (active && body) {
      active->enqueue(std::move(*body));
      // The process is about to end, so the sender gets a limited time to deliver. The lock stays
      // held meanwhile, which keeps the Handle from destroying the transport.
      active->flush(kFlushLimit);
    }
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::system_clock::to_time_t(time);
  // The remainder is the part below a second: 1500 ms after the epoch gives
  // 1970-01-01T00:00:01.500Z.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

// The context integration: operating system, device and runtime.
Json contexts() {
  Json out = Json::object();
  utsname names{};
  if (::uname(&names) == 0) {
    out["os"] = Json{{"name", names.sysname}, {"version", names.release}, {"kernel_version", names.version}};
    out["device"] = Json{{"arch", names.machine}, {"processor_count", std::thread::hardware_concurrency()}};
  }
#if defined(_GLIBCXX_RELEASE)
  out["runtime"] = Json{{"name", "libstdc++"}, {"version", std::to_string(_GLIBCXX_RELEASE)}};
#endif
  return out;
}

// Reporting the full size tells libcurl that the data was consumed; a smaller number would abort
// the transfer. Without a callback the response would go to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string Address::endpoint() const { return scheme + "://" + authority + "/api/" + project + "/events"; }

// Expects a scheme, the key, an @, the host with an optional port, a slash and the project number.
// The first missing or malformed part decides the error.
kest::Result<Address> parse_address(std::string_view text) {
  if (text.empty()) return kest::fail("no address was set in this build");
  Address a;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return kest::fail("the address has no scheme");
  a.scheme = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return kest::fail("the address has no project");
  std::string_view authority = rest.substr(0, slash);
  // Takes everything after the first slash, so a longer path fails the digit test below.
  a.project = std::string(rest.substr(slash + 1));
  const auto at = authority.find('@');
  if (at == std::string_view::npos) return kest::fail("the address has no key");
  a.key = std::string(authority.substr(0, at));
  a.authority = std::string(authority.substr(at + 1));
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The unary plus turns the lambda into the plain function pointer that all_of takes.
  if (a.key.size() != 32 || !all_of(a.key, +hex)) return kest::fail("the key is not 32 hexadecimal digits");
  if (!all_of(a.project, +digit)) return kest::fail("the project is not a number");
  std::string_view host = a.authority;
  // An IPv6 host contains colons itself, so its port is looked for only after the bracket:
  // "[::1]:8080" leaves ":8080".
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return kest::fail("the host is not valid");
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !all_of(after.substr(1), +digit)))
      return kest::fail("the port is not valid");
    // The brackets stay on, as loopback compares against "[::1]".
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_of(host.substr(colon + 1), +digit)) return kest::fail("the port is not valid");
    host = host.substr(0, colon);
  }
  auto host_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '[' || c == ']' || c == ':';
  };
  if (!all_of(host, +host_char)) return kest::fail("the host is not valid");
  if (a.scheme == "https") return a;
  // Plain http is accepted for this machine alone, since the key would otherwise cross the network
  // unencrypted.
  if (a.scheme == "http" && loopback(host)) return a;
  return kest::fail("the address must use https");
}

std::string event_body(const Capture& capture, std::string_view environment) {
  // Reads debug data and may be slow, so this should run without the reporter's locks, as body_of
  // does.
  const std::vector<RawFrame> frames = symbolise(capture.frames);
  Json event = panic_event(panic_location(frames), capture.thread, frames);
  // The client's own fields, as any event of it carries them.
  Json full = Json::object();
  full["event_id"] = kest::encoding::hex(kest::crypto::random_bytes(16));
  full["timestamp"] = timestamp(capture.time);
  full["platform"] = "native";
  full["release"] = std::string(kRelease);
  full["environment"] = std::string(environment);
  full["sdk"] = Json{{"name", std::string(kClientName)},
                     {"version", std::string(kClientVersion)},
                     {"integrations", Json::array({"contexts", "panic", "process-stacktrace"})},
                     {"packages", Json::array({Json{{"name", std::string(kClientName)}}})}};
  full["contexts"] = contexts();
  utsname names{};
  if (::uname(&names) == 0) full["server_name"] = names.nodename;
  // The panic's fields go in last and replace a field of the same name set above.
  for (auto& [key, value] : event.items()) full[key] = value;
  if (full.contains("exception")) full["exception"]["values"][0]["thread_id"] = capture.thread;
  // Names from the debug data need not be UTF-8: such bytes are replaced, never thrown on.
  return options(full).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Bounded::Bounded(Address address, std::string environment)
    : address_(std::move(address)), environment_(std::move(environment)) {
  static std::once_flag curl_ready;
  // libcurl's global setup must happen once, before the first sending thread uses the library.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  thread_ = std::thread([this] { run(); });
}

// Queued events first get up to kFlushLimit to go out. Only then is the stop flag set, which ends
// the wait in run and the polling in send; the join thus waits for the thread to leave both.
Bounded::~Bounded() {
  flush(kFlushLimit);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool Bounded::enqueue(std::string body) {
  {
    std::lock_guard lock(mutex_);
    // A full queue refuses the new event rather than making the panicking thread wait.
    if (stopping_ || queue_.size() >= kQueueLimit) return false;
    queue_.push_back(std::move(body));
  }
  changed_.notify_all();
  return true;
}

bool Bounded::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, because the last body may still be on its way. Returns false
  // when the limit passes first.
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; });
}

void Bounded::run() {
  ::pthread_setname_np(::pthread_self(), "crash-reporter");
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work, so whatever the flush did not get out is dropped.
      if (stopping_) return;
      body = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so flush cannot see an empty queue with nothing being
      // sent in between.
      sending_ = true;
    }
    // The queue's lock is free during the request, so panicking threads can go on adding events.
    send(body);
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
    }
    // Wakes a flush that is waiting for this send to end.
    changed_.notify_all();
  }
}

// Makes a single attempt; the outcome is not looked at, and a failed event is not queued again.
void Bounded::send(const std::string& body) {
  CURL* easy = curl_easy_init();
  if (!easy) return;
  const std::string url = address_.endpoint();
  const std::string key = "Kest-Crash-Key: " + address_.key;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, key.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Restricts the transfer to the address's own scheme.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, address_.scheme.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so `body` must outlive the transfer; run holds it
  // until send returns.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // A redirect is not followed, so the key header does not go on to another host.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  // Without the limits (an older library) the request still goes, unbounded only by us.
  (void)curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit / 1ms));
  (void)curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestLimit / 1ms));
  CURLM* multi = curl_multi_init();
  if (multi && curl_multi_add_handle(multi, easy) == CURLM_OK) {
    // Polled in short slices, so that a stopping sender leaves at once.
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
      {
        std::lock_guard lock(mutex_);
        // Abandons a request in progress; the check comes round after a poll of at most 100 ms.
        if (stopping_) break;
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // The easy handle must leave the multi handle before either is cleaned up, and the headers
    // must last until the transfer is over.
    curl_multi_remove_handle(multi, easy);
  }
  if (multi) curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

Handle::Handle(std::unique_ptr<Bounded> transport) : transport_(std::move(transport)) {
  {
    std::lock_guard lock(active_mutex);
    // Published before the hooks are installed, so the first panic they see already finds a
    // transport.
    active = transport_.get();
  }
  record_throws();
  kest::async::set_panic_hook(&on_panic);
  static std::once_flag terminate_set;
  // Once per process: a second call would store on_terminate as its own predecessor, and it would
  // then call itself without end.
  std::call_once(terminate_set, [] { previous_terminate = std::set_terminate(&on_terminate); });
}

Handle::~Handle() {
  {
    std::lock_guard lock(active_mutex);
    // A newer Handle may have taken the place, and its transport must stay reachable.
    if (active == transport_.get()) active = nullptr;
  }
  // Done after releasing active_mutex, because the destructor flushes and joins, and panics on
  // other threads would wait for it.
  transport_.reset();
}

std::unique_ptr<Handle> report_to(std::string_view address, std::string_view gateway_url) {
  auto parsed = parse_address(address);
  // An unusable address turns reporting off with a log line; callers get null and the process
  // carries on.
  if (!parsed) {
    log::line("ksd reports no panics: its crash-report address is invalid: ", parsed.error().chain());
    return nullptr;
  }
  return std::make_unique<Handle>(std::make_unique<Bounded>(std::move(*parsed), environment_of(gateway_url)));
}

std::unique_ptr<Handle> report(std::string_view gateway_url) { return report_to(compiled_address(), gateway_url); }

void flush() {
  // Holding the lock through the flush keeps the transport alive, but makes panics on other
  // threads wait for up to kFlushLimit.
  std::lock_guard lock(active_mutex);
  if (active) active->flush(kFlushLimit);
}

}  // namespace ksd::crash
