// engine-driver session against a running fake-file-service: plan folders, a read-only
// binding, an unresolved one, lookups and listings of the served tree, and the layout
// the session records in state.db.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "session_support.h"

namespace {

using namespace engine_driver::testing;
using namespace std::chrono_literals;
using kest::json::Json;

// Two bindings go in, and the second names a repository the service does not have. Everything up
// to end() is asked over the session's JSON requests; the checks on state.db come after the
// session has closed.
TEST(EngineDriverSession, PlanFoldersBindingsAndTheServedTree) {
  Session s(R"([{"path":"/Work/Repo","workspace":"ws","repository":"repo","branch":"main","access":"read-only"},
               {"path":"/Gone","workspace":"ws","repository":"missing","access":"read-write"}])");
  const Json roots = s.ask(R"({"op":"roots"})");
  // The reply keeps a slot for the binding that failed, as null, so the positions match the order
  // in which the bindings were given. ASSERT is needed because the next lines index slots 0 and 1.
  ASSERT_EQ(roots["roots"].size(), 2u);
  EXPECT_TRUE(roots["roots"][1].is_null());
  const uint64_t root = roots["roots"][0];

  // The layout root lists its plan folder; the unresolved binding is left out.
  EXPECT_EQ(names(s.ask(R"({"op":"readdir","ino":1})")), std::vector<std::string>{"Work"});
  // An unresolved binding is missing from the listing, yet asking for it by name gives EACCES and
  // not ENOENT, so a caller can tell it from a name that was never bound. "gone" also matches
  // "/Gone", since names are compared without regard to case.
  EXPECT_EQ(s.ask(R"({"op":"lookup","parent":1,"name":"gone"})"), Json({{"errno", "EACCES"}}));
  // The lookup folds case, but the reply carries the spelling from the layout: "WORK" goes in and
  // "Work" comes back.
  const Json work = s.ask(R"({"op":"lookup","parent":1,"name":"WORK"})");
  EXPECT_EQ(work["name"], "Work");
  // 0555 has no write bits. Kind 2 is the same number that a create request uses for a folder.
  EXPECT_EQ(work["mode"], 0555);
  EXPECT_EQ(work["kind"], 2);
  const Json repo = s.ask(R"({"op":"lookup","parent":)" + std::to_string(uint64_t(work["ino"])) +
                          R"(,"name":"repo"})");
  EXPECT_EQ(repo["name"], "Repo");
  EXPECT_EQ(repo["ino"], root);
  // The mask 0222 picks the write bits of owner, group and others, so 0555 & 0222 is 0 while 0644
  // & 0222 would be 0200. The files inside this binding still report 0644 below; there the mode
  // does not tell that changes are refused.
  EXPECT_EQ(int(repo["mode"]) & 0222, 0);  // a read-only binding's root

  // The tree: not listed yet without waiting, then listed from the service. The rules
  // task lists a binding's root by itself for its rule file, so an ask without waiting
  // may already find that listing done.
  const std::string in_root = R"({"op":"readdir","ino":)" + std::to_string(root);
  // in_root has no closing brace, so the same text can take an extra member, as here, or just be
  // closed with "}" for the waiting form.
  const Json early = s.ask(in_root + R"(,"wait":false})");
  const Json listing = s.ask(in_root + "}");
  // Both outcomes are right: EINPROGRESS when nothing has listed the root yet, or the full listing
  // when something has. What must not happen is a third answer, such as a partial listing, which
  // is why the early reply is compared with the whole waiting one.
  if (early != Json({{"errno", "EINPROGRESS"}})) {
    EXPECT_EQ(early, listing);
  }
  EXPECT_EQ(names(listing), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(listing["entries"][0]["size"], 6);
  EXPECT_EQ(listing["entries"][0]["mode"], 0644);
  const uint64_t sub = listing["entries"][1]["ino"];
  const Json c = s.ask(R"({"op":"lookup","parent":)" + std::to_string(sub) + R"(,"name":"C.TXT"})");
  EXPECT_EQ(c["name"], "c.txt");
  EXPECT_EQ(c["size"], 12);
  EXPECT_EQ(s.ask(R"({"op":"getattr","ino":)" + std::to_string(uint64_t(c["ino"])) + "}")["size"], 12);
  // ENOENT here and EINVAL for ".." are different refusals: the first name is well formed but
  // absent from the folder, the second is not accepted as a name at all, so the engine does not
  // walk upwards through a lookup.
  EXPECT_EQ(s.ask(R"({"op":"lookup","parent":)" + std::to_string(sub) + R"(,"name":"nope"})"),
            Json({{"errno", "ENOENT"}}));
  EXPECT_EQ(s.ask(R"({"op":"lookup","parent":)" + std::to_string(sub) + R"(,"name":".."})"),
            Json({{"errno", "EINVAL"}}));
  EXPECT_EQ(s.ask(R"({"op":"getattr","ino":999999})"), Json({{"errno", "ENOENT"}}));
  // An operation the driver does not know is answered under "error", not "errno". The errno
  // replies are kept for refusals of requests it understood.
  EXPECT_TRUE(s.ask(R"({"op":"fly"})").contains("error"));
  s.end();

  const auto state = s.temporary.path() / "state" / "state.db";
  // The sqlite3 tool prints columns with "|" between them and ends each row with a newline, so
  // "chosen|0\n" is one row with layout_id "chosen" and version 0.
  EXPECT_EQ(shell("sqlite3 " + state.string() + " 'SELECT layout_id, version FROM layout'"), "chosen|0\n");
  EXPECT_EQ(shell("sqlite3 " + state.string() + " 'SELECT clean_shutdown FROM mount'"), "1\n");
}

TEST(EngineDriverSession, AFailingPageFailsTheListingAndLeavesTheFolderUnlisted) {
  // The binding gives no "access" member. The same form is used by the tests below that create and
  // rename, so leaving it out means the tree can be changed.
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])");
  // A folder below the root, which the rules task does not list for its rule file.
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  // The lookup lists the root but not "sub" itself, so "sub" is still unlisted when the first
  // fault is set.
  const uint64_t sub = s.ask(R"({"op":"lookup","parent":)" + std::to_string(root) + R"(,"name":"sub"})")["ino"];
  const std::string in_sub = R"({"op":"readdir","ino":)" + std::to_string(sub) + "}";
  // One round of the loop: the code and message that the service is told to fail with, and the
  // errno the engine must turn them into.
  struct Case {
    int code;
    const char* message;
    const char* errno_name;
  };
  // Code 5 is the one that becomes ENOENT; 14 and 7 both become EIO, so a caller cannot tell those
  // two apart by the errno.
  const Case cases[] = {{14, "busy", "EIO"}, {5, "no such folder", "ENOENT"}, {7, "denied", "EIO"}};
  for (const auto& c : cases) {
    // "times":1 limits the fault to one call. The readdir that follows uses it up, which lets the
    // next round set its own and lets the readdir after the loop succeed.
    s.control(R"({"fault":{"method":"ListDirectory","code":)" + std::to_string(c.code) + R"(,"message":")" +
              c.message + R"(","times":1}})");
    EXPECT_EQ(s.ask(in_sub), Json({{"errno", c.errno_name}})) << c.code;
    // This probe shows what the failed listing left behind. Had the folder been marked as listed
    // with nothing in it, the answer would be ENOENT; had part of a page been kept, it might be an
    // entry. EINPROGRESS means the folder still counts as unlisted.
    EXPECT_EQ(s.ask(R"({"op":"lookup","parent":)" + std::to_string(sub) + R"(,"name":"c.txt","wait":false})"),
              Json({{"errno", "EINPROGRESS"}}));
  }
  // Nothing half-written: the folder is listed whole once the service answers.
  EXPECT_EQ(names(s.ask(in_sub)), (std::vector<std::string>{"c.txt"}));
  s.end();
}



