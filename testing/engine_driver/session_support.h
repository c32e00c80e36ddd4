// The engine-driver session tests' support: a fake-file-service seeded with a small tree,
// an engine-driver session over it answering one JSON line a command, and helpers that
// build commands and check bytes with the system's tools.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/json/json.h"
#include "base/process/child.h"

namespace engine_driver::testing {

using namespace std::chrono_literals;
using kest::files::Fd;
using kest::json::Json;

inline std::string read_line(int fd, std::chrono::milliseconds limit) {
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

inline std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  return out;
}

inline std::string bin(const std::string& name) { return std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/" + name; }

struct Session {
  kest::files::TemporaryDirectory temporary;
  std::optional<kest::process::Child> fake, driver;
  Fd fake_in, from_fake, to_driver, from_driver;
  std::string origin;

  static std::filesystem::path seed_of(const std::filesystem::path& root, uint64_t big_bytes, int folders) {
    std::filesystem::create_directories(root / "seed" / "sub");
    for (int k = 1; k <= folders; ++k) {
      std::filesystem::create_directories(root / "seed" / ("dir" + std::to_string(k)));
      std::ofstream(root / "seed" / ("dir" + std::to_string(k)) / "f1") << std::string(300, 'f');
    }
    std::ofstream(root / "seed" / "a.txt") << "alpha\n";
    std::ofstream(root / "seed" / "sub" / "c.txt") << "gamma gamma\n";
    if (big_bytes > 0) {
      std::string bytes(big_bytes, '\0');
      uint64_t x = 88172645463325252ull;
      for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
      }
      std::ofstream(root / "seed" / "sub" / "big.bin", std::ios::binary) << bytes;
    }
    return root / "seed";
  }

  // A fake service seeded with a.txt and sub/c.txt, sub/big.bin of `big_bytes` random
  // bytes when not 0 and `folders` more folders dirK/f1 of 300 bytes, and a session over
  // `bindings` with these engine options.
  explicit Session(const std::string& bindings, std::vector<std::string> options = {}, uint64_t big_bytes = 0,
                   int folders = 0)
      : temporary(*kest::files::TemporaryDirectory::create("engine-driver-")) {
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
        .args = {"--dir", (root / "run").string(), "--seed", seed_of(root, big_bytes, folders).string()},
        .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
    });
    EXPECT_TRUE(started);
    fake = std::move(*started);
    for (int i = 0; i < 100 && !std::filesystem::exists(root / "run" / "origin"); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream(root / "run" / "origin") >> origin;
    std::ofstream(root / "bindings.json") << bindings;
    start("state", "cache", std::move(options));
  }

  // A session over the service with the state and cache folders of these names below
  // the test's folder, as another computer when they are new ones.
  void start(const std::string& state, const std::string& cache, std::vector<std::string> options = {}) {
    const auto root = temporary.path();
    int to[2], from[2];
    EXPECT_EQ(pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from, O_CLOEXEC), 0);
    Fd to_read(to[0]), from_write(from[1]);
    to_driver = Fd(to[1]);
    from_driver = Fd(from[0]);
    std::vector<std::string> args = {"session", "--origin", origin, "--token-file", (root / "run" / "token").string(),
                                     "--state-dir", (root / state).string(), "--cache-dir", (root / cache).string(),
                                     "--bindings", (root / "bindings.json").string(), "--option", "wait_deadline=5"};
    for (auto& option : options) {
      args.push_back("--option");
      args.push_back(std::move(option));
    }
    auto session = kest::process::spawn({
        .program = bin("engine-driver"),
        .args = std::move(args),
        .fds = {{0, to_read.get()}, {1, from_write.get()}, {2, 2}},
    });
    EXPECT_TRUE(session) << session.error().message();
    driver = std::move(*session);
  }

  Json ask(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(write(to_driver.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto parsed = kest::json::parse(read_line(from_driver.get(), 30s));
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

inline std::vector<std::string> names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"]);
  return out;
}

inline std::string num(const Json& value) { return std::to_string(uint64_t(value)); }

// One JSON command from a list of key/value pieces already in JSON form.
inline std::string op(const std::string& name, std::initializer_list<std::pair<const char*, std::string>> args) {
  std::string out = R"({"op":")" + name + "\"";
  for (const auto& [key, value] : args) out += ",\"" + std::string(key) + "\":" + value;
  return out + "}";
}

inline std::string text(const std::string& value) { return "\"" + value + "\""; }

inline std::string b64(const std::string& bytes) {
  return "\"" + shell("printf '%s' '" + bytes + "' | base64 -w0") + "\"";
}

inline std::string sha256_of(const std::string& bytes) {
  return shell("printf '%s' '" + bytes + "' | sha256sum | cut -c1-64");
}

inline std::string sha256_file(const std::filesystem::path& path) {
  return shell("sha256sum '" + path.string() + "' | cut -c1-64");
}

// A fault that keeps the service from applying any edit during a test.
inline constexpr const char* kBusyEdits = R"({"fault":{"method":"ApplyEdits","code":14,"message":"busy","times":100000}})";

}  // namespace engine_driver::testing
