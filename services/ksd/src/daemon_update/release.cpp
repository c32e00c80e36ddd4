/*
 * Turns manifest and trust text into checked structures and decides whether a signed release may
 * be used on this machine. The parse functions settle only keys and types; ranges, paths and
 * required programs are judged in validate_release. That function verifies the signature over the
 * raw payload bytes before it parses them, so the payload is carried as bytes and is not rebuilt
 * from JSON. The first rule that fails decides the error code.
 */
#include "daemon_update/release.h"

#include <array>
#include <set>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "daemon_update/files.h"

namespace ksd::daemon_update {
namespace {

using kest::json::Json;
using kest::json::Strict;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

// The value is fetched as plain JSON so that decode_bytes can report both a wrong type and bad
// base64 under the field's full name.
kest::Result<std::vector<uint8_t>> bytes_field(Strict& reader, std::string_view key) {
  auto value = TRY(reader.required<Json>(key));
  return decode_bytes(value, reader.name_of(key));
}

// A control character of Unicode category Cc: U+0000 to U+001F, U+007F to U+009F.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // UTF-8 writes U+0080 to U+009F as 0xC2 followed by 0x80 to 0x9F, so the second byte decides.
    // 0xC2 0xA0, the no-break space, passes, and a 0xC2 at the very end of the text is not looked
    // past.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Path text with only plain names (repeated and trailing slashes, inner "." ignored).
bool plain_path(std::string_view path) {
  // The length is counted in bytes, not characters.
  if (path.empty() || path.size() > 240) return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  bool first = true;
  size_t start = 0;
  // "a//b/" gives the names "a", "", "b" and "", and passes with the empty ones skipped. "./a"
  // fails because the dot comes before any real name, while "a/./b" passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == "..") return false;
    if (name == ".") {
      if (first) return false;
      continue;
    }
    first = false;
  }
  return true;
}

// The comparison is by exact text. A spelling such as "ks-runtime//bin/ks" gets through plain_path
// but matches nothing here, so an accepted release holds only the listed spellings.
bool allowed_file(std::string_view path) {
  static constexpr std::array kAllowed{kDaemonFile, kFilesystemClientFile, kRuntimeFile,
                                       kSandboxFile, kFilesystemFile,     kHostFile};
  for (auto name : kAllowed)
    if (path == name) return true;
  return false;
}

// A file that is listed without the executable flag counts as absent.
bool listed_executable(const Release& release, std::string_view path) {
  for (const auto& file : release.files)
    if (file.path == path && file.executable) return true;
  return false;
}

kest::Result<ReleaseFile> read_file(const Json& value, std::string_view name) {
  auto reader = TRY(Strict::object(value, std::string(name)));
  ReleaseFile file;
  file.path = TRY(reader.required<std::string>("path"));
  file.size = TRY(reader.required<uint64_t>("size"));
  file.sha256 = TRY(bytes_field(reader, "sha256"));
  file.executable = TRY(reader.required<bool>("executable"));
  // Comes after the last key has been read, because finish() settles whether the object held
  // anything beyond the keys asked for.
  TRY(reader.finish());
  return file;
}

// Only the shape is settled here. validate_release does not judge the URL, size, digest length or
// format, so whoever uses the download has to.
kest::Result<ReleaseDownload> read_download(const Json& value, std::string_view name) {
  auto reader = TRY(Strict::object(value, std::string(name)));
  ReleaseDownload download;
  download.url = TRY(reader.required<std::string>("url"));
  download.size = TRY(reader.required<uint64_t>("size"));
  download.sha256 = TRY(bytes_field(reader, "sha256"));
  download.format = TRY(reader.required<std::string>("format"));
  TRY(reader.finish());
  return download;
}

}  // namespace

// The pointer leads into files, so it holds only while this release lives and its list is
// unchanged. Null means that no entry has exactly this path.
const ReleaseFile* Release::file(std::string_view path) const {
  for (const auto& entry : files)
    if (entry.path == path) return &entry;
  return nullptr;
}

// Only canonical base64 is accepted, so each byte string has a single accepted spelling. The key
// is named in the error, the value is not.
kest::Result<std::vector<uint8_t>> decode_bytes(const Json& value, std::string_view name) {
  auto text = TRY(kest::json::as<std::string>(value, name));
  auto bytes = kest::encoding::base64_decode(text);
  if (!bytes) return kest::fail("key \"" + std::string(name) + "\" is not canonical base64");
  return std::move(*bytes);
}

std::string encode_bytes(std::span<const uint8_t> bytes) { return kest::encoding::base64_encode(bytes); }

kest::Result<SignedRelease> read_signed_release(const Json& value, std::string_view name) {
  auto reader = TRY(Strict::object(value, std::string(name)));
  SignedRelease release;
  release.payload = TRY(bytes_field(reader, "payload"));
  release.signature = TRY(bytes_field(reader, "signature"));
  TRY(reader.finish());
  return release;
}

kest::Result<SignedRelease> parse_signed_release(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  return read_signed_release(value);
}

Json signed_release_json(const SignedRelease& release) {
  Json out = Json::object();
  out["payload"] = encode_bytes(release.payload);
  out["signature"] = encode_bytes(release.signature);
  return out;
}

std::string write_signed_release(const SignedRelease& release) {
  // Base64 text is ASCII, so the compact dump cannot fail.
  return *kest::json::dump(signed_release_json(release));
}

