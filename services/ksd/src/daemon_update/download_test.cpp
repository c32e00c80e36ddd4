// The release download against the loopback HTTPS release server, with a CA made for
// this run by openssl.
#include "daemon_update/download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files/fd.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "daemon_update/requests.h"
#include "release_server.h"
#include "release_tool.h"

namespace ksd::daemon_update::download {
namespace {

namespace fs = std::filesystem;
namespace tool = kest::release_tool;
using namespace std::chrono_literals;

// A failed read turns into an empty string, so a test that looks for content fails on its own
// comparison instead of stopping here. The bound is 1 GiB.
std::string read(const fs::path& path) {
  auto bytes = kest::files::read_bounded(path, uint64_t{1} << 30);
  return bytes ? *bytes : std::string();
}

// Gives the raw status of std::system, which is 0 only when the whole command succeeded. The
// redirection is appended to the text, so in "a && b" it covers b alone and the output of a still
// shows in the test log.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(KsdDownloadUrl, FeedAndPackageRules) {
  EXPECT_TRUE(release_url("https://127.0.0.1:8443/m.json?x=1"));
  // User info, with or without a password, a fragment and any scheme but https share one code. The
  // last check, on text that is no URL at all, asks only for a failure.
  for (const char* bad : {"http://h/m", "https://u@h/m", "https://u:p@h/m", "https://h/m#f", "ftp://h/m"})
    EXPECT_EQ(release_url(bad).error().code(), kHttpsRequired) << bad;
  EXPECT_FALSE(release_url("not a url"));
  const auto feed = *release_url("https://releases.example/m.json");
  // Port 443 is the default of https, so spelling it out names the same origin as the feed. The
  // two refusals below differ in just one part each: the host, then the port.
  EXPECT_TRUE(artifact_url(feed, "https://releases.example:443/p.tar.zst"));
  EXPECT_EQ(artifact_url(feed, "https://other.example/p").error().code(), kOriginChanged);
  EXPECT_EQ(artifact_url(feed, "https://releases.example:8443/p").error().code(), kOriginChanged);
  // A query may carry a token, so without_query is the form fit for messages and records.
  EXPECT_EQ(release_url("https://h/m?token=secret")->without_query, "https://h/m");
}

class KsdDownload : public ::testing::Test {
 protected:
  // The folder comes first because the server is started inside it, and served_ must exist before
  // it can be served. The client trusts the CA of this run through ca_file; the one-second limit
  // keeps a request that stalls from holding up the test.
  void SetUp() override {
    dir_.emplace(*kest::files::TemporaryDirectory::create());
    served_ = dir_->path() / "served";
    fs::create_directories(served_);
    auto server = kest::release_server::ReleaseServer::start(dir_->path(), served_);
    ASSERT_TRUE(server) << server.error().chain();
    server_.emplace(std::move(*server));
    origin_ = server_->origin();
    client_.ca_file = server_->ca_file();
    client_.request_limit = 1s;
  }
  // Serves a signed release whose package is `format`; returns the trust naming the feed.
  Trust serve_release(const std::string& format = "tar.zst", const std::string& package_path = "release.tar.zst") {
    // The order matters: keygen writes the trust.json read at the end, and the archive must be
    // packed before payload_of, whose options name it. The signed manifest is written last, over
    // that of an earlier call.
    const auto d = dir_->path();
    fs::create_directories(d / "keys");
    // The feed URL carries a recognisable token, so that a test can search what the daemon writes
    // for it.
    auto key = *tool::keygen(d / "keys", origin_ + "/manifest.json?token=feed-secret");
    EXPECT_TRUE(tool::release_folder(std::getenv("KEST_BINARY_DIR"), d / "release"));
    EXPECT_TRUE(tool::pack(d / "release", served_ / "release.tar.zst"));
    tool::PayloadOptions options;
    options.package = served_ / "release.tar.zst";
    // package_path changes only the URL in the manifest. The archive stays at release.tar.zst in
    // the served folder, so "redirect/release.tar.zst" differs from the default in its route, not
    // in its bytes.
    options.package_url = origin_ + "/" + package_path;
    options.package_format = format;
    std::ofstream(served_ / "manifest.json") << *tool::sign(key, *tool::payload_of(d / "release", options));
    return *parse_trust(read(d / "keys/trust.json"));
  }
  // Declared before server_ and therefore destroyed after it: the server goes away while its
  // folder still exists.
  std::optional<kest::files::TemporaryDirectory> dir_;
  fs::path served_;
  std::optional<kest::release_server::ReleaseServer> server_;
  std::string origin_;
  Client client_;
};

TEST_F(KsdDownload, StagesTheFeedsRelease) {
  // The release is built from the binaries of this build; when they cannot form one, the reason
  // becomes the skip message.
  if (auto unfit = tool::release_unfit(std::getenv("KEST_BINARY_DIR"))) GTEST_SKIP() << *unfit;
  const auto trust = serve_release();
  const auto updates = dir_->path() / "updates";
  auto store = *UpdateStore::open(updates);
  auto staged = stage(store, trust, client_);
  ASSERT_TRUE(staged) << staged.error().chain();
  EXPECT_TRUE(fs::exists(store.payload(staged->id) / "ks-runtime/bin/ks"));
  // stage leaves "downloading" as the recorded state even after it succeeds, and the token of the
  // feed URL must not reach that record.
  const auto status = read(updates / "status.json");
  EXPECT_NE(status.find("\"state\":\"downloading\""), std::string::npos) << status;
  EXPECT_EQ(status.find("feed-secret"), std::string::npos);
  // rfind with position 0 can match only at the start, so it returns 0 just for names that begin
  // with "download-".
  for (const auto& entry : fs::directory_iterator(updates))
    EXPECT_NE(entry.path().filename().string().rfind("download-", 0), 0u) << "download folder left behind";
}

TEST_F(KsdDownload, ForeignFormatsAndOriginsAreRefused) {
  if (auto unfit = tool::release_unfit(std::getenv("KEST_BINARY_DIR"))) GTEST_SKIP() << *unfit;
  const auto updates = dir_->path() / "updates";
  auto store = *UpdateStore::open(updates);
  // The archive is the usual tar.zst; only the format named in the signed manifest is "zip", and
  // that alone must be refused.
  auto trust = serve_release("zip");
  EXPECT_EQ(stage(store, trust, client_).error().code(), kFormatUnsupported);
  // The second release is built from nothing, with a new key. The trust has to be replaced along
  // with it, since the old public key would not verify the new manifest.
  fs::remove_all(dir_->path() / "release");
  fs::remove_all(dir_->path() / "keys");
  trust = serve_release("tar.zst", "redirect/release.tar.zst");
  EXPECT_EQ(stage(store, trust, client_).error().code(), kResponseRejected);
  // After both refusals no release is selected and none is stored.
  EXPECT_FALSE(fs::exists(updates / "selection.json"));
  EXPECT_TRUE(fs::is_empty(updates / "releases"));
}

TEST_F(KsdDownload, FetchFaults) {
  std::ofstream(served_ / "blob") << std::string(100000, 'b');
  const auto digest = kest::crypto::sha256(std::string_view(std::string(100000, 'b')));
  // fetch takes a span, so the digest bytes need an owner that outlives the loop.
  const std::vector<uint8_t> expected(digest.begin(), digest.end());
  struct Case {
    std::string path;
    uint64_t declared;
    std::string code;  // empty: success; "*": some client error
  };
  // The declared size and the digest guard different things. "short/blob" stays within the 100000
  // declared bytes and fails on the digest, while the plain blob with 99999 declared is one byte
  // too long and fails on the limit before its digest can count.
  const Case cases[] = {
      {"blob", 100000, ""},
      {"redirect/blob", 100000, std::string(kResponseRejected)},
      {"missing", 100000, "*"},
      {"long-length/blob", 100000, std::string(kDownloadLimit)},
      {"short/blob", 100000, std::string(kDigestMismatch)},
      {"extra/blob", 100000, std::string(kDownloadLimit)},
      {"stall/blob", 100000, "*"},
      {"blob", 99999, std::string(kDownloadLimit)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a target of its own (fetched-0, fetched-1 and so on), so a file left by one
    // cannot affect the next.
    const auto target = dir_->path() / ("fetched-" + std::to_string(n++));
    auto url = *release_url(origin_ + "/" + c.path);
    auto fetched = fetch(client_, url, target, c.declared, std::span<const uint8_t>(expected), nullptr);
    if (c.code.empty()) {
      ASSERT_TRUE(fetched) << c.path << ": " << fetched.error().chain();
      EXPECT_EQ(read(target), std::string(100000, 'b'));
      struct stat st {};
      ::stat(target.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(fetched) << c.path;
      if (c.code != "*") {
        EXPECT_EQ(fetched.error().code(), c.code) << c.path << ": " << fetched.error().chain();
      }
    }
    if (c.path == "long-length/blob") {
      EXPECT_FALSE(fs::exists(target)) << "nothing written before the length check";
    }
    // The "*" cases accept any code, so this pins down that the HTTP status can still be found in
    // the error chain.
    if (c.path == "missing") {
      EXPECT_NE(fetched.error().chain().find("404"), std::string::npos);
    }
  }
}

TEST(KsdUnpack, RefusesLinksAndEscapingEntries) {
  auto dir = *kest::files::TemporaryDirectory::create();
  const auto d = dir.path();
  struct Case {
    const char* name;
    const char* python;  // adds entries to tarfile `t`
  };
  const Case cases[] = {
      {"parent", "i=tarfile.TarInfo('../evil'); i.size=1; t.addfile(i, io.BytesIO(b'x'))"},
      {"absolute", "i=tarfile.TarInfo('/tmp/evil'); i.size=1; t.addfile(i, io.BytesIO(b'x'))"},
      {"symlink", "i=tarfile.TarInfo('ksd'); i.type=tarfile.SYMTYPE; i.linkname='/etc/passwd'; t.addfile(i)"},
      {"hardlink", "i=tarfile.TarInfo('ksd'); i.type=tarfile.LNKTYPE; i.linkname='/etc/passwd'; t.addfile(i)"},
      {"device", "i=tarfile.TarInfo('null'); i.type=tarfile.CHRTYPE; t.addfile(i)"},
  };
  // Each round rewrites make.py, builds an archive with a single bad entry and compresses it
  // beside the tar. The ASSERT on the exit status keeps a missing python3 or zstd from passing for
  // a refusal by unpack.
  for (const auto& c : cases) {
    const auto tar = d / (std::string(c.name) + ".tar");
    const std::string script = "import io,tarfile\nt=tarfile.open('" + tar.string() + "','w')\n" + c.python +
                               "\nt.close()\n";
    std::ofstream(d / "make.py") << script;
    ASSERT_EQ(sh("python3 " + (d / "make.py").string() + " && zstd -q -f " + tar.string()), 0) << c.name;
    auto unpacked = unpack(tar.string() + ".zst", d / c.name);
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_EQ(unpacked.error().code(), kMountFailed) << c.name;
  }
  EXPECT_FALSE(fs::exists(d.parent_path() / "evil"));
}

}  // namespace
}  // namespace ksd::daemon_update::download
