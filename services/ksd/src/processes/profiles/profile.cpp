/*
 * Moves an execution profile between its C++ value, its JSON text and the jail's run profile, and
 * looks runtime kinds up in the kRuntimeKinds table. serialize and parse are the text ends of
 * to_json and from_json, and both directions must name the same keys, because the strict reader
 * refuses a key it does not know. The egress URL stays out of both, so a profile read from JSON
 * needs it set before run_profile can pass it on.
 */
#include "processes/profiles/profile.h"

namespace ksd::processes::profiles {

using kest::json::Json;
using kest::json::Strict;

// A value without a row gives an empty word, which kind_from_word turns into nullopt, so a grant
// of such a kind could be written but not read back.
std::string_view word(RuntimeKind kind) {
  for (const auto& row : kRuntimeKinds)
    if (row.kind == kind) return row.word;
  return "";
}

std::string_view runtime_id(RuntimeKind kind) {
  for (const auto& row : kRuntimeKinds)
    if (row.kind == kind) return row.runtime_id;
  return "";
}

// The table's numbers start at 1, so 0 means that the kind has no row.
int wire_number(RuntimeKind kind) {
  for (const auto& row : kRuntimeKinds)
    if (row.kind == kind) return row.wire;
  return 0;
}

std::optional<RuntimeKind> kind_from_word(std::string_view text) {
  for (const auto& row : kRuntimeKinds)
    if (row.word == text) return row.kind;
  return std::nullopt;
}

std::optional<RuntimeKind> kind_from_runtime_id(std::string_view id) {
  for (const auto& row : kRuntimeKinds)
    if (row.runtime_id == id) return row.kind;
  return std::nullopt;
}

Json to_json(const RuntimeGrant& grant) {
  Json out = Json::object();
  out["root"] = grant.root;
  out["bin"] = grant.bin;
  out["kind"] = std::string(word(grant.kind));
  return out;
}

// The name places the grant in error messages, as in runtimes[1] for the second of the list. The
// root and bin are read as plain strings, with no look at the disk, and may be empty.
kest::Result<RuntimeGrant> runtime_grant_from_json(const Json& value, std::string name) {
  auto reader = TRY(Strict::object(value, std::move(name)));
  RuntimeGrant grant;
  grant.root = TRY(reader.required<std::string>("root"));
  grant.bin = TRY(reader.required<std::string>("bin"));
  auto kind = TRY(reader.required<std::string>("kind"));
  auto parsed = kind_from_word(kind);
  if (!parsed) return kest::fail("unknown runtime kind \"" + kind + "\" in " + reader.name_of("kind"));
  grant.kind = *parsed;
  // This comes after the last read, so that a key still unread at this point counts as unknown.
  TRY(reader.finish());
  return grant;
}

namespace {

Json optional_grant(const std::optional<RuntimeGrant>& grant) { return grant ? to_json(*grant) : Json(nullptr); }

// A missing key and a null both give an empty optional; a value that is present must be a complete
// grant, or its error is passed on.
kest::Result<std::optional<RuntimeGrant>> read_optional_grant(Strict& reader, std::string_view key) {
  auto value = TRY(reader.nullable<Json>(key));
  if (!value) return std::optional<RuntimeGrant>();
  return std::optional<RuntimeGrant>(TRY(runtime_grant_from_json(*value, reader.name_of(key))));
}

}  // namespace

Json to_json(const Profile& profile) {
  Json out = Json::object();
  out["read_only"] = profile.read_only;
  out["loopback"] = profile.loopback;
  out["local_development"] = profile.local_development;
  Json runtimes = Json::array();
  for (const auto& grant : profile.runtimes) runtimes.push_back(to_json(grant));
  out["runtimes"] = std::move(runtimes);
  out["blender"] = optional_grant(profile.blender);
  out["chromium_gpu_cache"] = profile.chromium_gpu_cache ? Json(*profile.chromium_gpu_cache) : Json(nullptr);
  out["runtime_setup"] = profile.runtime_setup;
  if (profile.packages) {
    Json packages = Json::object();
    packages["lock"] = profile.packages->lock;
    packages["bin"] = profile.packages->bin;
    packages["roots"] = profile.packages->roots;
    packages["ffmpeg"] = profile.packages->ffmpeg;
    out["packages"] = std::move(packages);
  } else {
    out["packages"] = nullptr;
  }
  out["native_agent"] = optional_grant(profile.native_agent);
  // An empty list is written as [] and stays apart from null, which stands for no list given.
  out["ports"] = profile.ports ? Json(*profile.ports) : Json(nullptr);
  out["toolbox"] = profile.toolbox ? Json(*profile.toolbox) : Json(nullptr);
  return out;
}

kest::Result<std::string> serialize(const Profile& profile) { return kest::json::dump(to_json(profile)); }

kest::Result<Profile> from_json(const Json& value) {
  auto reader = TRY(Strict::object(value));
  Profile profile;
  profile.read_only = TRY(reader.required<bool>("read_only"));
  profile.loopback = TRY(reader.required<bool>("loopback"));
  profile.local_development = TRY(reader.required<bool>("local_development"));
  auto runtimes = TRY(reader.required<std::vector<Json>>("runtimes"));
  for (size_t i = 0; i < runtimes.size(); ++i)
    profile.runtimes.push_back(TRY(runtime_grant_from_json(runtimes[i], "runtimes[" + std::to_string(i) + "]")));
  profile.blender = TRY(read_optional_grant(reader, "blender"));
  profile.chromium_gpu_cache = TRY(reader.nullable<std::string>("chromium_gpu_cache"));
  profile.runtime_setup = TRY(reader.required<bool>("runtime_setup"));
  if (auto packages = TRY(reader.nullable<Strict>("packages"))) {
    PackagesGrant grant;
    grant.lock = TRY(packages->required<std::string>("lock"));
    grant.bin = TRY(packages->required<std::vector<std::string>>("bin"));
    grant.roots = TRY(packages->required<std::vector<std::string>>("roots"));
    grant.ffmpeg = TRY(packages->required<bool>("ffmpeg"));
    // The nested object has its own reader, so its unknown keys are refused here and not by the
    // finish of the outer one.
    TRY(packages->finish());
    profile.packages = std::move(grant);
  }
  profile.native_agent = TRY(read_optional_grant(reader, "native_agent"));
  profile.ports = TRY(reader.nullable<std::vector<uint16_t>>("ports"));
  profile.toolbox = TRY(reader.nullable<std::string>("toolbox"));
  TRY(reader.finish());
  return profile;
}

kest::Result<Profile> parse(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  return from_json(value);
}

// The members loopback, local_development and runtime_setup, and the lock and ffmpeg of the
// packages, are not read here, so setting them alone changes nothing in the result.
shell::jail::RunProfile run_profile(std::string name, const Profile& profile) {
  shell::jail::RunProfile run;
  run.name = std::move(name);
  run.egress_url = profile.egress_url;
  run.read_only_workspace = profile.read_only;
  if (profile.ports) run.loopback_ports = *profile.ports;
  if (profile.toolbox) run.toolbox = *profile.toolbox;
  // Empty paths are skipped. A grant that RuntimeInstallation made for an agent has the program as
  // its root: /opt/tools/codex becomes readable and its folder /opt/tools executable.
  auto grant = [&](const RuntimeGrant& g) {
    if (!g.root.empty()) run.readable.emplace_back(g.root);
    if (!g.bin.empty()) run.executable.emplace_back(g.bin);
  };
  for (const auto& g : profile.runtimes) grant(g);
  if (profile.blender) grant(*profile.blender);
  if (profile.native_agent) grant(*profile.native_agent);
  if (profile.chromium_gpu_cache) run.readable.emplace_back(*profile.chromium_gpu_cache);
  // The two lists stay separate: a conda environment appears as its whole folder to read and as
  // its bin folder to run.
  if (profile.packages) {
    for (const auto& root : profile.packages->roots) run.readable.emplace_back(root);
    for (const auto& bin : profile.packages->bin) run.executable.emplace_back(bin);
  }
  return run;
}

}  // namespace ksd::processes::profiles
