#include "remote/grpc/http.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "remote/buffers.h"

namespace ksfs_mount::remote::grpc {

namespace {


constexpr std::size_t frame_bytes = 65536;
constexpr long pool_idle_seconds = 90;
constexpr long pooled_connections = 16;  // idle connections an engine keeps

std::once_flag global_init;

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// One transfer in the multi handle. Touched by curl's callbacks under the engine's lock,
// and by the awaiting task only after `done` woke it.
struct Transfer {
  explicit Transfer(kest::async::Clock& clock) : clock(clock), mark_ns(now_ns()) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (active) active->fetch_sub(1);
  }
  CURL* easy = nullptr;
  HttpRequest request;
  std::unique_ptr<curl_slist, SlistFree> header_list;
  std::unique_ptr<curl_slist, SlistFree> resolve_list;
  char error[CURL_ERROR_SIZE] = {};
  std::size_t sent = 0;
  bool response_seen = false;
  std::optional<std::uint64_t> limit;
  HttpResponse response;
  CURLcode result = CURLE_OK;
  // Woken once, when the transfer has left the multi handle.
  kest::async::Notify done;
  // The progress mark of an upload on the injectable clock, as nanoseconds of its epoch;
  // moved by curl's callbacks under the engine's lock, read by the waiting task.
  kest::async::Clock& clock;
  std::atomic<std::int64_t> mark_ns;
  // The engine's count of transfers under way, this one among them while it lives.
  std::shared_ptr<std::atomic<std::size_t>> active;

  std::int64_t now_ns() const { return clock.now().time_since_epoch().count(); }
  kest::async::Clock::steady_time mark() const {
    return kest::async::Clock::steady_time(kest::async::Clock::steady_time::duration(mark_ns.load()));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();
      if (!t->response_seen) t->mark_ns = t->now_ns();
      t->response_seen = true;
      return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      t->response.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t bytes = size * count;
    if (!t->limit) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->limit = t->request.body_limit ? t->request.body_limit(status, t->response.headers) : UINT64_MAX;
      // Room for the announced body at once, within the limit, so it is never copied; a
      // large one in a recycled buffer.
      if (auto length = t->response.header("content-length")) {
        std::uint64_t announced = 0;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (error == std::errc() && end == length->data() + length->size() && t->response.body.empty())
          t->response.body = Buffers::take(static_cast<std::size_t>(std::min(announced, *t->limit)));
      }
    }
    const std::uint64_t room = *t->limit - std::min<std::uint64_t>(*t->limit, t->response.body.size());
    if (bytes > room) {
      t->response.body.insert(t->response.body.end(), data, data + room);
      t->response.truncated = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.insert(t->response.body.end(), data, data + bytes);
    return bytes;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const auto& body = *t->request.body;
    const std::size_t remaining = body.size() - t->sent;
    const std::size_t frame = std::min({remaining, size * count, frame_bytes});
    if (frame == 0) return 0;
    auto mark = t->clock.now();
    if (remaining <= frame_bytes) mark += std::chrono::seconds(body.size() / 34952);
    t->mark_ns = mark.time_since_epoch().count();
    std::copy_n(body.data() + t->sent, frame, buffer);
    t->sent += frame;
    return frame;
  }
};

// The multi handle with its sockets and timer. Every curl call, and every use of the
// sockets and the timer, is made under `lock`: a transfer starts on the thread that sends
// it, and the runtime's threads run the socket and timer events.
struct Http::Engine : std::enable_shared_from_this<Http::Engine> {
  struct Socket {
    explicit Socket(const kest::async::Executor& executor, int fd) : descriptor(executor, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool alive = true;
  };

  Engine(kest::async::Executor executor, kest::async::Clock& clock)
      : executor(executor), timer(executor), clock(clock) {}

  ~Engine() {
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [fd, socket] : sockets) {
      socket->alive = false;
      asio::error_code ignored;
      socket->descriptor.cancel(ignored);
      socket->descriptor.release();
    }
    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Engine*>(self)->watch(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->arm(timeout_ms);
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto found = sockets.find(fd);
      if (found == sockets.end()) return;
      found->second->alive = false;
      asio::error_code ignored;
      found->second->descriptor.cancel(ignored);
      found->second->descriptor.release();
      sockets.erase(found);
      return;
    }
    auto& socket = sockets[fd];
    if (!socket) socket = std::make_shared<Socket>(executor, fd);
    socket->wanted = what;
    wait(fd, socket);
  }

