// The project's release signing tool for tests and the demo: key pairs with their trust
// record, release payloads built from a folder, signed manifests and tar.zst packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/error/error.h"

namespace kest::release_tool {

// Writes "seed" (the 32-byte private seed, mode 0600) and "trust.json" (the public key, and
// the feed URL when given) into `directory`.
Result<crypto::Ed25519KeyPair> keygen(const std::filesystem::path& directory,
                                      const std::optional<std::string>& release_url = std::nullopt);
Result<crypto::Ed25519KeyPair> load_key(const std::filesystem::path& seed_file);

struct PayloadOptions {
  uint64_t sequence = 1;
  std::string version = "0.1.0";
  std::string operating_system;  // this build's words when empty
  std::string architecture;
  uint32_t protocol_min = 2, protocol_max = 2;
  uint32_t journal_min = 1, journal_max = 4, journal_write = 4;
  // A package to describe in "download", with its URL.
  std::optional<std::filesystem::path> package;
  std::string package_url;
  std::string package_format = "tar.zst";
};

// The payload JSON of every regular file under `source` (sorted paths; executable when
// the owner may execute it).
Result<std::string> payload_of(const std::filesystem::path& source, const PayloadOptions& options);

// The compact signed manifest of `payload`, signed over the domain tag and the payload.
Result<std::string> sign(const crypto::Ed25519KeyPair& key, const std::string& payload);

// A tar.zst of the folder's files and folders, paths relative to it.
Result<void> pack(const std::filesystem::path& source, const std::filesystem::path& package);

}  // namespace kest::release_tool

namespace kest::release_tool {

// Fills `folder` with a release: the built `ksd` and `kest-sandbox` (in a sanitizer build,
// their copies without debug data), the runtime fixture of `variant` ("ok", "exit1",
// "sleep", "flood") as "ks-runtime/bin/ks", and the built "ksfs-fuse" (its copy without
// debug sections). Files are 0755.
Result<void> release_folder(const std::filesystem::path& binary_dir, const std::filesystem::path& folder,
                            const std::string& variant = "ok");

// Why no release can be made of this build's programs, if none can: the files that
// release_folder copies are larger together than a release may be.
std::optional<std::string> release_unfit(const std::filesystem::path& binary_dir);

}  // namespace kest::release_tool
