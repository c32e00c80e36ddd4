/*
 * Turns update and restart requests into small JSON intent files in the update directory, and
 * reads them back. A request is checked first, then written to a synced temporary file, moved to
 * its fixed name without replacing anything, made durable by a directory sync and only then
 * announced on standard output. An update that finds another waiting is refused, whereas a second
 * restart request merges into the first. On the reading side a restart request is claimed by
 * recording which executable saw it, so that a different executable can tell that the restart has
 * happened.
 */
#include "daemon_update/requests.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/crypto/random.h"
#include "base/encoding/utf8.h"
#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "daemon_update/download/url.h"
#include "daemon_update/files.h"
#include "main/release.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
using kest::json::Json;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

fs::path update_dir_of(const fs::path& state_dir) { return state_dir / "updates"; }

// A private temporary file beside the intents with `bytes`, synced; removed on drop unless kept.
struct Temporary {
  // Stays empty until the file has been created, so the destructor has nothing to remove after a
  // failed open.
  fs::path path;
  bool keep = false;
  ~Temporary() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// The name is ".tmp" plus six random characters. A collision is not retried: O_EXCL makes the open
// fail instead of writing into a file that belongs to another request.
kest::Result<> write_temporary(Temporary& temporary, const fs::path& update_dir, std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".tmp";
  for (auto b : kest::crypto::random_bytes(6)) name.push_back(kAlphabet[b % 62]);
  const auto path = update_dir / name;
  kest::files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return kest::fail_errno("create " + path.string());
  // Set only after the open succeeded. Set earlier, a collision would make the destructor delete
  // the other request's file.
  temporary.path = path;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop continues from what is done; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("write " + path.string());
    done += static_cast<size_t>(n);
  }
  // The content must reach the disk before the move, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return kest::fail_errno("fsync " + path.string());
  return {};
}

// Moves without replacing an existing file.
kest::Result<> move_new(const fs::path& from, const fs::path& to) {
  // The kernel checks for the target and moves in one step. With a separate existence check, two
  // requesters could both find the name free and one would overwrite the other.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return kest::fail_errno("move " + from.string() + " to " + to.string());
  return {};
}

Json executable_json(const Executable& e) { return Json{{"device", e.device}, {"inode", e.inode}}; }

// The view need not end in a NUL, hence fwrite with a length. The flush lets a process reading
// through a pipe see the line at once.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

