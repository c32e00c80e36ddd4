#include "jail/jail.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <optional>

#include "base/files/fd.h"
#include "base/process/child.h"
#include "platform/sandbox/launcher.h"
#include "platform/sandbox/policy.h"
#include "platform/sandbox/profile.h"

namespace ksd::shell::jail {
namespace {

using kest::platform::sandbox::AccessClass;
using kest::platform::sandbox::PathGrant;
using kest::platform::sandbox::Policy;
using kest::platform::sandbox::Profile;

bool grants(const Policy& policy, AccessClass c, const std::string& path) {
  for (const auto& g : policy.of(c).paths)
    if (kest::platform::sandbox::path_within(path, g.path) && (g.beneath || g.path == path)) return true;
  return false;
}

TEST(JailTest, GeneratedProfileIsEnforceableAndConfinesEveryClass) {
  RunProfile profile{
      "run \"1\"", "http://kest:secret@127.0.0.1:4567", "/opt/toolbox", {"/srv/runtime"}, {"/srv/env/bin"}};
  Extras extras{false, "/var/log/run", "/run/relay/gateway.sock"};
  auto text = generate_profile("/w/tree", "/s/scratch", extras, profile);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_TRUE(text->starts_with("(version 1)\n; run \"run \\\"1\\\"\"\n(deny default)\n")) << *text;
  EXPECT_EQ(text->find("secret"), std::string::npos);  // the pass's credential never enters the profile
  auto parsed = Profile::parse(*text);
  ASSERT_TRUE(parsed) << parsed.error().chain();
  auto policy = Policy::compile(*parsed);
  ASSERT_TRUE(policy) << policy.error().chain();
  EXPECT_TRUE(policy->masks.empty());
  EXPECT_EQ(policy->private_folders, (std::vector<std::string>{"/dev/pts", "/dev/shm"}));
  for (AccessClass c : {AccessClass::read, AccessClass::write, AccessClass::execute, AccessClass::connect,
                        AccessClass::bind, AccessClass::signal})
    EXPECT_TRUE(policy->of(c).confined);
  EXPECT_EQ(policy->of(AccessClass::connect).ports, std::vector<uint16_t>{4567});
  EXPECT_TRUE(policy->of(AccessClass::bind).ports.empty());

  struct Expect {
    AccessClass access;
    std::string path;
    bool allowed;
  };
  const Expect expectations[] = {
      {AccessClass::write, "/w/tree/a/b", true},
      {AccessClass::write, "/s/scratch/home/x", true},
      {AccessClass::write, "/var/log/run/out", true},
      {AccessClass::write, "/w/other", false},
      {AccessClass::write, "/usr/bin/x", false},
      {AccessClass::read, "/opt/toolbox/lib", true},
      {AccessClass::read, "/srv/runtime/x", true},
      {AccessClass::execute, "/srv/env/bin/python", true},
      {AccessClass::execute, "/srv/runtime/x", false},
      {AccessClass::read, "/etc/shadow", false},
      {AccessClass::read, "/etc/passwd", true},
      {AccessClass::read, "/root/.ssh/id_rsa", false},
      {AccessClass::read, "/tmp/x", false},
      {AccessClass::execute, "/w/tree/build.sh", true},
      {AccessClass::read, "/etc/ssl/certs/ca-certificates.crt", true},
      {AccessClass::read, "/etc/ssl/private/server.key", false},
      {AccessClass::write, "/dev/pts/3", true},  // of the run's own terminal instance
  };
  for (const Expect& e : expectations)
    EXPECT_EQ(grants(*policy, e.access, e.path), e.allowed) << int(e.access) << " " << e.path;

  auto offline = generate_profile("/w", "/s", {}, {"offline", {}, {}, {}, {}});
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->find("network-outbound"), std::string::npos);
}

TEST(JailTest, ReadOnlyWorkspaceIsReadableAndNotWritable) {
  RunProfile profile{"readonly", {}, {}, {}, {}};
  profile.read_only_workspace = true;
  Extras extras{false, "/var/log/run", {}};
  auto text = generate_profile("/w/tree", "/s/scratch", extras, profile);
  ASSERT_TRUE(text) << text.error().chain();
  auto policy = Policy::compile(Profile::parse(*text).value());
  ASSERT_TRUE(policy) << policy.error().chain();
  EXPECT_TRUE(policy->masks.empty());
  EXPECT_EQ(policy->private_folders, (std::vector<std::string>{"/dev/pts", "/dev/shm"}));
  EXPECT_TRUE(grants(*policy, AccessClass::read, "/w/tree/a/b"));
  EXPECT_TRUE(grants(*policy, AccessClass::execute, "/w/tree/build.sh"));
  EXPECT_FALSE(grants(*policy, AccessClass::write, "/w/tree"));
  EXPECT_FALSE(grants(*policy, AccessClass::write, "/w/tree/a/b"));
  EXPECT_TRUE(grants(*policy, AccessClass::write, "/s/scratch/home/x"));
  EXPECT_TRUE(grants(*policy, AccessClass::write, "/var/log/run/out"));

  // Grants add up, so a writable folder may not hold the workspace or lie inside it.
  EXPECT_FALSE(generate_profile("/s/scratch/tree", "/s/scratch", {}, profile));
  EXPECT_FALSE(generate_profile("/w/tree", "/w/tree/.scratch", {}, profile));
  EXPECT_FALSE(generate_profile("/w/tree", "/w/tree", {}, profile));
  EXPECT_FALSE(generate_profile("/w/tree", "/s/scratch", {false, "/w/tree/logs", {}}, profile));
  EXPECT_FALSE(generate_profile("/w/tree", "/s/scratch", {false, "/w", {}}, profile));
  EXPECT_TRUE(generate_profile("/w/tree", "/w/tree-scratch", {}, profile));
  // A writable workspace may share its folder with the scratch folder, as before.
  EXPECT_TRUE(generate_profile("/s", "/s", {}, {"writable", {}, {}, {}, {}}));
}

TEST(JailTest, LoopbackPortsAreTheOnlyOtherPortsReached) {
  RunProfile profile{"ports", "http://kest:secret@127.0.0.1:4567", {}, {}, {}};
  profile.loopback_ports = {8080, 4567, 8080, 9000};
  auto text = generate_profile("/w", "/s", {}, profile);
  ASSERT_TRUE(text) << text.error().chain();
  auto policy = Policy::compile(Profile::parse(*text).value());
  ASSERT_TRUE(policy) << policy.error().chain();
  EXPECT_TRUE(policy->of(AccessClass::connect).confined);
  EXPECT_EQ(policy->of(AccessClass::connect).ports, (std::vector<uint16_t>{4567, 8080, 9000}));
  EXPECT_TRUE(policy->of(AccessClass::bind).confined);
  EXPECT_TRUE(policy->of(AccessClass::bind).ports.empty());

  RunProfile offline{"ports", {}, {}, {}, {}};
  offline.loopback_ports = {8080};
  auto only = Policy::compile(Profile::parse(generate_profile("/w", "/s", {}, offline).value()).value());
  ASSERT_TRUE(only);
  EXPECT_EQ(only->of(AccessClass::connect).ports, std::vector<uint16_t>{8080});
  offline.loopback_ports = {0};
  EXPECT_FALSE(generate_profile("/w", "/s", {}, offline));
}

// The scratch size setting: the launcher's sizes, anything else refused before a run.
TEST(JailTest, ScratchSizeSetting) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"4096", 4096},     {"64M", 64u << 20},   {"2G", 2ull << 30}, {"0", std::nullopt},
      {"1g", std::nullopt}, {"5M,nr_inodes=9", std::nullopt}, {"", std::nullopt}, {"2T", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    ::setenv("KSD_SCRATCH_SIZE", text, 1);
    auto size = scratch_size();
    EXPECT_EQ(size ? std::optional<uint64_t>(*size) : std::nullopt, bytes) << text;
    auto command = command_with_profile("/w", "/w", "/s", {"/bin/true"}, {}, RunProfile{"run", {}, {}, {}, {}});
    EXPECT_EQ(bool(command), bytes.has_value()) << text;
    if (command) {
      EXPECT_EQ(command->args[5], std::to_string(*bytes)) << text;
    }
  }
  ::unsetenv("KSD_SCRATCH_SIZE");
}

