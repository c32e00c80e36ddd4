// Shared by the write-back's tests: the fake-file-service program on a scratch folder
// (its control lines and journal), and a store bound to its repository with a write-back
// over a real client. The store's clock is a fake one the tests move on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "base/json/json.h"
#include "base/process/child.h"
#include "ksfs_proto/async_call.h"
#include "store/namespace/drive_test_support.h"
#include "writeback/writeback.h"

namespace ksfs_mount::writeback::testing {

using namespace std::chrono_literals;
using store::testing::run;
using store::testing::sql;

inline std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

inline std::vector<kest::json::Json> json_lines(const std::filesystem::path& file) {
  std::vector<kest::json::Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto parsed = kest::json::parse(line)) out.push_back(std::move(*parsed));
  return out;
}

// The fake file service as a program; it ends with its standard input.
struct Service {
  std::filesystem::path dir;
  kest::files::Fd input, answers;
  std::optional<kest::process::Child> child;
  std::string origin, token, root;

  void start(const std::filesystem::path& at, std::vector<std::string> extra = {}) {
    dir = at;
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    kest::files::Fd in_read(in[0]), out_write(out[1]);
    input = kest::files::Fd(in[1]);
    answers = kest::files::Fd(out[0]);
    std::vector<std::string> args{"--dir", dir.string(), "--heartbeat-ms", "200"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto spawned = kest::process::spawn({
        .program = FAKE_FILE_SERVICE,
        .args = args,
        .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
    });
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    child.emplace(std::move(*spawned));
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "origin"); ++i) std::this_thread::sleep_for(50ms);
    origin = first_line(dir / "origin");
    token = first_line(dir / "token");
    root = first_line(dir / "root");
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  }
  ~Service() {
    if (child) {
      input = kest::files::Fd();
      (void)child->wait_for(10s);
    }
  }
  // One control line; its answer as JSON.
  kest::json::Json control(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string answer;
    // Up to 10 s of silence; an answer may be long.
    for (int idle = 0; idle < 1000;) {
      pollfd p{answers.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) {
        ++idle;
        continue;
      }
      char c;
      if (::read(answers.get(), &c, 1) != 1 || c == '\n') break;
      answer.push_back(c);
    }
    auto parsed = kest::json::parse(answer);
    EXPECT_TRUE(parsed) << answer;
    return parsed ? *parsed : kest::json::Json();
  }
  std::vector<kest::json::Json> requests() const { return json_lines(dir / "requests.jsonl"); }
  std::vector<kest::json::Json> applied() const { return json_lines(dir / "applied.jsonl"); }
};

// A store whose root is the fake's repository root, a client of the fake and a write-back.
struct Bench {
  Service service;
  std::optional<store::testing::Drive> drive;
  std::unique_ptr<kest::async::Runtime> runtime;
  std::shared_ptr<const Remote> remote;
  std::shared_ptr<Writeback> writeback;
  // The write-back's clock: the store's fake one unless `start` was told to use the
  // runtime's.
  kest::async::Clock* clock = nullptr;
  kest::files::TemporaryDirectory scratch = kest::files::TemporaryDirectory::create("writeback-").value();

  // The runtime outlives the calls the client started: letting go of the client cancels
  // them, and their completions end on the runtime's strand (5 s at most).
  ~Bench() {
    writeback.reset();
    remote.reset();
    for (int i = 0; i < 2500 && ksfs_proto::calls_in_flight() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Starts the service (unless `offline`) and opens the store.
  // `runtime_clock`: the runtime's clock, which the write-back then uses too.
  void start(bool offline = false, bool real_clock = false, std::shared_ptr<kest::async::Clock> runtime_clock = nullptr) {
    if (runtime_clock) real_clock = true;
    auto made = kest::async::Runtime::create({.workers = 2, .blocking_threads = 2, .clock = runtime_clock});
    ASSERT_TRUE(made);
    runtime = std::move(*made);
    std::string origin = "http://127.0.0.1:9", token = "t", root = "root";
    if (!offline) {
      ASSERT_NO_FATAL_FAILURE(service.start(scratch.path() / "service"));
      origin = service.origin;
      token = service.token;
      root = service.root;
    }
    auto client = runtime->block_on([](std::string origin, std::string token) -> kest::async::Task<remote::Outcome<Remote>> {
      co_return Remote::create(std::move(origin), std::move(token), {},
                               remote::grpc::Timeouts{.connect = 2s, .call = 10s, .silence = 35s});
    }(origin, token));
    ASSERT_TRUE(client && *client);
    remote = std::make_shared<const Remote>(std::move(**client));
    drive.emplace(store::Binding{"ws", "repo", "main", root, "", 2});
    clock = real_clock ? &runtime->clock() : &drive->clock;
    writeback = std::make_shared<Writeback>(drive->store, remote, *clock);
  }
  void reopen() {
    writeback.reset();
    drive->reopen();
    writeback = std::make_shared<Writeback>(drive->store, remote, *clock);
  }
  store::Store& store() { return *drive->store; }
  std::string state(const std::string& query) { return drive->state(query); }

  template <class T>
  T block(kest::async::Task<T> task) {
    auto done = runtime->block_on(std::move(task));
    EXPECT_TRUE(done) << done.error().message();
    return std::move(*done);
  }

  // A file of the service at `name`, known to the store as published, with a new local
  // capture of `bytes`.
  store::Captured file(const std::string& name, const std::string& bytes) {
    auto made = service.control(R"({"write": ")" + name + R"(", "text": "old"})");
    const std::string node = made.value("node_id", "");
    EXPECT_FALSE(node.empty()) << made.dump();
    return local(name, bytes, node, made.value("repo_seq", uint64_t{1}));
  }
  // A store file in the root, captured once, then bound to `node` (when given) through a
  // settled create.
  store::Captured local(const std::string& name, const std::string& bytes, const std::string& node,
                        uint64_t accepted_seq) {
    auto& s = store();
    auto ino = s.create(drive->root, name, store::Kind::file(), 0644);
    EXPECT_TRUE(ino) << ino.error().display();
    auto intents = s.intents();
    EXPECT_TRUE(intents);
    uint64_t seq = 0;
    for (const auto& intent : *intents)
      if (intent.ino == *ino) seq = intent.seq;
    EXPECT_TRUE(s.write(*ino, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    auto captured = s.capture_pending(*ino, true, false);
    EXPECT_TRUE(captured && *captured) << (captured ? "nothing captured" : captured.error().display());
    if (!node.empty()) {
      std::vector<store::Member> members{{store::Member::IntentSeq{seq}}};
      auto id = s.freeze_batch(members, {{seq, store::Op::Create}}, "s", request_id(), std::vector<uint8_t>{1});
      EXPECT_TRUE(id && *id);
      store::Settled answer;
      answer.accepted_seq = accepted_seq;
      answer.node_ids = {{seq, node}};
      auto settled = s.settle_batch(**id, answer);
      EXPECT_TRUE(settled) << settled.error().display();
    }
    return captured && *captured ? **captured : store::Captured{};
  }
  // Hashes it, as the run loop would.
  void hashed(const store::Captured& generation) {
    auto done = writeback->hash(generation);
    ASSERT_TRUE(done) << done.error().display();
  }
};

}  // namespace ksfs_mount::writeback::testing
