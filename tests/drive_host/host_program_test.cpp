// KestHost run as the daemon runs it: its command line and texts, the configuration it
// stores (read back from the record files), and, on drives of the fake mounted by
// KestFileSystem, the journal jobs, removal with its refusals, eject, the follow exchange
// and read-only repair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "drive_keychain.h"
#include "drive_records.h"
#include "drive_repair.h"
#include "harness.h"

namespace kest::drive_mount {
namespace {

using namespace std::chrono_literals;
using kest_drive::DriveKeychain;
using Record = DriveKeychain::Record;

const std::string kEjecting = "Ejecting Kest drive\u2026\n";

std::string upper(const encoding::Uuid& id) {
  std::string text = id.to_string();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string posix(int err) { return "NSPOSIXErrorDomain:" + std::to_string(err) + " " + std::strerror(err); }
std::string failed(int err) { return "Filesystem command failed: " + posix(err) + "\n"; }

// The environment of a KestHost of `home`: this process's, its XDG folders replaced.
std::vector<std::pair<std::string, std::string>> env_of(const DriveHome& home,
                                                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || entry.starts_with("XDG_")) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (auto& pair : home.env()) env.push_back(pair);
  for (auto& pair : extra) env.push_back(std::move(pair));
  return env;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs KestHost (or `program`) with `input` on standard input, bounded.
Ran host(const DriveHome& home, const std::vector<std::string>& args, const std::string& input = "",
         std::vector<std::pair<std::string, std::string>> extra = {}, std::optional<fs::path> program = {}) {
  const fs::path dir = home.data.parent_path();
  std::ofstream(dir / "stdin", std::ios::binary) << input;
  files::Fd in(::open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC));
  files::Fd out(::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  files::Fd err(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Ran ran;
  auto child = process::spawn({.program = (program ? *program : built("KestHost")).string(),
                               .args = args,
                               .env = env_of(home, std::move(extra)),
                               .fds = {{0, in.get()}, {1, out.get()}, {2, err.get()}}});
  if (!child) return ran;
  auto done = child->wait_for(150s);
  if (done && *done && (*done)->code) ran.status = *(*done)->code;
  ran.out = read_file(dir / "stdout");
  ran.err = read_file(dir / "stderr");
  return ran;
}

struct Home {
  files::TemporaryDirectory dir;
  DriveHome home;
  static Home make() {
    auto dir = *files::TemporaryDirectory::create("kest-drive-mount-" + std::to_string(::getpid()) + "-host-");
    auto home = DriveHome::in(dir.path());
    return Home{std::move(dir), std::move(home)};
  }
  DriveKeychain keychain() const {
    return DriveKeychain(std::string(kest_drive::kKeychainGroup), home.data / "kest" / "keychain");
  }
  fs::path record(Record record, const encoding::Uuid& id) const {
    return home.data / "kest" / "keychain" / std::string(kest_drive::kKeychainGroup) /
           (keychain().prefix() + "." + std::string(DriveKeychain::suffix(record))) / upper(id);
  }
};

std::string configuration(const std::string& api, const std::string& token, bool read_only = false,
                          std::string extra = "") {
  return "{\"api\":\"" + api +
         "\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"repo\",\"branch\":\"main\","
         "\"access\":\"read-write\"}],\"token\":\"" + token + "\",\"readOnly\":" + (read_only ? "true" : "false") +
         extra + "}";
}

TEST(HostCommandLine, EachMalformedLineGetsItsStatusAndText) {
  Home h = Home::make();
  const std::string id = "0b7e3c54-2f1a-4c9d-8e6f-123456789abc";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err, out;
  } rows[] = {
      {{}, 64, "usage: KestHost --filesystem <command>\n", ""},
      {{"--configure"}, 64, "usage: KestHost --filesystem <command>\n", ""},
      {{"--filesystem"}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--unknown", id}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--Configure"}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--follow", id}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--repair", id}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--remove", id, "--discard-kept"}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--remove", id, "--force", "more"}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--remove", "not-a-uuid", "--discard-kept"}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--inspect", "not-a-uuid"}, 2, failed(EINVAL), ""},
      {{"--filesystem", "--refresh", "not-a-uuid"}, 2, failed(ENOENT), ""},
      {{"--filesystem", "--refresh", id}, 2, failed(ENOENT), ""},
      {{"--filesystem", "--repair-state", id}, 0, "", "null"},
      {{"--filesystem", "--eject-network", id}, 0, kEjecting, ""},
      {{"--filesystem", "--prepare-mount", id}, 2, failed(EROFS), ""},
  };
  for (const auto& row : rows) {
    auto ran = host(h.home, row.args);
    std::string shown;
    for (const auto& a : row.args) shown += a + " ";
    EXPECT_EQ(ran.status, row.status) << shown;
    EXPECT_EQ(ran.err, row.err) << shown;
    EXPECT_EQ(ran.out, row.out) << shown;
  }
}

