// The modes that eject the drive, as the desktop app runs them: the real daemon against
// a drive that the real drive file system serves from fake-file-service and the real
// host tool follows. `ksd --sign-out` waits for the upload of a file copied in, prints
// its Left lines, ejects, and retries while a file held open keeps the volume busy; it
// ends at once while another process keeps the drive. `ksd --retire` ejects and moves the
// desktop folder aside, discarding files kept only here behind the confirmation it gave;
// `ksd --drive-extension` probes the real drive file system.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "base/async/test_support.h"
#include "base/encoding/uuid.h"
#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "drive/drive.h"
#include "drive/drive_testing.h"
#include "drive/eject.h"

extern char** environ;

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

std::string upper_id() {
  std::string id = kest::encoding::Uuid::random().to_string();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// The daemon's environment: this one's, with HOME set to `home`.
std::vector<std::pair<std::string, std::string>> environment(const fs::path& home) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) == "HOME") continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  env.emplace_back("HOME", home.string());
  return env;
}

// `ksd --sign-out` with its standard input a pipe the test holds open, its output in
// files.
struct SignOut {
  kest::files::Fd lifeline;
  std::optional<kest::process::Child> child;
  fs::path out, err;

  SignOut(const fs::path& dir, const fs::path& home, const fs::path& support) : out(dir / "out"), err(dir / "err") {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    kest::files::Fd input(ends[0]);
    lifeline.reset(ends[1]);
    kest::files::Fd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kest::files::Fd e(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto spawned = kest::process::spawn({.program = KSD_BINARY,
                                         .args = {"--sign-out", "--support-dir", support.string()},
                                         .env = environment(home),
                                         .fds = {{0, input.get()}, {1, o.get()}, {2, e.get()}}});
    EXPECT_TRUE(spawned) << spawned.error().chain();
    if (spawned) child.emplace(std::move(*spawned));
  }
  std::optional<kest::process::ExitStatus> ended(std::chrono::seconds limit) {
    auto status = child->wait_for(limit);
    if (!status || !*status) return std::nullopt;
    return **status;
  }
};

struct SignOutRoad : ::testing::Test {
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(seed);
    std::ofstream(seed / "readme.txt") << "read me\n";
    auto started = testing::FakeFileService::start(service, seed);
    ASSERT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    origin = fake->origin;
    token = fake->token;
    for (const char* name : {"support", "home"}) fs::create_directories(dir.path() / name);
    testing::use_private_homes(dir.path());
    home = fs::canonical(dir.path() / "home");
    fs::create_directories(home / "Kest");
  }
  void TearDown() override {
    if (!point.empty() && !testing::findmnt(point).empty())
      (void)std::system(("fusermount3 -u -z '" + point.string() + "'").c_str());
    // The file system writes its last records into this test's folder on its way out.
    if (!resource.empty())
      EXPECT_TRUE(eventually([&] { return !testing::file_system_running(resource); }, 30s));
    testing::drop_private_homes();
    fake.reset();
  }

  // One Space volume of the fake service configured and mounted under ~/Kest, the
  // record in drive.json; the drive is given up again.
  void mount() {
    auto runtime = *kest::async::Runtime::create({.workers = 2});
    Drive drive = *Drive::open(support, KEST_HOST_PROGRAM, home / "Kest");
    drive.tools.mount = KEST_FILE_SYSTEM_PROGRAM;
    drive.token = token;
    Record record;
    record.workspace = "ws";
    record.api = origin;
    record.per_space = true;
    record.volumes = {VolumeRecord{.id = upper_id(), .folders = {{"repo", "Design"}}, .expires_at = 4'000'000'000'000}};
    ASSERT_TRUE(drive.save(record));
    drive.sync_volumes(record);
    auto configured =
        runtime->block_on(drive.host({"--configure", record.volumes[0].id}, record.configuration(record.volumes[0], token, true)));
    ASSERT_TRUE(configured) << configured.error().chain();
    auto mounted = runtime->block_on(drive.mount(0, record.volumes[0]));
    ASSERT_TRUE(mounted) << mounted.error().chain();
    ASSERT_TRUE(drive.volumes[0].live()) << drive.volumes[0].state << ": " << drive.volumes[0].message;
    point = drive.volumes[0].point;
    resource = record.volumes[0].resource();
    ASSERT_TRUE(eventually([&] { return fs::exists(point / "readme.txt"); }, 30s));
  }

  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-sign-out-");
  fs::path seed = dir.path() / "seed", service = dir.path() / "service", support = dir.path() / "support";
  fs::path home, point;
  std::string origin, token, resource;
  std::unique_ptr<testing::FakeFileService> fake;
};

