// What the node offers of its runtimes and tools, through the real `ksd` against the
// fake gateway: the Chromium runtime setup until it is installed and the runtime on the
// connection after; the tools record with a fake ffmpeg on the PATH; a configured
// runtime only while its grant passes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/fd.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "fake_gateway.h"
#include "kest/compute/v1/gateway.pb.h"
#include "harness.h"

extern char** environ;

namespace {

using kest::testing::slurp;
using kest::testing::shell;

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::Step;
namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;

constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

v1::ConnectResponse welcome() {
  v1::ConnectResponse r;
  auto* w = r.mutable_welcome();
  w->set_connection_generation(5);
  w->set_heartbeat_interval_seconds(1);
  w->set_recovery_poll_interval_seconds(20);
  w->set_compatibility(1);
  w->set_selected_protocol(2);
  return r;
}

bool offers(const v1::ConnectRequest& hello, const std::string& name) {
  for (const auto& n : hello.hello().capabilities().offered_capabilities())
    if (n == name) return true;
  return false;
}

class Offer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-offer-"));
    base_ = fs::canonical(dir_.path());
    fs::create_directory(base_ / "bin");
    std::ofstream(base_ / "bin" / "ffmpeg") << "#!/bin/sh\nexit 0\n";
    ::chmod((base_ / "bin" / "ffmpeg").c_str(), 0755);
  }
  void TearDown() override { stop(); }
  void configure(const std::string& gateway_url, const std::string& runtimes = "") {
    std::ofstream(base_ / "config.json") << R"({"node_id":")" << kNode << R"(","gateway_url":")" << gateway_url
                                         << R"(","bootstrap_token":")" << kToken << "\"" << runtimes << "}";
    ::chmod((base_ / "config.json").c_str(), 0600);
  }
  kest::process::Command command(std::vector<std::string> args) {
    kest::process::Command c;
    c.program = KSD_BINARY;
    c.args = std::move(args);
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos || entry.substr(0, eq) == "PATH" || entry.substr(0, eq) == "KSD_SKIP_CHROMIUM")
        continue;
      c.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    c.env.emplace_back("PATH", (base_ / "bin").string() + ":/usr/bin:/bin");
    err_ = kest::files::Fd(::open((base_ / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    null_ = kest::files::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    c.fds = {{0, null_.get()}, {1, null_.get()}, {2, err_.get()}};
    return c;
  }
  void start() {
    auto child = kest::process::spawn(command({"--config", (base_ / "config.json").string(), "--state-dir",
                                               (base_ / "state").string()}));
    ASSERT_TRUE(child) << child.error().chain();
    node_.emplace(std::move(*child));
  }
  void stop() {
    if (!node_) return;
    (void)node_->signal(SIGTERM);
    (void)node_->wait_for(10s);
    node_.reset();
  }
  // The hello of the `index`th connection (counting from 0).
  v1::ConnectRequest hello(FakeGateway& g, size_t index) {
    v1::ConnectRequest out;
    const bool arrived = g.wait_for(
        [index](const auto& calls) {
          size_t n = 0;
          for (const auto& call : calls)
            if (call.method.ends_with("/Connect") && !call.messages.empty()) ++n;
          return n > index;
        },
        20s);
    EXPECT_TRUE(arrived) << slurp(base_ / "err");
    if (!arrived) return out;
    const auto calls = g.calls("Connect");
    size_t n = 0;
    for (const auto& call : calls) {
      if (call.messages.empty()) continue;
      if (n++ == index) {
        EXPECT_TRUE(out.ParseFromString(call.messages[0]));
        std::ofstream(base_ / "hello.bin", std::ios::binary) << call.messages[0];
        break;
      }
    }
    return out;
  }
  std::string decoded() const {
    return shell("protoc --decode=kest.compute.v1.ConnectRequest -I " KEST_PROTO_DIR
                 " kest/compute/v1/gateway.proto < '" + (base_ / "hello.bin").string() + "'");
  }

  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-unused-"));
  fs::path base_;
  kest::files::Fd err_, null_;
  std::optional<kest::process::Child> node_;
};

TEST_F(Offer, TheChromiumSetupUntilInstalledThenTheRuntime) {
  fs::copy_file(FAKE_CHROMIUM, base_ / "bin" / "chromium");
  auto g = std::move(*FakeGateway::start());
  g->script("Connect", {{Step::await_messages(1), Step::send(welcome()), Step::silence()}});
  configure(g->url());
  start();
  v1::ConnectRequest first = hello(*g, 0);
  EXPECT_TRUE(offers(first, "compute.bash.v1")) << slurp(base_ / "err");
  EXPECT_TRUE(offers(first, "compute.profile.runtime-setup.chromium.v1"));
  EXPECT_FALSE(offers(first, "compute.runtime.chromium.v1"));
  EXPECT_EQ(first.hello().capabilities().runtimes_size(), 0);
  // The tools record, read back by protoc.
  const std::string text = decoded();
  EXPECT_NE(text.find("commands: \"ffmpeg\""), std::string::npos) << text;
  EXPECT_NE(text.find("commands: \"python3\""), std::string::npos) << text;
  EXPECT_NE(text.find("python_version: \""), std::string::npos) << text;

  auto install = kest::process::spawn(
      command({"install-runtime", "chromium.v1", "--state-dir", (base_ / "state").string()}));
  ASSERT_TRUE(install);
  auto status = install->wait_for(30s);
  ASSERT_TRUE(status && *status && (*status)->success()) << slurp(base_ / "err");

  // The running daemon sees the runtime installed and connects again to offer it.
  v1::ConnectRequest second = hello(*g, 1);
  EXPECT_NE(slurp(base_ / "err").find("chromium.v1 installed; connecting again to offer it"), std::string::npos)
      << slurp(base_ / "err");
  stop();
  EXPECT_TRUE(offers(second, "compute.runtime.chromium.v1")) << slurp(base_ / "err");
  EXPECT_FALSE(offers(second, "compute.profile.runtime-setup.chromium.v1"));
  ASSERT_EQ(second.hello().capabilities().runtimes_size(), 1);
  EXPECT_EQ(second.hello().capabilities().runtimes(0).id(), "chromium.v1");
  EXPECT_EQ(second.hello().capabilities().runtimes(0).kind(), v1::RUNTIME_KIND_CHROMIUM);
}

TEST_F(Offer, AConfiguredRuntimeIsOfferedOnlyWhileItsGrantPasses) {
  fs::create_directories(base_ / "node" / "bin");
  std::ofstream(base_ / "node" / "bin" / "node") << "#!/bin/sh\n";
  ::chmod((base_ / "node" / "bin" / "node").c_str(), 0755);
  auto g = std::move(*FakeGateway::start());
  // Every connection ends at once with a one-second retry, so the node connects again.
  g->script("Connect", {{Step::await_messages(1), Step::retry_after(1s)}});
  configure(g->url(), R"(,"runtimes":[{"id":"node.v1","kind":"node","root":")" + (base_ / "node").string() + "\"}]");
  start();
  v1::ConnectRequest first = hello(*g, 0);
  EXPECT_TRUE(offers(first, "compute.runtime.node.v1")) << slurp(base_ / "err");
  ASSERT_EQ(first.hello().capabilities().runtimes_size(), 1);
  EXPECT_EQ(first.hello().capabilities().runtimes(0).kind(), v1::RUNTIME_KIND_NODE);

  // The program loses its execute bit: the next connection no longer offers it.
  ::chmod((base_ / "node" / "bin" / "node").c_str(), 0644);
  v1::ConnectRequest second = hello(*g, 1);
  EXPECT_FALSE(offers(second, "compute.runtime.node.v1")) << slurp(base_ / "err");
  EXPECT_EQ(second.hello().capabilities().runtimes_size(), 0);
  stop();
}

}  // namespace