// Accepted changes are expected as rows of the intents table in the order they were made, and
// refused ones must leave no row. The exact row list at the end therefore checks the refusals as
// well, so a step added or moved here changes that list.
TEST(EngineDriverSession, CreatesRemovesAndRenamesBecomeIntents) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])");
  // The service refuses every edit for now, so each change stays an intent in state.db.
  s.control(kBusyEdits);
  // The number is kept as text because op takes its values as text: numbers and booleans go in as
  // bare digits or words, strings go through text().
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);

  // JSON has no octal numbers, so modes are sent in decimal: 416 is 6*64 + 4*8, which is 0640, and
  // 493 is 7*64 + 5*8 + 5, which is 0755.
  const Json file = s.ask(op("create", {{"parent", root}, {"name", text("new.txt")}, {"kind", "1"}, {"mode", "416"}}));
  EXPECT_EQ(file["kind"], 1);
  EXPECT_EQ(file["size"], 0);
  EXPECT_EQ(file["mode"], 0640);
  const Json dir = s.ask(op("create", {{"parent", root}, {"name", text("dir")}, {"kind", "2"}, {"mode", "493"}}));
  EXPECT_EQ(dir["kind"], 2);
  // A link whose target is a plain sibling name is accepted. The refusals below show the limit: in
  // the synced tree an absolute target, or one that climbs out with "..", gives EPERM.
  const Json link = s.ask(op("create", {{"parent", root}, {"name", text("ln")}, {"kind", "3"}, {"target", text("new.txt")}}));
  EXPECT_EQ(link["kind"], 3);
  EXPECT_EQ(link["target"], "new.txt");

  // Refusals of create, by the errno the engine answers.
  struct Refusal {
    // The command is held as a std::string because op builds it at run time; the errno names are
    // literals and can stay plain pointers.
    std::string command;
    const char* errno_name;
  };
  // Name clashes are found without regard to case, both for an item made in this session and for a
  // published one. ".TRASHES" is refused directly under the root, likewise in any case. A remove
  // must say what it removes: a folder without is_folder gives EISDIR, a file with it ENOTDIR. The
  // last row would put a folder inside itself.
  const Refusal refusals[] = {
      {op("create", {{"parent", root}, {"name", text("new.txt")}, {"kind", "1"}}), "EEXIST"},
      {op("create", {{"parent", root}, {"name", text("A.TXT")}, {"kind", "1"}}), "EEXIST"},  // published
      {op("create", {{"parent", root}, {"name", text(".TRASHES")}, {"kind", "2"}}), "EACCES"},
      {op("create", {{"parent", root}, {"name", text("abs")}, {"kind", "3"}, {"target", text("/etc/passwd")}}), "EPERM"},
      {op("create", {{"parent", root}, {"name", text("up")}, {"kind", "3"}, {"target", text("../../x")}}), "EPERM"},
      {op("create", {{"parent", root}, {"name", text("fifo")}, {"kind", "4"}}), "EINVAL"},
      {op("create", {{"parent", root}, {"name", text("a/b")}, {"kind", "1"}}), "EINVAL"},
      {op("remove", {{"parent", root}, {"name", text("dir")}}), "EISDIR"},
      {op("remove", {{"parent", root}, {"name", text("new.txt")}, {"is_folder", "true"}}), "ENOTDIR"},
      {op("remove", {{"parent", root}, {"name", text("nope")}}), "ENOENT"},
      {op("rename", {{"parent", root}, {"name", text("dir")}, {"new_parent", num(dir["ino"])}, {"new_name", text("x")}}),
       "EINVAL"},
  };
  // The command is printed with a failure, since the expected errno alone would not show which row
  // went wrong.
  for (const auto& r : refusals) EXPECT_EQ(s.ask(r.command), Json({{"errno", r.errno_name}})) << r.command;

  // ".Trashes" one level below the root may be made; the built-in rules keep it on this
  // computer, so it records no intent.
  EXPECT_EQ(s.ask(op("create", {{"parent", num(dir["ino"])}, {"name", text(".Trashes")}, {"kind", "2"}}))["kind"], 2);

  // A move into a folder, and a published file renamed in place.
  EXPECT_EQ(s.ask(op("rename", {{"parent", root}, {"name", text("new.txt")}, {"new_parent", num(dir["ino"])},
                                {"new_name", text("moved.txt")}})),
            Json::object());
  // A move keeps the inode: the file is found under its new parent with the number it got when it
  // was created. Caches and open handles that hold the number therefore stay valid.
  EXPECT_EQ(s.ask(op("lookup", {{"parent", num(dir["ino"])}, {"name", text("MOVED.TXT")}}))["ino"], file["ino"]);
  EXPECT_EQ(s.ask(op("lookup", {{"parent", root}, {"name", text("new.txt")}})), Json({{"errno", "ENOENT"}}));
  EXPECT_EQ(s.ask(op("rename", {{"parent", root}, {"name", text("a.txt")}, {"new_parent", root},
                                {"new_name", text("b.txt")}})),
            Json::object());
  // The listing merges both sources: "b.txt" and "sub" were published, "dir" and "ln" exist so far
  // only as local changes. "new.txt" is gone from here because it now lies in "dir".
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", root}}))), (std::vector<std::string>{"b.txt", "dir", "ln", "sub"}));

  // A folder never listed: removing without waiting answers EINPROGRESS and changes
  // nothing; the waiting remove lists it first.
  const std::string sub = num(s.ask(op("lookup", {{"parent", root}, {"name", text("sub")}}))["ino"]);
  EXPECT_EQ(s.ask(op("remove", {{"parent", sub}, {"name", text("c.txt")}, {"wait", "false"}})),
            Json({{"errno", "EINPROGRESS"}}));
  // The preparation lists "sub" but removes nothing; the lookup after it still finds c.txt with
  // its 12 bytes.
  EXPECT_EQ(s.ask(op("prepare_remove", {{"parent", sub}, {"name", text("c.txt")}})), Json::object());
  EXPECT_EQ(s.ask(op("lookup", {{"parent", sub}, {"name", text("c.txt")}}))["size"], 12);
  // "dir" holds moved.txt by now, so it cannot go. The refusal adds no row to the intents checked
  // below.
  EXPECT_EQ(s.ask(op("remove", {{"parent", root}, {"name", text("dir")}, {"is_folder", "true"}})),
            Json({{"errno", "ENOTEMPTY"}}));
  // The same request that answered EINPROGRESS a few lines up now succeeds without waiting,
  // because the preparation has listed the folder. It also empties "sub", which the next remove
  // depends on.
  EXPECT_EQ(s.ask(op("remove", {{"parent", sub}, {"name", text("c.txt")}, {"wait", "false"}})), Json::object());
  EXPECT_EQ(s.ask(op("remove", {{"parent", root}, {"name", text("sub")}, {"is_folder", "true"}})), Json::object());
  EXPECT_EQ(s.ask(op("remove", {{"parent", root}, {"name", text("ln")}})), Json::object());
  s.end();

  const auto state = (s.temporary.path() / "state" / "state.db").string();
  // coalesce turns NULL into an empty column, so a row without a second name reads
  // "create|new.txt|". The eight rows are three creates, two moves and three deletes in order of
  // seq; the kept ".Trashes" folder has no row.
  EXPECT_EQ(shell("sqlite3 " + state + " \"SELECT op, coalesce(name, ''), coalesce(to_name, '') FROM intents ORDER BY seq\""),
            "create|new.txt|\n"
            "create|dir|\n"
            "create|ln|\n"
            "move|new.txt|moved.txt\n"
            "move|a.txt|b.txt\n"
            "delete|c.txt|\n"
            "delete|sub|\n"
            "delete|ln|\n");
  EXPECT_EQ(shell("sqlite3 " + state + " \"SELECT target FROM intents WHERE name = 'ln' AND op = 'create'\""),
            "new.txt\n");
}

// Marks the numbers of kept items: inode and handle numbers of items held on the host have this
// bit set, those of synced items have it clear. The cast comes before the shift because shifting a
// plain int by 62 would be undefined. Bit 63 stays clear, so a marked number still fits a signed
// 64-bit integer.
constexpr uint64_t kKeptBit = uint64_t{1} << 62;

