// The execution profile's JSON form and its mapping onto the jail.
#include "processes/profiles/profile.h"

#include <gtest/gtest.h>

namespace ksd::processes::profiles {
namespace {

TEST(Profile, DefaultBytes) {
  EXPECT_EQ(serialize(Profile{}).value(),
            R"({"read_only":false,"loopback":false,"local_development":false,"runtimes":[],"blender":null,)"
            R"("chromium_gpu_cache":null,"runtime_setup":false,"packages":null,"native_agent":null,"ports":null,)"
            R"("toolbox":null})");
}

TEST(Profile, RoundTripKeepsEverythingButTheEgressUrl) {
  Profile p;
  p.read_only = true;
  p.runtimes = {{"/rt/node", "/rt/node/bin", RuntimeKind::node}};
  p.blender = RuntimeGrant{"/rt/b", "/rt/b/bin", RuntimeKind::blender};
  p.chromium_gpu_cache = "/cache";
  p.packages = PackagesGrant{"lock", {"/env/bin"}, {"/env"}, true};
  p.native_agent = RuntimeGrant{"/agent/codex", "/agent", RuntimeKind::codex};
  p.ports = std::vector<uint16_t>{8080};
  p.toolbox = "/toolbox";
  p.egress_url = "http://kest:secret@127.0.0.1:1";
  auto text = serialize(p).value();
  EXPECT_EQ(text.find("secret"), std::string::npos);
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().chain();
  p.egress_url.reset();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(serialize(*back).value(), text);
}

TEST(Profile, StrictReader) {
  auto base = to_json(Profile{});
  auto with = [&](const char* key, kest::json::Json value) {
    auto v = base;
    v[key] = std::move(value);
    return from_json(v);
  };
  EXPECT_FALSE(with("extra", 1));
  EXPECT_FALSE(with("read_only", 1));
  EXPECT_FALSE(with("blender", kest::json::Json::parse(R"({"root":"/r","bin":"/b","kind":"python"})")));
  EXPECT_FALSE(with("ports", kest::json::Json::parse("[70000]")));
  // Absent optional members read as absent.
  auto v = base;
  v.erase("toolbox");
  EXPECT_TRUE(from_json(v));
}

TEST(Profile, KindTable) {
  for (const auto& row : kRuntimeKinds) {
    EXPECT_EQ(kind_from_word(row.word), row.kind);
    EXPECT_EQ(kind_from_runtime_id(row.runtime_id), row.kind);
    EXPECT_EQ(word(row.kind), row.word);
    EXPECT_EQ(runtime_id(row.kind), row.runtime_id);
  }
  EXPECT_FALSE(kind_from_word("claude-code"));
}

TEST(Profile, RunProfileGrantsFolders) {
  Profile p;
  p.toolbox = "/toolbox";
  p.runtimes = {{"/rt/node", "/rt/node/bin", RuntimeKind::node}};
  p.native_agent = RuntimeGrant{"/agent/claude", "/agent", RuntimeKind::claude_code};
  p.packages = PackagesGrant{"lock", {"/env/bin"}, {"/env"}, false};
  p.egress_url = "http://kest:c@127.0.0.1:9";
  auto run = run_profile("workspace.writable.v1", p);
  EXPECT_EQ(run.name, "workspace.writable.v1");
  EXPECT_EQ(run.toolbox, std::filesystem::path("/toolbox"));
  EXPECT_EQ(run.egress_url, p.egress_url);
  using Paths = std::vector<std::filesystem::path>;
  EXPECT_EQ(run.readable, (Paths{"/rt/node", "/agent/claude", "/env"}));
  EXPECT_EQ(run.executable, (Paths{"/rt/node/bin", "/agent", "/env/bin"}));
  EXPECT_FALSE(run.read_only_workspace);
  EXPECT_TRUE(run.loopback_ports.empty());
}

TEST(Profile, RunProfileCarriesTheReadOnlyWorkspaceAndPorts) {
  Profile p;
  p.read_only = true;
  p.ports = std::vector<uint16_t>{8080, 9229};
  auto run = run_profile("workspace.readonly.v1", p);
  EXPECT_TRUE(run.read_only_workspace);
  EXPECT_EQ(run.loopback_ports, (std::vector<uint16_t>{8080, 9229}));
  EXPECT_FALSE(run.egress_url);
  // The loopback flag by itself reaches no port.
  Profile flag;
  flag.loopback = true;
  EXPECT_TRUE(run_profile("workspace.writable.v1", flag).loopback_ports.empty());
}

}  // namespace
}  // namespace ksd::processes::profiles
