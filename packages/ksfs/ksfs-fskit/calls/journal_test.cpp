// The journal tools on real journal folders: the path check, absent journals, inspection
// (counts read back with sqlite3, the kept identity recomputed by a Python script from the
// folder), a journal a mount holds, and removal with each force, its leftovers and links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ksfs.h"
#include "store/store.h"

namespace {

namespace store = ksfs_mount::store;

// The bytes carry no terminator that the calls rely on, so a length goes with them.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

constexpr std::string_view kUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const std::string kRepoA = "0123456789abcdef0123456789abcdef";
const std::string kRepoB = "fedcba9876543210fedcba9876543210";
// The 32 digits after the "@" are the repository that the kept-by lines and the example are
// expected to show.
const std::string kFolderA = "%2Fdocs@" + kRepoA + "@branch-main";
const std::string kFolderB = "%2F@" + kRepoB + "@default";

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/ksfs-journal-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Returns what the command prints to standard output without its trailing newlines, so that it
// compares equal to a bare value. The exit status is not looked at; a command that prints nothing
// gives an empty string.
std::string output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// High half first, in lower case: 0xAB becomes "ab".
std::string hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

struct Inspection {
  int32_t status = -1;
  KsfsJournalCounts counts{};
  uint64_t size = 0;
  // A value the call does not write, as it sets 0 or 1. Still finding 9 shows that a failed call
  // left its outputs alone.
  uint32_t mounted = 9;
  std::string example, kept_by;
};

// The capacities are parameters so that tests can ask for buffers that are too small.
Inspection inspect(const std::string& path, size_t example_capacity = 1024, size_t kept_by_capacity = 16384) {
  Inspection out;
  std::string example(example_capacity, '\0'), kept_by(kept_by_capacity, '\0');
  // The lengths are used only after a success, since a failed call need not have set them.
  size_t example_len = 99, kept_by_len = 99;
  out.status = ksfs_journal_inspect(u8(path), path.size(), &out.counts, &out.size, &out.mounted,
                                    reinterpret_cast<uint8_t*>(example.data()), example_capacity, &example_len,
                                    reinterpret_cast<uint8_t*>(kept_by.data()), kept_by_capacity, &kept_by_len);
  if (out.status == 0) {
    out.example = example.substr(0, example_len);
    out.kept_by = kept_by.substr(0, kept_by_len);
  }
  return out;
}

// A drive's journal folder beside others, made by a real store with nothing pending.
struct Journal {
  // Must be declared before `dir`, which is initialised from it.
  TempDir parent;
  std::filesystem::path dir = parent.path / std::string(kUuid);
  std::string path = dir.string();