TEST(JailTest, CommandLineAndEnvironment) {
  RunProfile profile{"run", "http://kest:abc@127.0.0.1:4567", {}, {}, {}};
  auto command = command_with_profile("/w", "/w/sub", "/s", {"/bin/echo", "hi"}, {}, profile);
  ASSERT_TRUE(command) << command.error().chain();
  EXPECT_TRUE(command->program.ends_with("/kest-sandbox"));
  // The launcher starts with its end signal held until it takes it.
  EXPECT_EQ(command->blocked, std::vector<int>{SIGTERM});
  ASSERT_EQ(command->args.size(), 9u);
  EXPECT_EQ(command->args[0], "-p");
  EXPECT_EQ(std::vector<std::string>(command->args.begin() + 2, command->args.begin() + 7),
            (std::vector<std::string>{"--scratch", "/s", "--scratch-size", "1073741824", "--"}));
  EXPECT_EQ(command->args[7], "/bin/echo");
  EXPECT_EQ(command->cwd, "/w/sub");
  auto value = [&](const std::string& name) -> std::string {
    for (auto& [k, v] : command->env)
      if (k == name) return v;
    return "<unset>";
  };
  EXPECT_EQ(value("HOME"), "/s/home");
  EXPECT_EQ(value("TMPDIR"), "/s");
  EXPECT_EQ(value("KEST_WORKSPACE"), "/w");
  EXPECT_EQ(value("PWD"), "/w/sub");
  EXPECT_EQ(value("PATH"), command_path);
  EXPECT_EQ(value("HTTPS_PROXY"), "http://kest:abc@127.0.0.1:4567");
  EXPECT_EQ(value("NO_PROXY"), "localhost,127.0.0.1,::1");
  set_env(*command, "HOME", "/elsewhere");
  EXPECT_EQ(value("HOME"), "/elsewhere");

  EXPECT_FALSE(command_with_profile("relative", "/w", "/s", {"/bin/true"}, {}, profile));
  EXPECT_FALSE(command_with_profile("/w/../etc", "/w", "/s", {"/bin/true"}, {}, profile));
  EXPECT_FALSE(command_with_profile("/w", "/w", "/s", {}, {}, profile));
  RunProfile bad_url{"run", "http://127.0.0.1", {}, {}, {}};
  EXPECT_FALSE(command_with_profile("/w", "/w", "/s", {"/bin/true"}, {}, bad_url));
}