TEST_F(SignOutRoad, TheUploadIsWaitedForAndTheDriveEjected) {
  mount();
  // A file copied in; the sign-out lets it upload before it ejects.
  std::ofstream(point / "notes.txt") << "signed out\n";
  SignOut mode(dir.path(), home, support);
  auto status = mode.ended(120s);
  ASSERT_TRUE(status) << read_file(mode.err);
  EXPECT_EQ(status->code, 0) << read_file(mode.err);
  const std::string out = read_file(mode.out);
  EXPECT_TRUE(out.ends_with(
      R"({"pending":0,"failing":false,"ejecting":true,"kept":false,"storage_full":false,"busy":false})"
      "\n"
      R"({"ejected":true})"
      "\n"))
      << out;
  // A sign-out without error writes nothing on standard error.
  EXPECT_EQ(read_file(mode.err), "");
  EXPECT_EQ(testing::findmnt(point), "");
  // Uploaded before the eject: the service's tree has it as the mode ends.
  EXPECT_EQ(kest::testing::shell("python3 -c 'import json,sys; t=json.load(open(sys.argv[1])); "
                                 "print(\"notes.txt\" in json.dumps(t))' '" + (service / "tree.json").string() + "'"),
            "True\n");
  const std::string published = testing::python_round_trip(support / "drive" / "status.json");
  EXPECT_NE(published.find("Kest ejected the drive as you signed out, and mounts it again once you sign in."),
            std::string::npos)
      << published;
}