  // Opening and closing a real store lays out the state and cache folders and leaves no lock held.
  // A failed assertion ends this function, not the test that called it.
  void make() {
    auto opened = store::Store::open(std::make_shared<store::RealDisk>(), dir / "state", dir / "cache");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(store::Store::close(std::move(*opened)));
  }
  // Writes straight to state/local/<folder>/<rel>, where the scan looks, so no mount is needed to
  // have a kept file.
  void keep(const std::string& folder, const std::string& rel, const std::string& bytes) {
    const auto file = dir / "state" / "local" / folder / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << bytes;
  }
  std::string identity() const { return output("python3 '" KEPT_IDENTITY_SCRIPT "' '" + path + "'"); }
};

TEST(KsfsJournal, ThePathMustBeAnAbsoluteFolderEndingInAUuid) {
  TempDir parent;
  const std::string base = parent.path.string() + "/";
  struct Row {
    std::string path;
    int32_t expected;
  };
  // The UUID rows cover lower case, a hyphen moved by one place with the length still 36, one
  // digit too few, and a G as the last digit. The path rows cover relative paths and a trailing
  // slash, whose last component is empty. The last row's folder does not exist, which counts as an
  // absent journal and not as an error.
  const Row rows[] = {
      {base + std::string(kUuid), 0},
      {base + "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 0},
      {base + "0F1E2D3C4-B5A-6978-8796-A5B4C3D2E1F0", EINVAL},
      {base + std::string(kUuid.substr(0, 35)), EINVAL},
      {base + "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG", EINVAL},
      {std::string(kUuid), EINVAL},
      {"drives/" + std::string(kUuid), EINVAL},
      {base + std::string(kUuid) + "/", EINVAL},
      {"/nowhere/at/all/" + std::string(kUuid), 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ksfs_journal_trim(u8(row.path), row.path.size()), row.expected) << row.path;
    const Inspection seen = inspect(row.path);
    EXPECT_EQ(seen.status, row.expected) << row.path;
    KsfsJournalCounts counts;
    // Filled with a pattern first, so that the zeros found below must have come from the call.
    std::memset(&counts, 0xAB, sizeof counts);
    EXPECT_EQ(ksfs_journal_remove(u8(row.path), row.path.size(), 0, nullptr, &counts), row.expected) << row.path;
    // Once the path is a text, the counts are written: zeros here.
    EXPECT_EQ(counts.changes, 0u);
    EXPECT_EQ(counts.kept_files, 0u);
    if (row.expected == 0) {
      EXPECT_EQ(seen.mounted, 0u);
      EXPECT_EQ(seen.size, 0u);
      EXPECT_EQ(seen.counts.recovery_files, 0u);
      EXPECT_EQ(seen.kept_by, "");
      EXPECT_EQ(seen.example, "");
    }
  }
  // A bad text or missing outputs write nothing.
  KsfsJournalCounts counts;
  std::memset(&counts, 0xAB, sizeof counts);
  // The byte 0xFF occurs in no UTF-8 text, so the call returns before it clears the counts and the
  // pattern survives.
  EXPECT_EQ(ksfs_journal_remove(u8("\xFF"), 1, 0, nullptr, &counts), EINVAL);
  EXPECT_EQ(counts.changes, 0xABABABABABABABABu);
  EXPECT_EQ(ksfs_journal_remove(u8(base), base.size(), 0, nullptr, nullptr), EINVAL);
  const std::string good = base + std::string(kUuid);
  // The path is good here, and force 3 is the reason for the refusal.
  EXPECT_EQ(ksfs_journal_remove(u8(good), good.size(), 3, nullptr, &counts), EINVAL);
  EXPECT_EQ(ksfs_journal_trim(nullptr, 0), EINVAL);
  uint64_t size = 0;
  uint32_t mounted = 0;
  size_t len = 0;
  EXPECT_EQ(ksfs_journal_inspect(u8(good), good.size(), nullptr, &size, &mounted, nullptr, 0, &len, nullptr, 0, &len),
            EINVAL);
  // The example buffer is null but claims a capacity of 4.
  EXPECT_EQ(ksfs_journal_inspect(u8(good), good.size(), &counts, &size, &mounted, nullptr, 4, &len, nullptr, 0, &len),
            EINVAL);
}

TEST(KsfsJournal, InspectionCountsKeptFilesByRepositoryWithAnOrderFreeIdentity) {
  Journal j;
  j.make();
  j.keep(kFolderA, "one.txt", "1");
  j.keep(kFolderA, "sub/two.txt", "22");
  j.keep(kFolderA, "sub/three.txt", "333");
  for (int i = 0; i < 5; ++i) j.keep(kFolderB, "b" + std::to_string(i), "bbbb");
  // A tree of folders without a file must add neither a line nor anything to the identity.
  std::filesystem::create_directories(j.dir / "state" / "local" / "%2Fempty@" / "nothing");
  const Inspection seen = inspect(j.path);
  ASSERT_EQ(seen.status, 0);
  EXPECT_EQ(seen.mounted, 0u);
  EXPECT_EQ(seen.counts.kept_files, 8u);
  // The first folder holds 1 + 2 + 3 bytes, the second five files of 4.
  EXPECT_EQ(seen.counts.kept_bytes, 6u + 20u);
  EXPECT_EQ(seen.counts.changes, 0u);
  EXPECT_EQ(seen.counts.recovery_files, 0u);
  EXPECT_GT(seen.size, 0u);
  // One line per folder that keeps a file, in listing order.
  const std::string a = kRepoA + " 3\n", b = kRepoB + " 5\n";
  // Folders are listed in no guaranteed order, so both are accepted.
  EXPECT_TRUE(seen.kept_by == a + b || seen.kept_by == b + a) << seen.kept_by;
  EXPECT_TRUE(seen.example.starts_with(kRepoA + "/") || seen.example.starts_with(kRepoB + "/")) << seen.example;
  EXPECT_EQ(hex(seen.counts.kept_identity, 32), j.identity());

  // The kept-by text must fit whole; the example is cut.
  const size_t need = seen.kept_by.size();
  Inspection short_of = inspect(j.path, 1024, need - 1);
  EXPECT_EQ(short_of.status, E2BIG);
  // Still the initial 9: the refusal came before the outputs were written.
  EXPECT_EQ(short_of.mounted, 9u);
  EXPECT_EQ(inspect(j.path, 1024, need).kept_by, seen.kept_by);
  const Inspection cut = inspect(j.path, 3, need);
  EXPECT_EQ(cut.example, seen.example.substr(0, 3));
}

TEST(KsfsJournal, AnExampleLongerThanItsBufferIsCutOnACharacter) {
  Journal j;
  j.make();
  // Components of 200 two-byte characters: the path passes 1024 bytes inside one.
  const std::string component = [] {
    // Each pass adds one character of two bytes, so a component takes 200 bytes. The example is
    // then 32 + 5 * 201 + 2 = 1039 bytes long, more than the buffer holds.
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  j.keep(kFolderB, component + "/" + component + "/" + component + "/" + component + "/" + component + "/f", "x");
  const Inspection seen = inspect(j.path, 1024);
  // The fifth component starts at offset 837, so its characters start at odd offsets. The one at
  // 1023 would need the bytes 1023 and 1024, and the buffer ends after 1023, so the cut falls
  // before it.
  ASSERT_EQ(seen.status, 0);
  // "<32 digits>/" then two-byte characters: 1024 would cut one in half.
  EXPECT_EQ(seen.example.size(), 1023u);
  EXPECT_EQ(seen.example.substr(0, 33), kRepoB + "/");
}

TEST(KsfsJournal, AMountedJournalIsInspectedFromItsKeptFilesOnlyAndNeverRemoved) {
  Journal j;
  j.make();
  j.keep(kFolderA, "held.txt", "held");
  KsfsMount* mount = nullptr;
  uint64_t root = 0;
  // The fixture's mount holds the journal's store until it is destroyed further down.
  ASSERT_EQ(ksfs_fixture_open(u8(j.path), j.path.size(), 0, &mount, &root), 0);
  const Inspection seen = inspect(j.path);
  ASSERT_EQ(seen.status, 0);
  EXPECT_EQ(seen.mounted, 1u);
  // Zero because the size is not measured while a mount holds the journal.
  EXPECT_EQ(seen.size, 0u);
  EXPECT_EQ(seen.counts.changes, 0u);
  EXPECT_EQ(seen.counts.recovery_files, 0u);
  EXPECT_EQ(seen.counts.kept_files, 1u);
  EXPECT_EQ(seen.kept_by, kRepoA + " 1\n");
  EXPECT_EQ(hex(seen.counts.kept_identity, 32), j.identity());
  EXPECT_EQ(ksfs_journal_trim(u8(j.path), j.path.size()), EBUSY);
  KsfsJournalCounts counts{};
  // Force 2 overrides what would be lost, but not a journal in use.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 2, nullptr, &counts), EBUSY);
  EXPECT_TRUE(std::filesystem::exists(j.dir / "state" / "state.db"));
  ksfs_mount_destroy(mount);

  // Unmounted, the fixture's own file is a change not yet published.
  const Inspection after = inspect(j.path);
  ASSERT_EQ(after.status, 0);
  EXPECT_EQ(after.mounted, 0u);
  EXPECT_GT(after.counts.changes, 0u);
  // The identity is the right one, yet force 1 does not give up pending changes.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 1, after.counts.kept_identity, &counts), ENOTEMPTY);
  // The counts are filled in on a refusal too.
  EXPECT_EQ(counts.changes, after.counts.changes);
  EXPECT_EQ(ksfs_journal_trim(u8(j.path), j.path.size()), 0);
  // Reads the cache database directly: after the trim it must hold no chunks.
  EXPECT_EQ(output("sqlite3 '" + (j.dir / "cache" / "cache.db").string() + "' 'SELECT count(*) FROM chunks'"), "0");
}

TEST(KsfsJournal, RemovalRefusesWhatWouldBeLostUnlessForced) {
  Journal j;
  j.make();
  std::filesystem::create_directories(j.dir / "state" / "recovery");
  // Nine bytes, which the store reports as one recovery file.
  std::ofstream(j.dir / "state" / "recovery" / "copy") << "recovered";
  KsfsJournalCounts counts{};
  struct Row {
    uint32_t force;
    int32_t expected;
  };
  // The rows share one journal, so their order matters: the two refusals must leave it whole for
  // force 2, which removes it.
  for (const Row row : {Row{0, ENOTEMPTY}, Row{1, ENOTEMPTY}, Row{2, 0}}) {
    std::memset(&counts, 0, sizeof counts);
    EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), row.force, nullptr, &counts), row.expected) << row.force;
    EXPECT_EQ(counts.recovery_files, 1u) << row.force;
    EXPECT_EQ(counts.recovery_bytes, 9u) << row.force;
  }
  EXPECT_FALSE(std::filesystem::exists(j.dir));
  EXPECT_FALSE(std::filesystem::exists(j.path + ".removing"));
}

