/*
 * Runs repodata() against a local HTTP server that serves a temporary folder and can be switched
 * to send changed bytes, refuse, stall or answer 404. The server's counters tell a full download
 * from a revalidated one, which the returned path alone cannot show. The faults are followed
 * through failure() to the reason they end up as.
 */
#include "fetch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "answer.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "server.h"

namespace ksd::processes::packages {
namespace {

namespace fs = std::filesystem;
using conda_channel::Server;
using namespace std::chrono_literals;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "forge" / "noarch");
    std::ofstream(dir_.path() / "forge" / "noarch" / "repodata.json") << R"({"packages":{}})";
    server_ = std::move(*Server::start(dir_.path() / "forge"));
  }
  // Neither "store" nor "repodata" exists at first, so the first fetch has to create both. The
  // limits of one second keep the stalled case short.
  kest::Result<fs::path> fetch(std::function<bool()> stopped = [] { return false; }) {
    return repodata(server_->url(), "noarch", dir_.path() / "store" / "repodata", stopped, {1s, 1s});
  }
  std::string read(const fs::path& p) { return kest::files::read_bounded(p, 1 << 20).value_or("?"); }

  // Declared before the server, so it is destroyed after it and the served folder outlasts the
  // server.
  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("fetch-");
  std::unique_ptr<Server> server_;
};

TEST_F(FetchTest, CachesTheIndexAndRevalidatesItWithItsETag) {
  auto first = fetch();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(read(*first), R"({"packages":{}})");
  EXPECT_EQ(server_->full_answers(), 1);
  auto second = fetch();
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server_->not_modified_answers(), 1);
  // Changed bytes come with another tag and replace the cached copy.
  server_->set_mode(Server::Mode::change_bytes);
  auto third = fetch();
  ASSERT_TRUE(third);
  EXPECT_EQ(read(*third), R"({"packages":{} })");
  EXPECT_EQ(server_->full_answers(), 2);
  // Nothing but the index and its record is left in the cache.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_.path() / "store" / "repodata")) files += e.is_regular_file();
  // These are the index and its record; a third file would be a temporary one left behind.
  EXPECT_EQ(files, 2);
}

TEST_F(FetchTest, FaultsMapToTheirReasons) {
  struct Case {
    Server::Mode mode;
    std::string reason;
    std::string text;
  };
  const Case cases[] = {
      {Server::Mode::not_found, "package_install_failed", "HTTP status 404"},
      {Server::Mode::refuse, "package_offline", ""},
      {Server::Mode::stall, "package_offline", ""},
  };
  for (const Case& c : cases) {
    server_->set_mode(c.mode);
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(failure(r.error()).reason, c.reason) << r.error().chain();
    EXPECT_NE(r.error().chain().find(c.text), std::string::npos) << r.error().chain();
  }
  // A stop ends a stalled download.
  server_->set_mode(Server::Mode::stall);
  // Answering true only from the third question on shows that `stopped` is asked repeatedly while
  // the transfer hangs.
  int asked = 0;
  auto stopped = fetch([&] { return ++asked > 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the download was stopped");
  server_->set_mode(Server::Mode::serve);
}

}  // namespace
}  // namespace ksd::processes::packages
