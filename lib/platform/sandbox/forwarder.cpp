// The loopback forwarder: non-blocking sockets, one buffer a direction.
#include "platform/sandbox/forwarder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace kest::platform::sandbox {
namespace {

// Relays TCP connections between the two sides in poll rounds. want() appends the poll entries and
// rebuilds slots_ in the same order; after poll(), serve() reads both back by index, so `first`
// must be the size `fds` had when want() was called. New connections get their slots at the next
// want(). Slots point into links_, a std::list, whose elements stay in place as others are added.
constexpr size_t chunk = 64 * 1024;

bool failed(ssize_t n) { return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR; }

}  // namespace

void Forwarder::want(std::vector<pollfd>& fds) {
  slots_.clear();
  for (const files::Fd& listener : listeners_) {
    fds.push_back({listener.get(), POLLIN, 0});
    slots_.push_back({listener.get(), nullptr, false});
  }
  for (Link& link : links_) {
    short inner = 0, outer = 0;
    if (link.connecting) {
      outer = POLLOUT;
    } else {
      // A direction reads only while its buffer is empty, so a slow receiver holds back the sender
      // and at most one chunk waits here.
      if (link.out.buffer.empty() && !link.out.ended) inner |= POLLIN;
      if (!link.in.buffer.empty()) inner |= POLLOUT;
      if (link.in.buffer.empty() && !link.in.ended) outer |= POLLIN;
      if (!link.out.buffer.empty()) outer |= POLLOUT;
    }
    // A socket waited on for nothing is left out: poll would report its hang-up
    // at once, again and again.
    fds.push_back({inner ? link.inner.get() : -1, inner, 0});
    slots_.push_back({-1, &link, true});
    fds.push_back({outer ? link.outer.get() : -1, outer, 0});
    slots_.push_back({-1, &link, false});
  }
}

void Forwarder::pass(Flow& flow, int from, int to, short from_events, short to_events, bool& broken) {
  if (flow.buffer.empty() && !flow.ended && (from_events & (POLLIN | POLLHUP | POLLERR))) {
    char buffer[chunk];
    ssize_t got = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      flow.buffer.assign(buffer, size_t(got));
    } else if (got == 0) {
      flow.ended = true;
    } else if (failed(got)) {
      broken = true;
      return;
    }
  }
  // A short send keeps the rest: of 65536 bytes with 20000 taken, 45536 stay, and want() asks for
  // POLLOUT again. MSG_NOSIGNAL turns a closed peer into EPIPE, where SIGPIPE could end the
  // launcher.
  if (!flow.buffer.empty() && (to_events & (POLLOUT | POLLHUP | POLLERR))) {
    ssize_t put = ::send(to, flow.buffer.data(), flow.buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      flow.buffer.erase(0, size_t(put));
    } else if (failed(put)) {
      broken = true;
      return;
    }
  }
  // The end is passed on only once the buffer has drained, so the last bytes go ahead of it; the
  // other direction carries on.
  if (flow.ended && flow.buffer.empty() && !flow.shut) {
    ::shutdown(to, SHUT_WR);
    flow.shut = true;
  }
}

void Forwarder::serve(const std::vector<pollfd>& fds, size_t first) {
  auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    // With `first` 3 and one listener, entry 3 is the listener, 4 the first link's inner socket
    // and 5 its outer one.
    short events = fds[first + i].revents;
    if (slot.listener >= 0) {
      if (events & POLLIN) accept_from(slot.listener);
      continue;
    }
    if (!slot.inner) continue;  // a link is served at its first entry, with both
    Link& link = *slot.link;
    short inner = events, outer = fds[first + i + 1].revents;
    if (link.connecting) {
      if (outer & (POLLOUT | POLLERR | POLLHUP)) {
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of a non-blocking connect; a refusal moves on to the next
        // target.
        if (::getsockopt(link.outer.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
          link.broken = !connect_next(link);
        else
          link.connecting = false;
      } else if (now - link.started > connect_deadline) {
        link.broken = true;
      }
      continue;
    }
    pass(link.out, link.inner.get(), link.outer.get(), inner, outer, link.broken);
    if (!link.broken) pass(link.in, link.outer.get(), link.inner.get(), outer, inner, link.broken);
  }
  // Removal waits until the loop is over, as later slots may still point at a link.
  links_.remove_if([](const Link& link) { return link.done(); });
}

void Forwarder::accept_from(int listener) {
  files::Fd inner(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  // Accepting before the limit check takes the connection off the queue, else the listener would
  // stay readable and poll would return at once.
  if (!inner || links_.size() >= max_links) return;
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &length) != 0) return;
  sockaddr_storage other{};
  if (own.ss_family == AF_INET) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(other);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    // Both ports are in network byte order, so they are copied unconverted.
    v6.sin6_port = reinterpret_cast<sockaddr_in&>(own).sin_port;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(other);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = reinterpret_cast<sockaddr_in6&>(own).sin6_port;
  }
  Link link;
  link.inner = std::move(inner);
  link.targets = {own, other};
  link.started = std::chrono::steady_clock::now();
  if (connect_next(link)) links_.push_back(std::move(link));
}

bool Forwarder::connect_next(Link& link) {
  while (link.target < link.targets.size()) {
    // The index advances before the attempt, so a later call resumes at the next target.
    const sockaddr_storage& address = link.targets[link.target++];
    socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // A socket made here lives in the launcher's own network namespace.
    link.outer.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!link.outer) continue;
    if (::connect(link.outer.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
        errno == EINPROGRESS)
      return true;
  }
  return false;
}

}  // namespace kest::platform::sandbox
