/*
 * Checks a command's words against a table of shapes, parses the drive's identifier and hands it
 * to one function per command. These functions work through the drive's records in the mailbox,
 * through NativeMount for mounts and the journal, and through ReadOnlyRepair. They pass errors up
 * as kest::Result, and finish turns the result into the exit status; remove computes its own,
 * because it tells a refusal the user can act on from other failures. The shape check must come
 * first: the dispatch in run indexes the words without testing their number again.
 */
#include "file_system_commands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "drive_configuration.h"
#include "drive_keychain.h"
#include "drive_records.h"
#include "drive_repair.h"
#include "drive_resource.h"
#include "follow.h"
#include "host_error.h"
#include "mailbox.h"
#include "native_mount.h"
#include "read_only_repair.h"

namespace kest_drive::host {
namespace {

using kest::encoding::Uuid;
using Record = DriveKeychain::Record;

constexpr std::string_view kEjecting = "Ejecting Kest drive\u2026";
constexpr std::string_view kRemoving = "Removing Kest drive\u2026";

// The shapes the commands take: the word and the numbers of words allowed, the command
// word counted.
struct Shape {
  std::string_view word;
  // A 0 means there is no second count. It can never match, because shaped has already turned away
  // an empty list and n is at least 1.
  int counts[2];
};
constexpr Shape kShapes[] = {
    {"--configure", {1, 2}},      {"--refresh", {2, 0}},        {"--follow", {1, 0}},
    {"--trim", {2, 0}},           {"--inspect", {2, 0}},        {"--eject-network", {2, 3}},
    {"--prepare-mount", {2, 0}},  {"--repair-read-only", {2, 0}}, {"--repair", {3, 0}},
    {"--repair-state", {2, 0}},
};

bool shaped(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& word = words[0];
  const int n = static_cast<int>(words.size());
  // Kept out of the table because the third word must be checked as well as the count: "--remove
  // ID", "--remove ID --force" and "--remove ID --discard-kept WORD" pass, while "--remove ID
  // --discard-kept" alone does not.
  if (word == "--remove")
    return n == 2 || (n == 3 && words[2] == "--force") || (n == 4 && words[2] == "--discard-kept");
  for (const auto& shape : kShapes)
    if (word == shape.word) return n == shape.counts[0] || n == shape.counts[1];
  return false;
}

int failed(const kest::Error& error) {
  write_all(2, failure_line(error) + "\n");
  return 2;
}

DriveKeychain keychain() { return DriveKeychain(); }

// KestFileSystem beside this program.
std::filesystem::path file_system_program() {
  // The kernel's link names the running executable, so neither the working directory nor the way
  // the program was called matters.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/nonexistent/KestFileSystem";
  return self.parent_path() / "KestFileSystem";
}

std::filesystem::path request_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, as it would name a different folder for each working directory.
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

NativeMount native_mount() {
  NativeMountOptions options;
  options.keychain = keychain();
  options.program = file_system_program();
  options.request_folder = request_folder();
  // Without a data folder the option keeps its default.
  if (auto data = data_folder()) options.lock_folder = *data / "Kest" / "DriveRequests";
  return NativeMount(std::move(options));
}

// The configuration on standard input. One that does not decode is told by a fixed text:
// the JSON reader's words could quote the token.
kest::Result<DriveConfiguration> input() {
  auto read = DriveConfiguration::input(0);
  if (read) return std::move(*read);
  // An error with an errno is passed on by its number alone; the fixed text below covers the rest.
  if (read.error().sys_errno() != 0) return kest::fail(posix(read.error().sys_errno()));
  return kest::fail(own(kConfigurationDomain, 1, "The drive configuration is not a readable configuration."));
}

// `err` is what an unreadable identifier reports. The refresh command passes ENOENT, so a
// malformed identifier and a drive without a stored configuration look the same to its caller.
kest::Result<Uuid> identifier(const std::string& word, int err = EINVAL) {
  auto id = Uuid::parse(word);
  if (!id) return kest::fail(posix(err));
  return *id;
}

kest::Result<void> configure(const std::optional<Uuid>& given) {
  Uuid id = given ? *given : Uuid::random();
  if (given) {
    // A given drive must not be mounted while its configuration is replaced. This is settled
    // before standard input is read; a new random identifier needs no such check.
    auto mounted = TRY(NativeMount::point(NativeMount::resource(id)));
    if (mounted) return kest::fail(posix(EBUSY));
  }
  auto configuration = TRY(input());
  TRY(save_record(keychain(), configuration, Record::network, id));
  // Printed after the save, so a caller that reads an identifier here can count on a stored
  // configuration. An identifier the caller gave is not repeated.
  if (!given) write_all(1, upper(id) + "\n");
  return {};
}

// Replaces the configuration of a drive that may be mounted. The volume's credential refresh
// rereads it every few seconds, so saving the record is enough to hand over a new token.
kest::Result<void> refresh(const Uuid& id) {
  auto stored = TRY(read_record<DriveConfiguration>(keychain(), Record::network, id));
  if (!stored) return kest::fail(posix(ENOENT));
  if (auto valid = stored->validate(); !valid) return kest::fail(posix(EINVAL));
  auto fresh = TRY(input());
  // The new configuration must have the same shape as the stored one, which was itself validated
  // above; otherwise nothing is saved and the old record stays.
  if (!fresh.same_shape(*stored)) return kest::fail(posix(EINVAL));
  TRY(fresh.validate());
  return save_record(keychain(), fresh, Record::network, id);
}

kest::Result<void> journal(std::string_view job, const Uuid& id) {
  auto answer = TRY(native_mount().journal(job, id));
  // "trim" succeeds silently; the answer is printed for "inspect" alone.
  if (job == "inspect") {
    auto text = kest::json::dump(answer.to_json());
    if (!text) return kest::fail(posix(EIO));
    write_all(1, *text + "\n");
  }
  return {};
}

kest::Result<void> eject_network(const Uuid& id, const std::optional<std::string>& at) {
  write_all(2, std::string(kEjecting) + "\n");
  const std::string url = NativeMount::resource(id);
  std::optional<std::filesystem::path> point;
  if (at) {
    std::error_code ec;
    // Makes the path absolute without needing it to exist; if that fails, the path is used as
    // typed.
    point = std::filesystem::absolute(*at, ec);
    if (ec) point = *at;
  } else {
    point = TRY(NativeMount::point(url));
  }
  // A drive with no mount point found has nothing to eject, and the command succeeds.
  if (point) TRY(NativeMount::eject(url, *point));
  return {};
}

// Deletes the drive's records and then its repair mount point.
kest::Result<void> forget(const Uuid& id) {
  // If this fails, the mount point is left in place and the error is returned.
  TRY(delete_records(keychain(), id));
  return ReadOnlyRepair::remove_mount_point(id);
}

int remove(const Uuid& id, DriveRemovalForce force, const std::optional<std::string>& kept) {
  // A lambda, so that TRY can leave the sequence early with an error while the code below still
  // decides about the records and the exit status.
  auto removed = [&]() -> kest::Result<void> {
    const std::string url = NativeMount::resource(id);
    auto point = TRY(NativeMount::point(url));
    if (point) {
      write_all(2, std::string(kEjecting) + "\n");
      TRY(NativeMount::eject(url, *point));
    }
    write_all(2, std::string(kRemoving) + "\n");
    TRY(native_mount().remove(id, force, kept));
    return {};
  }();
  // After a successful removal the outcome becomes that of forget, so records that cannot be
  // deleted fail the command. With --force the records go even when ejecting or removing failed,
  // and the first error is still the one reported.
  if (removed) removed = forget(id);
  else if (force == DriveRemovalForce::all) (void)forget(id);
  if (removed) return 0;
  if (auto reason = removal_reason(removed.error())) {
    write_all(2, "Kest drive not removed: " + description(removed.error()) + " " + advice(*reason, id) + "\n");
    return 1;
  }
  return failed(removed.error());
}

kest::Result<void> repair(const Uuid& id, const std::string& at) {
  // The lease is taken before the ready line is written, so whoever waits for that line knows the
  // controller holds it.
  ReadOnlyRepair::State state{id, TRY(ReadOnlyRepair::Lease::take(id)), std::nullopt, {}};
  std::error_code ec;
  std::filesystem::path point = std::filesystem::absolute(at, ec);
  if (ec) point = at;
  write_all(1, "Repair controller ready\n");
  const DriveKeychain box = keychain();
  // Ends when a step fails: TRY then returns its error. Otherwise it runs until the process is
  // ended.
  for (;;) {
    TRY(state.step(box, point));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

kest::Result<void> repair_state(const Uuid& id) {
  auto stored = TRY(read_record<DriveRepairRequests>(keychain(), Record::repair_requests, id));
  if (!stored) {
    // No record prints "null", which a reader can tell from a record whose list of requests is
    // empty. Neither form ends in a newline.
    write_all(1, "null");
    return {};
  }
  auto text = kest::json::dump(stored->to_json());
  if (!text) return kest::fail(posix(EIO));
  write_all(1, *text);
  return {};
}

int finish(const kest::Result<void>& result) { return result ? 0 : failed(result.error()); }

}  // namespace

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A pipe may take part of the text, so the loop goes on with the remainder and repeats an
    // interrupted call. Any other error ends it without a report to the caller.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int main_entry(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != "--filesystem") {
    write_all(2, std::string(kUsage) + "\n");
    return 64;
  }
  return run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

int run(const std::vector<std::string>& words) {
  if (!shaped(words)) return failed(posix(EINVAL));
  const std::string& word = words[0];
  // This and the bare configure command are the one-word shapes, so they must be handled before
  // words[1] is read.
  if (word == "--follow") return follow(keychain());
  if (word == "--configure" && words.size() == 1) return finish(configure(std::nullopt));

  auto id = identifier(words[1], word == "--refresh" ? ENOENT : EINVAL);
  if (!id) return failed(id.error());
  if (word == "--configure") return finish(configure(*id));
  if (word == "--refresh") return finish(refresh(*id));
  // Dropping the two dashes gives the job's name: "--trim" becomes "trim".
  if (word == "--trim" || word == "--inspect") return finish(journal(std::string_view(word).substr(2), *id));
  if (word == "--eject-network")
    return finish(eject_network(*id, words.size() == 3 ? std::optional<std::string>(words[2]) : std::nullopt));
  if (word == "--remove") {
    // The shape check has already matched the third word, so the count alone tells the forms
    // apart.
    if (words.size() == 3) return remove(*id, DriveRemovalForce::all, std::nullopt);
    if (words.size() == 4) return remove(*id, DriveRemovalForce::kept, words[3]);
    return remove(*id, DriveRemovalForce::none, std::nullopt);
  }
  if (word == "--prepare-mount") return finish(ReadOnlyRepair::prepare(keychain(), *id));
  if (word == "--repair-read-only") return finish(ReadOnlyRepair::run(keychain(), *id));
  if (word == "--repair") return finish(repair(*id, words[2]));
  if (word == "--repair-state") return finish(repair_state(*id));
  // Reached if a shape is added to the table without a branch here.
  return failed(posix(EINVAL));
}

}  // namespace kest_drive::host