  // Waits for each direction curl wants. The reactor reports edges, and curl may leave
  // data or room behind after an action, so a direction that is ready now is acted on
  // at once rather than waited for.
  void wait(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
    std::weak_ptr<Engine> weak = weak_from_this();
    auto arm = [&](int flag, bool& pending, asio::posix::descriptor_base::wait_type type, short events) {
      if (!(socket->wanted & flag) || pending) return;
      pending = true;
      auto handler = [weak, socket, fd, flag, &pending](const asio::error_code& error) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock);
        pending = false;
        self->ready(fd, socket, flag == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT, error);
      };
      pollfd probe{fd, events, 0};
      if (::poll(&probe, 1, 0) > 0)
        asio::post(executor, [handler] { handler(asio::error_code()); });
      else
        socket->descriptor.async_wait(type, handler);
    };
    arm(CURL_POLL_IN, socket->reading, asio::posix::descriptor_base::wait_read, POLLIN);
    arm(CURL_POLL_OUT, socket->writing, asio::posix::descriptor_base::wait_write, POLLOUT);
  }

  void ready(curl_socket_t fd, const std::shared_ptr<Socket>& socket, int flag, const asio::error_code& error) {
    if (!socket->alive || error == asio::error::operation_aborted) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, error ? CURL_CSELECT_ERR : flag, &running);
    settle();
    if (socket->alive) wait(fd, socket);
  }

  // A timeout of 0 is curl asking to act at once: that action runs right after the curl
  // call that asked, under the same hold of the lock (settle), with no timer between.
  void arm(long timeout_ms) {
    timer.cancel();
    due = timeout_ms == 0;
    if (timeout_ms <= 0) return;
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<Engine> weak = weak_from_this();
    timer.async_wait([weak](const asio::error_code& error) {
      if (error) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard guard(self->lock);
      int running = 0;
      curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->settle();
    });
  }

  // Acts on what curl asked to act on at once, a few times over and then from the
  // runtime, then hands every finished transfer back.
  void settle() {
    for (int turn = 0; due && turn < 4; ++turn) {
      due = false;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (due) {
      std::weak_ptr<Engine> weak = weak_from_this();
      asio::post(executor, [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock);
        self->settle();
      });
    }
    finish();
  }

  // Hands every finished transfer back to its task.
  void finish() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = transfers.find(message->easy_handle);
      if (found == transfers.end()) continue;
      auto transfer = std::move(found->second);
      transfers.erase(found);
      transfer->result = message->data.result;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
      curl_multi_remove_handle(multi, transfer->easy);
      transfer->done.notify_one();
    }
  }

  void add(std::shared_ptr<Transfer> transfer) {
    if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
      transfer->result = CURLE_FAILED_INIT;
      transfer->done.notify_one();
      return;
    }
    transfers.emplace(transfer->easy, std::move(transfer));
    settle();
  }

  void remove(const std::shared_ptr<Transfer>& transfer) {
    auto found = transfers.find(transfer->easy);
    if (found == transfers.end()) return;
    curl_multi_remove_handle(multi, transfer->easy);
    transfers.erase(found);
    settle();
  }

  kest::async::Executor executor;
  std::mutex lock;
  bool due = false;  // curl asked to act at once (see arm)
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  kest::async::Clock& clock;
  std::string user_agent;
  long connect_ms = 0;
  std::shared_ptr<std::atomic<std::size_t>> active = std::make_shared<std::atomic<std::size_t>>(0);
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
};

kest::Result<std::shared_ptr<Http>> Http::create(kest::async::Executor executor, kest::async::Clock& clock,
                                                 std::string user_agent, std::chrono::nanoseconds connect_timeout,
                                                 std::size_t engines) {
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::vector<std::shared_ptr<Engine>> made;
  for (std::size_t n = 0; n < std::max<std::size_t>(1, engines); ++n) {
    auto engine = std::make_shared<Engine>(executor, clock);
    engine->multi = curl_multi_init();
    if (!engine->multi) return kest::fail("the HTTP client could not be built");
    engine->user_agent = user_agent;
    engine->connect_ms =
        std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout).count());
    curl_multi_setopt(engine->multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(engine->multi, CURLMOPT_SOCKETDATA, engine.get());
    curl_multi_setopt(engine->multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(engine->multi, CURLMOPT_TIMERDATA, engine.get());
    // A fixed pool: libcurl's own sizes it by the transfers added at the moment a
    // connection comes back, so a busy moment's connections were closed as it ended.
    curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, pooled_connections);
    made.push_back(std::move(engine));
  }
  return std::shared_ptr<Http>(new Http(std::move(made)));
}

