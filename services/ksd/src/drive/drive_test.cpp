// The drive manager's opening and its record: the owner lock between processes and
// across a child's exec, drive.json read in both shapes and refused when malformed,
// unsafe folder names refused, the bytes written checked with python3's json.
#include "drive/drive.h"
#include "drive/drive_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

// POSIX leaves this variable to be declared by the program that uses it. The helper spawn() passes
// it on, so children run with the test's own environment.
extern char** environ;

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;

// One id is in upper case and the other in lower case, so the byte comparisons below also show
// that an id is written back in the case it was read or set in.
const std::string kId = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kId2 = "7d1c2b3a-0000-4000-8000-00000000beef";

// A support folder for one test. Declare it before the Drive opened in it: locals are destroyed in
// reverse order, so the Drive lets go of its lock file before the folder's owner ends.
struct Support {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-");
  fs::path path() const { return dir.path(); }
  fs::path drive() const { return dir.path() / "drive"; }
  // Puts a drive.json in place before the first opening. The folder is set to 0700 because opening
  // refuses one that others can read, which would hide the result a record test is after. The
  // stream is a temporary, so the text is written and closed by the end of the statement.
  void write(const std::string& text) const {
    fs::create_directory(drive());
    fs::permissions(drive(), fs::perms::owner_all);
    std::ofstream(drive() / "drive.json", std::ios::binary) << text;
  }
  // Every call is a fresh attempt at the owner lock, so it fails while an earlier Drive of the
  // same folder still lives.
  kest::Result<Drive> open() const { return Drive::open(path(), "/opt/KestHost", path() / "Kest"); }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the caller's comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a program found through PATH and returns its process id, or -1 when it did not start. The
// words are taken by value because argv points into them, and they must live until the call
// returns. With no file actions given, the child inherits each descriptor that is not
// close-on-exec.
pid_t spawn(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Kills the child and reaps it. Once waitpid returns, the child's descriptors are closed and a
// lock it held is free, so a test may open the drive right after. The pid must be that of a
// started child: kill with -1 would signal every process the user may signal, which is why callers
// check for a positive pid first.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(DriveOpen, MakesThePrivateFolderAndOpensWithoutARecord) {
  Support s;
  auto drive = s.open();
  ASSERT_TRUE(drive) << drive.error().chain();
  EXPECT_FALSE(drive->record);
  EXPECT_EQ(drive->state, "starting");
  EXPECT_EQ(drive->message, "");
  EXPECT_EQ(drive->folder, s.drive());
  EXPECT_EQ(drive->filesystem, s.path() / "filesystem");
  EXPECT_EQ(drive->point, s.path() / "Kest");
  EXPECT_EQ(drive->tools.host, "/opt/KestHost");
  EXPECT_EQ(drive->tools.mount.filename(), "KestFileSystem");
  EXPECT_EQ(drive->tools.umount.filename(), "fusermount3");
  EXPECT_EQ(drive->tools.deadline, std::chrono::seconds(120));
  EXPECT_EQ(drive->tools.answer, std::chrono::seconds(10));
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700.
  struct stat st {};
  ASSERT_EQ(::stat(s.drive().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(s.drive() / "owner.lock"));
  EXPECT_FALSE(fs::exists(s.path() / "filesystem"));  // opening touches nothing else
  EXPECT_FALSE(fs::exists(s.path() / "Kest"));
}

// The folder is 0750 here. Opening must fail on it, not tighten the mode and go on.
TEST(DriveOpen, AFolderOthersCanReadIsRefused) {
  Support s;
  fs::create_directory(s.drive());
  fs::permissions(s.drive(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(s.open());
}

// The lock belongs to the open file, not to the process, so a second opening conflicts even within
// one process. EWOULDBLOCK shows that the attempt returned at once and did not wait.
TEST(DriveOpen, OneOwnerAtATimeInThisProcess) {
  Support s;
  {
    auto first = s.open();
    ASSERT_TRUE(first);
    auto second = s.open();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kAnotherOwner);
    EXPECT_EQ(second.error().sys_errno(), EWOULDBLOCK);
  }
  // The first Drive died with the inner scope, and its lock with it.
  EXPECT_TRUE(s.open());
}

TEST(DriveOpen, OneOwnerAtATimeAcrossProcesses) {
  Support s;
  // The Drive is a temporary that dies with this statement, so the lock is free again when python
  // asks for it. Python's 'r+' needs the file to exist already.
  ASSERT_TRUE(s.open());  // makes the folder and the lock file
  // Python creates this file only after flock has returned, so its presence proves that the lock
  // is held.
  const fs::path ready = s.path() / "ready";
  pid_t holder = spawn({"python3", "-c",
                        "import fcntl, sys, time\n"
                        "f = open(sys.argv[1], 'r+')\n"
                        "fcntl.flock(f, fcntl.LOCK_EX)\n"
                        "open(sys.argv[2], 'w').close()\n"
                        "time.sleep(60)\n",
                        (s.drive() / "owner.lock").string(), ready.string()});
  ASSERT_GT(holder, 0);
  // Waits at most 3000 times 10 ms, about 30 s, which stays within the 60 s the holder sleeps with
  // the lock.
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) ::usleep(10'000);
  ASSERT_TRUE(fs::exists(ready));
  auto refused = s.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kAnotherOwner);
  end(holder);
  EXPECT_TRUE(s.open());
}

// A flock lock lasts until every descriptor of the open file is closed. Had the child inherited
// owner.lock, the lock would outlive the Drive for as long as the child sleeps.
TEST(DriveOpen, AChildStartedWhileTheDriveIsOpenNeverHoldsItsLock) {
  Support s;
  pid_t child = -1;
  {
    auto drive = s.open();
    ASSERT_TRUE(drive);
    // posix_spawn keeps every descriptor that is not close-on-exec.
    child = spawn({"sleep", "60"});
    ASSERT_GT(child, 0);
  }
  // The child must still be running at this opening, or the test would prove nothing. The result
  // is checked only after the child has ended, so a failure leaves no process behind.
  auto again = s.open();
  end(child);
  EXPECT_TRUE(again) << again.error().chain();
}

TEST(DriveOpen, TheDeleteGuardIsOnOnlyForExactlyOne) {
  struct Row {
    const char* value;  // null: unset
    bool guard;
  };
  // The variable is set before each opening because the Drive takes its guard from the environment
  // there. It is unset after the loop so that later tests in this process do not inherit the last
  // row's value.
  for (const Row& row : std::initializer_list<Row>{
           {"1", true}, {nullptr, false}, {"true", false}, {"01", false}, {"1 ", false}, {" 1", false}, {"", false}}) {
    if (row.value)
      ::setenv("KEST_DELETE_GUARD", row.value, 1);
    else
      ::unsetenv("KEST_DELETE_GUARD");
    Support s;
    auto drive = s.open();
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->guard, row.guard) << (row.value ? row.value : "(unset)");
  }
  ::unsetenv("KEST_DELETE_GUARD");
}

// Left without its closing brace so that a row can append further keys before closing it. The id
// starts at byte 7, right after {"id":", which the id test below relies on.
const std::string kSingle = "{\"id\":\"" + kId +
                            "\",\"workspace\":\"ws\",\"api\":\"https://files.example\",\"client_key\":\"ck\","
                            "\"folders\":[{\"repository\":\"r1\",\"name\":\"Design\"}],\"expires_at\":-1";

// Wraps the text of one or more volumes in the shape that keeps its volumes in a list. The volume
// must come with its closing brace, since kVolume too is left open for more keys.
std::string volumes_text(const std::string& volume, bool per_space = true) {
  return std::string("{\"workspace\":\"ws\",\"api\":\"https://files.example\",\"client_key\":\"\",\"per_space\":") +
         (per_space ? "true" : "false") + ",\"volumes\":[" + volume + "]}";
}
const std::string kVolume = "{\"id\":\"" + kId2 + "\",\"folders\":[{\"repository\":\"r2\",\"name\":\"Notes\"}],"
                            "\"expires_at\":5,\"renew_at\":3";

// The rows pin how strict the reader is: unknown keys are refused in a record and in a volume but
// skipped in a folder, and numbers are not converted, so a "kept" of 1.0 fails although its value
// is whole. A repeated key has its own cause, not the one for a text that fits neither shape. An
// empty cause matches any chain, so those rows check only the message and that some cause is
// there.
TEST(DriveRecord, ReadsBothShapesAndRefusesWhatNeitherAllows) {
  struct Row {
    std::string text;
    bool reads;
    std::string cause;  // the reader's words, when it fails
  };
  const std::string none = "data did not match any variant of untagged enum Stored";
  const std::vector<Row> rows = {
      {kSingle + ",\"renew_at\":2}", true, ""},
      {kSingle + "}", true, ""},                                   // Single without renew_at
      {kSingle + ",\"renew_at\":2,\"guarded\":false}", true, ""},  // a default written by hand
      {kSingle + ",\"parked\":true}", false, none},                // not a key of Single
      {volumes_text(kVolume + "}"), true, ""},
      {volumes_text(kVolume + ",\"parked\":false,\"kept\":0}"), true, ""},
      {volumes_text(kVolume + ",\"note\":1}"), false, none},
      {volumes_text("{\"id\":\"" + kId2 + "\",\"folders\":[],\"expires_at\":5}"), false, none},  // no renew_at
      {volumes_text(kVolume + ",\"kept\":-1}"), false, none},
      {volumes_text(kVolume + ",\"kept\":1.0}"), false, none},
      {volumes_text(kVolume + ",\"parked\":1}"), false, none},
      {volumes_text("{\"id\":\"" + kId2 +
                    "\",\"folders\":[{\"repository\":\"r\",\"name\":\"n\",\"color\":3}],\"expires_at\":5,\"renew_at\":3}"),
       true, ""},  // a folder skips keys it does not know
      {"{\"workspace\":\"ws\",\"api\":\"a\",\"client_key\":\"\",\"per_space\":true,\"volumes\":[],\"x\":1}", false, none},
      {"{\"workspace\":\"ws\",\"workspace\":\"ws\",\"api\":\"a\",\"client_key\":\"\",\"per_space\":true,\"volumes\":[]}",
       false, "duplicate key"},
      {volumes_text(kVolume + "}") + " x", false, ""},
      {"", false, ""},
      {"[]", false, none},
  };
  for (const Row& row : rows) {
    Support s;
    s.write(row.text);
    auto drive = s.open();
    EXPECT_EQ(bool(drive), row.reads) << row.text;
    // There is an error to read only when the opening failed; a row that went the wrong way was
    // already reported by the line above.
    if (drive || row.reads) continue;
    EXPECT_EQ(drive.error().message(), kInvalidRecord) << row.text;
    ASSERT_FALSE(drive.error().causes().empty()) << row.text;
    EXPECT_NE(drive.error().chain().find(row.cause), std::string::npos) << drive.error().chain();
  }
}

TEST(DriveRecord, VolumeIdsMustBeUuidsInAnyUsualForm) {
  struct Row {
    std::string id;
    bool reads;
  };
  for (const Row& row : std::vector<Row>{{kId, true},
                                         {"0b7e3c542f1a4c9d8e6f123456789abc", true},
                                         {"{" + kId + "}", true},
                                         {"urn:uuid:" + kId, true},
                                         {"volume-1", false},
                                         {"", false},
                                         {kId + "0", false}}) {
    Support s;
    // Swaps the id inside kSingle: the first 7 bytes, the row's id, then the rest from byte 43,
    // which is 7 plus the 36 characters of kId.
    s.write(kSingle.substr(0, 7) + row.id + kSingle.substr(7 + kId.size()) + "}");
    auto drive = s.open();
    EXPECT_EQ(bool(drive), row.reads) << row.id;
    if (!drive && !row.reads) {
      // A bad id is reported without a cause, so the whole chain is just the message.
      EXPECT_EQ(drive.error().chain(), kInvalidRecord);
    }
  }
}

TEST(DriveRecord, FolderNamesReadBackMustStayOneFolderUnderTheDrive) {
  for (const std::string name : {"..", ".", "", "a/b", "/etc", "a\\u0000b", "../../x"}) {
    Support s;
    s.write(volumes_text("{\"id\":\"" + kId2 + "\",\"folders\":[{\"repository\":\"r\",\"name\":\"" + name +
                         "\"}],\"expires_at\":5,\"renew_at\":3}"));
    auto drive = s.open();
    ASSERT_FALSE(drive) << name;
    EXPECT_EQ(drive.error().message(), kInvalidRecord);
    EXPECT_NE(drive.error().chain().find("is not one folder"), std::string::npos) << drive.error().chain();
  }
  // Dots are refused only as the whole names "." and ".."; inside a longer name, or three in a
  // row, they are ordinary characters.
  for (const std::string name : {"...", "a..b", ".hidden", "Design 2"}) {
    Support s;
    s.write(volumes_text("{\"id\":\"" + kId2 + "\",\"folders\":[{\"repository\":\"r\",\"name\":\"" + name +
                         "\"}],\"expires_at\":5,\"renew_at\":3}"));
    EXPECT_TRUE(s.open()) << name;
  }
}

TEST(DriveRecord, AFileOneByteOverTheLimitIsRefused) {
  Support s;
  std::string text = volumes_text(kVolume + "}");
  // Pads the record to exactly 1,048,576 bytes. Spaces after the value are valid JSON, so the one
  // added below changes nothing but the size.
  text.append(kRecordLimitBytes - text.size(), ' ');
  s.write(text);
  EXPECT_TRUE(s.open());
  Support t;
  t.write(text + " ");
  auto drive = t.open();
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().message(), "UPDATE_FILE_LIMIT");
}