kest::Result<Executable> Executable::at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kest::fail_errno("stat " + path.string());
  // A new program renamed over the same path has another inode, so this pair tells the two apart
  // where the path could not.
  return Executable{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

kest::Result<Executable> parse_executable(const Json& value) {
  auto reader = TRY(kest::json::Strict::object(value, "from"));
  Executable e;
  e.device = TRY(reader.required<uint64_t>("device"));
  e.inode = TRY(reader.required<uint64_t>("inode"));
  TRY(reader.finish());
  return e;
}

kest::Result<UpdateRequest> parse_update_request(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  auto reader = TRY(kest::json::Strict::object(value));
  // The source is read first because it decides what else is required: "configured" needs nothing
  // more, "local" needs both the release and the artifact.
  const auto source = TRY(reader.required<std::string>("source"));
  if (source == "configured") {
    TRY(reader.finish());
    return UpdateRequest(ConfiguredUpdate{});
  }
  if (source != "local") return kest::fail("unknown update source \"" + source + "\"");
  LocalUpdate local;
  // This only decodes the fields. No trust record is involved, so the signature still has to be
  // checked with validate_release before the release is relied on.
  local.release = TRY(read_signed_release(TRY(reader.required<Json>("release")), "release"));
  local.artifact = TRY(reader.required<std::string>("artifact"));
  TRY(reader.finish());
  return UpdateRequest(std::move(local));
}

// Two failures are kept apart: a trust.json that cannot be read counts as no feed configured,
// while one that reads but does not parse is invalid trust. The code is also added as context, so
// it shows in the error chain beside the cause.
kest::Result<Trust> read_trust(const fs::path& update_dir) {
  auto text = read_bounded(update_dir / "trust.json", 4096);
  if (!text)
    return kest::fail(std::move(text).error().context(std::string(kFeedUnconfigured)).set_code(std::string(kFeedUnconfigured)));
  auto trust = parse_trust(*text);
  if (!trust)
    return kest::fail(std::move(trust).error().context(std::string(kInvalidTrust)).set_code(std::string(kInvalidTrust)));
  return trust;
}

kest::Result<> write_request(const fs::path& update_dir, const UpdateRequest& request) {
  Json record = Json::object();
  if (const auto* local = std::get_if<LocalUpdate>(&request)) {
    // A Linux path may hold arbitrary bytes, but a JSON string must be valid Unicode, so such a
    // path is refused before anything is written.
    if (!kest::encoding::is_utf8(local->artifact)) return kest::fail("path contains invalid UTF-8 characters");
    record["source"] = "local";
    record["release"] = signed_release_json(local->release);
    record["artifact"] = local->artifact;
  } else {
    record["source"] = "configured";
  }
  const auto text = TRY(kest::json::dump(record));
  Temporary temporary;
  TRY(write_temporary(temporary, update_dir, text));
  // If update.json is still waiting, the move fails, the earlier request stays untouched and the
  // temporary file is removed on return.
  if (auto moved = move_new(temporary.path, update_dir / "update.json"); !moved)
    return kest::fail(std::move(moved).error().context(std::string(kAlreadyRequested)).set_code(std::string(kAlreadyRequested)));
  temporary.keep = true;
  // Makes the new name itself survive a crash. If the sync fails, the caller gets an error and no
  // line is printed, although update.json is already in place.
  TRY(kest::files::sync_directory(update_dir));
  print_line(kUpdateRequested);
  return {};
}

kest::Result<> request_update(const fs::path& state_dir, const fs::path& manifest, const fs::path& artifact) {
  // The artifact path is stored for another process to use, whose working directory may differ, so
  // a relative path would lose its meaning.
  if (!state_dir.is_absolute() || !artifact.is_absolute() || !manifest.is_absolute())
    return coded(kPathWithoutDirectory);
  const auto update_dir = update_dir_of(state_dir);
  TRY(private_directory(update_dir));
  // One MiB leaves ample room: the largest payload, 131072 bytes, takes 174764 characters in
  // base64.
  auto text = TRY(read_bounded(manifest, 1 << 20));
  auto release = TRY(parse_signed_release(text));
  const auto trust = TRY(read_trust(update_dir));
  // Validating here reports a bad manifest to the requester at once. The parsed result is dropped
  // and the signed bytes are passed on, so the signature can be checked again later. The artifact
  // is not opened; only its path is recorded.
  TRY(validate_release(release, trust, kOperatingSystem, kArchitecture));
  return write_request(update_dir, LocalUpdate{std::move(release), artifact.string()});
}

kest::Result<> request_configured_update(const fs::path& state_dir) {
  if (!state_dir.is_absolute()) return coded(kPathWithoutDirectory);
  const auto update_dir = update_dir_of(state_dir);
  TRY(private_directory(update_dir));
  const auto trust = TRY(read_trust(update_dir));
  if (!trust.release_url) return coded(kFeedUnconfigured);
  // Called only to reject an unusable URL early. The URL is not copied into the request, which
  // records just that the configured source is wanted.
  TRY(download::release_url(*trust.release_url));
  return write_request(update_dir, ConfiguredUpdate{});
}

kest::Result<> request_restart(const fs::path& state_dir) {
  if (!state_dir.is_absolute()) return coded(kPathWithoutDirectory);
  const auto update_dir = update_dir_of(state_dir);
  TRY(private_directory(update_dir));
  Temporary temporary;
  // A null "from" marks a request that no running executable has claimed yet; restart_due fills it
  // in.
  TRY(write_temporary(temporary, update_dir, "{\"from\":null}"));
  if (auto moved = move_new(temporary.path, update_dir / "restart.json"); !moved) {
    // A restart already waiting serves this request as well, so EEXIST counts as success and the
    // line below is still printed. The unused temporary file goes away with its owner.
    if (moved.error().sys_errno() != EEXIST) return moved;
  } else {
    temporary.keep = true;
    TRY(kest::files::sync_directory(update_dir));
  }
  print_line(kRestartRequested);
  return {};
}

kest::Result<> remove_intent(const fs::path& update_dir, std::string_view name) {
  const auto path = update_dir / std::string(name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return kest::fail_errno("remove " + path.string());
  }
  // Without the sync a crash could bring the removed intent back, and it would be acted on a
  // second time.
  if (auto synced = kest::files::sync_directory(update_dir); !synced)
    return kest::fail(std::move(synced).error().context("sync update intent"));
  return {};
}

kest::Result<bool> restart_due(const fs::path& update_dir, const Executable& running, StatusSlot& slot) {
  const auto path = update_dir / "restart.json";
  auto text = read_bounded(path, 4096);
  if (!text) {
    const int err = text.error().sys_errno();
    // A link met where links are not followed is set aside like any unusable file.
    if (err != 0 && err != ELOOP) return false;
    const auto rejected = update_dir / "restart.json.rejected";
    std::error_code ignored;
    // Clears an earlier rejected entry of whatever kind, since a rename cannot put a file in place
    // of a directory.
    fs::remove_all(rejected, ignored);
    fs::remove(rejected, ignored);
    std::string detail;
    if (::rename(path.c_str(), rejected.c_str()) == 0) {
      detail = "Restart request set aside as restart.json.rejected: " + text.error().chain();
    } else {
      detail = "Restart request ignored: " + text.error().chain() + "; " + kest::Error::from_errno("rename").chain();
    }
    TRY(publish_status(update_dir, slot, "error", 0, detail));
    return false;
  }
  // The lambda catches what TRY returns, so a parse error ends up in `request` instead of leaving
  // restart_due. The outcome is an error, an empty value for null, or the executable that claimed
  // the request.
  auto request = [&]() -> kest::Result<std::optional<Executable>> {
    auto value = TRY(kest::json::parse(*text));
    auto reader = TRY(kest::json::Strict::object(value));
    auto from = TRY(reader.nullable<Json>("from"));
    TRY(reader.finish());
    if (!from) return std::optional<Executable>();
    return std::optional<Executable>(TRY(parse_executable(*from)));
  }();
  if (request && *request) {
    // With a claim by device 5, inode 10, the restart remains due while that same file runs. Once
    // device 5, inode 11 is running, the restart has taken place, so the intent is removed and the
    // answer is false.
    if (**request == running) return true;
    TRY(remove_intent(update_dir, "restart.json"));
    return false;
  }
  // Reached for a null "from" and also for content that did not parse; both become a claim by the
  // running executable. The claim is written before true is returned, because a new executable
  // that still found null would ask for yet another restart.
  TRY(atomic_json(path, Json{{"from", executable_json(running)}}));
  return true;
}

std::optional<fs::path> bundled_host() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Only the directory of the link target is used. The check below follows links, so a link to a
  // regular file also counts, and any error there gives an empty result instead of an exception.
  const auto host = self.parent_path() / "KestHost";
  if (!fs::is_regular_file(host, ec) || ec) return std::nullopt;
  return host;
}

}  // namespace ksd::daemon_update
