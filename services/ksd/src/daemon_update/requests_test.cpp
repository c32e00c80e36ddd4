// Update and restart requests: the request modes of the real ksd, and the supervisor's
// reading of restart.json.
#include "daemon_update/requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "release_tool.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;
namespace tool = kest::release_tool;

// Dereferences the result unchecked, so the file must exist and hold no more than 1 MiB.
std::string read(const fs::path& path) { return *kest::files::read_bounded(path, 1 << 20); }

struct Ran {
  int code;
  std::string out, err;
};

// Each test gets its own temporary directory. SetUp creates the state directory but not "updates"
// beneath it, so a test that calls the daemon first also shows that the daemon creates that folder
// itself.
class KsdRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(*kest::files::TemporaryDirectory::create());
    state_ = dir_->path() / "state";
    fs::create_directories(state_);
    updates_ = state_ / "updates";
  }
  // Runs the built daemon through the shell and waits for it. The words are pasted in unquoted, so
  // the shell splits them at spaces. Output and errors go to separate files that the next run
  // overwrites, which is why both are read back before returning.
  Ran ksd(const std::string& words) {
    const auto out = dir_->path() / "out", err = dir_->path() / "err";
    const std::string command = std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/ksd " + words + " >" +
                                out.string() + " 2>" + err.string() + " </dev/null";
    const int status = std::system(command.c_str());
    return {WEXITSTATUS(status), read(out), read(err)};
  }
  // A signed release of the built programs and its trust record in the update directory.
  fs::path release() {
    const auto keys = dir_->path() / "keys";
    fs::create_directories(keys);
    auto key = tool::keygen(keys);
    EXPECT_TRUE(key);
    EXPECT_TRUE(tool::release_folder(std::getenv("KEST_BINARY_DIR"), dir_->path() / "artifact"));
    auto payload = tool::payload_of(dir_->path() / "artifact", {});
    std::ofstream(dir_->path() / "manifest.json") << *tool::sign(*key, *payload);
    fs::create_directories(updates_);
    ::chmod(updates_.c_str(), 0700);
    // This copy still holds "release_url":null, which the feed test relies on when it swaps in its
    // own addresses.
    fs::copy_file(keys / "trust.json", updates_ / "trust.json", fs::copy_options::overwrite_existing);
    return dir_->path() / "manifest.json";
  }
  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path state_, updates_;
};

// Follows one local request from the command line to update.json, then shows that a second request
// and an altered manifest are both refused.
TEST_F(KsdRequests, UpdateRequestsWaitOneAtATime) {
  if (auto unfit = tool::release_unfit(std::getenv("KEST_BINARY_DIR"))) GTEST_SKIP() << *unfit;
  const auto manifest = release();
  const std::string words = "--request-update --state-dir " + state_.string() + " --manifest " + manifest.string() +
                            " --artifact " + (dir_->path() / "artifact").string();
  auto ran = ksd(words);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, std::string(kUpdateRequested) + "\n");
  // The bytes are kept as well as parsed, so that the refused second request can be shown to have
  // left the file exactly as it was.
  const auto first = read(updates_ / "update.json");
  auto request = parse_update_request(first);
  ASSERT_TRUE(request) << request.error().chain();
  const auto& local = std::get<LocalUpdate>(*request);
  EXPECT_EQ(local.artifact, (dir_->path() / "artifact").string());
  EXPECT_EQ(write_signed_release(local.release), read(manifest));
  // Searching backwards from position 0 can match only at the start, so this pins the order of the
  // leading fields.
  EXPECT_EQ(first.rfind("{\"source\":\"local\",\"release\":{\"payload\":", 0), 0u);

  ran = ksd(words);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err.rfind("Error: UPDATE_ALREADY_REQUESTED", 0), 0u) << ran.err;
  EXPECT_EQ(read(updates_ / "update.json"), first);
  for (const auto& entry : fs::directory_iterator(updates_))
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << "temporary file left behind";

  // A manifest changed after signing is refused and nothing is written.
  fs::remove(updates_ / "update.json");
  // With the waiting request already removed, a refusal here has to come from the manifest and not
  // from UPDATE_ALREADY_REQUESTED.
  auto text = read(manifest);
  // Guarantees a change without altering the length: an 'A' becomes 'B' and anything else becomes
  // 'A'.
  text[20] = text[20] == 'A' ? 'B' : 'A';
  std::ofstream(manifest, std::ios::trunc) << text;
  ran = ksd(words);
  EXPECT_EQ(ran.code, 1);
  EXPECT_FALSE(fs::exists(updates_ / "update.json"));
  EXPECT_EQ(ksd("--request-update --state-dir relative").code, 1);
}