// Checks keys and types only: a sequence of 0 or a reversed protocol range still parses. Call
// validate_release for a release that is to be trusted.
kest::Result<Release> parse_release(std::string_view payload) {
  auto value = TRY(kest::json::parse(payload));
  auto reader = TRY(Strict::object(value));
  Release release;
  release.sequence = TRY(reader.required<uint64_t>("sequence"));
  release.version = TRY(reader.required<std::string>("version"));
  release.operating_system = TRY(reader.required<std::string>("operating_system"));
  release.architecture = TRY(reader.required<std::string>("architecture"));
  release.protocol_min = TRY(reader.required<uint32_t>("protocol_min"));
  release.protocol_max = TRY(reader.required<uint32_t>("protocol_max"));
  release.journal_min = TRY(reader.required<uint32_t>("journal_min"));
  release.journal_max = TRY(reader.required<uint32_t>("journal_max"));
  release.journal_write = TRY(reader.required<uint32_t>("journal_write"));
  auto files = TRY(reader.required<Json>("files"));
  if (!files.is_array()) return kest::fail("key \"files\" must be an array");
  // The index goes into the name, so an error in the second entry speaks of "files[1]".
  for (size_t i = 0; i < files.size(); ++i)
    release.files.push_back(TRY(read_file(files[i], "files[" + std::to_string(i) + "]")));
  // A null download leaves the field empty, which is a valid release without a package to fetch.
  if (auto download = TRY(reader.nullable<Json>("download")))
    release.download = TRY(read_download(*download, "download"));
  TRY(reader.finish());
  return release;
}

// The key's length is not checked here; validate_release refuses one that is not 32 bytes. Both
// the team and the release URL may be null.
kest::Result<Trust> parse_trust(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  auto reader = TRY(Strict::object(value));
  Trust trust;
  trust.public_key = TRY(bytes_field(reader, "public_key"));
  trust.team_id = TRY(reader.nullable<std::string>("team_id"));
  trust.release_url = TRY(reader.nullable<std::string>("release_url"));
  TRY(reader.finish());
  return trust;
}

// The id is the SHA-256 of the payload alone, as 64 hex digits. The signature plays no part, so
// the same payload signed with another key keeps its id, and a change of one byte gives a new one.
std::string release_id(std::span<const uint8_t> payload) {
  const auto digest = kest::crypto::sha256(payload);
  return kest::encoding::hex(digest);
}

kest::Result<Release> validate_release(const SignedRelease& signed_release, const Trust& trust,
                                       std::string_view operating_system, std::string_view architecture) {
  // The sizes come first, so an oversized payload is refused before it is copied and hashed, and
  // the verifier gets a 64-byte signature and a 32-byte key.
  if (signed_release.payload.size() > kPayloadLimit || signed_release.signature.size() != 64 ||
      trust.public_key.size() != 32)
    return coded(kInvalidSignature);
  // The signature covers the tag followed by the payload. A signature made with the same key over
  // the bare payload, or under another tag, does not verify; a signer has to prepend the same
  // bytes.
  std::vector<uint8_t> message(kReleaseDomainTag.begin(), kReleaseDomainTag.end());
  message.insert(message.end(), signed_release.payload.begin(), signed_release.payload.end());
  if (!kest::crypto::ed25519_verify(trust.public_key, message, signed_release.signature))
    return coded(kInvalidSignature);

  // A view of the same bytes that were just verified, with no copy in between.
  const std::string_view text(reinterpret_cast<const char*>(signed_release.payload.data()),
                              signed_release.payload.size());
  auto release = TRY(parse_release(text));

  // Sequence 0 is never valid. The version takes 1 to 64 bytes and no control characters.
  if (release.sequence == 0 || release.version.empty() || release.version.size() > 64 ||
      has_control(release.version))
    return coded(kInvalidVersion);
  if (release.operating_system != operating_system || release.architecture != architecture)
    return coded(kPlatformMismatch);
  // The release must cover protocol 2: the ranges 1 to 2 and 2 to 5 pass, while 1 to 1 and 3 to 4
  // are refused.
  if ((release.protocol_min != 1 && release.protocol_min != 2) || release.protocol_max < 2 ||
      release.protocol_max > 65535)
    return coded(kProtocolUnsupported);
  // The version it writes must lie within the range it reads. Minimum 1, write 3 and maximum 4
  // pass; write 5 with maximum 4 is refused, since the release could not read its own journal.
  if (!(1 <= release.journal_min && release.journal_min <= release.journal_write &&
        release.journal_write <= release.journal_max && release.journal_max <= 65535))
    return coded(kJournalUnsupported);
  if (release.files.empty() || release.files.size() > kReleaseFileLimit) return coded(kReleaseFileLimitCode);

  // The set holds views into release.files, so the list must not change while the set is in use.
  std::set<std::string_view> seen;
  uint64_t total = 0;
  for (const auto& file : release.files) {
    if (!plain_path(file.path)) return coded(kPathEscape);
    // insert reports false for a path seen before, so a duplicate is refused even if both entries
    // are identical.
    if (!seen.insert(file.path).second || file.sha256.size() != 32) return coded(kInvalidReleaseFile);
    if (!allowed_file(file.path)) return coded(kUnexpectedReleaseFile);
    // Written as a subtraction so that a huge size cannot wrap the sum. The total never exceeds
    // the limit, so the difference cannot wrap either: with 10 bytes left, a file of 10 passes and
    // one of 11 is refused.
    if (file.size > kReleaseSizeLimit - total) return coded(kReleaseFileLimitCode);
    total += file.size;
  }
  // These three must be present and executable, each with a code of its own. The other allowed
  // files are optional at this point, the runtime among them, though check_runtime needs it on
  // disk.
  if (!listed_executable(release, kDaemonFile)) return coded(kExecutableMissing);
  if (!listed_executable(release, kFilesystemClientFile)) return coded(kKsfsClientMissing);
  if (!listed_executable(release, kSandboxFile)) return coded(kSandboxMissing);
  return release;
}

}  // namespace ksd::daemon_update
