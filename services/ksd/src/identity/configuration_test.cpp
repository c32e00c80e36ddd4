/*
 * Tests the loading of the daemon configuration with real files in a temporary directory,
 * comparing the message of a refusal with the expected text. The fixture builds a JSON text that
 * is valid until a test replaces a part of it, writes it to a file of its own and loads it. Since
 * loading stops at the first failed check, the cases also pin down the order of the checks.
 * KEST_DOCKER_DEV belongs to the whole process, so the fixture clears it before each of its tests.
 */
#include "identity/configuration.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

namespace ksd::identity {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNode = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-config-"));
    ::unsetenv("KEST_DOCKER_DEV");
  }
  // Each call writes a new file, so files from earlier calls in the same test stay unchanged. The
  // mode is set after writing because the stream creates the file with whatever the umask leaves.
  fs::path write(const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir_.path() / ("config" + std::to_string(counter_++) + ".json");
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // `extra` goes in unquoted right after the token, so it must bring its own leading comma, as in
  // `,"extra":1`. The values are not escaped either.
  static std::string config(const std::string& gateway, const std::string& extra = "",
                            const std::string& token = kToken, const std::string& node = kNode) {
    return R"({"node_id":")" + node + R"(","gateway_url":")" + gateway + R"(","bootstrap_token":")" + token +
           "\"" + extra + "}";
  }
  // An empty result means the configuration loaded, which is why accepted cases expect "".
  std::string load_error(const std::string& text) {
    auto loaded = Configuration::load(write(text));
    return loaded ? "" : loaded.error().message();
  }
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-config-"));
  int counter_ = 0;
};

TEST_F(ConfigurationTest, LoadsTheExactTextsAndEmptyLists) {
  // The capital letter shows that the loaded URL keeps its spelling, although parse_url
  // lower-cases the host in its own copy.
  auto loaded = Configuration::load(write(config("https://Gateway.example:8443")));
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->node_id, kNode);
  EXPECT_EQ(loaded->gateway_url, "https://Gateway.example:8443");
  EXPECT_EQ(loaded->bootstrap_token, kToken);
  EXPECT_TRUE(loaded->runtimes.empty());
  EXPECT_TRUE(loaded->declined_agents.empty());
  EXPECT_TRUE(loaded->agent_path.empty());
}

