// KestHost run as the daemon runs it: its command line and texts, the configuration it
// stores (read back from the record files), and, on drives of the fake mounted by
// KestFileSystem, the journal jobs, removal with its refusals, eject, the follow exchange
// and read-only repair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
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

// KestHost prints this on standard error when it ejects, also for an id no drive has: the
// command-line table expects it with status 0 and nothing on standard output.
const std::string kEjecting = "Ejecting Kest drive\u2026\n";

// Drive ids appear in upper case in the record file names, the journal folder, the prepared mount
// folder and KestHost's output, so "0b7e" has to become "0B7E" before it is compared or joined to
// a path. The cast to unsigned char is needed because toupper is undefined for a negative char.
std::string upper(const encoding::Uuid& id) {
  std::string text = id.to_string();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A file that is missing or can't be opened reads as an empty string and raises nothing. Polling
// checks can therefore call this before the file is there, but a test that expects empty text
// can't tell it from no file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// EINVAL, for example, gives "NSPOSIXErrorDomain:22 Invalid argument". The words come from
// strerror in the test process, so the expected text follows the C library and locale of the
// machine that runs the tests.
std::string posix(int err) { return "NSPOSIXErrorDomain:" + std::to_string(err) + " " + std::strerror(err); }
std::string failed(int err) { return "Filesystem command failed: " + posix(err) + "\n"; }

// The environment of a KestHost of `home`: this process's, its XDG folders replaced.
std::vector<std::pair<std::string, std::string>> env_of(const DriveHome& home,
                                                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Inherited XDG_ variables are left out so that the run can't reach the real data folders of
  // whoever starts the tests. The home's own come next and the test's extras last.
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

// The status stays -1 if the program could not be started, did not end in time or was ended by a
// signal. No test expects -1, so each of these shows up as a wrong status.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs KestHost (or `program`) with `input` on standard input, bounded.
Ran host(const DriveHome& home, const std::vector<std::string>& args, const std::string& input = "",
         std::vector<std::pair<std::string, std::string>> extra = {}, std::optional<fs::path> program = {}) {
  // The three stream files sit beside the data folder and have the same names in each run. Two
  // calls with one home must not overlap, and the output is copied into strings before the next
  // run truncates the files.
  const fs::path dir = home.data.parent_path();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. The open for reading below then sees the whole input.
  std::ofstream(dir / "stdin", std::ios::binary) << input;
  files::Fd in(::open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC));
  // Output goes to files, not pipes, so a program that prints a lot can't block while nobody
  // reads. Close-on-exec keeps the descriptors out of the child except where the fds list maps
  // them to 0, 1 and 2.
  files::Fd out(::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  files::Fd err(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Ran ran;
  auto child = process::spawn({.program = (program ? *program : built("KestHost")).string(),
                               .args = args,
                               .env = env_of(home, std::move(extra)),
                               .fds = {{0, in.get()}, {1, out.get()}, {2, err.get()}}});
  if (!child) return ran;
  // The wait can fail, can run out with no status, or can give a status without an exit code, as
  // after a signal. All three have to be ruled out before the code is read.
  auto done = child->wait_for(150s);
  if (done && *done && (*done)->code) ran.status = *(*done)->code;
  ran.out = read_file(dir / "stdout");
  ran.err = read_file(dir / "stderr");
  return ran;
}

// The paths in `home` lie inside the folder that `dir` owns, so the two are kept and moved
// together.
struct Home {
  files::TemporaryDirectory dir;
  DriveHome home;
  static Home make() {
    auto dir = *files::TemporaryDirectory::create("kest-drive-mount-" + std::to_string(::getpid()) + "-host-");
    // The home is built from the path before `dir` is moved from in the return below; the other
    // order would read the path of an emptied object.
    auto home = DriveHome::in(dir.path());
    return Home{std::move(dir), std::move(home)};
  }
  // Each call makes a new reader over the same folder that KestHost and KestFileSystem use, so
  // tests can read the records those programs write and plant records for them to find.
  DriveKeychain keychain() const {
    return DriveKeychain(std::string(kest_drive::kKeychainGroup), home.data / "kest" / "keychain");
  }
  // The path is spelled out here as group folder, then "prefix.suffix" folder, then the id in
  // upper case. Each kind of record has a folder of its own with one file per drive, which is why
  // counting the entries of the network folder counts the configured drives.
  fs::path record(Record record, const encoding::Uuid& id) const {
    return home.data / "kest" / "keychain" / std::string(kest_drive::kKeychainGroup) /
           (keychain().prefix() + "." + std::string(DriveKeychain::suffix(record))) / upper(id);
  }
};

// The pieces are pasted in without escaping, so a token can carry a JSON escape and `extra` can
// add or repeat a key; `extra` must start with its own comma. The keys stand in the order of the
// stored record and without spaces, which lets the refresh test compare the record with this text
// byte for byte.
std::string configuration(const std::string& api, const std::string& token, bool read_only = false,
                          std::string extra = "") {
  return "{\"api\":\"" + api +
         "\",\"bindings\":[{\"path\":\"/\",\"workspace\":\"ws\",\"repository\":\"repo\",\"branch\":\"main\","
         "\"access\":\"read-write\"}],\"token\":\"" + token + "\",\"readOnly\":" + (read_only ? "true" : "false") +
         extra + "}";
}

// Status 64 goes with a line that does not start with --filesystem, and 2 with a command that is
// refused after it. All rows share one home in which no drive is configured, so a well-formed id
// here names an unknown drive.
TEST(HostCommandLine, EachMalformedLineGetsItsStatusAndText) {
  Home h = Home::make();
  const std::string id = "0b7e3c54-2f1a-4c9d-8e6f-123456789abc";
  // The expected standard error stands before the standard output in each row. The same bad id
  // gives different errors by command: --inspect answers "not-a-uuid" with EINVAL, while --refresh
  // answers ENOENT, just as for a valid id it does not know.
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

// The same text is configured twice, and the two printed ids must differ: without an id on the
// command line each run makes a new drive, even for equal input.
TEST(HostConfigure, StoresAValidConfigurationUnderAFreshDriveAndNothingElse) {
  Home h = Home::make();
  const std::string text = configuration("http://127.0.0.1:9", "secret-token", false, ",\"name\":\"Work\"");
  auto first = host(h.home, {"--filesystem", "--configure"}, text);
  auto second = host(h.home, {"--filesystem", "--configure"}, text);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  // 36 characters of UUID and one line feed make 37. Other tests rely on this form when they take
  // the first 36 characters as the id.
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
  // The record holds the token as plain text, so only its owner may read or write the file.
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refused inputs store nothing: the folder keeps its two drives.
  const auto folder = record.parent_path();
  // The rows cover plain http to a host that is not loopback, an address with a path, an empty
  // token, JSON cut short, an unusable token and bindings, and input one byte too long. The last
  // is all spaces and still gives E2BIG, not the unreadable text, so the size counts before the
  // content.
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
    // Two of the refused inputs hold "secret-token". An error that quoted its input would put the
    // credential on standard error.
    EXPECT_EQ(ran.err.find("secret"), std::string::npos);
    EXPECT_EQ(ran.out, "");
  }
  // The count is two, from the two good runs at the top. It has to be taken before the padded
  // configuration below, which stores a third drive.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  // 65,536 bytes are read and decoded.
  std::string padded = text;
  // Spaces after the closing brace are valid JSON whitespace, so padding changes the size and not
  // the meaning. 65,536 bytes pass here, and 65,537 were refused above.
  padded.resize(65536, ' ');
  auto exact = host(h.home, {"--filesystem", "--configure"}, padded);
  EXPECT_EQ(exact.status, 0) << exact.err;
}

TEST(HostRefresh, KeepsTheDrivesShapeAndChangesItsCredentials) {
  Home h = Home::make();
  // Here the test picks the id and hands it to --configure, so it knows the record's path without
  // reading any output.
  const std::string id = upper(encoding::Uuid::random());
  const std::string stored = configuration("https://files.example", "one");
  ASSERT_EQ(host(h.home, {"--filesystem", "--configure", id}, stored).status, 0);
  const auto record = h.record(Record::network, *encoding::Uuid::parse(id));
  const std::string before = read_file(record);
  // Each row changes one thing about the drive's shape: a slash after the address, the read-only
  // flag, the access of a binding, or a second binding. All carry the new token "two", so the
  // unchanged record also shows that a refused refresh does not store the credentials by
  // themselves.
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
  // Token, name and a further key may change while address, bindings and read-only flag stay
  // equal. The record must then equal this text exactly, so the key "share" and its number 0.5
  // have to survive the decoding and writing.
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
  // The copy keeps the file's mode, so it can be run. With its own folder around it, this KestHost
  // finds no KestFileSystem at its side.
  fs::copy_file(built("KestHost"), alone / "KestHost");
  const auto id = encoding::Uuid::random();
  ASSERT_EQ(host(h.home, {"--filesystem", "--configure", upper(id)}, configuration("https://x", "t", true)).status, 0);
  auto keychain = h.keychain();
  // The other records are planted by hand. Without them the checks at the end, that each one is
  // gone, would hold even if the removal deleted nothing but the configuration.
  for (Record r : {Record::repair_requests, Record::repair_completion, Record::mount_status, Record::removal,
                   Record::delete_decisions})
    ASSERT_TRUE(keychain.save_text(r, id, "{}"));
  // This step uses the normal KestHost; only the two removals below run the lone copy. It makes
  // the mount folder whose removal is checked at the end.
  auto prepared = host(h.home, {"--filesystem", "--prepare-mount", upper(id)});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const fs::path point = h.home.data / "KestDriveMounts" / upper(id);
  EXPECT_EQ(prepared.out, point.string() + "\n");
  ASSERT_TRUE(fs::is_directory(point));

  // Status 1 says that the drive was not removed, unlike the 2 of a refused command. The plain
  // form must run before the forced one, which deletes the record this step expects to find.
  auto plain = host(h.home, {"--filesystem", "--remove", upper(id)}, "", {}, alone / "KestHost");
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(fs::exists(h.record(Record::network, id)));  // kept without --force

  // The forced form still ends with 1 and the same kind of message, because nothing answered for
  // the file system's part. The records and the mount folder go all the same, so a caller can't
  // take status 1 to mean that nothing was deleted.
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


// A running KestHost --follow: lines written to its standard input, lines read from its
// standard output, bounded.
class Following {
 public:
  static std::unique_ptr<Following> start(const DriveHome& home,
                                          std::vector<std::pair<std::string, std::string>> extra = {},
                                          std::vector<std::string> args = {"--filesystem", "--follow"}) {
    int in[2], out[2];
    // Close-on-exec matters for the end of the exchange: if the tool inherited the write end of
    // its own input, closing our copy would never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    // The child's two ends are held by locals, so the parent's copies close when start returns. If
    // the write end of the output stayed open here, a read after the tool has ended would wait and
    // not report the end.
    files::Fd in_read(in[0]), out_write(out[1]);
    // The constructor is private, which make_unique can't reach, hence the plain new.
    auto f = std::unique_ptr<Following>(new Following());
    f->to_ = files::Fd(in[1]);
    f->from_ = files::Fd(out[0]);
    // The name differs from the "stderr" that host() truncates, so a follow can stay open while
    // the test runs other commands in the same home.
    f->errors_ = home.data.parent_path() / "follow-stderr";
    files::Fd err(::open(f->errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child = process::spawn({.program = built("KestHost").string(),
                                 .args = std::move(args),
                                 .env = env_of(home, std::move(extra)),
                                 .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, err.get()}}});
    if (!child) return nullptr;
    f->child_.emplace(std::move(*child));
    return f;
  }
  // The write blocks while the pipe is full, so a line of more than 1 MiB goes through as the tool
  // reads it. The negation is there because a cast to void alone does not quiet GCC's warning
  // about an unused result.
  void send(const std::string& bytes) { (void)!::write(to_.get(), bytes.data(), bytes.size()); }
  // The next line, or nothing within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 5s) {
    // The limit is turned into one deadline at the start. Output that arrives in small pieces then
    // can't stretch the wait, as it would if each poll got the full limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before anything is read, because one read can bring several lines.
      // The line is returned without its line feed, and what follows it stays for the next call.
      if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
        std::string out = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      // End of output gives nothing at once, without waiting out the limit. A last piece without a
      // line feed stays in the buffer and is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next line that `match` accepts, within `limit`.
  std::optional<json::Json> until(const std::function<bool(const json::Json&)>& match,
                                  std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each line gets only the time left of the whole limit. Lines that do not parse or do not
      // match are used up, so a test has to ask for events in the order the tool prints them.
      auto text = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!text) return std::nullopt;
      auto value = json::parse(*text);
      if (value && match(*value)) return *value;
    }
    return std::nullopt;
  }
  std::string errors() const { return read_file(errors_); }
  // Ends the input; the tool ends with status 0.
  std::optional<int> close() {
    // Closing the write end gives the tool an end of file, which is its signal to finish, so
    // nothing can be sent afterwards. The result is empty if the tool takes more than 10 seconds
    // or is ended by a signal.
    to_.reset();
    auto done = child_->wait_for(10s);
    if (!done || !*done || !(*done)->code) return std::nullopt;
    return *(*done)->code;
  }

 private:
  Following() = default;
  std::optional<process::Child> child_;
  files::Fd to_, from_;
  fs::path errors_;
  std::string buffer_;
};

// These choices reach the drive by two ways: read_only and guard go into the stored configuration,
// while env goes to the mounted file system and to the runs made through kest_host. A Following is
// started apart and needs the same variables passed again.
struct Options {
  bool read_only = false;
  bool guard = false;
  std::optional<fs::path> point;  // else "<dir>/mnt"; empty: the prepared mount point
  std::vector<std::pair<std::string, std::string>> env;
};

// A drive of the fake configured with KestHost and mounted by KestFileSystem.
// The repair epoch the mounted drive shows on its root, or "".
std::string epoch_of(const fs::path& root);

// A test calls start first and then checks mount_: a skip or a failed ASSERT inside start leaves
// only that function, and the test body goes on. start seeds a source folder, serves it from the
// fake, stores a configuration through KestHost and mounts the drive under the id that KestHost
// printed.
class MountedHost : public ::testing::Test {
 protected:
  void start(const std::function<void(const fs::path&)>& seed, Options options = {}) {
    if (auto why = cannot_mount()) GTEST_SKIP() << *why;
    if (!drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
    unmount_leftovers();
    h_.emplace(Home::make());
    const fs::path source = h_->dir.path() / "source";
    fs::create_directories(source);
    // The files have to be in the source folder before the fake starts from it.
    if (seed) seed(source);
    auto fake = FakeService::start(h_->dir.path() / "fake", source);
    ASSERT_TRUE(fake) << fake.error().chain();
    fake_.emplace(std::move(*fake));
    options_ = options;
    auto ran = host(h_->home, {"--filesystem", "--configure"},
                    configuration(fake_->origin(), fake_->token(), options.read_only,
                                  options.guard ? ",\"deleteGuard\":true" : ""));
    ASSERT_EQ(ran.status, 0) << ran.err;
    id_ = *encoding::Uuid::parse(ran.out.substr(0, 36));
    // A set but empty path asks for the mount point that KestHost itself prepares. Its output is
    // the path and a line feed; the last character is cut off, and the result replaces the empty
    // path so that mount_again uses it.
    if (options_.point && options_.point->empty()) {
      auto prepared = host(h_->home, {"--filesystem", "--prepare-mount", upper(id_)});
      ASSERT_EQ(prepared.status, 0) << prepared.err;
      options_.point = fs::path(prepared.out.substr(0, prepared.out.size() - 1));
    }
    mount_again();
  }
  void mount_again() {
    const fs::path point = options_.point ? *options_.point : h_->dir.path() / "mnt";
    fs::create_directories(point);
    DriveOptions drive;
    drive.configured = true;
    drive.env = options_.env;
    auto mounted = DriveMount::start(*fake_, h_->home, point, drive, id_);
    ASSERT_TRUE(mounted) << mounted.error().chain();
    mount_ = std::move(*mounted);
    // The volume's first pass publishes its own repair list, empty, in place of any
    // other: a list a test stores before then is overwritten, and a repair controller
    // reading it then waits for requests forever. The test goes on once that is done.
    if (!first_repair_list()) {
      ADD_FAILURE() << "the mounted volume published no repair list";
      // Dropping the mount makes the `if (!mount_) return` at the top of the tests end them here,
      // with the failure above already recorded.
      mount_.reset();
    }
  }
  // Whether the repair list of the mount's epoch is there (30 s at most).
  bool first_repair_list() {
    // A root without the epoch attribute gives an empty text, which does not parse, so the answer
    // is false at once without the 30 seconds of waiting.
    const auto epoch = encoding::Uuid::parse(epoch_of(root()));
    if (!epoch) return false;
    auto keychain = h_->keychain();
    return eventually(
        [&] {
          auto list = keychain.read<kest_drive::DriveRepairRequests>(Record::repair_requests, id_);
          // The epoch has to be the one this mount shows on its root. A list from an earlier mount
          // of the same drive does not count as published.
          return list && *list && (*list)->epoch == *epoch;
        },
        30s);
  }
  void TearDown() override {
    // The mount goes before the service it talks to. The home folder outlives both, since h_ is
    // destroyed with the fixture after this method.
    mount_.reset();
    fake_.reset();
  }
  Ran kest_host(const std::vector<std::string>& args, const std::string& input = "") {
    return host(h_->home, args, input, options_.env);
  }
  fs::path root() const { return mount_->root(); }
  fs::path journal() const { return h_->home.data / "KsFSNetwork" / upper(id_); }

  // The id of the first repair request posted for the drive that `wanted` takes, once
  // one is there (20 s at most).
  std::optional<encoding::Uuid> repair_asked(const std::function<bool(const kest_drive::DriveRepairRequest&)>& wanted) {
    auto keychain = h_->keychain();
    std::optional<encoding::Uuid> asked;
    eventually(
        [&] {
          auto list = keychain.read<kest_drive::DriveRepairRequests>(Record::repair_requests, id_);
          if (!list || !*list) return false;
          for (const auto& r : (*list)->requests)
            if (wanted(r)) asked = r.id;
          return asked.has_value();
        },
        20s);
    return asked;
  }
  // Whether the repair request `asked` is recorded as completed (waits 20 s at most).
  bool repair_completed(const encoding::Uuid& asked) {
    auto keychain = h_->keychain();
    return eventually(
        [&] {
          auto done = keychain.read<kest_drive::DriveRepairCompletion>(Record::repair_completion, id_);
          if (!done || !*done) return false;
          return std::find((*done)->completed.begin(), (*done)->completed.end(), asked) != (*done)->completed.end();
        },
        20s);
  }

  std::optional<Home> h_;
  std::optional<FakeService> fake_;
  std::unique_ptr<DriveMount> mount_;
  encoding::Uuid id_;
  Options options_;
};

// The exact contents matter to the tests: "read me\n" is 8 bytes and is replaced by a longer text
// in the size test, and docs must list as just "2024" and "readme.txt" in the mount check test.
void folders_of_files(const fs::path& source) {
  for (const char* folder : {"docs", "docs/2024", "photos", "code/src"}) fs::create_directories(source / folder);
  std::ofstream(source / "docs/readme.txt") << "read me\n";
  std::ofstream(source / "docs/2024/notes.txt") << "notes\n";
  std::ofstream(source / "photos/a.jpg") << "jpeg bytes";
  std::ofstream(source / "code/src/main.c") << "int main(void) { return 0; }\n";
}

TEST_F(MountedHost, AConfiguredDriveIsFollowedInspectedEjectedAndRemoved) {
  start(folders_of_files);
  if (!mount_) return;
  EXPECT_EQ(read_file(root() / "docs/readme.txt"), "read me\n");
  const std::string record_before = read_file(h_->record(Record::network, id_));
  // A mounted drive can't be configured anew: the command gets EBUSY, and the record is compared
  // with its earlier bytes to show that the refusal came before any write.
  auto busy = kest_host({"--filesystem", "--configure", upper(id_)}, configuration("https://other", "t"));
  EXPECT_EQ(busy.status, 2);
  EXPECT_EQ(busy.err, failed(EBUSY));
  EXPECT_EQ(read_file(h_->record(Record::network, id_)), record_before);

  auto follow = Following::start(h_->home);
  ASSERT_TRUE(follow);
  // One command split over two writes, an unreadable one, and a form that fits nothing.
  const std::string command = "{\"follow\":\"" + id_.to_string() + "\",\"point\":\"" + root().string() + "\"}\n";
  follow->send("{\"follow\": 7}\n{\"decide\":\"" + id_.to_string() + "\",\"hold\":3}\n");
  // A line over 1 MiB is one unreadable command, skipped to its line feed.
  follow->send("{\"follow\":\"" + id_.to_string() + "\",\"point\":\"" + std::string((1 << 20) + 10, 'x') + "\"}\n");
  follow->send(command.substr(0, 20));
  // The pause makes it likely that the tool reads the first 20 bytes by themselves. It must keep
  // the unfinished line until the rest arrives.
  std::this_thread::sleep_for(200ms);
  follow->send(command.substr(20));
  std::vector<json::Json> lines;
  // Two status lines are awaited, since one would not show that the follow goes on reporting after
  // its first answer.
  for (int i = 0; i < 2; ++i) {
    auto line = follow->until([&](const json::Json& l) { return l.value("id", "") == upper(id_) && l.contains("status"); });
    ASSERT_TRUE(line) << follow->errors();
    lines.push_back(*line);
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l["repairBlocked"], false);
    // The bound also fixes the starting year of the clock: a count of seconds from 2001 would be
    // about 978 million lower and fail.
    EXPECT_GT(l["status"]["updated"].get<double>(), 1.7e9);  // seconds since 1970
    EXPECT_TRUE(l["status"].contains("pending"));
  }
  // Three lines sent above can't be carried out, but exactly two reports are expected. The
  // comparison of the whole text also shows that the long line is reported once and not once per
  // piece read.
  EXPECT_EQ(follow->errors(), "Drive follow: unreadable command\nDrive follow: unreadable command\n");
  follow->send("{\"unfollow\":\"" + upper(id_) + "\"}\n");
  EXPECT_EQ(follow->close(), 0);

  // The mount point is given with a slash at its end, and the eject must still recognise it as the
  // mounted path.
  auto ejected = kest_host({"--filesystem", "--eject-network", upper(id_), root().string() + "/"});
  EXPECT_EQ(ejected.status, 0) << ejected.err;
  EXPECT_EQ(ejected.err, kEjecting);
  EXPECT_FALSE(mount_->mounted());
  ASSERT_TRUE(mount_->unmount());

  auto inspected = kest_host({"--filesystem", "--inspect", id_.to_string()});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  auto answer = json::parse(inspected.out);
  ASSERT_TRUE(answer) << inspected.out;
  EXPECT_EQ((*answer)["status"], 0);
  EXPECT_EQ((*answer)["changes"], 0);
  EXPECT_GT((*answer)["size"].get<uint64_t>(), 0u);
  // Inspecting is a question only, so it must not leave a removal record behind.
  EXPECT_FALSE(fs::exists(h_->record(Record::removal, id_)));

  auto removed = kest_host({"--filesystem", "--remove", upper(id_)});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "Removing Kest drive\u2026\n");
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(h_->record(Record::network, id_)));
  EXPECT_FALSE(fs::exists(h_->record(Record::mount_status, id_)));
}