// "build" is named in local_only, so that folder and what is made inside it live as ordinary files
// below the state directory. The test checks both sides of each step: the engine's answer and what
// the host file system shows.
TEST(EngineDriverSession, KeptItemsLiveUnderTheStateDirectory) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main","local_only":["build"]}])");
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  // The directory name joins the binding's path, repository and branch. The "/" of the path is
  // written as %2F, which keeps the whole name a single path component.
  const auto kept = s.temporary.path() / "state" / "local" / "%2F@repo@branch-main";

  const Json build = s.ask(op("create", {{"parent", root}, {"name", text("build")}, {"kind", "2"}, {"mode", "493"}}));
  // The rest of the test uses this folder's number as a parent, so there is no point in going on
  // if the create failed.
  ASSERT_EQ(build["kind"], 2);
  EXPECT_NE(uint64_t(build["ino"]) & kKeptBit, 0u);
  const std::string folder = num(build["ino"]);
  const Json out = s.ask(op("create", {{"parent", folder}, {"name", text("out.o")}, {"kind", "1"}, {"mode", "384"}}));
  EXPECT_EQ(out["mode"], 0600);
  // The file is on the host as soon as create has answered, with no close or capture in between.
  EXPECT_TRUE(std::filesystem::is_regular_file(kept / "build" / "out.o"));
  // An absolute link target is allowed here, though a synced folder refuses one with EPERM. The
  // link stays on this computer, and the host link holds the target unchanged.
  EXPECT_EQ(s.ask(op("create", {{"parent", folder}, {"name", text("ln")}, {"kind", "3"}, {"target", text("/abs")}}))["target"],
            "/abs");
  EXPECT_EQ(std::filesystem::read_symlink(kept / "build" / "ln"), "/abs");
  EXPECT_EQ(s.ask(op("create", {{"parent", folder}, {"name", text("out.o")}, {"kind", "1"}})),
            Json({{"errno", "EEXIST"}}));
  // A name is one component: it never reaches into a folder below, nor above.
  const std::string inner = num(s.ask(op("create", {{"parent", folder}, {"name", text("inner")}, {"kind", "2"}, {"mode", "493"}}))["ino"]);
  // x.o is made properly, through the number of "inner". The slash requests that follow aim at a
  // file that really exists, so an EINVAL cannot be mistaken for a missing file.
  ASSERT_EQ(s.ask(op("create", {{"parent", inner}, {"name", text("x.o")}, {"kind", "1"}}))["name"], "x.o");
  EXPECT_EQ(s.ask(op("lookup", {{"parent", folder}, {"name", text("inner/x.o")}})), Json({{"errno", "EINVAL"}}));
  EXPECT_EQ(s.ask(op("create", {{"parent", folder}, {"name", text("inner/y.o")}, {"kind", "1"}})),
            Json({{"errno", "EINVAL"}}));
  EXPECT_EQ(s.ask(op("remove", {{"parent", folder}, {"name", text("inner/x.o")}})), Json({{"errno", "EINVAL"}}));
  EXPECT_EQ(s.ask(op("remove", {{"parent", inner}, {"name", text("..")}, {"is_folder", "true"}})), Json({{"errno", "EINVAL"}}));
  // The replies alone would not show a side effect, so the host is checked too: x.o survived the
  // refused remove, and y.o was not made by the refused create.
  EXPECT_TRUE(std::filesystem::exists(kept / "build" / "inner" / "x.o"));
  EXPECT_FALSE(std::filesystem::exists(kept / "build" / "inner" / "y.o"));
  // The file goes before its folder, as a folder with something in it is not removed. That leaves
  // out.o and ln in "build", the two names counted below.
  EXPECT_EQ(s.ask(op("remove", {{"parent", inner}, {"name", text("x.o")}})), Json::object());
  EXPECT_EQ(s.ask(op("remove", {{"parent", folder}, {"name", text("inner")}, {"is_folder", "true"}})), Json::object());

  // The kept folder shows beside the published entries, and inside it only kept items.
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", root}}))), (std::vector<std::string>{"a.txt", "sub", "build"}));
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", folder}}))).size(), 2u);
  EXPECT_EQ(s.ask(op("lookup", {{"parent", root}, {"name", text("build")}}))["ino"], build["ino"]);
  EXPECT_EQ(s.ask(op("getattr", {{"ino", num(out["ino"])}}))["mode"], 0600);

  // A kept item stays kept: renamed within the kept folder on the host; a synced item
  // never moves into a kept folder; with hand-over off a kept file never moves out.
  EXPECT_EQ(s.ask(op("rename", {{"parent", folder}, {"name", text("out.o")}, {"new_parent", folder},
                                {"new_name", text("main.o")}})),
            Json::object());
  // Both names are checked on the host, since a copy that left out.o behind would pass the first
  // check.
  EXPECT_TRUE(std::filesystem::is_regular_file(kept / "build" / "main.o"));
  EXPECT_FALSE(std::filesystem::exists(kept / "build" / "out.o"));
  // EXDEV is the errno for a rename across file systems. Tools such as mv answer it by copying and
  // deleting, so moving between the synced and the kept side can still be done by the caller.
  EXPECT_EQ(s.ask(op("rename", {{"parent", root}, {"name", text("a.txt")}, {"new_parent", folder},
                                {"new_name", text("a.txt")}})),
            Json({{"errno", "EXDEV"}}));
  // This session is started without hand_over_on_rename=true. With that option the same kind of
  // move is carried out, as the hand-over test below shows.
  EXPECT_EQ(s.ask(op("rename", {{"parent", folder}, {"name", text("main.o")}, {"new_parent", root},
                                {"new_name", text("main.o")}})),
            Json({{"errno", "EXDEV"}}));

  // Removes go to the host: a folder with files in it is not empty.
  EXPECT_EQ(s.ask(op("remove", {{"parent", root}, {"name", text("build")}, {"is_folder", "true"}})),
            Json({{"errno", "ENOTEMPTY"}}));
  // Both remaining items have to go first: the remove of "build" just above was refused because of
  // them, and the same request succeeds after these two.
  EXPECT_EQ(s.ask(op("remove", {{"parent", folder}, {"name", text("main.o")}})), Json::object());
  EXPECT_EQ(s.ask(op("remove", {{"parent", folder}, {"name", text("ln")}})), Json::object());
  EXPECT_EQ(s.ask(op("remove", {{"parent", root}, {"name", text("build")}, {"is_folder", "true"}})), Json::object());
  EXPECT_FALSE(std::filesystem::exists(kept / "build"));
  EXPECT_EQ(s.ask(op("lookup", {{"parent", root}, {"name", text("build")}})), Json({{"errno", "ENOENT"}}));
  s.end();

  // Nothing kept ever reached the store's intents.
  const auto state = (s.temporary.path() / "state" / "state.db").string();
  EXPECT_EQ(shell("sqlite3 " + state + " 'SELECT count(*) FROM intents'"), "0\n");
}

// The errno depends on what stands in the way. A read-only binding gives EACCES, also for a rename
// within one folder. In a plan folder, a name taken by a binding or by the plan itself gives
// EBUSY, and a free name gives EACCES.
TEST(EngineDriverSession, ChangesInAReadOnlyBindingOrAPlanFolderAreRefused) {
  Session s(R"([{"path":"/Work/Repo","workspace":"ws","repository":"repo","branch":"main","access":"read-only"},
               {"path":"/Work/Gone","workspace":"ws","repository":"missing"}])");
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  // Inode 1 is the root of the layout. "Work" below it is a plan folder that exists because both
  // binding paths run through it.
  const std::string work = num(s.ask(op("lookup", {{"parent", "1"}, {"name", text("Work")}}))["ino"]);
  struct Refusal {
    std::string command;
    const char* errno_name;
  };
  // "REPO" is compared without regard to case, so it meets the binding "Repo" and gives EBUSY;
  // "other" meets nothing and is refused because the folder's contents are fixed by the layout.
  const Refusal refusals[] = {
      {op("create", {{"parent", root}, {"name", text("n")}, {"kind", "1"}}), "EACCES"},
      {op("remove", {{"parent", root}, {"name", text("a.txt")}}), "EACCES"},
      {op("rename", {{"parent", root}, {"name", text("a.txt")}, {"new_parent", root}, {"new_name", text("b")}}),
       "EACCES"},
      {op("create", {{"parent", work}, {"name", text("REPO")}, {"kind", "2"}}), "EBUSY"},
      {op("create", {{"parent", work}, {"name", text("other")}, {"kind", "2"}}), "EACCES"},
      {op("remove", {{"parent", "1"}, {"name", text("Work")}, {"is_folder", "true"}}), "EBUSY"},
  };
  for (const auto& r : refusals) EXPECT_EQ(s.ask(r.command), Json({{"errno", r.errno_name}})) << r.command;
  s.end();
  const auto state = (s.temporary.path() / "state" / "state.db").string();
  EXPECT_EQ(shell("sqlite3 " + state + " 'SELECT count(*) FROM intents'"), "0\n");
}