TEST_F(ConfigurationTest, RefusesFilesThatAreNotPrivateOrTooLarge) {
  const std::string good = config("https://gw.example");
  EXPECT_EQ(Configuration::load(write(good, 0644)).error().message(), texts::kNotPrivateFile);
  // A file that only its owner can read is private enough; the exact mode 0600 is not required.
  EXPECT_TRUE(Configuration::load(write(good, 0400)));
  // The target is a valid private file, so the refusal below can only come from the link.
  const fs::path target = write(good);
  const fs::path link = dir_.path() / "link.json";
  fs::create_symlink(target, link);
  EXPECT_EQ(Configuration::load(link).error().message(), texts::kNotPrivateFile);
  // Exactly 16,384 bytes is read (and parsed), one more is refused before parsing.
  std::string padded = good;
  // The spaces go in before the closing brace, where JSON allows them, so the text remains valid
  // and only its length changes.
  padded.insert(padded.size() - 1, std::string(16384 - good.size(), ' '));
  ASSERT_EQ(padded.size(), 16384u);
  EXPECT_TRUE(Configuration::load(write(padded))) << "16384 bytes";
  padded.insert(padded.size() - 1, " ");
  EXPECT_EQ(Configuration::load(write(padded)).error().message(), texts::kTooLarge);
  auto missing = Configuration::load(dir_.path() / "missing.json");
  ASSERT_FALSE(missing);
  // A missing file keeps its system error instead of being reported as not private.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST_F(ConfigurationTest, RefusesEachBadValueWithItsText) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  const std::string tls(texts::kNeedsTls), origin(texts::kNotOrigin);
  const Case cases[] = {
      {"not json", texts::kInvalidConfiguration},
      {config("https://gw.example", R"(,"extra":1)"), texts::kInvalidConfiguration},
      {config("https://gw.example", R"(,"runtimes":null)"), texts::kInvalidConfiguration},
      {config("https://gw.example", R"(,"agent_path":[],"agent_path":[])"), texts::kInvalidConfiguration},
      {config("https://gw.example") + " x", texts::kInvalidConfiguration},
      {R"({"node_id":")" + std::string(kNode) + R"(","gateway_url":"https://gw.example"})", texts::kInvalidConfiguration},
      {config("https://gw.example", "", kToken, "not-a-uuid"), texts::kInvalidNodeId},
      {config("https://gw.example", "", kToken, "{6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f}"), ""},
      {config("https://gw.example", "", kToken, "6f1c2b9e4d3a4c5b9e8f0a1b2c3d4e5f"), ""},
      {config("https://gw.example", "", kToken, "urn:uuid:6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f"), ""},
      {config("not a url"), texts::kInvalidGatewayUrl},
      {config("https://gw.example:99999"), texts::kInvalidGatewayUrl},
      {config("https://gw.example/"), ""},
      {config("https://gw.example/path"), texts::kNotOrigin},
      {config("https://user@gw.example"), texts::kNotOrigin},
      {config("https://:secret@gw.example"), texts::kNotOrigin},
      {config("https://gw.example?"), texts::kNotOrigin},
      {config("https://gw.example#"), texts::kNotOrigin},
      {config("unix:/run/gw.sock"), texts::kNotOrigin},
      {config("http://localhost:1234"), ""},
      {config("http://127.0.0.2"), ""},
      {config("http://[::1]:80"), ""},
      {config("http://[::ffff:127.0.0.1]"), texts::kNeedsTls},
      {config("http://gw.example"), texts::kNeedsTls},
      {config("http://kest-control:8081"), texts::kNeedsTls},
      {config("ftp://gw.example"), texts::kNeedsTls},
      {config("https://gw.example", "", std::string(kToken) + "="), texts::kInvalidBootstrapToken},
      {config("https://gw.example", "", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9"), texts::kInvalidBootstrapToken},
      {config("https://gw.example", "", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+"), texts::kInvalidBootstrapToken},
      {config("https://gw.example", R"(,"declined_agents":["Codex"])"), texts::kUnknownAgent},
      {config("https://gw.example", R"(,"declined_agents":["codex","codex","claude-code"])"), ""},
      {config("https://gw.example", R"(,"agent_path":["relative/bin"])"), texts::kInvalidAgentPath},
      {config("https://gw.example", R"(,"agent_path":["/usr/bin"])"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
}

TEST_F(ConfigurationTest, TheDevelopmentServiceNeedsTheVariableAndTheExactAddress) {
  ::setenv("KEST_DOCKER_DEV", "1", 1);
  EXPECT_EQ(load_error(config("http://kest-control:8081")), "");
  // The slash still makes a valid origin, but the address must match as text, so the exception
  // does not apply and plain http is refused.
  EXPECT_EQ(load_error(config("http://kest-control:8081/")), texts::kNeedsTls);
  ::setenv("KEST_DOCKER_DEV", "true", 1);
  // Only the value "1" turns the exception on.
  EXPECT_EQ(load_error(config("http://kest-control:8081")), texts::kNeedsTls);
  ::unsetenv("KEST_DOCKER_DEV");
}

TEST_F(ConfigurationTest, ChecksRuntimesInOrder) {
  const std::string root = dir_.path().string();
  std::filesystem::create_directory(dir_.path() / "bin");
  // Gives the root an executable for each kind used below except codex, so the last case can fail
  // on the missing program.
  for (const char* program : {"node", "blender", "ks", "cuda"}) {
    std::ofstream(dir_.path() / "bin" / program) << "#!/bin/sh\n";
    std::filesystem::permissions(dir_.path() / "bin" / program, std::filesystem::perms::owner_all);
  }
  // An empty `at` stands for the shared root.
  auto entry = [&](const std::string& id, const std::string& kind, const std::string& at = "") {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","root":")" + (at.empty() ? root : at) + "\"}";
  };
  auto with = [&](const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    return config("https://gw.example", ",\"runtimes\":[" + list + "]");
  };
  auto ok = with({entry("node.v1", "node"), entry("blender.v1", "blender")});
  auto loaded = Configuration::load(write(ok));
  ASSERT_TRUE(loaded) << loaded.error().report();
  ASSERT_EQ(loaded->runtimes.size(), 2u);
  EXPECT_EQ(loaded->runtimes[1].kind, RuntimeKind::blender);
  // Four entries against a limit of three. The codex entry could not be granted either, but the
  // count is checked before any grant.
  EXPECT_EQ(load_error(with({entry("node.v1", "node"), entry("ks.v1", "ks"), entry("cuda.v1", "cuda"),
                             entry("codex.v1", "codex")})),
            texts::kTooManyRuntimes);
  // The kinds differ and the ids do not, so this shows that the id alone decides.
  EXPECT_EQ(load_error(with({entry("node.v1", "node"), entry("node.v1", "blender")})), texts::kDuplicateRuntime);
  // An unknown kind and a missing root fail while the file is being read, so they give the general
  // text and not one that names the runtime.
  EXPECT_EQ(load_error(with({entry("node.v1", "rocket")})), texts::kInvalidConfiguration);
  EXPECT_EQ(load_error(with({R"({"id":"node.v1","kind":"node"})"})), texts::kInvalidConfiguration);

  auto bad = Configuration::load(write(with({entry("blender.v2", "blender")})));
  ASSERT_FALSE(bad);
  // load appends the id to its text, and the code from the grant is kept apart as the single
  // cause.
  EXPECT_EQ(bad.error().message(), "invalid runtime installation blender.v2");
  ASSERT_EQ(bad.error().causes().size(), 1u);
  EXPECT_EQ(bad.error().causes()[0], "UNSUPPORTED_RUNTIME");
  EXPECT_EQ(load_error(with({entry("node.v1", "node", "relative")})), "invalid runtime installation node.v1");
  // The codex entry has no program in the root: the grant refuses it with its code.
  auto missing = Configuration::load(write(with({entry("node.v1", "node"), entry("codex.v1", "codex")})));
  ASSERT_FALSE(missing);
  // The message names the second entry, so the first one was accepted with the same root.
  EXPECT_EQ(missing.error().message(), "invalid runtime installation codex.v1");
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_EQ(missing.error().causes()[0], "INVALID_RUNTIME_ROOT");
}

TEST_F(ConfigurationTest, NoRefusalQuotesTheToken) {
  const std::string secret = "SECRETSECRETSECRETSECRETSECRETSECRETSECRE!";
  auto loaded = Configuration::load(write(config("https://gw.example", "", secret)));
  ASSERT_FALSE(loaded);
  // Searches for the repeated piece and not the whole token, so a partial quote would be found
  // too.
  EXPECT_EQ(loaded.error().report().find("SECRET"), std::string::npos);
}

TEST(Loopback, HostsOfTheRule) {
  for (const char* host : {"localhost", "127.0.0.1", "127.255.0.9", "[::1]", "::1"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  // An IPv4 loopback address written in IPv6 form does not count, and "localhost" must be the
  // whole name, not its beginning.
  for (const char* host : {"128.0.0.1", "[::ffff:127.0.0.1]", "[::2]", "localhost.example", "kest-control"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace ksd::identity