TEST(HostConfigure, StoresAValidConfigurationUnderAFreshDriveAndNothingElse) {
  Home h = Home::make();
  const std::string text = configuration("http://127.0.0.1:9", "secret-token", false, ",\"name\":\"Work\"");
  auto first = host(h.home, {"--filesystem", "--configure"}, text);
  auto second = host(h.home, {"--filesystem", "--configure"}, text);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(first.out.size(), 37u);
  EXPECT_EQ(first.out.back(), '\n');
  auto id = encoding::Uuid::parse(first.out.substr(0, 36));
  ASSERT_TRUE(id);
  EXPECT_EQ(first.out.substr(0, 36), upper(*id));
  EXPECT_NE(first.out, second.out);
  // The record file holds the configuration in its own key order, compact.
  const auto record = h.record(Record::network, *id);
  EXPECT_EQ(read_file(record),
            "{\"api\":\"http://127.0.0.1:9\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":"
            "\"repo\",\"branch\":\"main\",\"access\":\"read-write\"}],\"token\":\"secret-token\",\"readOnly\":false,"
            "\"name\":\"Work\"}");
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refused inputs store nothing: the folder keeps its two drives.
  const auto folder = record.parent_path();
  struct Row {
    std::string input;
    std::string err;
  } rows[] = {
      {configuration("http://example.com", "t"), failed(EINVAL)},
      {configuration("https://example.com/path", "t"), failed(EINVAL)},
      {configuration("https://example.com", ""), failed(EINVAL)},
      {"{\"api\":\"https://x\",\"token\":\"secret-token\"", "Filesystem command failed: KestDriveConfigurationError:1 "
                                                          "The drive configuration is not a readable configuration.\n"},
      {configuration("https://x", "secret-token\\u0000", false, ",\"bindings\":null"),
       "Filesystem command failed: KestDriveConfigurationError:1 The drive configuration is not a readable "
       "configuration.\n"},
      {std::string(65537, ' '), failed(E2BIG)},
  };
  for (const auto& row : rows) {
    auto ran = host(h.home, {"--filesystem", "--configure"}, row.input);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, row.err);
    EXPECT_EQ(ran.err.find("secret"), std::string::npos);
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  // 65,536 bytes are read and decoded.
  std::string padded = text;
  padded.resize(65536, ' ');
  auto exact = host(h.home, {"--filesystem", "--configure"}, padded);
  EXPECT_EQ(exact.status, 0) << exact.err;
}

TEST(HostRefresh, KeepsTheDrivesShapeAndChangesItsCredentials) {
  Home h = Home::make();
  const std::string id = upper(encoding::Uuid::random());
  const std::string stored = configuration("https://files.example", "one");
  ASSERT_EQ(host(h.home, {"--filesystem", "--configure", id}, stored).status, 0);
  const auto record = h.record(Record::network, *encoding::Uuid::parse(id));
  const std::string before = read_file(record);
  struct Row {
    std::string input;
    int status;
  } rows[] = {
      {configuration("https://files.example/", "two"), 2},
      {configuration("https://files.example", "two", true), 2},
      {"{\"api\":\"https://files.example\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"repo\","
       "\"branch\":\"main\",\"access\":\"read-only\"}],\"token\":\"two\",\"readOnly\":false}",
       2},
      {"{\"api\":\"https://files.example\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"repo\","
       "\"branch\":\"main\",\"access\":\"read-write\"},{\"path\":\"/b\",\"workspace\":\"ws\",\"repository\":\"r2\"}],"
       "\"token\":\"two\",\"readOnly\":false}",
       2},
  };
  for (const auto& row : rows) {
    auto ran = host(h.home, {"--filesystem", "--refresh", id}, row.input);
    EXPECT_EQ(ran.status, row.status) << row.input;
    EXPECT_EQ(ran.err, failed(EINVAL)) << row.input;
    EXPECT_EQ(read_file(record), before);
  }
  const std::string fresh = configuration("https://files.example", "two", false, ",\"name\":\"Renamed\",\"share\":0.5");
  auto ran = host(h.home, {"--filesystem", "--refresh", id}, fresh);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_file(record), fresh);
}

TEST(HostRemove, WithNoFileSystemToAnswerTheForcedFormStillDeletesTheRecords) {
  Home h = Home::make();
  // KestHost alone in a folder: no KestFileSystem beside it answers.
  const fs::path alone = h.dir.path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(built("KestHost"), alone / "KestHost");
  const auto id = encoding::Uuid::random();
  ASSERT_EQ(host(h.home, {"--filesystem", "--configure", upper(id)}, configuration("https://x", "t", true)).status, 0);
  auto keychain = h.keychain();
  for (Record r : {Record::repair_requests, Record::repair_completion, Record::mount_status, Record::removal,
                   Record::delete_decisions})
    ASSERT_TRUE(keychain.save_text(r, id, "{}"));
  auto prepared = host(h.home, {"--filesystem", "--prepare-mount", upper(id)});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const fs::path point = h.home.data / "KestDriveMounts" / upper(id);
  EXPECT_EQ(prepared.out, point.string() + "\n");
  ASSERT_TRUE(fs::is_directory(point));

  auto plain = host(h.home, {"--filesystem", "--remove", upper(id)}, "", {}, alone / "KestHost");
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(fs::exists(h.record(Record::network, id)));  // kept without --force

  auto ran = host(h.home, {"--filesystem", "--remove", upper(id), "--force"}, "", {}, alone / "KestHost");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Removing Kest drive\u2026\nKest drive not removed: The Kest filesystem did not respond: " +
                         std::string(std::strerror(ENOENT)) +
                         " If the filesystem is missing, install KestFileSystem beside KestHost, then retry.\n");
  for (Record r : {Record::network, Record::repair_requests, Record::repair_completion, Record::mount_status,
                   Record::removal, Record::delete_decisions})
    EXPECT_FALSE(fs::exists(h.record(r, id))) << DriveKeychain::suffix(r);
  EXPECT_FALSE(fs::exists(point));
}

}  // namespace
}  // namespace kest::drive_mount
