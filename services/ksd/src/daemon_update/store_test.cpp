// The release store with real release folders: the built daemon and sandbox launcher and
// the runtime fixtures, signed by the project's signing tool.
#include "daemon_update/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "daemon_update/platform.h"
#include "release_tool.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
namespace tool = kest::release_tool;
using namespace std::chrono_literals;

// KEST_BINARY_DIR must be set, because getenv gives null otherwise and a path cannot be built from
// null.
fs::path binary_dir() { return std::getenv("KEST_BINARY_DIR"); }

// Describes a link itself, not its target. The mask drops the file type but keeps the set-user-id
// bits, so a regular file's 0100600 becomes 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The limit is 1 GiB, since whole program files are compared; the cast makes the shift 64 bits
// wide.
std::string read(const fs::path& path) { return *kest::files::read_bounded(path, uint64_t{1} << 30); }

// True while any process runs a program from under `folder`.
bool runs_from(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries that are not processes, and processes that have ended or may not be inspected, give
    // an error and are skipped.
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    // A prefix match also finds a program whose file was already deleted, because Linux appends "
    // (deleted)" to the link's text.
    if (!ec && exe.string().rfind(folder.string(), 0) == 0) return true;
  }
  return false;
}

// Each test gets a new key, the trust record that goes with it and a root that does not exist yet,
// so opening the store has to create it.
class KsdUpdateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(*kest::files::TemporaryDirectory::create());
    root_ = dir_->path() / "updates";
    auto key = tool::keygen(dir_->path());
    ASSERT_TRUE(key);
    key_.emplace(*key);
    trust_ = *parse_trust(read(dir_->path() / "trust.json"));
  }
  // A release folder of `variant` and its signed manifest.
  fs::path folder(const std::string& name, const std::string& variant = "ok") {
    const auto path = dir_->path() / name;
    EXPECT_TRUE(tool::release_folder(binary_dir(), path, variant));
    return path;
  }
  // Describes the folder as it is at the time of the call. Files changed after signing fail the
  // digest check, while files changed before signing pass it and reach the later checks. All three
  // journal fields get the same version.
  SignedRelease sign(const fs::path& source, uint64_t sequence, uint32_t journal = 4) {
    tool::PayloadOptions options;
    options.sequence = sequence;
    options.journal_min = journal;
    options.journal_max = journal;
    options.journal_write = journal;
    auto payload = tool::payload_of(source, options);
    if (!payload) {
      ADD_FAILURE() << payload.error().chain();
      return {};
    }
    return *parse_signed_release(*tool::sign(*key_, *payload));
  }
  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path root_;
  std::optional<kest::crypto::Ed25519KeyPair> key_;
  Trust trust_;
};

TEST_F(KsdUpdateStore, OneStoreAtATime) {
  auto first = UpdateStore::open(root_);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(root_ / "update.lock"), 0600u);
  EXPECT_EQ(mode_of(root_ / "releases"), 0700u);
  // flock locks belong to the open file and not to the process, so a second open conflicts even
  // within this one test.
  auto second = UpdateStore::open(root_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), kAlreadyRunning);
  // Overwriting the result destroys the store it held, which closes the lock file and releases the
  // lock.
  first = kest::fail("dropped");
  EXPECT_TRUE(UpdateStore::open(root_));
  EXPECT_EQ(UpdateStore::open("relative/updates").error().code(), kPathWithoutDirectory);
}