// Without a manifest and artifact the request refers to the configured feed. A missing trust
// record and one with a null release_url give the same error, while an unacceptable address gives
// a different one.
TEST_F(KsdRequests, ConfiguredUpdateNeedsAnHttpsFeed) {
  auto ran = ksd("--request-update --state-dir " + state_.string());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err.rfind("Error: UPDATE_RELEASE_FEED_UNCONFIGURED", 0), 0u) << ran.err;
  release();
  ran = ksd("--request-update --state-dir " + state_.string());
  EXPECT_EQ(ran.err.rfind("Error: UPDATE_RELEASE_FEED_UNCONFIGURED", 0), 0u) << ran.err;  // no release_url
  auto trust = read(updates_ / "trust.json");
  // One address for each refused form: plain http, a user name before the host, and a fragment
  // after the path.
  for (const char* url : {"http://127.0.0.1/m.json", "https://user@127.0.0.1/m.json", "https://127.0.0.1/m.json#x"}) {
    auto with_url = trust;
    // The text "release_url":null is 18 characters long, quotes included, so exactly the key and
    // its value are replaced. Each address goes into a fresh copy, because the search needs the
    // null to be there still.
    with_url.replace(with_url.find("\"release_url\":null"), 18, std::string("\"release_url\":\"") + url + "\"");
    std::ofstream(updates_ / "trust.json", std::ios::trunc) << with_url;
    ran = ksd("--request-update --state-dir " + state_.string());
    EXPECT_EQ(ran.err, "Error: UPDATE_HTTPS_REQUIRED\n") << url;
  }
  // A port and a query are accepted, unlike the user name and the fragment above.
  trust.replace(trust.find("\"release_url\":null"), 18, "\"release_url\":\"https://127.0.0.1:8443/m.json?t=1\"");
  std::ofstream(updates_ / "trust.json", std::ios::trunc) << trust;
  ran = ksd("--request-update --state-dir " + state_.string());
  ASSERT_EQ(ran.code, 0) << ran.err;
  // The request records only where to look; the address itself stays in trust.json.
  EXPECT_EQ(read(updates_ / "update.json"), "{\"source\":\"configured\"}");
}

// A restart request starts with a null "from". The first executable to see it writes its own
// identity there, and the request stays due until a different executable asks.
TEST_F(KsdRequests, RestartRequestsAreClaimedByTheRunningExecutable) {
  auto ran = ksd("--request-restart --state-dir " + state_.string());
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, std::string(kRestartRequested) + "\n");
  EXPECT_EQ(read(updates_ / "restart.json"), "{\"from\":null}");
  // Unlike an update request, a repeated restart request succeeds and reports the same line.
  ran = ksd("--request-restart --state-dir " + state_.string());
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, std::string(kRestartRequested) + "\n");

  StatusSlot slot;
  const Executable self{1, 2}, other{1, 3};
  EXPECT_TRUE(*restart_due(updates_, self, slot));
  EXPECT_EQ(read(updates_ / "restart.json"), "{\"from\":{\"device\":1,\"inode\":2}}");
  // The recorded identity still equals the caller's, so no restart has happened yet and the
  // request remains due.
  EXPECT_TRUE(*restart_due(updates_, self, slot));
  EXPECT_FALSE(*restart_due(updates_, other, slot));  // already restarted: removed
  EXPECT_FALSE(fs::exists(updates_ / "restart.json"));
  EXPECT_FALSE(*restart_due(updates_, self, slot));

  // Small but unparsable content is handled like {"from":null}: it is claimed and rewritten with
  // the caller's identity.
  std::ofstream(updates_ / "restart.json") << "not json";
  EXPECT_TRUE(*restart_due(updates_, self, slot));  // counts as a fresh request
  EXPECT_EQ(read(updates_ / "restart.json"), "{\"from\":{\"device\":1,\"inode\":2}}");
}

TEST_F(KsdRequests, UnusableRestartRequestsAreSetAside) {
  fs::create_directories(updates_);
  ::chmod(updates_.c_str(), 0700);
  StatusSlot slot;
  const Executable self{1, 2};
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"oversized", [&] { std::ofstream(updates_ / "restart.json") << std::string(4097, ' '); }},
      {"symbolic link",
       [&] {
         // The link's target is a valid request, so it is the link itself that gets this case
         // refused.
         std::ofstream(dir_->path() / "elsewhere.json") << "{\"from\":null}";
         fs::create_symlink(dir_->path() / "elsewhere.json", updates_ / "restart.json");
       }},
      {"directory", [&] { fs::create_directories(updates_ / "restart.json"); }},
  };
  for (const auto& c : cases) {
    // The leftover is a directory with content, which a plain rename could not replace.
    fs::create_directories(updates_ / "restart.json.rejected/inner");  // an old one is removed first
    c.make();
    auto due = restart_due(updates_, self, slot);
    ASSERT_TRUE(due) << c.name << ": " << due.error().chain();
    EXPECT_FALSE(*due) << c.name;
    // Looks at the entry itself without following it, so a link left in place would be noticed
    // whatever its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(updates_ / "restart.json"))) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(updates_ / "restart.json.rejected"))) << c.name;
    const auto status = read(updates_ / "status.json");
    EXPECT_NE(status.find("\"state\":\"error\",\"generation\":0,\"detail\":\"Restart request set aside as "
                          "restart.json.rejected: "),
              std::string::npos)
        << c.name << ": " << status;
    // The slot is declared outside the loop, so it is reset to let each case start alike.
    slot.reset();
    fs::remove_all(updates_ / "restart.json.rejected");
  }
}

}  // namespace
}  // namespace ksd::daemon_update