Http::~Http() = default;

std::vector<std::size_t> Http::under_way() const {
  std::vector<std::size_t> counts;
  for (const auto& engine : engines_) counts.push_back(engine->active->load());
  return counts;
}

namespace {

using Outcome = kest::expected<HttpResponse, HttpFailure>;

kest::async::Task<Outcome> failed_at_once(HttpFailure failure) { co_return kest::unexpected(std::move(failure)); }

}  // namespace

kest::async::Task<Outcome> Http::send(HttpRequest request) {
  auto transfer = std::make_shared<Transfer>(engines_.front()->clock);
  transfer->easy = curl_easy_init();
  if (!transfer->easy) return failed_at_once(HttpFailure{"the HTTP client could not start a request"});
  // The engine with the fewest transfers under way, the first of those.
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(choice_);
    engine = engines_.front();
    for (const auto& other : engines_)
      if (other->active->load() < engine->active->load()) engine = other;
    engine->active->fetch_add(1);
    transfer->active = engine->active;
  }
  CURL* easy = transfer->easy;
  transfer->request = std::move(request);
  HttpRequest& r = transfer->request;

  curl_easy_setopt(easy, CURLOPT_URL, r.target.text.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, engine->user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, engine->connect_ms);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, pool_idle_seconds);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  if (r.target.pinned) {
    // The name is never looked up: it is loopback by definition.
    std::string entry = r.target.host + ":" + std::to_string(r.target.port) + ":" + *r.target.pinned;
    transfer->resolve_list.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer->resolve_list.get());
  }
  if (r.read_timeout) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(r.read_timeout->count())));
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  switch (r.method) {
    case HttpRequest::Method::Get:
      // Larger receive steps: fewer trips through the event loop for a big range.
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
      break;
    case HttpRequest::Method::Head:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case HttpRequest::Method::Put: {
      static const std::vector<std::uint8_t> none;
      if (!r.body) r.body = std::shared_ptr<const std::vector<std::uint8_t>>(&none, [](auto*) {});
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(frame_bytes));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
      list = curl_slist_append(list, "Expect:");
      break;
    }
  }
  transfer->header_list.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  {
    std::lock_guard guard(engine->lock);
    engine->add(transfer);
  }
  return finish(std::move(engine), std::move(transfer));
}

kest::async::Task<Outcome> Http::finish(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer) {
  // Given up or stalled: the transfer leaves the multi handle at once.
  auto drop = [&] {
    std::lock_guard guard(engine->lock);
    engine->remove(transfer);
  };
  const auto& window = transfer->request.stall_window;
  while (true) {
    if (!window) {
      if (!co_await transfer->done.notified()) {
        drop();
        co_return kest::unexpected(HttpFailure{"the transfer was abandoned"});
      }
      break;
    }
    // The watchdog: sleep to the next possible stall, re-armed while the mark moves.
    const auto until = transfer->mark() + *window;
    const auto now = transfer->clock.now();
    if (until <= now) {
      drop();
      co_return kest::unexpected(HttpFailure{"the transfer stalled", true});
    }
    auto done = co_await kest::async::with_timeout(until - now, transfer->done.notified());
    if (done) break;
    if (!kest::async::is_timed_out(done.error())) {
      drop();
      co_return kest::unexpected(HttpFailure{"the transfer was abandoned"});
    }
  }
  if (transfer->result != CURLE_OK && !transfer->response.truncated) {
    std::string text = curl_easy_strerror(transfer->result);
    std::string detail = trim(transfer->error);
    // The URL (and a signed query in it) never goes into the text.
    const std::string& url = transfer->request.target.text;
    const auto query = url.find('?');
    if (detail.find(url) != std::string::npos ||
        (query != std::string::npos && detail.find(url.substr(query + 1)) != std::string::npos))
      detail.clear();
    if (!detail.empty() && detail != text) text += ": " + detail;
    co_return kest::unexpected(HttpFailure{std::move(text)});
  }
  co_return std::move(transfer->response);
}

}  // namespace ksfs_mount::remote::grpc