// Builds a record of at most two volumes, since a third would repeat the second id. The first
// volume is guarded and the second has the parked data, so each leaves the other's optional fields
// at their defaults. The refused count is the largest 64-bit value, which would not survive a
// detour through a double.
Record sample(size_t volumes, bool per_space) {
  Record r{.workspace = "ws", .api = "https://files.example", .client_key = "ck", .volumes = {}, .per_space = per_space};
  for (size_t i = 0; i < volumes; ++i) {
    VolumeRecord v;
    v.id = i == 0 ? kId : kId2;
    v.folders = {{"r" + std::to_string(i), "Space " + std::to_string(i)}, {"x", "Extra"}};
    v.expires_at = -7;
    v.renew_at = 1'700'000'000'000;
    v.parked = i == 1;
    v.kept = i == 1 ? 3 : 0;
    v.refused = i == 1 ? 18446744073709551615ull : 0;
    v.size = i == 1 ? 4096 : 0;
    v.guarded = i == 0;
    r.volumes.push_back(v);
  }
  return r;
}

// python3's json reads the file, and dumping what it read compactly, in its order, gives
// the same bytes: valid compact JSON with keys in the order written.
using testing::python_round_trip;

// The shape follows from the record: exactly one volume with per_space off gives the single form,
// and the other rows, even no volumes with per_space off, give the list. Fields at their defaults
// are left out, so v0 has no "parked" and v1 no "guarded".
TEST(DriveRecord, SavedInItsShapeAndReadBack) {
  struct Row {
    size_t volumes;
    bool per_space;
    std::string bytes;
  };
  const std::string single = "{\"id\":\"" + kId +
                             "\",\"workspace\":\"ws\",\"api\":\"https://files.example\",\"client_key\":\"ck\","
                             "\"folders\":[{\"repository\":\"r0\",\"name\":\"Space 0\"},{\"repository\":\"x\","
                             "\"name\":\"Extra\"}],\"expires_at\":-7,\"renew_at\":1700000000000,\"guarded\":true}";
  const std::string head = "{\"workspace\":\"ws\",\"api\":\"https://files.example\",\"client_key\":\"ck\",\"per_space\":";
  const std::string v0 = "{\"id\":\"" + kId +
                         "\",\"folders\":[{\"repository\":\"r0\",\"name\":\"Space 0\"},{\"repository\":\"x\","
                         "\"name\":\"Extra\"}],\"expires_at\":-7,\"renew_at\":1700000000000,\"guarded\":true}";
  const std::string v1 = "{\"id\":\"" + kId2 +
                         "\",\"folders\":[{\"repository\":\"r1\",\"name\":\"Space 1\"},{\"repository\":\"x\","
                         "\"name\":\"Extra\"}],\"expires_at\":-7,\"renew_at\":1700000000000,\"parked\":true,"
                         "\"kept\":3,\"refused\":18446744073709551615,\"size\":4096}";
  for (const Row& row : std::vector<Row>{{1, false, single},
                                         {1, true, head + "true,\"volumes\":[" + v0 + "]}"},
                                         {0, true, head + "true,\"volumes\":[]}"},
                                         {0, false, head + "false,\"volumes\":[]}"},
                                         {2, false, head + "false,\"volumes\":[" + v0 + "," + v1 + "]}"}}) {
    Support s;
    const Record record = sample(row.volumes, row.per_space);
    {
      auto drive = s.open();
      ASSERT_TRUE(drive);
      ASSERT_TRUE(drive->save(record));
      EXPECT_EQ(drive->record, record);
    }
    const std::string bytes = read_file(s.drive() / "drive.json");
    EXPECT_EQ(bytes, row.bytes);
    EXPECT_EQ(python_round_trip(s.drive() / "drive.json"), bytes);
    struct stat st {};
    ASSERT_EQ(::stat((s.drive() / "drive.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Possible only because the Drive that saved was destroyed with the block above, which freed
    // the lock.
    auto again = s.open();
    ASSERT_TRUE(again) << again.error().chain();
    ASSERT_TRUE(again->record);
    EXPECT_EQ(*again->record, record);  // the Single shape keeps no parked data, and had none
  }
}

// Goes through the text alone, without a Drive. The single form has no keys for parked data, so
// the values set here come back as defaults.
TEST(DriveRecord, TheSingleShapeDropsParkedData) {
  Record r = sample(1, false);
  r.volumes[0].parked = true;
  r.volumes[0].kept = 2;
  auto back = Record::parse(*kest::json::dump(r.to_json()));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->volumes[0].parked);
  EXPECT_EQ(back->volumes[0].kept, 0u);
  EXPECT_FALSE(back->per_space);
}

TEST(DriveRecord, AFailedSaveKeepsTheFileAndTheRecord) {
  Support s;
  auto drive = s.open();
  ASSERT_TRUE(drive);
  const Record first = sample(1, true);
  ASSERT_TRUE(drive->save(first));
  Record broken = sample(2, true);
  // The bytes FF and FE occur in no UTF-8 text.
  broken.workspace = std::string("\xff\xfe", 2);  // not UTF-8: the writer refuses it
  EXPECT_FALSE(drive->save(broken));
  EXPECT_EQ(drive->record, first);
  // Parsed directly because the Drive is still open, and a second opening would be refused for its
  // lock.
  auto back = Record::parse(read_file(s.drive() / "drive.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, first);
}

// The rows that must compare equal are those a renewed sign-in or a new count changes. Volumes may
// come in another order, but the order of a volume's folders counts.
TEST(DriveRecord, SameDriveLooksAtIdsFoldersAndParkingOnly) {
  const Record base = sample(2, true);
  struct Row {
    const char* what;
    std::function<void(Record&)> change;
    bool same;
  };
  const std::vector<Row> rows = {
      {"nothing", [](Record&) {}, true},
      {"volume order", [](Record& r) { std::swap(r.volumes[0], r.volumes[1]); }, true},
      {"renew_at", [](Record& r) { r.volumes[0].renew_at = 9; }, true},
      {"expires_at, kept, refused, size, guarded",
       [](Record& r) {
         r.volumes[1].expires_at = 1;
         r.volumes[1].kept = 0;
         r.volumes[1].refused = 0;
         r.volumes[1].size = 0;
         r.volumes[0].guarded = false;
       },
       true},
      {"parked", [](Record& r) { r.volumes[1].parked = false; }, false},
      {"folder order", [](Record& r) { std::swap(r.volumes[0].folders[0], r.volumes[0].folders[1]); }, false},
      {"folder name", [](Record& r) { r.volumes[0].folders[0].name = "Other"; }, false},
      {"id", [](Record& r) { r.volumes[0].id = "other"; }, false},
      {"a volume less", [](Record& r) { r.volumes.pop_back(); }, false},
      {"workspace", [](Record& r) { r.workspace = "w2"; }, false},
      {"api", [](Record& r) { r.api = "https://other"; }, false},
      {"client key", [](Record& r) { r.client_key = ""; }, false},
      {"form", [](Record& r) { r.per_space = false; }, false},
  };
  for (const Row& row : rows) {
    Record other = base;
    row.change(other);
    // Compared both ways: a check that only looked up its own volumes in the other record would
    // miss the extra one from one side.
    EXPECT_EQ(base.same_drive(other), row.same) << row.what;
    EXPECT_EQ(other.same_drive(base), row.same) << row.what;
  }
}

// Each failure doubles the wait from 30 s, whatever the time passed: after 480 s the next would be
// 960 s and is held at 900 s.
TEST(Backoff, DoublesWithinItsBoundsAndResets) {
  Backoff b;
  const Instant t0{};
  EXPECT_TRUE(b.ready(t0));
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    Instant until = b.failed(t0);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - t0).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{30, 60, 120, 240, 480, 900, 900, 900}));
  // The bound is inclusive: not ready at 899 s, ready at exactly 900 s.
  EXPECT_FALSE(b.ready(t0 + std::chrono::seconds(899)));
  EXPECT_TRUE(b.ready(t0 + std::chrono::seconds(900)));
  b.reset();
  EXPECT_TRUE(b.ready(t0));
  // A reset clears the grown delay as well as the wait, so the next failure starts at 30 s again.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(b.failed(t0) - t0).count(), 30);
}

}  // namespace
}  // namespace ksd::drive