// The fixture's start is not called, so no drive is mounted or configured. An unknown id is not an
// error for --inspect: it answers status 0 with each count at zero, and the text is compared
// whole, so the key order matters too.
TEST_F(MountedHost, InspectingAJournalThatIsNotThereAnswersEmpty) {
  Home h = Home::make();
  if (auto why = cannot_mount()) GTEST_SKIP() << *why;
  auto ran = host(h.home, {"--filesystem", "--inspect", upper(encoding::Uuid::random())});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"status\":0,\"changes\":0,\"bytes\":0,\"recoveryFiles\":0,\"recoveryBytes\":0,\"keptFiles\":0,"
                     "\"keptBytes\":0,\"size\":0,\"mounted\":false,\"keptBy\":{},\"keptIdentity\":\"" +
                         std::string(64, '0') + "\"}\n");
}

TEST_F(MountedHost, TheFollowPassesAnAnswerThatRestoresAHeldDeletionAndAStoppingLine) {
  // Files beside the bulk folder, no further folders: listing a folder of 80 files while the
  // drive lists several others ahead hangs the drive's engine now and then (reported).
  start(
      [](const fs::path& source) {
        std::ofstream(source / "readme.txt") << "read me\n";
        std::ofstream(source / "notes.txt") << "notes\n";
        fs::create_directories(source / "bulk");
        for (int i = 0; i < 80; ++i) std::ofstream(source / "bulk" / ("f" + std::to_string(i))) << "file " << i;
      },
      {.guard = true});
  if (!mount_) return;
  const auto bulk = root() / "bulk";
  // All 80 names must be listed before the deletion starts. The timeout ends a listing that hangs,
  // so that a stuck mount fails the test and does not stop the whole run.
  ASSERT_EQ(sh("timeout 30 ls -1 " + shell_word(bulk) + " | wc -l").output, "80\n");
  auto follow = Following::start(h_->home);
  ASSERT_TRUE(follow);
  follow->send("{\"follow\":\"" + upper(id_) + "\",\"point\":\"" + root().string() + "\"}\n");
  // The removal itself must succeed although the guard holds it: the hold concerns what is sent on
  // to the service, not what rm sees. The pattern is left outside the inner quotes, so the inner
  // shell expands it.
  ASSERT_EQ(sh("timeout 30 sh -c " + shell_word("rm -f " + shell_word(bulk) + "/f*")).status, 0);
  // The hold takes in the removals as the drive hands them over: the follow shows it
  // growing until it holds all 80.
  auto held = follow->until([&](const json::Json& l) {
    return l.contains("status") && l["status"].contains("holds") && !l["status"]["holds"].empty() &&
           l["status"]["holds"][0]["files"] == 80;
  });
  ASSERT_TRUE(held) << follow->errors();
  const auto hold = (*held)["status"]["holds"][0];
  EXPECT_EQ(hold["files"], 80);
  // The answer names the hold by its id and its repository together, both taken from the status
  // line just received.
  follow->send("{\"decide\":\"" + upper(id_) + "\",\"hold\":" + std::to_string(hold["id"].get<int64_t>()) +
               ",\"repository\":\"" + hold["repository"].get<std::string>() + "\",\"answer\":\"restore\"}\n");
  EXPECT_TRUE(eventually([&] { return sh("timeout 30 ls -1 " + shell_word(bulk) + " | wc -l").output == "80\n"; }, 30s))
      << sh("timeout 30 ls -1 " + shell_word(bulk)).output;
  // The names coming back would not prove that the contents did, so one file is read as well.
  EXPECT_EQ(read_file(bulk / "f7"), "file 7");
  auto decisions = h_->keychain().read<kest_drive::DriveDeleteDecisions>(Record::delete_decisions, id_);
  ASSERT_TRUE(decisions && *decisions);
  EXPECT_EQ((*decisions)->decisions.size(), 1u);

  ASSERT_TRUE(mount_->signal(SIGTERM));
  auto stopping = follow->until([](const json::Json& l) { return l.contains("stopping"); });
  ASSERT_TRUE(stopping) << follow->errors();
  // The line is compared whole: it carries the id and the stopping flag, and no status.
  EXPECT_EQ(*stopping, json::Json({{"id", upper(id_)}, {"stopping", true}}));
  EXPECT_EQ(follow->close(), 0);
}


