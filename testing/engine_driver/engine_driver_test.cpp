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

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"

namespace {

using namespace std::chrono_literals;
using kest::files::Fd;
using kest::json::Json;

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  return out;
}

std::string bin(const std::string& name) { return std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/" + name; }

struct Session {
  kest::files::TemporaryDirectory temporary;
  std::optional<kest::process::Child> fake, driver;
  Fd fake_in, from_fake, to_driver, from_driver;

  static std::filesystem::path seed_of(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "seed" / "sub");
    std::ofstream(root / "seed" / "a.txt") << "alpha\n";
    std::ofstream(root / "seed" / "sub" / "c.txt") << "gamma gamma\n";
    return root / "seed";
  }

  explicit Session(const std::string& bindings) : temporary(*kest::files::TemporaryDirectory::create("engine-driver-")) {
    const auto root = temporary.path();
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    Fd in_read(in[0]), out_write(out[1]);
    fake_in = Fd(in[1]);
    from_fake = Fd(out[0]);
    auto started = kest::process::spawn({
        .program = bin("fake-file-service"),
        .args = {"--dir", (root / "run").string(), "--seed", seed_of(root).string()},
        .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
    });
    EXPECT_TRUE(started);
    fake = std::move(*started);
    for (int i = 0; i < 100 && !std::filesystem::exists(root / "run" / "origin"); ++i) std::this_thread::sleep_for(50ms);
    std::string origin;
    std::ifstream(root / "run" / "origin") >> origin;
    std::ofstream(root / "bindings.json") << bindings;

    int to[2], from[2];
    EXPECT_EQ(pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from, O_CLOEXEC), 0);
    Fd to_read(to[0]), from_write(from[1]);
    to_driver = Fd(to[1]);
    from_driver = Fd(from[0]);
    auto session = kest::process::spawn({
        .program = bin("engine-driver"),
        .args = {"session", "--origin", origin, "--token-file", (root / "run" / "token").string(), "--state-dir",
                 (root / "state").string(), "--cache-dir", (root / "cache").string(), "--bindings",
                 (root / "bindings.json").string(), "--option", "wait_deadline=5"},
        .fds = {{0, to_read.get()}, {1, from_write.get()}, {2, 2}},
    });
    EXPECT_TRUE(session) << session.error().message();
    driver = std::move(*session);
  }

  Json ask(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(write(to_driver.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto parsed = kest::json::parse(read_line(from_driver.get(), 10s));
    EXPECT_TRUE(parsed) << command;
    return parsed ? *parsed : Json();
  }

  // A control line for the fake service, once it has taken it.
  void control(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(write(fake_in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_NE(read_line(from_fake.get(), 10s).find("\"ok\":true"), std::string::npos) << line;
  }

  // Ends the session and waits for a clean exit.
  void end() {
    to_driver = Fd();
    auto status = driver->wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success()) << (*status)->describe();
    driver.reset();
  }
};

std::vector<std::string> names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"]);
  return out;
}

TEST(EngineDriverSession, PlanFoldersBindingsAndTheServedTree) {
  Session s(R"([{"path":"/Work/Repo","workspace":"ws","repository":"repo","branch":"main","access":"read-only"},
               {"path":"/Gone","workspace":"ws","repository":"missing","access":"read-write"}])");
  const Json roots = s.ask(R"({"op":"roots"})");
  ASSERT_EQ(roots["roots"].size(), 2u);
  EXPECT_TRUE(roots["roots"][1].is_null());
  const uint64_t root = roots["roots"][0];

  // The layout root lists its plan folder; the unresolved binding is left out.
  EXPECT_EQ(names(s.ask(R"({"op":"readdir","ino":1})")), std::vector<std::string>{"Work"});
  EXPECT_EQ(s.ask(R"({"op":"lookup","parent":1,"name":"gone"})"), Json({{"errno", "EACCES"}}));
  const Json work = s.ask(R"({"op":"lookup","parent":1,"name":"WORK"})");
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work["mode"], 0555);
  EXPECT_EQ(work["kind"], 2);
  const Json repo = s.ask(R"({"op":"lookup","parent":)" + std::to_string(uint64_t(work["ino"])) +
                          R"(,"name":"repo"})");
  EXPECT_EQ(repo["name"], "Repo");
  EXPECT_EQ(repo["ino"], root);
  EXPECT_EQ(int(repo["mode"]) & 0222, 0);  // a read-only binding's root

  // The tree: not listed yet without waiting, then listed from the service.
  const std::string in_root = R"({"op":"readdir","ino":)" + std::to_string(root);
  EXPECT_EQ(s.ask(in_root + R"(,"wait":false})"), Json({{"errno", "EINPROGRESS"}}));
  const Json listing = s.ask(in_root + "}");
  EXPECT_EQ(names(listing), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(listing["entries"][0]["size"], 6);
  EXPECT_EQ(listing["entries"][0]["mode"], 0644);
  const uint64_t sub = listing["entries"][1]["ino"];
  const Json c = s.ask(R"({"op":"lookup","parent":)" + std::to_string(sub) + R"(,"name":"C.TXT"})");
  EXPECT_EQ(c["name"], "c.txt");
  EXPECT_EQ(c["size"], 12);
  EXPECT_EQ(s.ask(R"({"op":"getattr","ino":)" + std::to_string(uint64_t(c["ino"])) + "}")["size"], 12);
  EXPECT_EQ(s.ask(R"({"op":"lookup","parent":)" + std::to_string(sub) + R"(,"name":"nope"})"),
            Json({{"errno", "ENOENT"}}));
  EXPECT_EQ(s.ask(R"({"op":"lookup","parent":)" + std::to_string(sub) + R"(,"name":".."})"),
            Json({{"errno", "EINVAL"}}));
  EXPECT_EQ(s.ask(R"({"op":"getattr","ino":999999})"), Json({{"errno", "ENOENT"}}));
  EXPECT_TRUE(s.ask(R"({"op":"fly"})").contains("error"));
  s.end();

  const auto state = s.temporary.path() / "state" / "state.db";
  EXPECT_EQ(shell("sqlite3 " + state.string() + " 'SELECT layout_id, version FROM layout'"), "chosen|0\n");
  EXPECT_EQ(shell("sqlite3 " + state.string() + " 'SELECT clean_shutdown FROM mount'"), "1\n");
}

