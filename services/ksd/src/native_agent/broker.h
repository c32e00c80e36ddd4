// The command broker of an agent session: a private Unix socket on which each
// connection hands over one shell command with the client's three standard streams; the
// broker runs it under `ksd agent-guard` in a process group of its own, ends the
// command's whole process tree when the guard exits, the client hangs up or the broker
// goes, and answers the exit status. Threads: "command-broker" accepts, one "command"
// per connection, one watcher per running command.
//
// The socket is a 0600 file in a 0700 folder "/tmp/ksa-XXXXXX"; peers of other users are refused.
// Each request carries its three standard streams by SCM_RIGHTS, into a receive buffer of exactly
// `CMSG_LEN(3 * sizeof(int))`, so a fourth descriptor truncates. `ksd agent-guard` confines the
// command with the operation's own command profile and kills its group when the session's process
// goes; the group and every descendant (found through `/proc/<pid>/task/*/children`) are stopped
// and killed when the guard exits. Landlock does not govern connecting to a socket's path: the
// launcher mounts an allowed socket's folder back into a hidden folder, so the agent reaches the
// broker and nothing else under the hidden roots.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace ksd::native_agent {

inline constexpr uint32_t kMaxRequestBytes = 4 * 1024 * 1024;
inline constexpr size_t kFirstReceiveBytes = 65536;

// The groups of the guards that run, behind one lock.
struct Active {
  std::mutex lock;
  std::set<pid_t> groups;
};

struct BrokerSettings {
  std::filesystem::path tree;
  std::filesystem::path scratch;
  std::string profile;                                 // the commands profile, JSON text
  std::optional<std::string> egress_url;               // KSD_EGRESS_URL of the guard
  std::optional<std::vector<std::string>> fixed_argv;  // run instead of each request's "command"
  pid_t driver = 0;                                    // the process that started the broker
};

class Broker {
 public:
  // Makes the private folder (0700) and the socket (0600) and starts the broker thread.
  static kest::Result<Broker> start(const std::filesystem::path& tree, const std::filesystem::path& scratch,
                                    std::string profile, std::optional<std::string> egress_url,
                                    std::optional<std::vector<std::string>> fixed_argv);
  Broker(Broker&&) noexcept = default;
  Broker& operator=(Broker&&) noexcept = default;
  // Ends every running command's tree at once and removes the folder.
  ~Broker();

  const std::filesystem::path& path() const { return path_; }
  // Waits up to 2 seconds for running commands, then drops the broker.
  static void close(Broker broker);

 private:
  Broker() = default;
  std::shared_ptr<Active> active_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Handles one connection (the broker's threads only).
kest::Result<void> run_command(int connection, const BrokerSettings& settings, const std::shared_ptr<Active>& active);

// Ends the group `group` and every process descended from its leader.
void end_group(pid_t group);

}  // namespace ksd::native_agent
