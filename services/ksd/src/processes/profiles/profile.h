// The execution profile of a command: what its confined run may read, run and reach
// beyond its workspace, as a JSON record whose bytes stay the same between versions,
// and its one mapping onto the jail's run profile. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "jail/jail.h"

namespace ksd::processes::profiles {

enum class RuntimeKind { node, blender, ks, chromium, cuda, claude_code, codex };

// Each kind with its JSON word, the one runtime id it accepts and the number the
// hello gives it.
struct RuntimeKindRow {
  RuntimeKind kind;
  std::string_view word;
  std::string_view runtime_id;
  int wire;
};
inline constexpr RuntimeKindRow kRuntimeKinds[] = {
    {RuntimeKind::node, "node", "node.v1", 1},
    {RuntimeKind::blender, "blender", "blender.v1", 2},
    {RuntimeKind::ks, "ks", "ks.v1", 3},
    {RuntimeKind::chromium, "chromium", "chromium.v1", 4},
    {RuntimeKind::cuda, "cuda", "cuda.v1", 5},
    {RuntimeKind::claude_code, "claude_code", "claude-code.v1", 6},
    {RuntimeKind::codex, "codex", "codex.v1", 7},
};

std::string_view word(RuntimeKind kind);
std::string_view runtime_id(RuntimeKind kind);
// The kind's number on the wire (RuntimeKind of kest.compute.v1).
int wire_number(RuntimeKind kind);
// The kind of a JSON word ("claude_code"), or nullopt.
std::optional<RuntimeKind> kind_from_word(std::string_view word);
// The kind whose runtime id this is ("codex.v1"), or nullopt.
std::optional<RuntimeKind> kind_from_runtime_id(std::string_view id);

// One runtime granted to a command: its folder, the folder of its programs and its kind.
struct RuntimeGrant {
  std::string root;
  std::string bin;
  RuntimeKind kind = RuntimeKind::node;
  friend bool operator==(const RuntimeGrant&, const RuntimeGrant&) = default;
};

// A package environment granted to a command.
struct PackagesGrant {
  std::string lock;               // the lock name
  std::vector<std::string> bin;   // folders whose programs the command may run
  std::vector<std::string> roots; // folders it may read
  bool ffmpeg = false;
  friend bool operator==(const PackagesGrant&, const PackagesGrant&) = default;
};

struct Profile {
  bool read_only = false;
  bool loopback = false;
  bool local_development = false;
  std::vector<RuntimeGrant> runtimes;
  std::optional<RuntimeGrant> blender;
  std::optional<std::string> chromium_gpu_cache;  // a folder
  bool runtime_setup = false;
  std::optional<PackagesGrant> packages;
  std::optional<RuntimeGrant> native_agent;
  std::optional<std::vector<uint16_t>> ports;     // loopback ports the run may connect to
  std::optional<std::string> toolbox;             // the toolbox folder
  // The run's egress proxy URL with its credential: never part of the JSON form.
  std::optional<std::string> egress_url;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The eleven members in their fixed order; absent optionals are written as null.
kest::json::Json to_json(const Profile& profile);
kest::Result<std::string> serialize(const Profile& profile);
// The strict reader: unknown keys, wrong types and unknown kinds are refused; a
// missing or null optional member reads as absent. The egress URL stays absent.
kest::Result<Profile> from_json(const kest::json::Json& value);
kest::Result<Profile> parse(std::string_view text);

kest::json::Json to_json(const RuntimeGrant& grant);
kest::Result<RuntimeGrant> runtime_grant_from_json(const kest::json::Json& value, std::string name);

// The jail's view of a profile: the toolbox, runtime, agent and package folders
// readable, their program folders executable, the workspace read-only for a
// read-only profile, the loopback ports and the egress URL. `loopback` alone
// grants nothing.
shell::jail::RunProfile run_profile(std::string name, const Profile& profile);

}  // namespace ksd::processes::profiles