TEST(EngineDriverSession, AFailingPageFailsTheListingAndLeavesTheFolderUnlisted) {
  Session s(R"([{"path":"/","workspace":"ws","repository":"repo","branch":"main"}])");
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  const std::string in_root = R"({"op":"readdir","ino":)" + std::to_string(root) + "}";
  struct Case {
    int code;
    const char* message;
    const char* errno_name;
  };
  const Case cases[] = {{14, "busy", "EIO"}, {5, "no such folder", "ENOENT"}, {7, "denied", "EIO"}};
  for (const auto& c : cases) {
    s.control(R"({"fault":{"method":"ListDirectory","code":)" + std::to_string(c.code) + R"(,"message":")" +
              c.message + R"(","times":1}})");
    EXPECT_EQ(s.ask(in_root), Json({{"errno", c.errno_name}})) << c.code;
    EXPECT_EQ(s.ask(R"({"op":"lookup","parent":)" + std::to_string(root) + R"(,"name":"a.txt","wait":false})"),
              Json({{"errno", "EINPROGRESS"}}));
  }
  // Nothing half-written: the folder is listed whole once the service answers.
  EXPECT_EQ(names(s.ask(in_root)), (std::vector<std::string>{"a.txt", "sub"}));
  s.end();
}

TEST(EngineDriverSession, TheRulesOfEachBindingAreSaved) {
  Session s(R"([{"path":"/Work","workspace":"ws","repository":"repo","branch":"main"}])");
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  EXPECT_EQ(names(s.ask(R"({"op":"readdir","ino":)" + std::to_string(root) + "}")),
            (std::vector<std::string>{"a.txt", "sub"}));
  const auto saved = s.temporary.path() / "state" / "kestignore.json";
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    std::ifstream in(saved);
    std::getline(in, text);
  }
  EXPECT_EQ(text, R"({"%2Fwork@repo@branch-main":{"kept":[],"rules":[]}})");
  s.end();
}

TEST(EngineDriverSession, ABindingsRuleFileIsReadFromTheServiceAndSaved) {
  Session s(R"([{"path":"/Work","workspace":"ws","repository":"repo","branch":"main"}])");
  s.control(R"({"write": ".kestignore", "text": "build/\n# generated\n!keep\n"})");
  const uint64_t root = s.ask(R"({"op":"roots"})")["roots"][0];
  EXPECT_EQ(names(s.ask(R"({"op":"readdir","ino":)" + std::to_string(root) + "}")),
            (std::vector<std::string>{".kestignore", "a.txt", "sub"}));
  const auto saved = s.temporary.path() / "state" / "kestignore.json";
  std::string text;
  for (int i = 0; i < 400 && text.find("build/") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    std::ifstream in(saved);
    std::getline(in, text);
  }
  EXPECT_EQ(text, R"({"%2Fwork@repo@branch-main":{"kept":[],"rules":["build/"]}})");
  s.end();
}

}  // namespace
