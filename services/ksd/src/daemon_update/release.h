// Signed release manifests: the records, their base64 byte fields, the release id and the
// validation of a manifest against the trust record and this machine. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "daemon_update/files.h"

namespace ksd::daemon_update {

// The bytes signed are this tag (22 printable characters and a NUL) followed by the
// payload. The signing tool uses the same constant.
inline constexpr std::string_view kReleaseDomainTag{"kest-release-manifest1\0", 23};

inline constexpr size_t kPayloadLimit = 131072;
inline constexpr size_t kReleaseFileLimit = 256;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build's programs are several times larger than a release's, even without
// their debug data; such a build makes no real release, and its own test releases fit.
inline constexpr uint64_t kReleaseSizeLimit = uint64_t{1} << 30;
#else
inline constexpr uint64_t kReleaseSizeLimit = 268435456;
#endif
inline constexpr uint32_t kProtocolVersion = 2;

// Release file layout on this system: every file sits at the payload's root.
inline constexpr std::string_view kDaemonFile = "ksd";
inline constexpr std::string_view kFilesystemClientFile = "ksfs-fuse";
inline constexpr std::string_view kRuntimeFile = "ks-runtime/bin/ks";
inline constexpr std::string_view kSandboxFile = "kest-sandbox";
inline constexpr std::string_view kFilesystemFile = "KestFileSystem";
inline constexpr std::string_view kHostFile = "KestHost";

inline constexpr std::string_view kInvalidSignature = "INVALID_RELEASE_SIGNATURE";
inline constexpr std::string_view kInvalidVersion = "INVALID_RELEASE_VERSION";
inline constexpr std::string_view kPlatformMismatch = "RELEASE_PLATFORM_MISMATCH";
inline constexpr std::string_view kProtocolUnsupported = "RELEASE_PROTOCOL_UNSUPPORTED";
inline constexpr std::string_view kJournalUnsupported = "RELEASE_JOURNAL_UNSUPPORTED";
inline constexpr std::string_view kReleaseFileLimitCode = "RELEASE_FILE_LIMIT";
inline constexpr std::string_view kInvalidReleaseFile = "INVALID_RELEASE_FILE";
inline constexpr std::string_view kUnexpectedReleaseFile = "UNEXPECTED_RELEASE_FILE";
inline constexpr std::string_view kExecutableMissing = "RELEASE_EXECUTABLE_MISSING";
inline constexpr std::string_view kKsfsClientMissing = "RELEASE_KSFS_CLIENT_MISSING";
inline constexpr std::string_view kSandboxMissing = "RELEASE_SANDBOX_MISSING";

struct ReleaseFile {
  std::string path;
  uint64_t size = 0;
  std::vector<uint8_t> sha256;
  bool executable = false;
};

struct ReleaseDownload {
  std::string url;
  uint64_t size = 0;
  std::vector<uint8_t> sha256;
  std::string format;
};

struct Release {
  uint64_t sequence = 0;
  std::string version;
  std::string operating_system;
  std::string architecture;
  uint32_t protocol_min = 0;
  uint32_t protocol_max = 0;
  uint32_t journal_min = 0;
  uint32_t journal_max = 0;
  uint32_t journal_write = 0;
  std::vector<ReleaseFile> files;
  std::optional<ReleaseDownload> download;

  // The entry with exactly this path, or nullptr.
  const ReleaseFile* file(std::string_view path) const;
};

struct SignedRelease {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> signature;
};

struct Trust {
  std::vector<uint8_t> public_key;
  std::optional<std::string> team_id;
  std::optional<std::string> release_url;
};

// Byte fields: standard base64 with canonical padding.
kest::Result<std::vector<uint8_t>> decode_bytes(const kest::json::Json& value, std::string_view name);
std::string encode_bytes(std::span<const uint8_t> bytes);

kest::Result<SignedRelease> read_signed_release(const kest::json::Json& value, std::string_view name = "");
kest::Result<SignedRelease> parse_signed_release(std::string_view text);
// The compact form: {"payload":"…","signature":"…"}.
std::string write_signed_release(const SignedRelease& release);
kest::json::Json signed_release_json(const SignedRelease& release);

kest::Result<Release> parse_release(std::string_view payload);
kest::Result<Trust> parse_trust(std::string_view text);

// 64 lower-case hexadecimal digits of the payload's SHA-256.
std::string release_id(std::span<const uint8_t> payload);

// The release, once the signature over tag and payload verifies with the trust record's
// key and the payload fits this platform and the version, path, count and size rules.
kest::Result<Release> validate_release(const SignedRelease& release, const Trust& trust,
                                       std::string_view operating_system, std::string_view architecture);

}  // namespace ksd::daemon_update