TEST_F(SignOutRoad, AFileHeldOpenKeepsItTryingUntilItCloses) {
  mount();
  kest::files::Fd held(::open((point / "readme.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  SignOut mode(dir.path(), home, support);
  ASSERT_TRUE(eventually([&] { return read_file(mode.out).find(R"("busy":true})") != std::string::npos; }, 60s))
      << read_file(mode.out);
  EXPECT_TRUE(read_file(mode.out).ends_with(
      R"({"pending":0,"failing":false,"ejecting":true,"kept":false,"storage_full":false,"busy":false})"
      "\n"
      R"({"pending":0,"failing":false,"ejecting":true,"kept":false,"storage_full":false,"busy":true})"
      "\n"))
      << read_file(mode.out);
  EXPECT_EQ(testing::findmnt(point), "fuse.kest " + resource + "\n");
  EXPECT_TRUE(eventually([&] {
    return read_file(support / "drive" / "status.json").find("Close what has files open in ~/Kest") != std::string::npos;
  }));
  // Once the file is closed, the next try ejects it.
  held.reset();
  auto status = mode.ended(60s);
  ASSERT_TRUE(status) << read_file(mode.out);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(read_file(mode.out).ends_with("{\"ejected\":true}\n")) << read_file(mode.out);
  EXPECT_EQ(testing::findmnt(point), "");
}

TEST_F(SignOutRoad, TheEndOfItsInputStopsItWhereItIs) {
  mount();
  kest::files::Fd held(::open((point / "readme.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  SignOut mode(dir.path(), home, support);
  ASSERT_TRUE(eventually([&] { return read_file(mode.out).find(R"("busy":true})") != std::string::npos; }, 60s))
      << read_file(mode.out);
  mode.lifeline.reset();
  auto status = mode.ended(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(read_file(mode.out).ends_with("{\"ejected\":true}\n"));
  EXPECT_EQ(testing::findmnt(point), "fuse.kest " + resource + "\n");
}

TEST_F(SignOutRoad, AnotherOwnerOfTheDriveEndsItAtOnce) {
  auto keeper = Drive::open(support, {}, home / "Kest");
  ASSERT_TRUE(keeper) << keeper.error().chain();
  SignOut mode(dir.path(), home, support);
  auto status = mode.ended(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(read_file(mode.out), "{\"error\":\"failed\"}\n");
  EXPECT_NE(read_file(mode.err).find(kAnotherOwner), std::string::npos) << read_file(mode.err);
}

// The daemon run to its end with `args`, its standard input at its end.
struct Ran {
  std::optional<kest::process::ExitStatus> status;
  std::string out, err;
};
Ran run_ksd(const fs::path& dir, const fs::path& home, std::vector<std::string> args) {
  Ran ran;
  const fs::path out = dir / "mode-out", err = dir / "mode-err";
  kest::files::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  kest::files::Fd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  kest::files::Fd e(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto child = kest::process::spawn({.program = KSD_BINARY,
                                     .args = std::move(args),
                                     .env = environment(home),
                                     .fds = {{0, null.get()}, {1, o.get()}, {2, e.get()}}});
  EXPECT_TRUE(child) << child.error().chain();
  if (!child) return ran;
  auto status = child->wait_for(150s);
  if (status && *status) ran.status = **status;
  ran.out = read_file(out);
  ran.err = read_file(err);
  return ran;
}

TEST_F(SignOutRoad, TheRetirementEjectsAndMovesTheFolderAside) {
  mount();
  const fs::path aside = dir.path() / "support-retired";
  Ran ran = run_ksd(dir.path(), home, {"--retire", "--support-dir", support.string(), "--to", aside.string()});
  ASSERT_TRUE(ran.status) << ran.err;
  EXPECT_EQ(ran.status->code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"pending\":[]}\n") << ran.err;
  EXPECT_EQ(testing::findmnt(point), "");
  EXPECT_FALSE(fs::exists(support));
  EXPECT_TRUE(fs::exists(aside / "drive"));
  // The per-Space folders are given back: ~/Kest holds no mount point of the drive.
  EXPECT_FALSE(fs::exists(point));
}

TEST_F(SignOutRoad, FilesKeptOnlyHereAreDiscardedOnlyWithTheirConfirmation) {
  mount();
  // Two files the journal keeps on this computer alone, as the folder rules would.
  const fs::path journal = dir.path() / "data" / "KsFSNetwork" / resource.substr(resource.rfind('/') + 1);
  const fs::path local = journal / "state" / "local" / "repo-local";
  fs::create_directories(local / "build");
  std::ofstream(local / "build" / "out.o") << std::string(1500, 'o');
  std::ofstream(local / "cache.bin") << "cache";
  const fs::path aside = dir.path() / "support-retired";
  const std::vector<std::string> retire = {"--retire", "--support-dir", support.string(), "--to", aside.string()};
  const auto answer = [&](const std::string& out) {
    std::ofstream(dir.path() / "answer.json") << out;
    return kest::testing::shell("python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); k=a.get(\"kept\", {}); "
                                "print(a[\"pending\"], k.get(\"files\"), k.get(\"spaces\"), len(k.get(\"examples\", [])), "
                                "list(a))' '" + (dir.path() / "answer.json").string() + "'");
  };

  // The first retirement ejects the drive and names what it would discard.
  Ran first = run_ksd(dir.path(), home, retire);
  ASSERT_TRUE(first.status) << first.err;
  EXPECT_EQ(first.status->code, 0) << first.err;
  EXPECT_EQ(answer(first.out), "['drive files only on this Mac'] 2 ['Design'] 1 ['pending', 'kept']\n") << first.out;
  const std::string confirm = kest::testing::shell(
      "python3 -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))[\"kept\"][\"confirm\"])' '" +
      (dir.path() / "answer.json").string() + "'");
  ASSERT_FALSE(confirm.empty()) << first.out;
  EXPECT_EQ(testing::findmnt(point), "");
  EXPECT_TRUE(fs::exists(support / "drive" / "drive.json"));
  EXPECT_TRUE(fs::exists(local / "cache.bin"));

  // Another confirmation discards nothing.
  std::vector<std::string> wrong = retire;
  wrong.insert(wrong.end(), {"--discard-kept", confirm + "0"});
  Ran refused = run_ksd(dir.path(), home, wrong);
  ASSERT_TRUE(refused.status) << refused.err;
  EXPECT_EQ(refused.status->code, 0) << refused.err;
  EXPECT_EQ(refused.out, first.out);
  EXPECT_TRUE(fs::exists(local / "cache.bin"));
  EXPECT_TRUE(fs::exists(support));

  // The confirmation it gave removes the journal, and the folder moves aside.
  std::vector<std::string> confirmed = retire;
  confirmed.insert(confirmed.end(), {"--discard-kept", confirm});
  Ran last = run_ksd(dir.path(), home, confirmed);
  ASSERT_TRUE(last.status) << last.err;
  EXPECT_EQ(last.status->code, 0) << last.err;
  EXPECT_EQ(last.out, "{\"pending\":[]}\n") << last.err;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(support));
  EXPECT_EQ(testing::python_round_trip(aside / "drive" / "drive.json"),
            "{\"workspace\":\"ws\",\"api\":\"" + origin + "\",\"client_key\":\"\",\"per_space\":true,\"volumes\":[]}");
}

TEST_F(SignOutRoad, ARetirementOntoAnExistingFolderFailsAfterTheEject) {
  mount();
  const fs::path aside = dir.path() / "support-retired";
  fs::create_directories(aside);
  Ran ran = run_ksd(dir.path(), home, {"--retire", "--support-dir", support.string(), "--to", aside.string()});
  ASSERT_TRUE(ran.status) << ran.err;
  EXPECT_EQ(ran.status->code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("Error: "), std::string::npos) << ran.err;
  // Ejected all the same, and the folder stays where it was.
  EXPECT_EQ(testing::findmnt(point), "");
  EXPECT_TRUE(fs::exists(support / "drive"));
}

TEST_F(SignOutRoad, AWorkingTreeLeftInTheFolderHoldsTheRetirement) {
  fs::create_directories(support / "filesystem" / "folders" / "t1");
  const fs::path aside = dir.path() / "support-retired";
  Ran ran = run_ksd(dir.path(), home, {"--retire", "--support-dir", support.string(), "--to", aside.string()});
  ASSERT_TRUE(ran.status) << ran.err;
  EXPECT_EQ(ran.status->code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"pending\":[\"working trees\"]}\n") << ran.err;
  EXPECT_TRUE(fs::exists(support));
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(SignOutRoad, TheExtensionProbeFindsTheRealFileSystem) {
  Ran ran = run_ksd(dir.path(), home, {"--drive-extension", "ignored", "words"});
  ASSERT_TRUE(ran.status) << ran.err;
  EXPECT_EQ(ran.status->code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"extension\":\"on\"}\n") << ran.err;
}

}  // namespace
}  // namespace ksd::drive
