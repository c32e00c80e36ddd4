#include "native_agent/codex/installation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/files/temporary_directory.h"

namespace ksd::native_agent::codex {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CodexVersion, Qualifies) {
  struct Row {
    std::string text;
    bool want;
  };
  const Row rows[] = {
      {"codex-cli 0.166.0", true},   {"codex-cli 0.166.0-alpha.3", true}, {"codex-cli 1.0.0", true},
      {"  codex-cli 0.170.2\n", true}, {"codex-cli 0.165.9", false},      {"codex-cli 0.166", false},
      {"codex-cli 1", false},          {"codex 0.200.0", false},          {"codex-cli ", false},
      {"codex-cli 0.x.0", false},      {"codex-cli 0.170.0+build", true}, {"codex-cli 0..0", false},
      {"codex-cli 99999999999999999999.0.0", false},
  };
  for (const Row& row : rows) EXPECT_EQ(qualified(row.text), row.want) << row.text;
}

TEST(CodexRelease, Roots) {
  auto dir = *kest::files::TemporaryDirectory::create("ksd-codex-");
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::create_directories(home / ".codex/bin");
  fs::create_symlink(home / ".codex", dir.path() / "codex-link");
  fs::path signed_root = fs::canonical(dir.path()) / "signed";
  fs::create_directories(signed_root);
  std::ofstream(signed_root / "auth.json") << "{}";
  struct Row {
    fs::path program;
    std::optional<fs::path> want;
  };
  const Row rows[] = {
      {"/opt/tools/codex/releases/0.170.0/bin/codex", fs::path("/opt/tools/codex/releases/0.170.0")},
      {"/usr/local/bin/codex", fs::path("/usr/local/bin")},
      {"/opt/codex/codex", fs::path("/opt/codex")},
      {"/usr/bin/codex", std::nullopt},
      {"/bin/codex", std::nullopt},
      {home / ".codex/bin/codex", std::nullopt},
      {dir.path() / "codex-link/bin/codex", std::nullopt},
      {home / "codex", std::nullopt},  // the home holds the user's Codex folder
      {signed_root / "codex", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(release(row.program, home), row.want) << row.program;
}

TEST(CodexHome, PinnedTextsAndLinks) {
  auto dir = *kest::files::TemporaryDirectory::create("ksd-codex-home-");
  fs::path user = dir.path() / "user", home_folder = dir.path() / "state/run";
  fs::create_directories(user);
  std::ofstream(user / "auth.json") << "{}";
  EXPECT_EQ(kSettingsMiddle.size(), 187u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(home(home_folder, user, "/usr/bin/k\"sd", "/tmp/ksa-1/broker.sock", round == 0 ? "enabled" : "restricted"));
    EXPECT_EQ(fs::read_symlink(home_folder / "auth.json"), user / "auth.json");
    EXPECT_EQ(fs::read_symlink(home_folder / "auth.lock"), user / "auth.lock") << "dangling, still made";
    std::string settings = read(home_folder / "config.toml");
    EXPECT_TRUE(settings.starts_with(round == 0 ? "web_search = \"live\"\ncli_auth_credentials_store = \"file\"\n"
                                                : "web_search = \"disabled\"\ncli_auth_credentials_store"));
    EXPECT_TRUE(settings.ends_with("unified_exec_tty = false\nsecret_auth_storage = false\n"));
    EXPECT_NE(settings.find("enabled = false\n\n[features]\nhooks = false\napps = false\n"), std::string::npos);
    EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 33);
    EXPECT_EQ(read(home_folder / "environments.toml"),
              "default = \"kest\"\ninclude_local = false\n\n[[environments]]\nid = \"kest\"\n"
              "program = \"/usr/bin/k\\\"sd\"\nargs = [\"agent-exec\", \"/tmp/ksa-1/broker.sock\"]\n");
  }
}

TEST(CodexInstalled, TheSkipVariable) {
  ::setenv("KSD_SKIP_CODEX", "", 1);
  EXPECT_FALSE(installed());
  ::unsetenv("KSD_SKIP_CODEX");
}

}  // namespace
}  // namespace ksd::native_agent::codex