// Takes one release through staging, beginning and rollback, then a second through to
// confirmation, checking after each step which calls are still refused.
TEST_F(KsdUpdateStore, StagesBeginsConfirmsAndRollsBack) {
  if (auto unfit = tool::release_unfit(binary_dir())) GTEST_SKIP() << *unfit;
  auto store = *UpdateStore::open(root_);
  EXPECT_FALSE(*store.selection());
  const auto source = folder("one");
  const auto manifest = sign(source, 5);
  auto staged = store.stage(manifest, source, trust_);
  ASSERT_TRUE(staged) << staged.error().chain();
  EXPECT_EQ(staged->id, release_id(manifest.payload));
  const auto stored = store.releases() / staged->id;
  EXPECT_EQ(read(stored / "manifest.json"), write_signed_release(manifest));
  EXPECT_EQ(mode_of(stored / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(stored / "payload"), 0700u);
  // Executables are stored readable and runnable by their owner but not writable, whatever mode
  // the source had.
  EXPECT_EQ(mode_of(stored / "payload/ksd"), 0500u);
  EXPECT_EQ(read(stored / "payload/ksd"), read(source / "ksd"));
  // The working-tree tool beside the daemon, the real program: it answers its usage.
  EXPECT_EQ(mode_of(stored / "payload/ksfs-fuse"), 0500u);
  EXPECT_EQ(read(stored / "payload/ksfs-fuse"), read(source / "ksfs-fuse"));
  const int usage = std::system(("'" + (stored / "payload/ksfs-fuse").string() + "' 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(usage) && WEXITSTATUS(usage) == 64) << usage;
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_NE(entry.path().filename().string().rfind("stage-", 0), 0u) << "staging folder left behind";

  // Staged again: the same id, the stored copy kept.
  auto again = store.stage(manifest, source, trust_);
  // Nothing has been begun, so pruning first removes the earlier copy and staging then puts an
  // identical one under the same id.
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->id, staged->id);

  ASSERT_TRUE(store.begin(*staged, 4));
  const auto text = read(root_ / "selection.json");
  // With no earlier selection, "bundled" is recorded as the previous release, which gives the
  // rollback below somewhere to go.
  EXPECT_EQ(text, "{\"current\":\"" + staged->id + "\",\"previous\":\"bundled\",\"highest_sequence\":5,\"pending\":true}");
  EXPECT_EQ(mode_of(root_ / "selection.json"), 0600u);
  // The pending check comes before the sequence check; otherwise the repeated sequence 5 would be
  // reported as a replay.
  EXPECT_EQ(store.begin(*staged, 4).error().code(), kHealthPending);
  EXPECT_EQ(store.confirm("other").error().code(), kIdChanged);
  EXPECT_TRUE(store.selection()->value().pending);
  // The bundled release reads journals only up to version 4. The refusal writes nothing, so the
  // rollback with 4 still finds a pending selection.
  EXPECT_EQ(store.rollback(5).error().code(), kRollbackJournal);
  ASSERT_TRUE(store.rollback(4));
  auto selection = **store.selection();
  EXPECT_EQ(selection.current, kBundled);
  EXPECT_FALSE(selection.previous);
  EXPECT_FALSE(selection.pending);
  EXPECT_EQ(selection.highest_sequence, 5u);
  // A release rolled back is never begun again.
  EXPECT_EQ(store.begin(*staged, 4).error().code(), kReplay);
  // A selection still exists after the rollback but is not pending, so the code is kIdChanged and
  // not kNotPending.
  EXPECT_EQ(store.confirm(staged->id).error().code(), kIdChanged);

  // A later release goes through to confirmed; its predecessor is the bundled one.
  const auto two = folder("two");
  auto next = store.stage(sign(two, 6), two, trust_);
  ASSERT_TRUE(next) << next.error().chain();
  // The rolled-back release was neither current nor previous: pruned.
  EXPECT_FALSE(fs::exists(stored));
  // The release supports only journal 4, so a present version of 3 is outside its range.
  EXPECT_EQ(store.begin(*next, 3).error().code(), kJournalTransition);
  ASSERT_TRUE(store.begin(*next, 4));
  ASSERT_TRUE(store.confirm(next->id));
  selection = **store.selection();
  EXPECT_EQ(selection.current, next->id);
  EXPECT_EQ(selection.previous, std::optional<std::string>(std::string(kBundled)));
  EXPECT_FALSE(selection.pending);
  // Confirming cleared the pending flag, so the recorded previous release can no longer be
  // returned to.
  EXPECT_EQ(store.rollback(4).error().code(), kNotPending);
}

// Here the previous release is a stored one, so rollback takes its journal range from the manifest
// on disk and not from the bundled limits.
TEST_F(KsdUpdateStore, RollbackToAStoredRelease) {
  if (auto unfit = tool::release_unfit(binary_dir())) GTEST_SKIP() << *unfit;
  auto store = *UpdateStore::open(root_);
  const auto one = folder("one");
  auto staged_first = store.stage(sign(one, 1, 2), one, trust_);
  ASSERT_TRUE(staged_first) << staged_first.error().chain();
  const auto& first = *staged_first;
  ASSERT_TRUE(store.begin(first, 2));
  ASSERT_TRUE(store.confirm(first.id));
  const auto two = folder("two");
  ASSERT_TRUE(fs::exists(two / "ksd"));
  std::ofstream(two / "KestHost") << "host";
  ::chmod((two / "KestHost").c_str(), 0644);
  // The first release is current at this point, so pruning keeps it and the later rollback can
  // read it.
  auto staged_second = store.stage(sign(two, 2, 2), two, trust_);
  ASSERT_TRUE(staged_second) << staged_second.error().chain();
  const auto& second = *staged_second;
  ASSERT_TRUE(store.begin(second, 2));
  // The first release was signed for journal 2 alone. Version 3 would suit the bundled release, so
  // this refusal shows that the stored manifest decides.
  EXPECT_EQ(store.rollback(3).error().code(), kRollbackJournal);
  ASSERT_TRUE(store.rollback(2));
  EXPECT_EQ(store.selection()->value().current, first.id);
}

// Changes the source, the releases folder and a stored manifest in turn, undoing the first two so
// that each error has a single cause.
TEST_F(KsdUpdateStore, RefusesChangedFilesAndStrayEntries) {
  if (auto unfit = tool::release_unfit(binary_dir())) GTEST_SKIP() << *unfit;
  auto store = *UpdateStore::open(root_);
  const auto source = folder("one");
  const auto manifest = sign(source, 1);
  const auto original = read(source / "ksd");
  // Makes the file writable before replacing its content, because opening it for writing depends
  // on its mode.
  auto rewrite = [&](const std::string& bytes) {
    ::chmod((source / "ksd").c_str(), 0755);
    std::ofstream(source / "ksd", std::ios::binary | std::ios::trunc) << bytes;
  };
  // One byte short reads without trouble and then fails the size comparison.
  rewrite(original.substr(0, original.size() - 1));
  EXPECT_EQ(store.stage(manifest, source, trust_).error().code(), kDigestMismatch);
  // One byte too many goes past the read limit, so a different code comes back before any digest
  // is computed.
  rewrite(original + "x");
  EXPECT_EQ(store.stage(manifest, source, trust_).error().code(), kFileLimit);
  // The length is right this time, so only the digest can tell the difference.
  rewrite(std::string(original.size(), 'x'));
  EXPECT_EQ(store.stage(manifest, source, trust_).error().code(), kDigestMismatch);
  rewrite(original);

  // A file named like a release id is not a release directory; other names survive.
  const std::string stray(64, 'a');
  std::ofstream(store.releases() / stray) << "";
  std::ofstream(store.releases() / "notes") << "";
  EXPECT_EQ(store.stage(manifest, source, trust_).error().code(), kInvalidReleaseDirectory);
  fs::remove(store.releases() / stray);
  auto staged = store.stage(manifest, source, trust_);
  ASSERT_TRUE(staged) << staged.error().chain();
  EXPECT_TRUE(fs::exists(store.releases() / "notes"));

  // A stored manifest changed on disk is a conflict and stays as it was.
  ASSERT_TRUE(store.begin(*staged, 4));
  const auto stored = store.releases() / staged->id / "manifest.json";
  std::ofstream(stored, std::ios::trunc) << "{}";
  EXPECT_EQ(store.stage(manifest, source, trust_).error().code(), kIdConflict);
  EXPECT_EQ(read(stored), "{}");

  // A release without the runtime is refused before anything is copied.
  fs::remove(source / "ks-runtime/bin/ks");
  // The folder is signed again after the removal, so the manifest is consistent and simply lists
  // no runtime; no file is missing from the source.
  EXPECT_EQ(store.stage(sign(source, 9), source, trust_).error().code(), kRuntimeMissing);
}

TEST_F(KsdUpdateStore, PlatformCheckOfExecutables) {
  if (auto unfit = tool::release_unfit(binary_dir())) GTEST_SKIP() << *unfit;
  auto store = *UpdateStore::open(root_);
  const auto source = folder("one");
  // A script marked executable is not an ELF program for this machine.
  ::chmod((source / "ksfs-fuse").c_str(), 0755);
  std::ofstream(source / "ksfs-fuse", std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  // Signed after the script was written, so its digest matches and the platform check is what
  // refuses it.
  EXPECT_EQ(store.stage(sign(source, 1), source, trust_).error().code(), kPlatformMismatch);

  const auto good = folder("good");
  auto staged = store.stage(sign(good, 2), good, trust_);
  ASSERT_TRUE(staged);
  const auto payload = store.payload(staged->id);
  // Staging left ksd with mode 0500, which passes. Each mode set below departs from that in one
  // respect and is refused, so the check can be repeated on a stored release.
  EXPECT_TRUE(verify_platform(payload, staged->release));
  ::chmod((payload / "ksd").c_str(), 0700);  // writable
  EXPECT_EQ(verify_platform(payload, staged->release).error().code(), kModeChanged);
  ::chmod((payload / "ksd").c_str(), 04500);  // set-user-id
  EXPECT_EQ(verify_platform(payload, staged->release).error().code(), kModeChanged);
  ::chmod((payload / "ksd").c_str(), 0400);  // not executable
  EXPECT_EQ(verify_platform(payload, staged->release).error().code(), kModeChanged);
}

// Runs the runtime check against programs that fail, hang or print without end, first through
// staging and then directly.
TEST_F(KsdUpdateStore, RuntimeCheckVariants) {
  if (auto unfit = tool::release_unfit(binary_dir())) GTEST_SKIP() << *unfit;
  struct Case {
    const char* variant;
    std::string_view code;
  };
  const Case cases[] = {
      {"exit1", "RELEASE_KS_RUNTIME_UNRUNNABLE"},
      {"sleep", "RELEASE_KS_RUNTIME_TIMEOUT"},
      {"flood", "RELEASE_KS_RUNTIME_TIMEOUT"},
  };
  auto store = *UpdateStore::open(root_);
  uint64_t sequence = 1;
  for (const auto& c : cases) {
    const auto source = folder(c.variant, c.variant);
    // The short deadline keeps the two timeout cases quick. Nothing is ever begun here, and
    // staging does not compare sequences; the counter merely makes each manifest distinct.
    auto staged = store.stage(sign(source, sequence++), source, trust_, 800ms);
    ASSERT_FALSE(staged) << c.variant;
    EXPECT_EQ(staged.error().code(), c.code) << c.variant << ": " << staged.error().chain();
  }
  // The sleeping runtime's whole group, its own child too, is gone.
  EXPECT_FALSE(runs_from(dir_->path()));

  // A runtime that prints nothing is no version answer.
  const auto empty = dir_->path() / "empty";
  fs::create_directories(empty / "ks-runtime/bin");
  // This program exits with success but prints nothing, so the refusal shows that a zero exit
  // status alone is not enough.
  fs::copy_file("/bin/true", empty / "ks-runtime/bin/ks");
  EXPECT_EQ(check_runtime(empty, 2s).error().code(), "RELEASE_KS_RUNTIME_UNRUNNABLE");
  const auto ok = folder("ok");
  // The check needs only the runtime's place within the folder, so it also works on a source
  // folder that was never staged.
  EXPECT_TRUE(check_runtime(ok, 5s));
}

}  // namespace
}  // namespace ksd::daemon_update