// Writes are collected while a handle is open, and a close turns them into a numbered generation
// in the spool. Two handles on one file show that closing one captures the bytes without
// disturbing the other.
TEST(EngineDriverSession, WritesThroughHandlesAreCapturedOnClose) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])");
  s.control(kBusyEdits);  // the captures stay in the spool, unpublished
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const Json file = s.ask(op("create", {{"parent", root}, {"name", text("f.txt")}, {"kind", "1"}}));
  const std::string ino = num(file["ino"]);

  // Handle numbers of synced files count up from 1, and a second open of the same file gets its
  // own number. The requests below spell these numbers out, so another open placed before them
  // would shift them.
  EXPECT_EQ(s.ask(op("open", {{"ino", ino}})), Json({{"handle", 1}}));
  EXPECT_EQ(s.ask(op("open", {{"ino", ino}})), Json({{"handle", 2}}));
  EXPECT_EQ(s.ask(op("write", {{"handle", "1"}, {"offset", "0"}, {"data", b64("hello world")}})), Json({{"written", 11}}));
  // The new size is visible before the close, so attributes follow the open file and not the last
  // capture.
  EXPECT_EQ(s.ask(op("getattr", {{"ino", ino}}))["size"], 11);
  EXPECT_EQ(s.ask(op("close", {{"handle", "1"}})), Json::object());
  // The close captured "hello world" (read before a later capture supersedes it).
  const auto dir = s.temporary.path() / "state";
  const auto state = (dir / "state.db").string();
  // The tool's output ends with a newline, which is why the last character is cut off before the
  // number is used. The query runs while the session is still open, because a later capture
  // replaces this one.
  const std::string first = shell("sqlite3 " + state + " 'SELECT max(generation) FROM generations WHERE ino = " + ino + "'");
  ASSERT_FALSE(first.empty());
  // A capture lies in the spool under the inode number, a dot and the generation number.
  EXPECT_EQ(sha256_file(dir / "spool" / (ino + "." + first.substr(0, first.size() - 1))), sha256_of("hello world"));
  EXPECT_EQ(s.ask(op("close", {{"handle", "1"}})), Json({{"errno", "EBADF"}}));
  EXPECT_EQ(s.ask(op("write", {{"handle", "1"}, {"data", b64("x")}})), Json({{"errno", "EBADF"}}));
  // Handle 2 is unaffected by the close of handle 1. Offset 6 is the start of the second word, so
  // "world" is overwritten and the file stays 11 bytes long.
  EXPECT_EQ(s.ask(op("write", {{"handle", "2"}, {"offset", "6"}, {"data", b64("WORLD")}})), Json({{"written", 5}}));

  // The size limit: the last byte below 2^36 - 1 can be written, nothing at or past it.
  struct Limit {
    const char* offset;
    const char* data;
    Json answer;
  };
  // The largest size is 68719476735 bytes, so the last byte that can be written has offset
  // 68719476734. "ab" there is cut to one byte and reports 1; "a" one further on gives EFBIG. An
  // empty write succeeds with 0 even past the limit. The last row grows the file to exactly the
  // limit, which the next check relies on.
  const Limit limits[] = {
      {"68719476735", "a", Json({{"errno", "EFBIG"}})},
      {"68719476735", "", Json({{"written", 0}})},
      {"68719476799", "", Json({{"written", 0}})},
      {"68719476734", "ab", Json({{"written", 1}})},
  };
  for (const auto& l : limits)
    EXPECT_EQ(s.ask(op("write", {{"handle", "2"}, {"offset", l.offset}, {"data", b64(l.data)}})), l.answer) << l.offset;
  EXPECT_EQ(s.ask(op("getattr", {{"ino", ino}}))["size"], 68719476735ull);
  // 68719476736 is one byte above the largest size. The refusal leaves the file as it was, and the
  // next request cuts it back to 11 bytes, so the capture on close deals with a short file.
  EXPECT_EQ(s.ask(op("truncate", {{"ino", ino}, {"size", "68719476736"}})), Json({{"errno", "EFBIG"}}));
  EXPECT_EQ(s.ask(op("truncate", {{"ino", ino}, {"size", "11"}})), Json::object());
  EXPECT_EQ(s.ask(op("close", {{"handle", "2"}})), Json::object());
  EXPECT_EQ(s.ask(op("open", {{"ino", ino}})), Json({{"handle", 3}}));  // numbers are never reused
  EXPECT_EQ(s.ask(op("close", {{"handle", "3"}})), Json::object());
  EXPECT_EQ(s.ask(op("open", {{"ino", root}})), Json({{"errno", "EISDIR"}}));

  // Attribute changes: size and time in one request, then the mode; a mask of 0 changes
  // nothing and one above 7 is refused.
  const Json both = s.ask(op("setattr", {{"ino", ino}, {"mask", "5"}, {"size", "5"}, {"mtime_ns", "1700000000123456789"}}));
  EXPECT_EQ(both["size"], 5);
  // The time has to survive as an integer. 1700000000123456789 is above 2^53, so passing it
  // through a double would change the last digits.
  EXPECT_EQ(both["mtime_ns"], 1700000000123456789ll);
  EXPECT_EQ(s.ask(op("setattr", {{"ino", ino}, {"mask", "2"}, {"mode", "384"}}))["mode"], 0600);
  // A mask of 0 still gets a full reply, the same attributes as getattr, so a caller need not
  // treat it as a special case.
  EXPECT_EQ(s.ask(op("setattr", {{"ino", ino}, {"mask", "0"}})), s.ask(op("getattr", {{"ino", ino}})));
  EXPECT_EQ(s.ask(op("setattr", {{"ino", ino}, {"mask", "8"}})), Json({{"errno", "EINVAL"}}));
  EXPECT_EQ(s.ask(op("setattr", {{"ino", root}, {"mask", "1"}, {"size", "0"}})), Json({{"errno", "EISDIR"}}));
  s.end();

  // The changes of size have no row here: new content is recorded as generations, while the time
  // and the mode become intents. The mode is stored in decimal, so 0600 reads 384.
  EXPECT_EQ(shell("sqlite3 " + state + " \"SELECT op, coalesce(mode, ''), coalesce(mtime_ns, '') FROM intents WHERE op != 'create' ORDER BY seq\""),
            "mtime||1700000000123456789\nmode|384|\n");
}

