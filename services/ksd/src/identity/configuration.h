// The daemon configuration: the private JSON file that names this node, its gateway,
// its bootstrap token, the runtimes it may offer and the coding agents it must not.
// Loaded once by the main mode and the lifecycle worker, then lent read-only.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "processes/profiles/installation.h"

namespace ksd::identity {

// The configured runtimes use the one installation record of the execution profiles.
using processes::profiles::RuntimeInstallation;
using processes::profiles::RuntimeKind;

// Error texts of the load, in the order of its checks.
namespace texts {
inline constexpr std::string_view kNotPrivateFile = "credential files must be regular private files (mode 0600)";
inline constexpr std::string_view kTooLarge = "credential file exceeds size limit";
inline constexpr std::string_view kInvalidConfiguration = "invalid ksd configuration";
inline constexpr std::string_view kInvalidNodeId = "invalid Node ID";
inline constexpr std::string_view kInvalidGatewayUrl = "invalid gateway URL";
inline constexpr std::string_view kNotOrigin = "gateway must be an origin without credentials, path, query, or fragment";
inline constexpr std::string_view kNeedsTls =
    "gateway requires TLS except on loopback or the Docker development control service";
inline constexpr std::string_view kInvalidBootstrapToken = "invalid bootstrap token";
inline constexpr std::string_view kUnknownAgent = "unknown agent";
inline constexpr std::string_view kInvalidAgentPath = "invalid agent path";
inline constexpr std::string_view kTooManyRuntimes = "too many runtime installations";
inline constexpr std::string_view kDuplicateRuntime = "duplicate runtime installation";
inline constexpr std::string_view kInvalidRuntime = "invalid runtime installation ";
}  // namespace texts

inline constexpr size_t kMaxRuntimes = 3;
inline constexpr size_t kMaxAgentPath = 256;

class Configuration {
 public:
  // Reads and checks the file; every refusal is one of the texts above.
  static kest::Result<Configuration> load(const std::filesystem::path& path);

  // The exact texts of the file.
  std::string node_id;
  std::string gateway_url;
  std::string bootstrap_token;
  std::vector<RuntimeInstallation> runtimes;
  std::vector<std::string> declined_agents;
  std::vector<std::filesystem::path> agent_path;
  // KEST_DOCKER_DEV was "1" and the gateway is the development control service.
  bool docker_development = false;
};

// Parses a UUID written hyphenated, as 32 plain digits, braced or as a URN; the
// complaint names what is wrong.
kest::Result<std::array<uint8_t, 16>> parse_uuid(std::string_view text);

// The parts of a URL that the origin check looks at.
struct UrlParts {
  std::string scheme;  // lower case
  bool has_host = false;
  std::string host;  // lower case; IPv6 with its brackets
  std::string username, password;
  bool has_password = false;
  std::string path;
  bool has_query = false, has_fragment = false;
};
kest::Result<UrlParts> parse_url(std::string_view text);

// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace ksd::identity