TEST(KsfsJournal, KeptFilesGoOnlyWithTheIdentityTheCallerConfirmed) {
  Journal j;
  j.make();
  j.keep(kFolderA, "only.txt", "only here");
  const Inspection seen = inspect(j.path);
  ASSERT_EQ(seen.status, 0);
  KsfsJournalCounts counts{};
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 0, nullptr, &counts), ENOTEMPTY);
  EXPECT_EQ(counts.kept_files, 1u);
  // Without an identity, force 1 is refused even though it may give up kept files.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 1, nullptr, &counts), ESTALE);
  // A kept file whose time changed is another set of files.
  const auto file = j.dir / "state" / "local" / kFolderA / "only.txt";
  // Content and size stay the same; the changed time alone must alter the identity.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
  // The identity seen earlier no longer matches, and the refusal returns the current one, which
  // the next removal confirms.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 1, seen.counts.kept_identity, &counts), ESTALE);
  EXPECT_EQ(hex(counts.kept_identity, 32), j.identity());
  EXPECT_TRUE(std::filesystem::exists(file));
  // The confirmed identity lies inside the counts that the same call clears and fills, so this
  // also needs the call to copy it first.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 1, counts.kept_identity, &counts), 0);
  EXPECT_FALSE(std::filesystem::exists(j.dir));
}