// Follows a kept file from the host into the store. With the option set, a rename out of the kept
// folder hands the bytes over instead of answering EXDEV, and handles opened before the move must
// go on working.
TEST(EngineDriverSession, KeptFilesAreWrittenOnTheHostAndHandedOverWhenMovedOut) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main","local_only":["build"]}])",
            {"hand_over_on_rename=true"});
  s.control(kBusyEdits);  // the captures stay in the spool, unpublished
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const auto kept = s.temporary.path() / "state" / "local" / "%2F@repo@branch-main" / "build";
  const std::string folder =
      num(s.ask(op("create", {{"parent", root}, {"name", text("build")}, {"kind", "2"}, {"mode", "493"}}))["ino"]);
  const std::string ino = num(s.ask(op("create", {{"parent", folder}, {"name", text("k.bin")}, {"kind", "1"}, {"mode", "420"}}))["ino"]);

  const Json opened = s.ask(op("open", {{"ino", ino}}));
  const uint64_t handle = opened["handle"];
  // Handles of kept files carry the same bit as their inodes, so they cannot collide with the
  // small numbers given to synced files.
  EXPECT_NE(handle & kKeptBit, 0u);
  const std::string h = std::to_string(handle);
  EXPECT_EQ(s.ask(op("write", {{"handle", h}, {"data", b64("kept bytes here")}})), Json({{"written", 15}}));
  // The host file has the bytes before any close. A kept file is written in place and needs no
  // capture.
  EXPECT_EQ(sha256_file(kept / "k.bin"), sha256_of("kept bytes here"));
  // 3 is 1 + 2, size and mode in one request. Cutting 15 bytes to 10 leaves "kept bytes", the
  // content that is handed over further down.
  EXPECT_EQ(s.ask(op("setattr", {{"ino", ino}, {"mask", "3"}, {"size", "10"}, {"mode", "384"}}))["mode"], 0600);
  EXPECT_EQ(std::filesystem::file_size(kept / "k.bin"), 10u);
  EXPECT_EQ(std::filesystem::status(kept / "k.bin").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A file with a second link, or in a folder its owner cannot write, is not handed over.
  const std::string out = op("rename", {{"parent", folder}, {"name", text("k.bin")}, {"new_parent", root}, {"new_name", text("k.bin")}});
  // With a second link the same bytes would stay reachable, and writable, as "twin" in the kept
  // folder after the move. The refusal must leave k.bin where it is, since the same rename is
  // tried again.
  std::filesystem::create_hard_link(kept / "k.bin", kept / "twin");
  EXPECT_EQ(s.ask(out), Json({{"errno", "EXDEV"}}));
  // The extra link goes before the write permission is taken away, so that the second refusal has
  // a single cause.
  std::filesystem::remove(kept / "twin");
  // Taking k.bin out of its folder needs write permission on that folder. The permission is given
  // back right after the check, as the moves below need it.
  std::filesystem::permissions(kept, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  EXPECT_EQ(s.ask(out), Json({{"errno", "EXDEV"}}));
  std::filesystem::permissions(kept, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  // Without waiting it needs a preparation first; the prepared move then goes through.
  EXPECT_EQ(s.ask(op("rename", {{"parent", folder}, {"name", text("k.bin")}, {"new_parent", root},
                                {"new_name", text("k.bin")}, {"wait", "false"}})),
            Json({{"errno", "EINPROGRESS"}}));
  // The preparation leaves the file in the kept folder, as the next check shows. It makes the same
  // non-waiting rename, refused just before, go through.
  EXPECT_EQ(s.ask(op("prepare_rename", {{"parent", folder}, {"name", text("k.bin")}, {"new_parent", root},
                                        {"new_name", text("k.bin")}})),
            Json::object());
  EXPECT_TRUE(std::filesystem::exists(kept / "k.bin"));
  EXPECT_EQ(s.ask(op("rename", {{"parent", folder}, {"name", text("k.bin")}, {"new_parent", root},
                                {"new_name", text("k.bin")}, {"wait", "false"}})),
            Json::object());
  EXPECT_FALSE(std::filesystem::exists(kept / "k.bin"));
  const Json synced = s.ask(op("lookup", {{"parent", root}, {"name", text("k.bin")}}));
  // The item gets a new number on the synced side, without the kept bit. Size and mode come along:
  // 10 bytes and 0600.
  EXPECT_EQ(uint64_t(synced["ino"]) & kKeptBit, 0u);
  EXPECT_EQ(synced["size"], 10);
  EXPECT_EQ(synced["mode"], 0600);

  // The open kept handle now writes the store file.
  EXPECT_EQ(s.ask(op("write", {{"handle", h}, {"offset", "0"}, {"data", b64("KEPT")}})), Json({{"written", 4}}));
  EXPECT_EQ(s.ask(op("getattr", {{"ino", num(synced["ino"])}}))["size"], 10);
  EXPECT_EQ(s.ask(op("close", {{"handle", h}})), Json::object());
  // A second close of a synced handle gives EBADF, as the test of captures on close shows. The old
  // kept number of a handed-over file answers with success instead.
  EXPECT_EQ(s.ask(op("close", {{"handle", h}})), Json::object());  // the kept number means nothing now

  // Over a published file the kept bytes become its new content under its inode; over a
  // folder nothing moves.
  const Json published = s.ask(op("lookup", {{"parent", root}, {"name", text("a.txt")}}));
  const std::string r = num(s.ask(op("create", {{"parent", folder}, {"name", text("r.bin")}, {"kind", "1"}, {"mode", "384"}}))["ino"]);
  const std::string rh = num(s.ask(op("open", {{"ino", r}}))["handle"]);
  EXPECT_EQ(s.ask(op("write", {{"handle", rh}, {"data", b64("replacement")}})), Json({{"written", 11}}));
  EXPECT_EQ(s.ask(op("close", {{"handle", rh}})), Json::object());
  // "sub" is a folder, so a file cannot take its place. r.bin must still be in the kept folder
  // after this, because the next rename moves it over a.txt.
  EXPECT_EQ(s.ask(op("rename", {{"parent", folder}, {"name", text("r.bin")}, {"new_parent", root}, {"new_name", text("sub")}})),
            Json({{"errno", "EXDEV"}}));
  EXPECT_EQ(s.ask(op("rename", {{"parent", folder}, {"name", text("r.bin")}, {"new_parent", root}, {"new_name", text("a.txt")}})),
            Json::object());
  const Json replaced = s.ask(op("lookup", {{"parent", root}, {"name", text("a.txt")}}));
  // The name keeps the inode it had as a published file; the kept file's number does not replace
  // it. The 11 bytes are "replacement".
  EXPECT_EQ(replaced["ino"], published["ino"]);
  EXPECT_EQ(replaced["size"], 11);
  EXPECT_FALSE(std::filesystem::exists(kept / "r.bin"));
  s.end();

  const auto dir = s.temporary.path() / "state";
  const std::string adopted = num(synced["ino"]);
  const std::string newest =
      shell("sqlite3 " + (dir / "state.db").string() + " 'SELECT max(generation) FROM generations WHERE ino = " + adopted + "'");
  ASSERT_FALSE(newest.empty());
  // The newest generation holds both halves of the story: "kept bytes" as handed over, with the
  // first four bytes overwritten through the old handle.
  EXPECT_EQ(sha256_file(dir / "spool" / (adopted + "." + newest.substr(0, newest.size() - 1))), sha256_of("KEPT bytes"));
}

// Once the spool link of a handed-over file is gone, the host may give its inode number
// to a new kept file: that number then means the new kept file, not the store file.
TEST(EngineDriverSession, AKeptFileReusingAHandedOverNumberIsTheKeptFile) {
  // The setup is the hand-over of the test above: a kept file is written, closed and renamed out,
  // which leaves a store item whose bytes began as that host file.
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main","local_only":["build"]}])",
            {"hand_over_on_rename=true"});
  s.control(kBusyEdits);  // the captures stay in the spool, unpublished
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const auto dir = s.temporary.path() / "state";
  const auto kept = dir / "local" / "%2F@repo@branch-main" / "build";
  const std::string folder =
      num(s.ask(op("create", {{"parent", root}, {"name", text("build")}, {"kind", "2"}, {"mode", "493"}}))["ino"]);
  // Remembered as a number, because the file that appears later under another kept name must come
  // back with exactly this one.
  const uint64_t number =
      s.ask(op("create", {{"parent", folder}, {"name", text("k.bin")}, {"kind", "1"}, {"mode", "420"}}))["ino"];
  const std::string h = num(s.ask(op("open", {{"ino", std::to_string(number)}}))["handle"]);
  EXPECT_EQ(s.ask(op("write", {{"handle", h}, {"data", b64("handed")}})), Json({{"written", 6}}));
  EXPECT_EQ(s.ask(op("close", {{"handle", h}})), Json::object());
  EXPECT_EQ(s.ask(op("rename", {{"parent", folder}, {"name", text("k.bin")}, {"new_parent", root}, {"new_name", text("k.bin")}})),
            Json::object());
  const std::string adopted = num(s.ask(op("lookup", {{"parent", root}, {"name", text("k.bin")}}))["ino"]);

  // The host inode comes back under a new kept name while the spool link goes away.
  const std::string spooled = shell("sqlite3 " + (dir / "state.db").string() +
                                    " 'SELECT name FROM spool WHERE ino = " + adopted + " ORDER BY generation DESC LIMIT 1'");
  ASSERT_FALSE(spooled.empty());
  // The name column gives the file's name in the spool; the newline that the tool adds is cut off.
  const auto link = dir / "spool" / spooled.substr(0, spooled.size() - 1);
  // The order matters. Linking the new name first keeps the host inode alive while the spool link
  // is removed, so again.bin is certain to have the old host inode number. Removing first would
  // free the inode, and the test would depend on the host reusing it.
  std::filesystem::create_hard_link(link, kept / "again.bin");
  std::filesystem::remove(link);

  const Json again = s.ask(op("lookup", {{"parent", folder}, {"name", text("again.bin")}}));
  // Same host inode, same number. The engine therefore has to let the file now in the kept folder
  // win over its memory of the hand-over.
  EXPECT_EQ(uint64_t(again["ino"]), number);
  EXPECT_EQ(again["size"], 6);
  const Json opened = s.ask(op("open", {{"ino", std::to_string(number)}}));
  // The kept bit on the handle shows that the open went to the host file and not to the store item
  // that once had this number.
  EXPECT_NE(uint64_t(opened["handle"]) & kKeptBit, 0u);
  const std::string ah = num(opened["handle"]);
  EXPECT_EQ(s.ask(op("write", {{"handle", ah}, {"offset", "0"}, {"data", b64("HANDED")}})), Json({{"written", 6}}));
  EXPECT_EQ(s.ask(op("close", {{"handle", ah}})), Json::object());
  EXPECT_EQ(sha256_file(kept / "again.bin"), sha256_of("HANDED"));
  // The store item still answers under its own number, with its old size, although its spool link
  // is gone.
  EXPECT_EQ(s.ask(op("getattr", {{"ino", adopted}}))["size"], 6);
  s.end();
}

// Binding at "/One" leaves the layout root as a plan folder above it, which the first checks need.
// The rest covers changes made while a file has writes that no generation holds yet.
TEST(EngineDriverSession, SyncedChangesCaptureFirstAndLeaveThePlanAlone) {
  Session s(R"([{"path":"/One","workspace":"ws","repository":"repo","branch":"main"}])");
  s.control(kBusyEdits);  // nothing is published, so every capture and intent stays
  const std::string one = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const std::string file = num(s.ask(op("create", {{"parent", one}, {"name", text("f.txt")}, {"kind", "1"}}))["ino"]);

  // Nothing moves into a plan folder, and the layout's folders keep their attributes.
  EXPECT_EQ(s.ask(op("rename", {{"parent", one}, {"name", text("f.txt")}, {"new_parent", "1"}, {"new_name", text("f.txt")}})),
            Json({{"errno", "EACCES"}}));
  // 511 is 0777. The mode of a plan folder is part of the layout, so the change is refused.
  EXPECT_EQ(s.ask(op("setattr", {{"ino", "1"}, {"mask", "2"}, {"mode", "511"}})), Json({{"errno", "EACCES"}}));
  EXPECT_EQ(s.ask(op("open", {{"ino", "1"}})), Json({{"errno", "EISDIR"}}));

  // Uncaptured writes: a change that must not wait answers EINPROGRESS; a preparation or
  // a waiting change captures them first.
  const uint64_t handle = s.ask(op("open", {{"ino", file}}))["handle"];
  const std::string h = std::to_string(handle);
  EXPECT_EQ(s.ask(op("write", {{"handle", h}, {"data", b64("draft")}})), Json({{"written", 5}}));
  // Kept as one string because it is sent twice: first while "draft" is uncaptured, then again
  // after the preparation.
  const std::string rename_now = op("rename", {{"parent", one}, {"name", text("f.txt")}, {"new_parent", one},
                                              {"new_name", text("g.txt")}, {"wait", "false"}});
  EXPECT_EQ(s.ask(rename_now), Json({{"errno", "EINPROGRESS"}}));
  // A preparation for a remove serves the rename as well, since what holds up both is the
  // uncaptured write. It removes nothing: the rename that follows still finds f.txt.
  EXPECT_EQ(s.ask(op("prepare_remove", {{"parent", one}, {"name", text("f.txt")}})), Json::object());
  EXPECT_EQ(s.ask(rename_now), Json::object());
  EXPECT_EQ(s.ask(op("lookup", {{"parent", one}, {"name", text("g.txt")}}))["size"], 5);

  // An open file is removed at once; the handle still writes and closes.
  EXPECT_EQ(s.ask(op("remove", {{"parent", one}, {"name", text("g.txt")}})), Json::object());
  EXPECT_EQ(s.ask(op("lookup", {{"parent", one}, {"name", text("g.txt")}})), Json({{"errno", "ENOENT"}}));
  // The name is gone but the handle still refers to the file, as with an unlinked file on a POSIX
  // system. One byte at offset 5 makes the length 6, the second generation checked below.
  EXPECT_EQ(s.ask(op("write", {{"handle", h}, {"offset", "5"}, {"data", b64("!")}})), Json({{"written", 1}}));
  EXPECT_EQ(s.ask(op("close", {{"handle", h}})), Json::object());

  // A folder replaces an empty folder only.
  for (const char* name : {"a", "b", "c"})
    ASSERT_EQ(s.ask(op("create", {{"parent", one}, {"name", text(name)}, {"kind", "2"}, {"mode", "493"}}))["kind"], 2);
  const std::string b = num(s.ask(op("lookup", {{"parent", one}, {"name", text("b")}}))["ino"]);
  // "b" gets a child while "c" stays empty, so the two renames of "a" differ in just that point:
  // onto "b" it is refused, onto "c" it replaces the folder.
  ASSERT_EQ(s.ask(op("create", {{"parent", b}, {"name", text("inside")}, {"kind", "1"}}))["kind"], 1);
  EXPECT_EQ(s.ask(op("rename", {{"parent", one}, {"name", text("a")}, {"new_parent", one}, {"new_name", text("b")}})),
            Json({{"errno", "ENOTEMPTY"}}));
  EXPECT_EQ(s.ask(op("rename", {{"parent", one}, {"name", text("a")}, {"new_parent", one}, {"new_name", text("c")}})),
            Json::object());
  EXPECT_EQ(s.ask(op("rename", {{"parent", one}, {"name", text("b")}, {"new_parent", one}, {"new_name", text("sub")}})),
            Json({{"errno", "ENOTEMPTY"}}));  // a published folder with children
  s.end();

  const auto state = (s.temporary.path() / "state" / "state.db").string();
  // The draft was captured before the move, once.
  EXPECT_EQ(shell("sqlite3 " + state + " 'SELECT length FROM generations WHERE ino = " + file + " ORDER BY generation'"),
            "5\n6\n");
  // Replacing the empty folder "c" is recorded as one move; there is no separate delete for the
  // folder that made way.
  EXPECT_EQ(shell("sqlite3 " + state + " \"SELECT op, name, coalesce(to_name, '') FROM intents WHERE op != 'create' ORDER BY seq\""),
            "move|f.txt|g.txt\ndelete|g.txt|\nmove|a|c\n");
}

TEST(EngineDriverSession, AWriteIntoAPublishedFileHydratesItFirst) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])");
  s.control(kBusyEdits);  // the captures stay in the spool, unpublished
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const Json a = s.ask(op("lookup", {{"parent", root}, {"name", text("a.txt")}}));
  const std::string ino = num(a["ino"]);
  const Json handle = s.ask(op("open", {{"ino", ino}}));
  // The handle is used in the next requests, so a refused open stops the test here and prints the
  // whole reply.
  ASSERT_TRUE(handle.contains("handle")) << handle.dump();
  // One byte is written over the start of a six-byte file. The size must stay 6 and the other five
  // bytes must be fetched, or the capture would hold a single byte.
  EXPECT_EQ(s.ask(op("write", {{"handle", num(handle["handle"])}, {"offset", "0"}, {"data", b64("A")}})),
            Json({{"written", 1}}));
  EXPECT_EQ(s.ask(op("getattr", {{"ino", ino}}))["size"], 6);
  EXPECT_EQ(s.ask(op("close", {{"handle", num(handle["handle"])}})), Json::object());
  // A truncate of another published file to 0 needs only the admission it replaces.
  const Json sub = s.ask(op("lookup", {{"parent", root}, {"name", text("sub")}}));
  const Json c = s.ask(op("lookup", {{"parent", num(sub["ino"])}, {"name", text("c.txt")}}));
  // No old byte survives a cut to 0, so there is nothing to fetch. What the new content replaces
  // still has to be recorded.
  EXPECT_EQ(s.ask(op("truncate", {{"ino", num(c["ino"])}, {"size", "0"}})), Json::object());
  s.end();

  // The bytes of a.txt came from the service and took the write; the item records the
  // admission its copy was made from.
  const auto dir = s.temporary.path() / "state";
  const std::string last =
      shell("sqlite3 " + (dir / "state.db").string() + " 'SELECT max(generation) FROM generations WHERE ino = " + ino + "'");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(sha256_file(dir / "spool" / (ino + "." + last.substr(0, last.size() - 1))), sha256_of("Alpha\n"));
  // A NULL column prints as an empty line, so any answer other than "\n" means that an admission
  // is recorded.
  EXPECT_NE(shell("sqlite3 " + (dir / "state.db").string() + " 'SELECT admission_id FROM items WHERE ino = " + ino + "'"),
            "\n");
}

