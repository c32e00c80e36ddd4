#include "identity/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

namespace ksd::identity {
namespace {

namespace fs = std::filesystem;

Configuration configuration() {
  Configuration c;
  c.node_id = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
  c.gateway_url = "https://gw.example";
  return c;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class StateTest : public ::testing::Test {
 protected:
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-state-"));
  fs::path state_ = dir_.path() / "state";
  std::string error(const Configuration& c = configuration()) {
    auto opened = State::open(state_, c);
    return opened ? "" : opened.error().message();
  }
};

TEST(Token, TheCredentialForm) {
  EXPECT_TRUE(valid_token("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"));
  EXPECT_TRUE(valid_token("-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_A"));
  for (const char* bad : {"", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh/",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH h8"})
    EXPECT_FALSE(valid_token(bad)) << bad;
}

TEST_F(StateTest, FirstStartMakesTheIdentityAndTheSecondReusesIt) {
  std::string credential;
  {
    auto opened = State::open(state_, configuration());
    ASSERT_TRUE(opened) << opened.error().report();
    credential = opened->identity().credential;
    EXPECT_TRUE(valid_token(credential));
    EXPECT_EQ(mode_of(state_), 0700u);
    EXPECT_EQ(mode_of(state_ / "identity.json"), 0600u);
    EXPECT_EQ(mode_of(state_ / "daemon.lock"), 0600u);
    EXPECT_EQ(slurp(state_ / "identity.json"),
              R"({"node_id":"6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f","gateway_url":"https://gw.example","credential":")" +
                  credential + "\"}");
    EXPECT_FALSE(fs::exists(state_ / "identity.tmp"));
    // A second opening while the first holds the lock is refused.
    auto second = State::open(state_, configuration());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), texts::kLocked);
    EXPECT_FALSE(second.error().causes().empty());
  }
  auto again = State::open(state_, configuration());
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->identity().credential, credential);
}

TEST_F(StateTest, TheDirectoryMustBePrivate) {
  auto missing_parent = State::open(dir_.path() / "no" / "state", configuration());
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().message(), texts::kCreateStateDirectory);
  EXPECT_EQ(missing_parent.error().sys_errno(), ENOENT);

  fs::create_directory(state_);
  ::chmod(state_.c_str(), 0750);
  EXPECT_EQ(error(), texts::kNotPrivateDirectory);
  EXPECT_EQ(mode_of(state_), 0750u) << "an existing directory is never re-moded";
  ::chmod(state_.c_str(), 0700);
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(state_, link);
  EXPECT_EQ(State::open(link, configuration()).error().message(), texts::kNotPrivateDirectory);
  EXPECT_EQ(error(), "");
}

TEST_F(StateTest, SavedIdentitiesThatDoNotFitAreRefusedAndKept) {
  fs::create_directory(state_);
  ::chmod(state_.c_str(), 0700);
  const fs::path identity = state_ / "identity.json";
  const std::string node = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
  const std::string token = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto record = [&](const std::string& gateway, const std::string& credential, const std::string& extra = "") {
    return R"({"node_id":")" + node + R"(","gateway_url":")" + gateway + R"(","credential":")" + credential + "\"" +
           extra + "}";
  };
  struct Case {
    std::string text;
    mode_t mode;
    std::string_view error;
  };
  const Case cases[] = {
      {record("https://gw.example", token), 0600, ""},
      {record("https://gw.example", token), 0400, ""},
      {record("https://gw.example", token), 0644, texts::kNotPrivateFile},
      {record("https://gw.example/", token), 0600, texts::kOtherNode},
      {record("https://gw.example", token + "A"), 0600, texts::kInvalidCredential},
      {record("https://gw.example", token, R"(,"extra":1)"), 0600, texts::kInvalidIdentity},
      {R"({"node_id":")" + node + R"(","gateway_url":"https://gw.example"})", 0600, texts::kInvalidIdentity},
      {"[]", 0600, texts::kInvalidIdentity},
      {std::string(16385, ' '), 0600, texts::kTooLarge},
  };
  for (const auto& c : cases) {
    fs::remove(identity);
    put(identity, c.text, c.mode);
    EXPECT_EQ(error(), c.error) << c.text.substr(0, 200) << " mode " << std::oct << c.mode;
    EXPECT_EQ(slurp(identity), c.text) << "never rewritten";
  }
  fs::remove(identity);
  fs::create_symlink(state_ / "elsewhere.json", identity);
  EXPECT_EQ(error(), texts::kNotPrivateFile);
}

TEST_F(StateTest, AStaleTemporaryIsReplacedAndTheLockFileMustBePrivate) {
  fs::create_directory(state_);
  ::chmod(state_.c_str(), 0700);
  fs::create_symlink(dir_.path() / "target", state_ / "identity.tmp");
  EXPECT_EQ(error(), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "target")) << "the link is removed, not followed";
  EXPECT_TRUE(fs::exists(state_ / "identity.json"));

  ::chmod((state_ / "daemon.lock").c_str(), 0644);
  EXPECT_EQ(error(), texts::kNotPrivateFile);
  fs::remove(state_ / "daemon.lock");
  fs::create_symlink(dir_.path() / "dangling", state_ / "daemon.lock");
  EXPECT_EQ(error(), texts::kNotPrivateFile);
}

}  // namespace
}  // namespace ksd::identity