// A stop sent to a confined run at any step of its launcher's set-up ends the run as
// one sent while the command runs does: the launcher goes as if killed, never by the
// stop itself. The stop is sent after a growing delay from the start, so that it lands
// at each step in turn (before and after the launcher's own start, its checks, the
// namespaces, the pipes, the fork) and then in the running command.
TEST(JailTest, AStopAtEachStepOfTheLaunchersSetUpEndsTheRunAsKilled) {
  char pattern[] = "/tmp/jail-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern, tree = dir / "tree", scratch = dir / "scratch";
  std::filesystem::create_directories(tree);
  std::filesystem::create_directories(scratch / "home");
  kest::files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(null);
  auto started = [&](std::vector<std::string> words) -> kest::Result<kest::process::Child> {
    auto command = command_with_profile(tree, tree, scratch, words, {}, RunProfile{"run", {}, {}, {}, {}});
    if (!command) return kest::fail(std::move(command).error());
    command->fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}};
    return kest::process::spawn(*command);
  };
  {
    auto probe = started({"/bin/true"});
    ASSERT_TRUE(probe) << probe.error().chain();
    auto status = probe->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status && *status);
    if ((*status)->code == kest::platform::sandbox::launcher_failure_status) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "the launcher cannot confine a run here";
    }
    ASSERT_EQ((*status)->code, 0);
  }
  for (int step = 0; step < 60; ++step) {
    auto child = started({"/bin/sleep", "30"});
    ASSERT_TRUE(child) << child.error().chain();
    std::this_thread::sleep_for(std::chrono::microseconds(100 * step));
    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status && *status) << "step " << step << ": the launcher did not end";
    EXPECT_EQ((*status)->signal, SIGKILL) << "step " << step << ": " << (*status)->describe();
  }
  std::filesystem::remove_all(dir);
}

TEST(JailTest, QuotingUsesJsonEscapes) {
  EXPECT_EQ(quote("/a \"b\" \\c").value(), "\"/a \\\"b\\\" \\\\c\"");
  EXPECT_EQ(quote("/t\tn\n\x01").value(), "\"/t\\tn\\n\\u0001\"");
  EXPECT_EQ(quote("/caf\xc3\xa9").value(), "\"/caf\xc3\xa9\"");
  auto bad = quote("/bad\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "PATH_NOT_REPRESENTABLE");
}

TEST(JailTest, NameKeysAndProtectedNames) {
  EXPECT_EQ(name_key("README"), "readme");
  EXPECT_EQ(name_key("Cafe\xcc\x81"), "caf\xc3\xa9");  // decomposed input, composed key
  EXPECT_EQ(name_key("CAF\xc3\x89"), "caf\xc3\xa9");
  EXPECT_EQ(name_key("Stra\xc3\x9f"
                     "e"),
            "strasse");
  for (std::string_view name : protected_names) EXPECT_TRUE(is_protected(name)) << name;
  struct Case {
    std::string name;
    bool protect;
  };
  const Case cases[] = {{".GIT", true},        {".Env.Local", true},  {".env.", true},
                        {"CREDENTIALS", true}, {".gitignore", false}, {".environment", false},
                        {"env", false},        {"id_rsa.pub", false}, {".ssh", true},
                        {"notes.txt", false}};
  for (const Case& c : cases) EXPECT_EQ(is_protected(c.name), c.protect) << c.name;
}

}  // namespace
}  // namespace ksd::shell::jail