TEST(EngineDriverSession, AMultiChunkFileReadColdMatchesItsDigestAndEachChunkIsFetchedOnce) {
  // The third argument is the size of big.bin in the served tree: 17 * 1048576 + 5 is 17825797
  // bytes. The odd 5 bytes make the end of the file fall inside a read.
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])", {}, 17 * 1024 * 1024 + 5);
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  const Json sub = s.ask(R"({"op":"lookup","parent":)" + std::to_string(root) + R"(,"name":"sub"})");
  const Json big = s.ask(R"({"op":"lookup","parent":)" + std::to_string(uint64_t(sub["ino"])) +
                         R"(,"name":"big.bin"})");
  ASSERT_EQ(big["size"], 17 * 1024 * 1024 + 5);
  const auto out = s.temporary.path() / "read.bin";
  const std::string read_at = R"({"op":"read","ino":)" + std::to_string(uint64_t(big["ino"])) + R"(,"out":")" +
                              out.string() + R"(","size":1048576,"offset":)";
  uint64_t at = 0;
  // Reads ask for 1 MiB at a time and move on by the length that came back, so a short read is
  // followed up and not skipped. A length of 0 marks the end of the file and stops the loop.
  for (;;) {
    const Json got = s.ask(read_at + std::to_string(at) + "}");
    ASSERT_TRUE(got.contains("length")) << got.dump();
    if (got["length"] == 0) break;
    at += uint64_t(got["length"]);
  }
  EXPECT_EQ(at, 17u * 1024 * 1024 + 5);
  const auto seed = s.temporary.path() / "seed" / "sub" / "big.bin";
  // Feeding the files through standard input keeps their paths out of sha256sum's output, so the
  // two lines can be compared whole.
  EXPECT_EQ(shell("sha256sum < " + out.string()), shell("sha256sum < " + seed.string()));
  const Json small = s.ask(R"({"op":"lookup","parent":)" + std::to_string(uint64_t(sub["ino"])) +
                           R"(,"name":"c.txt"})");
  // Without "out" the bytes come back in the reply. Asking for 100 gives the 12 there are, which
  // is 16 characters of base64 with no padding.
  EXPECT_EQ(s.ask(R"({"op":"read","ino":)" + std::to_string(uint64_t(small["ino"])) + R"(,"size":100})"),
            Json({{"length", 12}, {"base64", "Z2FtbWEgZ2FtbWEK"}}));

  // Three chunks of big.bin and the one of c.txt, each fetched once from the byte URLs
  // (the byte server's log) and cached under chunks/.
  std::string line = "{\"byte_requests\":true}\n";
  // The question goes to the fake service directly, not through the engine. Comparing the full
  // length catches a failed write as well as a short one.
  ASSERT_EQ(write(s.fake_in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto gets = kest::json::parse(read_line(s.from_fake.get(), 10s));
  ASSERT_TRUE(gets);
  EXPECT_EQ((*gets)["gets"].size(), 4u) << gets->dump();  // three chunks and c.txt
  // A read is answered from the fetched bytes while their cache write runs: the session
  // ends once the four are written.
  const auto cache = s.temporary.path() / "cache";
  const std::string rows = "sqlite3 " + (cache / "cache.db").string() + " 'SELECT count(*) FROM chunks'";
  // Waits for up to 400 * 25 ms, ten seconds, and stops as soon as the fourth row is there. Ending
  // the session earlier could cut off a cache write that is still running.
  for (int i = 0; i < 400 && shell(rows) != "4\n"; ++i) std::this_thread::sleep_for(25ms);
  s.end();
  EXPECT_EQ(shell(rows), "4\n");
  EXPECT_EQ(shell("find " + (cache / "chunks").string() + " -type f | wc -l"), "4\n");
  for (const auto& line : {shell("find " + (cache / "chunks").string() + " -type f")}) {
    // The find output holds one path per line. For each, the file name must equal the first 64
    // characters of the sha256sum output, the digest in hex: chunks are stored under the hash of
    // their content.
    std::stringstream files(line);
    std::string file;
    while (std::getline(files, file))
      EXPECT_EQ(shell("sha256sum < " + file).substr(0, 64), std::filesystem::path(file).filename().string());
  }
}

TEST(EngineDriverSession, TheRulesOfEachBindingAreSaved) {
  Session s(R"([{"path":"/Work","workspace":"ws","repository":"repo","branch":"main"}])");
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  EXPECT_EQ(names(s.ask(R"({"op":"readdir","ino":)" + std::to_string(root) + "}")),
            (std::vector<std::string>{"a.txt", "sub"}));
  const auto saved = s.temporary.path() / "state" / "kestignore.json";
  std::string text;
  // The rules are saved in the background, so the file may not exist yet. A failed open leaves the
  // text empty and the loop tries again, for up to 200 * 25 ms, five seconds.
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    std::ifstream in(saved);
    std::getline(in, text);
  }
  // The binding was given as "/Work" but its key says "%2Fwork": the path is folded to lower case
  // and its slash escaped. A binding without a rule file still gets an entry, with empty lists.
  EXPECT_EQ(text, R"({"%2Fwork@repo@branch-main":{"kept":[],"rules":[]}})");
  s.end();
}

