// One life of the node's link to the gateway: the channel, the hello with the node's
// capabilities, the welcome check, then keepalives, heartbeats, lease adoption and the
// load reporter until the link ends, always with a gRPC status. Runs as a task of the
// reconnect loop; one connection at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "compute/client.h"
#include "identity/configuration.h"
#include "identity/state.h"
#include "kest/compute/v1/gateway.pb.h"
#include "main/subsystems.h"

namespace ksd {

namespace v1 = kest::compute::v1;
using compute::GatewayStatus;

inline constexpr std::string_view kDaemonVersion = "0.1.0";
inline constexpr uint32_t kJournalWrite = 4;
inline constexpr std::chrono::seconds kHeadersLimit{15};
inline constexpr std::chrono::seconds kSilenceLimit{60};
inline constexpr std::chrono::seconds kSendLimit{5};

// The names offered whatever the node has, in order.
inline constexpr std::string_view kAlwaysOffered[] = {
    "ksfs.working-trees.v3", "ksfs.reconcile.v1",       "ksfs.namespace.v1",
    "ksfs.versioned-views.v1", "ksfs.files.v1",          "ksfs.read-image.v1",
    "compute.notifications.v1", "compute.load.v1",       "compute.lease-lanes.v2",
};
inline constexpr std::string_view kDriveOffered = "ksfs.drive.v1";
// Offered when the command jail works.
inline constexpr std::string_view kJailOffered[] = {
    "compute.sandbox-exec.v1",
    "compute.bash.v1",
    "compute.profile.workspace.writable.v1",
    "compute.profile.workspace.readonly.v1",
    "compute.service.v1",
    "compute.stdin.v1",
    "compute.process-input.v1",
    "compute.pty.v1",
    "compute.workspace-read.v1",
    "compute.packages.v1",
    "compute.local-development.v1",
    "compute.profile.workspace.writable.local-development.v1",
    "compute.profile.workspace.readonly.local-development.v1",
};

// What the capability list is made from.
struct Offer {
  std::vector<identity::RuntimeInstallation> runtimes;
  bool chromium_installable = false;
  bool egress_running = false;
  bool jail_available = false;
  bool drive_offered = false;
  v1::NodeTools tools;
  v1::ComputerForm form = v1::COMPUTER_FORM_OTHER;
};
v1::NodeCapabilities capabilities(const Offer& offer);

namespace computer_form {
// The form an SMBIOS chassis type gives: 8, 9, 10, 14, 31, 32 laptops; 35, 36 compact
// desktops; anything else (or no number) other.
v1::ComputerForm of_chassis_type(std::string_view text);
// This machine's form, read once from /sys/class/dmi/id/chassis_type.
v1::ComputerForm FORM();
}  // namespace computer_form

// A status code's name in camel case ("FailedPrecondition").
std::string camel_code_name(grpc::StatusCode code);

// Everything a connection borrows from the reconnect loop.
struct Link {
  const identity::Configuration* configuration = nullptr;
  const identity::Identity* identity = nullptr;
  std::filesystem::path filesystem_dir;
  OperationRuntime* runtime = nullptr;  // null while the operation runtime is missing
  WorkerControl* worker = nullptr;      // the managed worker's control, or null
  const Subsystems* subsystems = nullptr;
  std::atomic<bool>* welcomed = nullptr;  // set once a welcome passes the check
};

// Runs one connection to its end and returns the status that ended it.
kest::async::Task<GatewayStatus> connection(const Link& link);

}  // namespace ksd
