// The drive file system: which URLs it takes, what a load does for each job (a network
// drive of the stateful fake, the journal jobs on a real engine folder, read back from the
// mailbox), and the unload.
#include "file_system/drive_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/async/runtime.h"
#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"
#include "fake_file_service.h"
#include "file_system/program.h"
#include "model.h"

namespace kest_drive {
namespace {

namespace fs = std::filesystem;
using kest::encoding::Uuid;

// Gives each test a private drive environment: a temporary directory for keychain and data, a
// runtime that runs the loads, and a record of what the volume maker was last given. A test makes
// a file system here, runs URLs through `load`, then looks at `made` or reads the mailbox with
// `removal`. The file systems capture `this`, so the World must stay in place and outlive them.
// `dir` is declared first because the members after it take their paths from it.
struct World {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-fs-");
  std::unique_ptr<kest::async::Runtime> runtime = std::move(*kest::async::Runtime::create({.workers = 2}));
  DriveKeychain keychain{std::string(kKeychainGroup), dir.path() / "keychain"};
  fs::path data = dir.path() / "data";
  // What the last volume was made of.
  std::optional<VolumeArguments> made;
  // Set together with `made`, so while both are empty no load has got as far as asking for a
  // volume.
  std::optional<bool> made_modern;

  // The volume maker is a stub: it notes its arguments and answers with an empty LoadedVolume, so
  // a load can succeed without any mount or real volume.
  DriveFileSystem file_system(bool modern = true) {
    FileSystemOptions options;
    options.keychain = keychain;
    options.data_home = data;
    options.modern = modern;
    options.make_volume = [this](bool m, VolumeArguments arguments) -> EngineResult<LoadedVolume> {
      made_modern = m;
      // Moving the arguments here keeps the backend usable after the load, so a test can look up
      // and open files through it until `made` is reset or overwritten.
      made = std::move(arguments);
      return LoadedVolume{};
    };
    return DriveFileSystem(std::move(options));
  }
  // Folds two layers of result into one number: -1 when the task itself did not finish (also a
  // test failure), 0 when a volume came out, otherwise the errno of the load.
  int load(DriveFileSystem& fs, const std::string& url, std::vector<std::string> options = {}) {
    auto task = fs.load(url, std::move(options));
    auto result = runtime->block_on(std::move(task));
    EXPECT_TRUE(result);
    return !result ? -1 : result->has_value() ? 0 : result->error();
  }
  std::optional<DriveRemoval> removal(const Uuid& id) {
    auto read = keychain.read<DriveRemoval>(DriveKeychain::Record::removal, id);
    // The text after `<<` is evaluated only when the expectation fails, so `error()` is not called
    // on a good read. A failed read and an absent record both come back empty, but only the first
    // fails the test here.
    EXPECT_TRUE(read) << read.error().chain();
    return read ? *read : std::nullopt;
  }
};

// Runs a fake file service that holds one seeded file, and hands out a valid configuration that
// matches it in address and token. It must outlive the drives that talk to it.
struct Service {
  kest::files::TemporaryDirectory seed = *kest::files::TemporaryDirectory::create("drive-fs-seed-");
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  Service() {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the model is seeded from the folder.
    std::ofstream(seed.path() / "hello.txt") << "hello, drive\n";
    auto model = std::make_shared<fake_file_service::Model>();
    EXPECT_TRUE(model->seed(seed.path()));
    fake_file_service::Options options;
    options.model = model;
    options.token = "secret";
    fake = std::move(*fake_file_service::FakeFileService::start(options));
  }
  // Tests take this valid configuration and change one field at a time, so a refusal can be put
  // down to that field.
  DriveConfiguration configuration() const {
    DriveConfiguration c;
    c.api = fake->origin();
    DriveBinding b;
    b.path = "/";
    b.workspace = "ws";
    b.repository = "repo";
    b.access = "read-write";
    c.bindings = {b};
    c.token = "secret";
    return c;
  }
};

TEST(DriveFileSystemProbe, TakesDriveUrlsOnlyAndNamesTheDrive) {
  World w;
  auto fs = w.file_system();
  const Uuid id = Uuid::random();
  const std::string u = upper(id);
  const std::string kept(64, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"kest-drive://network/" + u, true},
      {"kest-drive://network/" + id.to_string(), true},
      {"kest-drive://trim/" + u, true},
      {"kest-drive://inspect/" + u, true},
      {"kest-drive://remove/" + u, true},
      {"kest-drive://remove-force/" + u, true},
      {"kest-drive://remove-kept/" + u + "/" + kept, true},
      // The probe does not check the kept identity: 63 digits are still a drive URL.
      {"kest-drive://remove-kept/" + u + "/" + kept.substr(1), true},
      {"kest-drive://remove-kept/" + u, false},
      {"kest-drive://network/" + u + "/more", false},
      {"kest-drive://user@network/" + u, false},
      {"kest-drive://user:pw@network/" + u, false},
      {"kest-drive://network:80/" + u, false},
      {"kest-drive://network/" + u + "?q=1", false},
      {"kest-drive://network/" + u + "#f", false},
      {"kest-drive://mount/" + u, false},
      {"other-drive://network/" + u, false},
      {"kest-drive://network/not-a-uuid", false},
  };
  for (const auto& [url, recognised] : cases) {
    EXPECT_EQ(fs.probe(url).recognised, recognised) << url;
    // Load must refuse the same URLs as the probe. The recognised ones are not loaded here, since
    // that would start their job, a removal for instance.
    if (!recognised) EXPECT_EQ(w.load(fs, url), EINVAL) << url;
  }