TEST(EngineDriverSession, ABindingsRuleFileIsReadFromTheServiceAndSaved) {
  Session s(R"([{"path":"/Work","workspace":"ws","repository":"repo","branch":"main"}])");
  // The rule file is put into the service before the first listing, so it is part of the tree from
  // the start. Its three lines are a rule, a comment and a negated pattern.
  s.control(R"({"write": ".kestignore", "text": "build/\n# generated\n!keep\n"})");
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  EXPECT_EQ(names(s.ask(R"({"op":"readdir","ino":)" + std::to_string(root) + "}")),
            (std::vector<std::string>{".kestignore", "a.txt", "sub"}));
  const auto saved = s.temporary.path() / "state" / "kestignore.json";
  std::string text;
  // Waiting for "build/" and not just for any text matters, since the file could first be saved
  // with no rules. If ten seconds pass, the comparison below fails and shows the last text read.
  for (int i = 0; i < 400 && text.find("build/") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    std::ifstream in(saved);
    std::getline(in, text);
  }
  // One of the three lines is saved as a rule; the comment and the "!keep" line are left out.
  EXPECT_EQ(text, R"({"%2Fwork@repo@branch-main":{"kept":[],"rules":["build/"]}})");
  s.end();
}

TEST(EngineDriverSession, AReadThatDoesNotWaitListsItsSubfoldersAhead) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])");
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  // A waiting read lists the folder and nothing ahead.
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", root}}))), (std::vector<std::string>{"a.txt", "sub"}));
  const Json found = s.ask(op("lookup", {{"parent", root}, {"name", text("sub")}}));
  ASSERT_TRUE(found.contains("ino")) << kest::json::dump(found).value_or("");
  const std::string sub = num(found["ino"]);
  const std::string in_sub = op("readdir", {{"ino", sub}, {"wait", "false"}});
  // Establishes the starting point: the waiting read of the root has not listed "sub". Without
  // this check the success below would prove nothing about the reading ahead.
  EXPECT_EQ(s.ask(in_sub), Json({{"errno", "EINPROGRESS"}}));

  // A read that does not wait lists "sub" from the service in the background.
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", root}, {"wait", "false"}}))), (std::vector<std::string>{"a.txt", "sub"}));
  Json listed;
  // Polls for up to 100 * 50 ms, five seconds. A reply without "errno" is a finished listing, and
  // the loop keeps it for the check below.
  for (int i = 0; i < 100; ++i) {
    listed = s.ask(in_sub);
    if (!listed.contains("errno")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(names(listed), std::vector<std::string>{"c.txt"});
  s.end();
}

// Twenty folders listed ahead at once, more than the engine's blocking threads: the
// first read of the session still answers, and so do the folders' own listings.
TEST(EngineDriverSession, AFirstReadAnswersWhileTwentyFoldersAreListedAhead) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])", {}, 0, 20);
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", root}}))).size(), 22u);  // a.txt, sub, dir1 ... dir20
  // The root is already listed, so this answers at once with the same 22 names. Its purpose is the
  // side effect of starting the listings of the subfolders, which the next requests then compete
  // with.
  EXPECT_EQ(names(s.ask(op("readdir", {{"ino", root}, {"wait", "false"}}))).size(), 22u);  // lists them ahead
  const std::string a = num(s.ask(op("lookup", {{"parent", root}, {"name", text("a.txt")}}))["ino"]);
  EXPECT_EQ(s.ask(op("read", {{"ino", a}, {"size", "100"}}))["base64"], "YWxwaGEK");  // "alpha\n"
  const std::string dir20 = num(s.ask(op("lookup", {{"parent", root}, {"name", text("dir20")}}))["ino"]);
  const Json listed = s.ask(op("readdir", {{"ino", dir20}}));
  EXPECT_EQ(names(listed), std::vector<std::string>{"f1"});
  const std::string f1 = num(listed["entries"][0]["ino"]);
  // The file has 300 bytes, so a request for 1000 is answered with what there is.
  EXPECT_EQ(s.ask(op("read", {{"ino", f1}, {"size", "1000"}}))["length"], 300);
  s.end();
}

