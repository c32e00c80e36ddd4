// The daemon's state directory: its lock "daemon.lock" and the saved identity
// "identity.json" (node, gateway and the node's own credential, made once). Opened once
// by the main task before any other use of the directory; also the private-file reader
// and the credential form check the configuration shares.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "identity/configuration.h"

namespace ksd::identity {

inline constexpr uint64_t kMaxPrivateFileBytes = 16384;

namespace texts {
inline constexpr std::string_view kCreateStateDirectory = "create daemon state directory";
inline constexpr std::string_view kNotPrivateDirectory = "state directory must be a private directory (mode 0700)";
inline constexpr std::string_view kLocked = "another ksd is using this state directory";
inline constexpr std::string_view kInvalidIdentity = "invalid saved Node identity";
inline constexpr std::string_view kNoRandom = "random generation failed";
inline constexpr std::string_view kOtherNode = "saved identity belongs to a different Node or gateway";
inline constexpr std::string_view kInvalidCredential = "invalid saved Node credential";
}  // namespace texts

// The whole content of a private file: the path itself a regular file without group or
// other bits, at most 16,384 bytes.
kest::Result<std::string> read_private(const std::filesystem::path& path);

// True iff the text is 43 URL-safe Base64 characters without padding that decode to 32
// bytes with the unused low bits zero.
bool valid_token(std::string_view text);

struct Identity {
  std::string node_id;
  std::string gateway_url;
  std::string credential;  // a secret: never logged or put in an error

  // The compact JSON of "identity.json".
  kest::Result<std::string> to_json() const;
  static kest::Result<Identity> from_json(std::string_view text);
};

class State {
 public:
  // Creates or checks the directory, takes its lock and reads or makes the identity,
  // which must match the configuration.
  static kest::Result<State> open(const std::filesystem::path& directory, const Configuration& configuration);

  const std::filesystem::path& directory() const { return directory_; }
  const Identity& identity() const { return identity_; }

 private:
  State(std::filesystem::path directory, Identity identity, kest::files::Fd lock)
      : directory_(std::move(directory)), identity_(std::move(identity)), lock_(std::move(lock)) {}
  std::filesystem::path directory_;
  Identity identity_;
  kest::files::Fd lock_;  // holds the flock on "daemon.lock"
};

}  // namespace ksd::identity