  // No record, an invalid one, one without a name: "Kest"; a named one: its name.
  const std::string network = "kest-drive://network/" + u;
  EXPECT_EQ(fs.probe(network).name, "Kest");
  Service service;
  auto c = service.configuration();
  // The save below still succeeds, so validity is judged when the record is read, and the name
  // "Invalid" must not show through.
  c.token = "";
  c.name = "Invalid";
  ASSERT_TRUE(w.keychain.save(c, DriveKeychain::Record::network, id));
  EXPECT_EQ(fs.probe(network).name, "Kest");
  c = service.configuration();
  ASSERT_TRUE(w.keychain.save(c, DriveKeychain::Record::network, id));
  EXPECT_EQ(fs.probe(network).name, "Kest");
  c.name = "Team drive";
  ASSERT_TRUE(w.keychain.save(c, DriveKeychain::Record::network, id));
  EXPECT_EQ(fs.probe(network).name, "Team drive");
  // The record now has a name, yet a trim of the same drive keeps the default one.
  EXPECT_EQ(fs.probe("kest-drive://trim/" + u).name, "Kest");

  // The inspection's container differs from the drive's in its last byte, complemented.
  const auto drive = fs.probe(network).container;
  const auto inspect = fs.probe("kest-drive://inspect/" + u).container;
  EXPECT_EQ(drive, id.bytes());
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(inspect[i], drive[i]);
  // `~` widens the byte to int first, so the cast is needed for the comparison: 0x0F becomes
  // 0xFFFFFFF0 and is cut back to 0xF0.
  EXPECT_EQ(inspect[15], static_cast<uint8_t>(~drive[15]));
}

TEST(DriveFileSystemLoad, RefusesForcedLoadsBadIdentitiesAndDrivesWithoutARecord) {
  World w;
  auto fs = w.file_system();
  const std::string u = upper(Uuid::random());
  // This drive has no record either, which alone would give EACCES as it does below, so ENOTSUP
  // shows that the option is refused first.
  EXPECT_EQ(w.load(fs, "kest-drive://network/" + u, {"-f"}), ENOTSUP);
  EXPECT_EQ(w.load(fs, "kest-drive://remove-kept/" + u + "/" + std::string(63, 'a')), EINVAL);
  // Here the length of 64 is right but "g" is no hex digit; the case before has good digits but
  // one too few. Load checks both, although the probe lets a short identity pass.
  EXPECT_EQ(w.load(fs, "kest-drive://remove-kept/" + u + "/" + std::string(63, 'a') + "g"), EINVAL);
  EXPECT_EQ(w.load(fs, "kest-drive://network/" + u), EACCES);
  EXPECT_FALSE(w.made);
  EXPECT_FALSE(fs.container_status());
  // Refusing an unknown URL must not set a container status as a side effect.
  EXPECT_EQ(fs.unload("kest-drive://nothing/" + u), EINVAL);
  EXPECT_FALSE(fs.container_status());
}

TEST(DriveFileSystemLoad, ANetworkDriveOpensItsEngineAndMakesItsVolume) {
  World w;
  Service service;
  const Uuid id = Uuid::random();
  const std::string url = "kest-drive://network/" + upper(id);
  auto c = service.configuration();
  c.delete_guard = true;
  c.share = 0.5;
  c.name = "Team";
  ASSERT_TRUE(w.keychain.save(c, DriveKeychain::Record::network, id));

  {
    // The variable has the same name as the namespace alias. A name before `::` is looked up among
    // namespaces and types only, so `fs::is_directory` below still means the filesystem library.
    auto fs = w.file_system(true);
    ASSERT_EQ(w.load(fs, url), 0);
    ASSERT_TRUE(w.made && w.made->backend);
    EXPECT_TRUE(*w.made_modern);
    EXPECT_FALSE(w.made->read_only);
    EXPECT_TRUE(w.made->guarded);
    EXPECT_EQ(w.made->share, 0.5);
    EXPECT_EQ(w.made->name, "Team");
    EXPECT_EQ(w.made->configuration_id, id);
    // The engine lives in the drive's folder and serves the drive.
    EXPECT_TRUE(fs::is_directory(DriveFileSystem::journal_path(w.data, id)));
    EXPECT_EQ(DriveFileSystem::journal_path(w.data, id).filename(), upper(id));
    auto hello = w.made->backend->lookup(w.made->backend->root(), "hello.txt", true);
    ASSERT_TRUE(hello);
    // The status is empty before any load, 0 while the drive is loaded and ENXIO after its unload.
    EXPECT_EQ(*fs.container_status(), 0);
    EXPECT_EQ(fs.unload(url), 0);
    EXPECT_EQ(*fs.container_status(), ENXIO);
    // `made` still holds the first backend. It is dropped here, just before the file system itself
    // ends, so that this test keeps nothing of the first engine when the next load opens the same
    // folder.
    w.made.reset();
  }

  // "-o ro" opens the drive read-only, and the delete guard is then off.
  auto fs = w.file_system(false);
  ASSERT_EQ(w.load(fs, url, {"--rdonly"}), 0);
  ASSERT_TRUE(w.made);
  EXPECT_FALSE(*w.made_modern);
  EXPECT_TRUE(w.made->read_only);
  // The saved record still asks for the guard, so it is the read-only option that turns it off.
  EXPECT_FALSE(w.made->guarded);
  auto hello = w.made->backend->lookup(w.made->backend->root(), "hello.txt", true);
  ASSERT_TRUE(hello);
  // EROFS comes from the backend, so read-only holds in the engine and not just in the flag handed
  // to the volume.
  EXPECT_EQ(w.made->backend->open(hello->attributes.ino, true, false).error(), EROFS);
  // Also needed for the last check of this test, which takes an empty `made` as proof that neither
  // refused load made a volume.
  w.made.reset();

  // An invalid configuration is EINVAL, a refused token the engine's EACCES.
  auto invalid = service.configuration();
  invalid.share = 2.0;
  ASSERT_TRUE(w.keychain.save(invalid, DriveKeychain::Record::network, id));
  EXPECT_EQ(w.load(fs, url), EINVAL);
  auto refused = service.configuration();
  // The configuration is well formed, but the fake expects "secret", so this refusal comes from
  // the service and not from validation.
  refused.token = "wrong";
  ASSERT_TRUE(w.keychain.save(refused, DriveKeychain::Record::network, id));
  EXPECT_EQ(w.load(fs, url), EACCES);
  EXPECT_FALSE(w.made);
}

// Runs inspect, trim and forced removal in turn on one folder, reading the same mailbox record
// after each. The removal has to come last because it takes the folder away. A job has no volume
// to give, so ECANCELED is how it ends even when its answer was saved.
TEST(DriveFileSystemLoad, JournalJobsLeaveTheirAnswerInTheMailboxAndFailWithEcanceled) {
  World w;
  auto fs = w.file_system();
  const Uuid id = Uuid::random();
  const std::string u = upper(id);
  // A drive folder holding an engine's state: the fixture's, with its unpublished payload.
  fs::create_directories(w.data / "KsFSNetwork");
  { ASSERT_TRUE(EngineMount::open_fixture(DriveFileSystem::journal_path(w.data, id).string(), false)); }

  EXPECT_EQ(w.load(fs, "kest-drive://inspect/" + u), ECANCELED);
  auto inspected = w.removal(id);
  ASSERT_TRUE(inspected);
  EXPECT_TRUE(inspected->size && *inspected->size > 0);
  // An empty optional does not equal false, so this checks that the field is set as well as its
  // value.
  EXPECT_EQ(inspected->mounted, false);
  ASSERT_TRUE(inspected->kept_identity);
  EXPECT_TRUE(kest::encoding::is_lower_hex(*inspected->kept_identity, 64));
  EXPECT_TRUE(inspected->kept_by);

  EXPECT_EQ(w.load(fs, "kest-drive://trim/" + u), ECANCELED);
  auto trimmed = w.removal(id);
  ASSERT_TRUE(trimmed);
  DriveRemoval plain;
  // The expected answer has default fields except for the copied status. Equality therefore shows
  // that a trim fills in nothing else and that nothing is left over from the inspection before it.
  plain.status = trimmed->status;
  EXPECT_EQ(*trimmed, plain);

  // A removal answers with the engine's result in place of the provisional EINPROGRESS.
  EXPECT_EQ(w.load(fs, "kest-drive://remove-force/" + u), ECANCELED);
  auto removed = w.removal(id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 0);
  EXPECT_TRUE(removed->kept_files && removed->kept_bytes);
  // These include the fields the inspection filled in: the removal's answer replaces the record
  // and does not add to it.
  EXPECT_FALSE(removed->size || removed->mounted || removed->example || removed->kept_by || removed->kept_identity);
  EXPECT_FALSE(fs::exists(DriveFileSystem::journal_path(w.data, id)));
  // Journal jobs leave the container alone.
  EXPECT_FALSE(fs.container_status());
}

TEST(DriveFileSystemLoad, AJournalJobWhoseAnswerCannotBeSavedFailsWithThatError) {
  World w;
  // A mailbox folder that is not private refuses every save.
  fs::create_directories(w.dir.path() / "keychain" / std::string(kKeychainGroup));
  // The owner keeps full rights, so a save fails because others may read the folder and not
  // because this process cannot write to it.
  fs::permissions(w.dir.path() / "keychain", fs::perms::owner_all | fs::perms::others_read);
  auto fs = w.file_system();
  const Uuid id = Uuid::random();
  const std::string u = upper(id);
  fs::create_directories(w.data / "KsFSNetwork");
  { ASSERT_TRUE(EngineMount::open_fixture(DriveFileSystem::journal_path(w.data, id).string(), false)); }
  for (const char* job : {"trim", "remove-force"}) {
    const int error = w.load(fs, std::string("kest-drive://") + job + "/" + u);
    EXPECT_NE(error, 0) << job;
    // ECANCELED would tell the caller that an answer is waiting in the mailbox. Which other error
    // comes back is left open.
    EXPECT_NE(error, ECANCELED) << job;
  }
  // Without its provisional answer the removal never ran.
  EXPECT_TRUE(fs::exists(DriveFileSystem::journal_path(w.data, id) / "state"));
}

TEST(ProgramArguments, ParsesTheTwoFormsAndTheReadOnlyOption) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool fixture;
    std::vector<std::string> options;
  };
  // In "-orw,rdonly" the list is joined to the option: "rw" adds nothing and "rdonly" becomes
  // "--rdonly". A closing "-o" with no list after it fails, as does any count of plain arguments
  // other than two.
  const Case cases[] = {
      {{"kest-drive://network/X", "/mnt/a"}, true, false, {}},
      {{"kest-drive://network/X", "/mnt/a", "-o", "ro"}, true, false, {"--rdonly"}},
      {{"kest-drive://network/X", "/mnt/a", "-orw,rdonly"}, true, false, {"--rdonly"}},
      {{"-f", "kest-drive://network/X", "/mnt/a"}, true, false, {"-f"}},
      {{"--fixture", "/tmp/engine", "/mnt/a", "-o", "ro"}, true, true, {"--rdonly"}},
      {{"kest-drive://network/X"}, false, false, {}},
      {{"a", "b", "c"}, false, false, {}},
      {{"a", "b", "-o"}, false, false, {}},
      {{"a", "b", "-o", "allow_other"}, false, false, {}},
      {{"a", "b", "--verbose"}, false, false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_arguments(c.args);
    // An ASSERT ends the whole test at the first mismatch, so past this line `parsed` agrees with
    // `c.ok`, and the refused cases can be skipped.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.args.size() << " " << c.args[0];
    if (!parsed) continue;
    EXPECT_EQ(parsed->fixture, c.fixture);
    EXPECT_EQ(parsed->options, c.options);
    EXPECT_EQ(parsed->mount_point, fs::path("/mnt/a"));
  }
  // A fixture folder is made absolute against the current directory, whereas a URL is kept as
  // typed.
  EXPECT_EQ(parse_arguments({"--fixture", "rel/dir", "/m"})->resource, (fs::current_path() / "rel/dir").string());
}

// EPROTO has words of its own; EACCES stands here for an error that keeps the system's text.
TEST(ProgramWords, EprotoIsTheVersionWords) {
  EXPECT_EQ(load_failure_words(EPROTO), "Program version wrong");
  EXPECT_EQ(load_failure_words(EACCES), std::strerror(EACCES));
}

}  // namespace
}  // namespace kest_drive