// Builds the full standard error of a refused --remove: the progress line first, then the reason
// and the advice on one line.
std::string refusal(const std::string& reason, const std::string& advice) {
  return "Removing Kest drive\u2026\nKest drive not removed: " + reason + " " + advice + "\n";
}

TEST_F(MountedHost, RemovalIsRefusedForKeptFilesUntilTheConfirmedOnesAreDiscarded) {
  start(folders_of_files);
  if (!mount_) return;
  std::ofstream(root() / "docs/new.txt") << "uploaded\n";
  // The upload has to finish before the eject. A change still waiting would be a reason of its own
  // to refuse the removal, and the test is about kept files alone.
  ASSERT_TRUE(fake_->holds("docs/new.txt", sha256_of(root() / "docs/new.txt"), 20s));
  auto ejected = kest_host({"--filesystem", "--eject-network", upper(id_)});
  ASSERT_EQ(ejected.status, 0) << ejected.err;
  ASSERT_TRUE(mount_->unmount());
  // Files the drive keeps on this machine alone, as its rules kept them, in two folders.
  const fs::path local = journal() / "state" / "local";
  fs::create_directories(local / "repo-local" / "build");
  // 1,500 bytes here and the 5 of "cache" make 1,505, which the refusal shows as 2 KB.
  std::ofstream(local / "repo-local" / "build" / "out.o") << std::string(1500, 'o');
  std::ofstream(local / "repo-local" / "cache.bin") << "cache";

  auto kept = kest_host({"--filesystem", "--remove", upper(id_)});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, refusal("The drive keeps 2 files (2 KB) on this Mac alone, as its rules ask, which removing it "
                              "would delete.",
                              "Move them out of the drive, or add --force to delete them."));
  auto inspected = kest_host({"--filesystem", "--inspect", upper(id_)});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  auto answer = json::parse(inspected.out);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["keptFiles"], 2);
  // The identity stands for the kept files as they were at this inspection. --discard-kept must
  // bring it back, so a person agrees to delete exactly what was shown to them.
  const std::string identity = (*answer)["keptIdentity"].get<std::string>();

  // A kept file touched since: the confirmation is stale.
  ASSERT_EQ(sh("touch -d '2001-02-03 04:05:06' " + shell_word(local / "repo-local" / "cache.bin")).status, 0);
  auto stale = kest_host({"--filesystem", "--remove", upper(id_), "--discard-kept", identity});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err, refusal("The files the drive keeps on this Mac alone changed since they were confirmed.",
                               "Inspect the drive again, and confirm what it keeps now."));
  // A stale confirmation must leave everything in place, the journal as well as the configuration,
  // so that the next attempt below starts from a whole drive.
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_TRUE(fs::exists(h_->record(Record::network, id_)));

  auto again = json::parse(kest_host({"--filesystem", "--inspect", upper(id_)}).out);
  ASSERT_TRUE(again);
  const std::string confirmed = (*again)["keptIdentity"].get<std::string>();
  EXPECT_NE(confirmed, identity);
  auto removed = kest_host({"--filesystem", "--remove", upper(id_), "--discard-kept", confirmed});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(h_->record(Record::network, id_)));
}

