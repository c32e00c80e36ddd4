// The stored records keep their exact bytes, read back strictly, and the control pipe
// refuses what breaks its frame.
#include "processes/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files/temporary_directory.h"
#include "processes/control.h"
#include "processes/journal.h"

namespace ksd::processes {
namespace {

template <class T, class Read>
void expect_round_trip(const T& record, const std::string& text, Read read) {
  auto dumped = dump(record);
  ASSERT_TRUE(dumped);
  EXPECT_EQ(*dumped, text);
  auto parsed = read(kest::json::parse(text).value());
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_TRUE(*parsed == record);
}

TEST(Records, BashCommandBytes) {
  BashCommand c;
  c.operation_id = "o";
  c.tree_id = "t";
  c.lease_id = "l";
  c.workspace_id = "w";
  c.session_id = "s";
  c.command_bytes = std::string("\x00\xff", 2);
  c.command_sha256 = "ab";
  c.source = "echo";
  c.cwd = "src";
  c.root = "/r";
  c.initial_stdin = "in";
  c.profile_id = "workspace.writable.v1";
  c.runtime_ids = {"node.v1"};
  c.packages = {"numpy"};
  c.deadline_unix_ms = 5;
  c.max_runtime_ms = 6;
  c.excerpt_tail_bytes = 7;
  c.terminal = TerminalSize{24, 80};
  c.stdin_open = true;
  expect_round_trip(c,
                    R"({"operation_id":"o","tree_id":"t","lease_id":"l","workspace_id":"w","session_id":"s",)"
                    R"("command_bytes":"AP8=","command_sha256":"ab","source":"echo","cwd":"src","root":"/r",)"
                    R"("initial_stdin":"aW4=","profile_id":"workspace.writable.v1","runtime_ids":["node.v1"],)"
                    R"("packages":["numpy"],"package_lock":null,"deadline_unix_ms":5,"max_runtime_ms":6,)"
                    R"("excerpt_tail_bytes":7,"terminal":{"rows":24,"columns":80},"stdin_open":true})",
                    command_from_json);
  EXPECT_EQ(to_json(c).size(), 20u);
}

TEST(Records, SnapshotBytes) {
  Snapshot s{"o", std::string("p"), Phase::timed_out, true, "ab", 4, 3};
  expect_round_trip(s,
                    R"({"operation_id":"o","process_id":"p","phase":"timed_out","cancel_requested":true,)"
                    R"("command_sha256":"ab","daemon_sequence":4,"acknowledged_sequence":3})",
                    snapshot_from_json);
  for (size_t i = 0; i < std::size(kPhaseWords); ++i)
    EXPECT_EQ(phase_from_word(kPhaseWords[i]), static_cast<Phase>(i));
  EXPECT_FALSE(phase_from_word("done"));
}

TEST(Records, FactVariants) {
  logs::Excerpt excerpt{"hi", 3, 1, 0, std::string("/l")};
  struct Case {
    Fact fact;
    const char* text;
  } cases[] = {
      {facts::Prepared{}, R"({"type":"prepared"})"},
      {facts::Started{"p", 42}, R"({"type":"started","process_id":"p","os_pid":42})"},
      {facts::Exited{0, std::nullopt, "exited"}, R"({"type":"exited","exit_code":0,"signal":null,"reason":"exited"})"},
      {facts::OutputClosed{false, excerpt},
       R"({"type":"output_closed","incomplete":false,"excerpt":{"text":"hi","bytes":3,"lines":1,"omitted_bytes":0,"log":"/l"}})"},
      {facts::OutputClosed{true, std::nullopt}, R"({"type":"output_closed","incomplete":true,"excerpt":null})"},
      {facts::NotStarted{"cancelled_before_launch"}, R"({"type":"not_started","reason":"cancelled_before_launch"})"},
      {facts::OutcomeUnknown{"supervisor_lost"}, R"({"type":"outcome_unknown","reason":"supervisor_lost"})"},
  };
  for (const auto& k : cases) expect_round_trip(k.fact, k.text, fact_from_json);
  EXPECT_FALSE(fact_from_json(kest::json::parse(R"({"type":"started","process_id":"p","os_pid":1,"x":1})").value()));
  EXPECT_FALSE(fact_from_json(kest::json::parse(R"({"type":"paused"})").value()));
}

TEST(Records, InputActions) {
  expect_round_trip(InputAction(actions::Write{"ab", true}), R"({"type":"write","bytes":"YWI=","eof":true})",
                    input_action_from_json);
  expect_round_trip(InputAction(actions::Resize{{30, 100}}), R"({"type":"resize","rows":30,"columns":100})",
                    input_action_from_json);
  auto unknown = input_action_from_json(kest::json::parse(R"({"type":"signal"})").value());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("\"write\", \"resize\""), std::string::npos);
}

TEST(Records, ServiceAndController) {
  Service s{"s", "o", "n", "workspace.writable.v1", "p", true, true, false, true};
  expect_round_trip(s,
                    R"({"service_id":"s","operation_id":"o","session_id":"n","profile_id":"workspace.writable.v1",)"
                    R"("process_id":"p","confirmed":true,"running":true,"read_only":false,"mutation_lane_released":true})",
                    service_from_json);
  expect_round_trip(Controller{2, 7}, R"({"epoch":2,"sequence_floor":7})", controller_from_json);
}

std::string frame(uint32_t length, std::string body) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out + body;
}

TEST(ControlPipe, FramesAndRefusals) {
  struct Case {
    std::string bytes;
    const char* code;  // nullptr: accepted
    std::optional<Control> control;
  } cases[] = {
      {encode(Control::start), nullptr, Control::start},
      {encode(Control::cancel), nullptr, Control::cancel},
      {frame(1025, std::string(1025, ' ')), "INVALID_CONTROL", std::nullopt},
      {frame(7, "\"Stop\" "), "INVALID_CONTROL", std::nullopt},
      {frame(6, "{\"a\":1"), "INVALID_CONTROL", std::nullopt},
      {frame(0, ""), "INVALID_CONTROL", std::nullopt},
      {frame(10, "\"Start\""), "INVALID_CONTROL", std::nullopt},  // cut short by the end of the pipe
      {"", nullptr, std::nullopt},
  };
  for (const auto& k : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], k.bytes.data(), k.bytes.size()), static_cast<ssize_t>(k.bytes.size()));
    ::close(fds[1]);
    auto result = read_control(fds[0], std::chrono::milliseconds(500));
    ::close(fds[0]);
    if (k.code) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), k.code);
    } else {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(*result, k.control);
    }
  }
  EXPECT_EQ(encode(Control::start).substr(4), "\"Start\"");
}

TEST(PrivateFile, CreatesPrivateAndRefusesLinksAndSharedFiles) {
  auto temp = kest::files::TemporaryDirectory::create();
  ASSERT_TRUE(temp);
  auto file = temp->path() / "f";
  auto fd = private_file(file);
  ASSERT_TRUE(fd) << fd.error().chain();
  struct stat st{};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(private_file(file));  // an existing private file opens again
  std::filesystem::create_symlink(file, temp->path() / "link");
  EXPECT_FALSE(private_file(temp->path() / "link"));
  ::chmod(file.c_str(), 0640);
  EXPECT_FALSE(private_file(file));
  std::filesystem::create_directory(temp->path() / "d", temp->path());
  EXPECT_FALSE(private_file(temp->path() / "d"));
}

}  // namespace
}  // namespace ksd::processes
