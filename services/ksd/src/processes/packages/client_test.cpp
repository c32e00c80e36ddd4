/*
 * Runs the real installer and HTTP client against a channel served on loopback, and checks what
 * each server fault turns into. `SetUp` publishes one package and builds its record from the
 * server's address, so `install` has to fetch it over HTTP. The tests then switch the server's
 * mode, or call the client directly with addresses it must refuse.
 */
#include "client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "answer.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "channel.h"
#include "installer.h"
#include "server.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using conda_channel::Server;
using namespace std::chrono_literals;

// Packages downloaded over loopback HTTP, with the server's faults.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = conda_channel::Channel::create(dir_.path() / "forge", "linux-64");
    ASSERT_TRUE(channel);
    auto fn = channel->add(conda_channel::Package{.name = "tool", .version = "1", .files = {{"bin/tool", "hi\n", true}}});
    ASSERT_TRUE(fn);
    server_ = std::move(*Server::start(channel->root()));
    record_ = *kest_conda::Record::from_repodata(channel->entry("noarch/" + *fn), *fn, server_->url(), "noarch");
  }

  // The same stop function goes to the client and to the installer. The limits of one second keep
  // the stalled case short.
  kest::Result<void> install(std::function<bool()> stopped = [] { return false; }) {
    kest_conda::InstallOptions o;
    o.cache = dir_.path() / "cache";
    o.download = client(stopped, {1s, 1s});
    o.stopped = stopped;
    return kest_conda::install({record_}, dir_.path() / "env", o);
  }

  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("client-");
  std::unique_ptr<Server> server_;
  // Only a placeholder until `SetUp` assigns the record of the served package.
  kest_conda::Record record_ = kest_conda::Record::virtual_package("__unix", "0", "0");
};

TEST_F(ClientTest, EachFaultOfTheChannelHasItsReason) {
  struct Case {
    Server::Mode mode;
    const char* reason;
    const char* text;
  };
  // An empty text is found in any string, so the two offline cases check the reason alone.
  const Case cases[] = {
      {Server::Mode::change_bytes, "package_digest_mismatch", "hash mismatch for tool-1-0.conda"},
      {Server::Mode::not_found, "package_install_failed", "HTTP status 404"},
      {Server::Mode::refuse, "package_offline", ""},
      {Server::Mode::stall, "package_offline", ""},
  };
  // All rounds share one cache and one target folder, so a failure that left something behind
  // would show here and could mislead the next round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    server_->set_mode(c.mode);
    auto done = install();
    ASSERT_FALSE(done);
    EXPECT_EQ(failure(done.error()).reason, c.reason) << done.error().chain();
    EXPECT_NE(done.error().chain().find(c.text), std::string::npos) << done.error().chain();
    EXPECT_TRUE(fs::is_empty(dir_.path() / "cache"));
    EXPECT_FALSE(fs::exists(dir_.path() / "env"));
  }
  // The same record and folders must install after the four failures, which shows that none of
  // them blocks a retry.
  server_->set_mode(Server::Mode::serve);
  auto done = install();
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(kest::files::read_bounded(dir_.path() / "env/bin/tool", 100).value_or(""), "hi\n");
}

TEST_F(ClientTest, AStopEndsAStalledDownload) {
  server_->set_mode(Server::Mode::stall);
  auto since = std::chrono::steady_clock::now();
  // Turns true after 300 ms, well under the read limit of one second. The error code checked below
  // tells a stop from a time-out.
  auto done = install([&] { return std::chrono::steady_clock::now() - since > 300ms; });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), kest_conda::kInstallStopped);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "cache"));
}

TEST_F(ClientTest, AddressesOutsideTheChannelRulesAreRefused) {
  // Each address breaks a different rule: plain HTTP to a host that is not loopback, credentials,
  // a relative file folder and an unsupported scheme. The check runs before curl is set up, so
  // nothing is contacted.
  for (const char* url : {"http://example.org/noarch/tool-1-0.conda", "https://user:pw@example.org/x/tool.conda",
                          "file://relative/tool.conda", "ftp://127.0.0.1/tool.conda"}) {
    SCOPED_TRACE(url);
    auto download = client([] { return false; });
    auto done = download(url, [](std::string_view) -> kest::Result<void> { return {}; });
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().chain().find("not allowed"), std::string::npos) << done.error().chain();
  }
}

}  // namespace
}  // namespace ksd::processes::packages
