// A build whose short name is not "kest": the drive file system mounts with that name as
// its FUSE subtype and URL scheme, the host tool finds its mount by it, the daemon's
// volume flush takes it for the drive's file-system type, and the volume reads the
// user's missing-name purge setting. This program and the two it runs are linked with
// the other name. Skips where mounts cannot run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drive/volume.h"
#include "drive_configuration.h"
#include "harness.h"

namespace kest::drive_mount {
namespace {

using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The purge mode of each activation line in the drive's logs, in order.
std::vector<std::string> activated_purges(const DriveHome& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(home.state)) {
    if (e.path().extension() != ".log") continue;
    std::istringstream lines(read_all(e.path()));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("missingNamePurge=");
      if (line.find("Drive activate") != std::string::npos && at != std::string::npos)
        out.push_back(line.substr(at + std::string_view("missingNamePurge=").size()));
    }
  }
  return out;
}

class OtherName : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cannot_mount()) GTEST_SKIP() << *why;
    if (!drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
    ASSERT_NE(kest_drive::DriveType::short_name, "kest");
  }
  // Mounts the other build's drive file system with the user settings file `settings`
  // (none: no file) under its own XDG_CONFIG_HOME.
  void start() {
    auto config = files::TemporaryDirectory::create("kest-other-name-config-");
    ASSERT_TRUE(config);
    config_.emplace(std::move(*config));
    DriveOptions options;
    options.program = fs::path(KEST_OTHER_FILE_SYSTEM);
    options.env = {{"XDG_CONFIG_HOME", config_->path().string()}};
    auto made = World::make(Kind::drive, [](const fs::path& source) { std::ofstream(source / "a.txt") << "first\n"; },
                            std::move(options));
    ASSERT_TRUE(made) << made.error().chain();
    world_ = std::move(*made);
  }
  void settings(const std::optional<std::string>& text) {
    fs::create_directories(config_->path() / "kest");
    const fs::path file = config_->path() / "kest" / "KestFileSystem.json";
    if (text) std::ofstream(file) << *text;
    else fs::remove(file);
  }

  std::optional<files::TemporaryDirectory> config_;
  std::unique_ptr<World> world_;
};

TEST_F(OtherName, MountsWithItsShortNameAndTheMountChecksFindIt) {
  start();
  if (!world_) return;
  auto& drive = static_cast<DriveMount&>(world_->mount());
  const std::string type = "fuse." + std::string(kest_drive::DriveType::short_name);
  EXPECT_EQ(drive.url().rfind(std::string(kest_drive::DriveType::short_name) + "-drive://network/", 0), 0u);
  auto shown = sh("findmnt -no FSTYPE,SOURCE " + shell_word(world_->root()));
  EXPECT_EQ(shown.output, type + " " + drive.url() + "\n");
  EXPECT_EQ(read_all(world_->root() / "a.txt"), "first\n");

  // The daemon's flush of the volume, and no flush of a folder outside it.
  EXPECT_TRUE(ksd::drive::sync_volume(world_->root() / "a.txt"));
  EXPECT_FALSE(ksd::drive::sync_volume(world_->dir()));

  // The host tool finds the mount by the URL and its type, and ejects it.
  std::string env;
  for (const auto& [key, value] : world_->home().env()) env += key + "=" + shell_word(value) + " ";
  std::string id = drive.uuid().to_string();
  auto ejected = sh(env + shell_word(KEST_OTHER_HOST) + " --filesystem --eject-network " + id + " </dev/null");
  EXPECT_EQ(ejected.status, 0) << ejected.output;
  EXPECT_TRUE(eventually([&] { return !drive.mounted(); }, 15s)) << "the host tool left the mount standing";
}

TEST_F(OtherName, TheMissingNamePurgeIsTheUsersSettingMatchedExactly) {
  start();
  if (!world_) return;
  // The purge of the `n`th mount's activation.
  auto purge = [&](size_t n) {
    eventually([&] { return activated_purges(world_->home()).size() >= n; }, 5s);
    auto all = activated_purges(world_->home());
    return all.size() == n ? all.back() : "activations: " + std::to_string(all.size());
  };
  EXPECT_EQ(purge(1), "off");  // no settings file
  const struct {
    std::optional<std::string> file;
    const char* purge;
  } cases[] = {
      {R"({"MissingNamePurge": "invalidate"})", "invalidate"},
      {R"({"MissingNamePurge": "revoke"})", "revoke"},
      {R"({"MissingNamePurge": "Revoke"})", "off"},
      {R"({"MissingNamePurge": " invalidate"})", "off"},
      {R"({"MissingNamePurge": true})", "off"},
      {R"({"Other": "revoke"})", "off"},
      {"not json", "off"},
  };
  size_t mounts = 1;
  for (const auto& c : cases) {
    settings(c.file);
    auto remounted = world_->remount();
    ASSERT_TRUE(remounted) << *c.file << ": " << remounted.error().chain();
    EXPECT_EQ(purge(++mounts), c.purge) << *c.file;
  }
}

}  // namespace
}  // namespace kest::drive_mount