TEST(KsfsJournal, RemovalDeletesLeftoversAndNeverFollowsLinks) {
  Journal j;
  // A removal cut short left "<UUID>.removing"; the journal itself is gone.
  std::filesystem::create_directories(j.path + ".removing/state/local");
  std::ofstream(j.path + ".removing/state/local/left") << "left";
  KsfsJournalCounts counts{};
  // Force 0 is enough, since leftovers are discarded without being measured.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 0, nullptr, &counts), 0);
  EXPECT_FALSE(std::filesystem::exists(j.path + ".removing"));

  // Links inside the journal go as links: what they point at stays.
  TempDir outside;
  std::ofstream(outside.path / "precious") << "keep me";
  j.make();
  std::filesystem::create_directory_symlink(outside.path, j.dir / "cache" / "elsewhere");
  std::filesystem::create_symlink(outside.path / "precious", j.dir / "cache" / "file-link");
  // Links in the cache folder are no kept files, so removal needs no force.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 0, nullptr, &counts), 0);
  EXPECT_FALSE(std::filesystem::exists(j.dir));
  EXPECT_TRUE(std::filesystem::exists(outside.path / "precious"));

  // A journal path that is a link is refused.
  TempDir real;
  std::filesystem::create_directory_symlink(real.path, j.dir);
  // The refusal comes from resolving the path, before force is considered.
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 2, nullptr, &counts), EINVAL);
  EXPECT_EQ(inspect(j.path).status, EINVAL);
  EXPECT_EQ(ksfs_journal_trim(u8(j.path), j.path.size()), EINVAL);
  EXPECT_TRUE(std::filesystem::exists(real.path));
  // Removes the link itself, making room for a file of the same name.
  std::filesystem::remove(j.dir);
  // So is one that is a file.
  std::ofstream(j.dir) << "not a folder";
  EXPECT_EQ(ksfs_journal_remove(u8(j.path), j.path.size(), 2, nullptr, &counts), EINVAL);
}

}  // namespace