TEST_F(MountedHost, RemovalIsRefusedForChangesNotUploadedUnlessForced) {
  start(folders_of_files);
  if (!mount_) return;
  // The service turns every edit away for now, as if unreachable.
  auto fault = fake_->control({{"fault", {{"method", "ApplyEdits"}, {"code", 14}, {"message", "down"}, {"times", 100000}}}});
  ASSERT_TRUE(fault && (*fault)["ok"] == true) << (fault ? fault->dump() : "");
  {
    int fd = ::open((root() / "docs/pending.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "not yet\n", 8), 8);
    // The fsync pushes the bytes out of the kernel to the drive. Without it they could still sit
    // in the page cache when the file system is killed, and there would be nothing in the journal
    // to refuse for.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  EXPECT_TRUE(eventually(
      [&] {
        auto status = h_->keychain().read<kest_drive::DriveMountStatus>(Record::mount_status, id_);
        return status && *status && (*status)->pending > 0;
      },
      20s));
  // The kill comes only after the mount status has counted the change as pending. SIGKILL allows
  // no orderly end, so what --remove finds is what the journal already held.
  ASSERT_TRUE(mount_->end_with(SIGKILL));
  auto refused = kest_host({"--filesystem", "--remove", upper(id_)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Removing Kest drive\u2026\nKest drive not removed: ")) << refused.err;
  // The text is matched up to "ha" so that both "has" and "have" fit, as the number of waiting
  // changes is not fixed.
  EXPECT_NE(refused.err.find("on the drive ha"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(" not uploaded yet. Mount it so they finish uploading, or add --force to delete them.\n"))
      << refused.err;
  EXPECT_TRUE(fs::exists(journal()));
  auto forced = kest_host({"--filesystem", "--remove", upper(id_), "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(h_->record(Record::network, id_)));
}


// A UUID takes 36 characters, so 64 bytes are enough. A missing attribute, an error or a longer
// value all give the empty string, which callers notice because it does not parse as an id.
std::string epoch_of(const fs::path& root) {
  char text[64] = {};
  const ssize_t n = ::getxattr(root.c_str(), "user.com.kest.repair-epoch", text, sizeof text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Makes `count` requests for the names x0, x1 and so on in docs, each with a fresh id. The empty
// last member means a name repair and not a refresh. The epoch must be a valid UUID, because the
// parse result is used unchecked.
kest_drive::DriveRepairRequests requests_of(const std::string& epoch, size_t count, uint64_t parent) {
  kest_drive::DriveRepairRequests list;
  list.epoch = *encoding::Uuid::parse(epoch);
  for (size_t i = 0; i < count; ++i)
    list.requests.push_back({encoding::Uuid::random(), parent, {"docs", "x" + std::to_string(i)}, std::nullopt});
  return list;
}

// Only the read-only flag and the identity vary; type, path and identityResult are fixed, so a
// mismatch in any of those fails the comparison as well. The 30 is EROFS.
std::string check_failed(bool read_only, bool identity) {
  return std::string("Filesystem command failed: NSPOSIXErrorDomain:30 Repair mount check failed: type=kest, readOnly=") +
         (read_only ? "true" : "false") + ", expectedPath=true, expectedIdentity=" + (identity ? "true" : "false") +
         ", identityResult=0\n";
}

TEST_F(MountedHost, TheMountCheckRefusesAWritableDriveAnotherDriveAWrongEpochAndLongLists) {
  start(folders_of_files);
  if (!mount_) return;
  const std::string epoch = epoch_of(root());
  ASSERT_TRUE(encoding::Uuid::parse(epoch)) << epoch;
  auto keychain = h_->keychain();

  auto writable = kest_host({"--filesystem", "--repair-read-only", upper(id_)});
  EXPECT_EQ(writable.status, 2);
  EXPECT_EQ(writable.err, failed(EROFS));

  // This replaces the empty list that the mount published, which is why start waits for that list
  // first. The epoch is random, so it can't be that of the mount.
  ASSERT_TRUE(keychain.save(requests_of(upper(encoding::Uuid::random()), 1, 1), Record::repair_requests, id_));
  auto wrong = kest_host({"--filesystem", "--repair", upper(id_), root().string()});
  EXPECT_EQ(wrong.status, 2);
  // The ready line comes before the mount check fails, so a reader can't take it as a sign that
  // the repairs will be carried out.
  EXPECT_EQ(wrong.out, "Repair controller ready\n");
  EXPECT_EQ(wrong.err, check_failed(false, true));

  // Another configured drive's list, carried out at this drive's mount point.
  auto other = kest_host({"--filesystem", "--configure"}, configuration(fake_->origin(), fake_->token()));
  ASSERT_EQ(other.status, 0);
  const auto other_id = *encoding::Uuid::parse(other.out.substr(0, 36));
  // The list carries the epoch this mount really has. The epoch therefore fits, and what sets this
  // case apart is the identity of the drive.
  ASSERT_TRUE(keychain.save(requests_of(epoch, 1, 1), Record::repair_requests, other_id));
  auto elsewhere = kest_host({"--filesystem", "--repair", upper(other_id), root().string()});
  EXPECT_EQ(elsewhere.err, check_failed(false, false));
  // With 65 requests the same command gives E2BIG and no longer the identity text, so the length
  // of the list is judged before the mount.
  ASSERT_TRUE(keychain.save(requests_of(epoch, 65, 1), Record::repair_requests, other_id));
  auto many = kest_host({"--filesystem", "--repair", upper(other_id), root().string()});
  EXPECT_EQ(many.err, failed(E2BIG));
  // Neither refused list may leave a completion, or the requests would look done.
  EXPECT_FALSE(keychain.read_text(Record::repair_completion, other_id).value());

  // The right epoch: a request whose folder is not the one meant is done without a touch.
  auto list = requests_of(epoch, 2, 1);
  ASSERT_TRUE(keychain.save(list, Record::repair_requests, id_));
  // With a good list the controller keeps running and waits for more, so it is started as a
  // Following. host() would wait for an end that does not come by itself.
  auto controller = Following::start(h_->home, {}, {"--filesystem", "--repair", upper(id_), root().string()});
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->line(), "Repair controller ready");
  std::optional<kest_drive::DriveRepairCompletion> done;
  EXPECT_TRUE(eventually([&] {
    auto read = keychain.read<kest_drive::DriveRepairCompletion>(Record::repair_completion, id_);
    if (read && *read) done = **read;
    return done && done->completed.size() == 2;
  }));
  ASSERT_TRUE(done);
  EXPECT_EQ(upper(done->epoch), epoch);
  // The listing has neither x0 nor x1, which shows that completing the requests made nothing in
  // the folder.
  EXPECT_EQ(sh("timeout 30 ls " + shell_word(root() / "docs")).output, "2024\nreadme.txt\n");
}

TEST_F(MountedHost, ANameRepairOnAReadOnlyDriveAtItsPreparedMountPoint) {
  // The empty path, set on purpose, chooses the prepared mount point. --repair-read-only below
  // gets no path, only the id, so the drive has to be at the place KestHost works out itself.
  start(folders_of_files, {.read_only = true, .point = fs::path()});
  if (!mount_) return;
  EXPECT_EQ(root(), h_->home.data / "KestDriveMounts" / upper(id_));
  auto repair = Following::start(h_->home, {}, {"--filesystem", "--repair-read-only", upper(id_)});
  ASSERT_TRUE(repair);
  ASSERT_EQ(repair->line(), "Read-only repair ready") << repair->errors();
  const fs::path later = root() / "docs" / "later.txt";
  struct stat st {};
  // This failed lookup has to come before the file is written at the service. Otherwise the kernel
  // would hold no stale "missing" answer, and there would be nothing to repair.
  ASSERT_NE(::stat(later.c_str(), &st), 0);  // the kernel is told the name is missing
  auto wrote = fake_->control({{"write", "docs/later.txt"}, {"text", "arrived later\n"}});
  ASSERT_TRUE(wrote && (*wrote)["ok"] == true);
  auto asked = repair_asked([](const kest_drive::DriveRepairRequest& r) {
    return r.components == std::vector<std::string>{"docs", "later.txt"} && !r.refresh;
  });
  ASSERT_TRUE(asked);
  EXPECT_TRUE(repair_completed(*asked)) << repair->errors();
  EXPECT_TRUE(eventually([&] { return read_file(later) == "arrived later\n"; }, 10s));
  // Nothing was made in the drive on the way.
  auto tree = fake_->tree();
  // "arrived later\n" is 14 bytes. An empty file made in the drive by the repair, or a file cut
  // short, would show another length at the service.
  EXPECT_EQ(tree["docs/later.txt"].value("length", 0), 14);
}

TEST_F(MountedHost, ALegacySizeRefreshRenewsTheSizeThroughTheFollowWithTheBytesUnchanged) {
  start(folders_of_files, {.read_only = true, .env = {{"KEST_FSKIT_LEGACY", "1"}}});
  if (!mount_) return;
  const fs::path file = root() / "docs" / "readme.txt";
  ASSERT_EQ(read_file(file), "read me\n");  // its size and pages now in the kernel
  // The variable is passed again because a Following does not take it from options_. The mounted
  // file system has it already, and both programs must run in the same mode.
  auto follow = Following::start(h_->home, {{"KEST_FSKIT_LEGACY", "1"}});
  ASSERT_TRUE(follow);
  follow->send("{\"follow\":\"" + upper(id_) + "\",\"point\":\"" + root().string() + "\"}\n");
  // 33 bytes with the line feed, against the 8 the kernel has cached. The difference in length is
  // what calls for a size refresh.
  const std::string longer = "read me, now at a greater length\n";
  auto wrote = fake_->control({{"write", "docs/readme.txt"}, {"text", longer}});
  ASSERT_TRUE(wrote && (*wrote)["ok"] == true);
  auto asked = repair_asked([](const kest_drive::DriveRepairRequest& r) {
    return r.refresh && std::holds_alternative<kest_drive::DriveRepairRequest::Size>(*r.refresh);
  });
  ASSERT_TRUE(asked);
  EXPECT_TRUE(repair_completed(*asked)) << follow->errors();
  struct stat st {};
  // The size must change through the mount itself. st starts zeroed, so a stat that never succeeds
  // prints 0 in the failure message.
  EXPECT_TRUE(eventually([&] { return ::stat(file.c_str(), &st) == 0 && st.st_size == 33; }, 10s)) << st.st_size;
  EXPECT_EQ(read_file(file), longer);
  const fs::path expected = h_->dir.path() / "longer.txt";
  std::ofstream(expected) << longer;
  // The service must still hold exactly the bytes written above: a refresh that changed the size
  // by writing to the file would alter the hash. The local copy exists so that the same helper
  // makes both hashes.
  EXPECT_EQ(fake_->tree()["docs/readme.txt"].value("sha256", ""), sha256_of(expected));
  EXPECT_EQ(follow->errors(), "");
}


TEST_F(MountedHost, AnExclusiveCreateThatSucceedsLeavesNoFileInTheDrive) {
  start(folders_of_files);
  if (!mount_) return;
  struct stat docs {};
  // The real inode number of docs is needed as the parent in the request. With a wrong one, as in
  // the mount check test, the request would be completed without any create.
  ASSERT_EQ(::stat((root() / "docs").c_str(), &docs), 0);
  // A writable drive takes the create the repair makes to have a name looked up again.
  kest_drive::DriveRepairRequests list;
  list.epoch = *encoding::Uuid::parse(epoch_of(root()));
  list.requests.push_back({encoding::Uuid::random(), static_cast<uint64_t>(docs.st_ino), {"docs", "ghost.txt"}, std::nullopt});
  ASSERT_TRUE(h_->keychain().save(list, Record::repair_requests, id_));
  // host() fits here because the controller ends by itself: the create that works proves the mount
  // writable, and it stops with EROFS.
  auto ran = kest_host({"--filesystem", "--repair", upper(id_), root().string()});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, failed(EROFS));
  EXPECT_FALSE(fs::exists(root() / "docs" / "ghost.txt"));
  // What reaches the service: a marker written after the create shows up, the empty file not.
  std::ofstream(root() / "docs" / "after.txt") << "after\n";
  // after.txt is written later than the repair's create, so its arrival gives a point in time at
  // which the earlier file would be expected too. Without this marker the check below could pass
  // merely because nothing had been uploaded yet.
  ASSERT_TRUE(fake_->holds("docs/after.txt", sha256_of(root() / "docs" / "after.txt"), 20s));
  ASSERT_TRUE(mount_->unmount());
  EXPECT_FALSE(fake_->tree().contains("docs/ghost.txt")) << fake_->tree().dump();
}


}  // namespace
}  // namespace kest::drive_mount