TEST(EngineDriverSession, PublishedFilesAreFetchedBeforeTheyChangeAndReadBackThroughHandles) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main","local_only":["build"]}])",
            {"hand_over_on_rename=true"});
  s.control(kBusyEdits);  // the captures stay in the spool, unpublished
  const std::string root = num(s.ask(R"({"op":"roots"})")["roots"][0]);
  const std::string a = num(s.ask(op("lookup", {{"parent", root}, {"name", text("a.txt")}}))["ino"]);

  // Two handles of a published file: a write through one fetches its bytes first, and the
  // other then reads the written bytes.
  const std::string one = num(s.ask(op("open", {{"ino", a}}))["handle"]);
  const std::string two = num(s.ask(op("open", {{"ino", a}}))["handle"]);
  // Read before any write, so these are the published bytes, seen through the handle that will not
  // do the writing.
  EXPECT_EQ(s.ask(op("read", {{"handle", two}, {"size", "100"}}))["base64"], "YWxwaGEK");  // "alpha\n"
  EXPECT_EQ(s.ask(op("write", {{"handle", one}, {"data", b64("ALP")}})), Json({{"written", 3}}));
  EXPECT_EQ(s.ask(op("read", {{"handle", two}, {"size", "100"}}))["base64"], "QUxQaGEK");  // "ALPha\n"
  // Three of the six bytes are left from offset 3, which is four characters of base64.
  EXPECT_EQ(s.ask(op("read", {{"handle", one}, {"offset", "3"}, {"size", "100"}}))["base64"], "aGEK");
  EXPECT_EQ(s.ask(op("close", {{"handle", one}})), Json::object());
  EXPECT_EQ(s.ask(op("close", {{"handle", two}})), Json::object());

  // Truncating a published file to 0 fetches nothing; to another size it fetches first.
  const std::string sub = num(s.ask(op("lookup", {{"parent", root}, {"name", text("sub")}}))["ino"]);
  const std::string c = num(s.ask(op("lookup", {{"parent", sub}, {"name", text("c.txt")}}))["ino"]);
  // A cut from 12 to 5 bytes keeps the start of the old content, which therefore has to be there
  // before the cut. The read below checks those five bytes.
  EXPECT_EQ(s.ask(op("truncate", {{"ino", c}, {"size", "5"}})), Json::object());
  EXPECT_EQ(s.ask(op("getattr", {{"ino", c}}))["size"], 5);
  const std::string ch = num(s.ask(op("open", {{"ino", c}}))["handle"]);
  EXPECT_EQ(s.ask(op("read", {{"handle", ch}, {"size", "100"}}))["base64"], "Z2FtbWE=");  // "gamma"
  EXPECT_EQ(s.ask(op("close", {{"handle", ch}})), Json::object());

  // A kept file reads from the host, and after the hand-over through the store.
  const std::string build =
      num(s.ask(op("create", {{"parent", root}, {"name", text("build")}, {"kind", "2"}, {"mode", "493"}}))["ino"]);
  const std::string k = num(s.ask(op("create", {{"parent", build}, {"name", text("k")}, {"kind", "1"}, {"mode", "384"}}))["ino"]);
  const std::string kh = num(s.ask(op("open", {{"ino", k}}))["handle"]);
  EXPECT_EQ(s.ask(op("write", {{"handle", kh}, {"data", b64("kept")}})), Json({{"written", 4}}));
  EXPECT_EQ(s.ask(op("read", {{"handle", kh}, {"size", "100"}}))["base64"], "a2VwdA==");
  EXPECT_EQ(s.ask(op("rename", {{"parent", build}, {"name", text("k")}, {"new_parent", root}, {"new_name", text("k")}})),
            Json::object());
  // kh was opened on the host file and is used here after the rename. Offset 4 appends to "kept",
  // and the read through the same handle must see both parts.
  EXPECT_EQ(s.ask(op("write", {{"handle", kh}, {"offset", "4"}, {"data", b64("!")}})), Json({{"written", 1}}));
  EXPECT_EQ(s.ask(op("read", {{"handle", kh}, {"size", "100"}}))["base64"], "a2VwdCE=");  // "kept!"
  EXPECT_EQ(s.ask(op("close", {{"handle", kh}})), Json::object());
  s.end();

  // The captured bytes of a.txt, checked on disk.
  const auto dir = s.temporary.path() / "state";
  const std::string newest =
      shell("sqlite3 " + (dir / "state.db").string() + " 'SELECT max(generation) FROM generations WHERE ino = " + a + "'");
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(sha256_file(dir / "spool" / (a + "." + newest.substr(0, newest.size() - 1))), sha256_of("ALPha\n"));
}

}  // namespace

// This test stands after the unnamed namespace has closed. Json, Session and the helpers are still
// found, because the using lines inside an unnamed namespace also reach the scope around it.
TEST(EngineDriverSession, AnotherClientsNewFileReachesAListedFolderThroughTheWatch) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main","access":"read-write"}])");
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  const std::string in_root = R"({"op":"readdir","ino":)" + std::to_string(root);
  EXPECT_EQ(names(s.ask(in_root + "}")), (std::vector<std::string>{"a.txt", "sub"}));

  // The file is written on the service side, so the engine did not make the change itself and has
  // to learn of it.
  s.control(R"({"write": "fresh.txt", "text": "from elsewhere"})");
  // The listing stays complete in the cache; the watch's catch-up adds the new name.
  std::vector<std::string> now;
  // Without waiting, the answer comes from what the engine already holds, so a third name can only
  // have arrived in the background. The loop allows 200 * 50 ms, ten seconds.
  for (int i = 0; i < 200; ++i) {
    now = names(s.ask(in_root + R"(,"wait":false})"));
    if (now.size() == 3) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(now, (std::vector<std::string>{"a.txt", "fresh.txt", "sub"}));
  s.end();
  const auto cache = s.temporary.path() / "cache" / "cache.db";
  // Read after the end of the session, so the new name was stored in the cache and not just held
  // in memory. A count of 1 also rules out a duplicate row.
  EXPECT_EQ(shell("sqlite3 " + cache.string() + " \"SELECT count(*) FROM entries WHERE name = 'fresh.txt'\""), "1\n");
}
