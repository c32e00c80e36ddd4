// The loopback forwarder of a run with a private network: it accepts on the
// listeners made inside the run's network namespace and passes the bytes of each
// connection to the same loopback address and port outside it, so that a run
// reaches exactly the loopback ports its profile grants and no other place.
// Single-threaded; the launcher drives it from its poll loop.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "base/files/fd.h"

namespace kest::platform::sandbox {

class Forwarder {
 public:
  // Connections open at once; more are closed as they arrive.
  static constexpr size_t max_links = 64;
  static constexpr std::chrono::seconds connect_deadline{10};

  explicit Forwarder(std::vector<files::Fd> listeners) : listeners_(std::move(listeners)) {}

  // Appends what the forwarder waits for to `fds`, from `fds.size()` on.
  void want(std::vector<pollfd>& fds);
  // Handles what poll() reported for the entries want() added, from `first` on.
  void serve(const std::vector<pollfd>& fds, size_t first);
  size_t links() const { return links_.size(); }

 private:
  // One direction of a connection.
  struct Flow {
    std::string buffer;
    bool ended = false;  // its source has sent everything
    bool shut = false;   // its sink has been told so
  };
  struct Link {
    files::Fd inner, outer;
    // The places tried in turn: the listener's own loopback address, then the
    // other family's, as "localhost" names both.
    std::vector<sockaddr_storage> targets;
    size_t target = 0;
    bool connecting = true;
    std::chrono::steady_clock::time_point started;
    Flow out, in;  // inner to outer, outer to inner
    bool broken = false;
    bool done() const { return broken || (out.shut && in.shut); }
  };

  void accept_from(int listener);
  // Starts connecting to the link's next place; false when none is left.
  static bool connect_next(Link& link);
  static void pass(Flow& flow, int from, int to, short from_events, short to_events, bool& broken);

  std::vector<files::Fd> listeners_;
  std::list<Link> links_;
  // What each pollfd entry from want() stands for.
  struct Slot {
    int listener = -1;
    Link* link = nullptr;
    bool inner = false;
  };
  std::vector<Slot> slots_;
};

}  // namespace kest::platform::sandbox
