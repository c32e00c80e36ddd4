#include "processes/records.h"

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"

namespace ksd::processes {

using kest::json::Json;
using kest::json::Strict;

namespace {

std::string b64(std::string_view bytes) { return kest::encoding::base64_encode(bytes); }

kest::Result<std::string> unb64(Strict& reader, std::string_view key) {
  auto text = TRY(reader.required<std::string>(key));
  auto bytes = kest::encoding::base64_decode(text);
  if (!bytes) return kest::fail("key \"" + reader.name_of(key) + "\" is not base64");
  return std::string(bytes->begin(), bytes->end());
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json terminal_json(const TerminalSize& size) {
  Json out = Json::object();
  out["rows"] = size.rows;
  out["columns"] = size.columns;
  return out;
}

kest::Result<TerminalSize> terminal_from(Strict& reader) {
  TerminalSize size;
  size.rows = TRY(reader.required<uint32_t>("rows"));
  size.columns = TRY(reader.required<uint32_t>("columns"));
  return size;
}

template <class Words>
int index_of(const Words& words, std::string_view word) {
  int i = 0;
  for (auto w : words) {
    if (w == word) return i;
    ++i;
  }
  return -1;
}

}  // namespace

Json to_json(const BashCommand& c) {
  Json out = Json::object();
  out["operation_id"] = c.operation_id;
  out["tree_id"] = c.tree_id;
  out["lease_id"] = c.lease_id;
  out["workspace_id"] = c.workspace_id;
  out["session_id"] = c.session_id;
  out["command_bytes"] = b64(c.command_bytes);
  out["command_sha256"] = c.command_sha256;
  out["source"] = c.source;
  out["cwd"] = c.cwd;
  out["root"] = c.root;
  out["initial_stdin"] = b64(c.initial_stdin);
  out["profile_id"] = c.profile_id;
  out["runtime_ids"] = c.runtime_ids;
  out["packages"] = c.packages;
  out["package_lock"] = optional_value(c.package_lock);
  out["deadline_unix_ms"] = c.deadline_unix_ms;
  out["max_runtime_ms"] = c.max_runtime_ms;
  out["excerpt_tail_bytes"] = c.excerpt_tail_bytes;
  out["terminal"] = c.terminal ? terminal_json(*c.terminal) : Json(nullptr);
  out["stdin_open"] = c.stdin_open;
  return out;
}

kest::Result<BashCommand> command_from_json(const Json& value) {
  auto r = TRY(Strict::object(value));
  BashCommand c;
  c.operation_id = TRY(r.required<std::string>("operation_id"));
  c.tree_id = TRY(r.required<std::string>("tree_id"));
  c.lease_id = TRY(r.required<std::string>("lease_id"));
  c.workspace_id = TRY(r.required<std::string>("workspace_id"));
  c.session_id = TRY(r.required<std::string>("session_id"));
  c.command_bytes = TRY(unb64(r, "command_bytes"));
  c.command_sha256 = TRY(r.required<std::string>("command_sha256"));
  c.source = TRY(r.required<std::string>("source"));
  c.cwd = TRY(r.required<std::string>("cwd"));
  c.root = TRY(r.required<std::string>("root"));
  c.initial_stdin = TRY(unb64(r, "initial_stdin"));
  c.profile_id = TRY(r.required<std::string>("profile_id"));
  c.runtime_ids = TRY(r.required<std::vector<std::string>>("runtime_ids"));
  c.packages = TRY(r.required<std::vector<std::string>>("packages"));
  c.package_lock = TRY(r.nullable<std::string>("package_lock"));
  c.deadline_unix_ms = TRY(r.required<int64_t>("deadline_unix_ms"));
  c.max_runtime_ms = TRY(r.required<uint64_t>("max_runtime_ms"));
  c.excerpt_tail_bytes = TRY(r.required<uint32_t>("excerpt_tail_bytes"));
  if (auto terminal = TRY(r.nullable<Strict>("terminal"))) {
    c.terminal = TRY(terminal_from(*terminal));
    TRY(terminal->finish());
  }
  c.stdin_open = TRY(r.required<bool>("stdin_open"));
  TRY(r.finish());
  return c;
}

std::string_view word(Phase phase) { return kPhaseWords[static_cast<int>(phase)]; }

std::optional<Phase> phase_from_word(std::string_view text) {
  int i = index_of(kPhaseWords, text);
  if (i < 0) return std::nullopt;
  return static_cast<Phase>(i);
}

Json to_json(const Snapshot& s) {
  Json out = Json::object();
  out["operation_id"] = s.operation_id;
  out["process_id"] = optional_value(s.process_id);
  out["phase"] = std::string(word(s.phase));
  out["cancel_requested"] = s.cancel_requested;
  out["command_sha256"] = s.command_sha256;
  out["daemon_sequence"] = s.daemon_sequence;
  out["acknowledged_sequence"] = s.acknowledged_sequence;
  return out;
}

kest::Result<Snapshot> snapshot_from_json(const Json& value) {
  auto r = TRY(Strict::object(value));
  Snapshot s;
  s.operation_id = TRY(r.required<std::string>("operation_id"));
  s.process_id = TRY(r.nullable<std::string>("process_id"));
  auto phase = TRY(r.required<std::string>("phase"));
  auto parsed = phase_from_word(phase);
  if (!parsed) return kest::fail("unknown phase \"" + phase + "\"");
  s.phase = *parsed;
  s.cancel_requested = TRY(r.required<bool>("cancel_requested"));
  s.command_sha256 = TRY(r.required<std::string>("command_sha256"));
  s.daemon_sequence = TRY(r.required<uint64_t>("daemon_sequence"));
  s.acknowledged_sequence = TRY(r.required<uint64_t>("acknowledged_sequence"));
  TRY(r.finish());
  return s;
}

Json to_json(const Fact& fact) {
  Json out = Json::object();
  out["type"] = std::string(kFactTypes[fact.index()]);
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, facts::Started>) {
          out["process_id"] = f.process_id;
          out["os_pid"] = f.os_pid;
        } else if constexpr (std::is_same_v<F, facts::Exited>) {
          out["exit_code"] = optional_value(f.exit_code);
          out["signal"] = optional_value(f.signal);
          out["reason"] = f.reason;
        } else if constexpr (std::is_same_v<F, facts::OutputClosed>) {
          out["incomplete"] = f.incomplete;
          out["excerpt"] = f.excerpt ? logs::to_json(*f.excerpt) : Json(nullptr);
        } else if constexpr (std::is_same_v<F, facts::NotStarted> || std::is_same_v<F, facts::OutcomeUnknown>) {
          out["reason"] = f.reason;
        }
      },
      fact);
  return out;
}

kest::Result<Fact> fact_from_json(const Json& value) {
  auto r = TRY(Strict::object(value));
  auto type = TRY(r.required<std::string>("type"));
  Fact fact;
  switch (index_of(kFactTypes, type)) {
    case 0:
      fact = facts::Prepared{};
      break;
    case 1: {
      facts::Started f;
      f.process_id = TRY(r.required<std::string>("process_id"));
      f.os_pid = TRY(r.required<int64_t>("os_pid"));
      fact = f;
      break;
    }
    case 2: {
      facts::Exited f;
      f.exit_code = TRY(r.nullable<int32_t>("exit_code"));
      f.signal = TRY(r.nullable<int32_t>("signal"));
      f.reason = TRY(r.required<std::string>("reason"));
      fact = f;
      break;
    }
    case 3: {
      facts::OutputClosed f;
      f.incomplete = TRY(r.required<bool>("incomplete"));
      if (auto excerpt = TRY(r.nullable<Json>("excerpt"))) f.excerpt = TRY(logs::excerpt_from_json(*excerpt, "excerpt"));
      fact = f;
      break;
    }
    case 4:
      fact = facts::NotStarted{TRY(r.required<std::string>("reason"))};
      break;
    case 5:
      fact = facts::OutcomeUnknown{TRY(r.required<std::string>("reason"))};
      break;
    default:
      return kest::fail("unknown variant \"" + type +
                        "\", expected one of \"prepared\", \"started\", \"exited\", \"output_closed\", "
                        "\"not_started\", \"outcome_unknown\"");
  }
  TRY(r.finish());
  return fact;
}

Json to_json(const InputAction& action) {
  Json out = Json::object();
  if (const auto* write = std::get_if<actions::Write>(&action)) {
    out["type"] = "write";
    out["bytes"] = b64(write->bytes);
    out["eof"] = write->eof;
  } else {
    const auto& resize = std::get<actions::Resize>(action);
    out["type"] = "resize";
    out["rows"] = resize.size.rows;
    out["columns"] = resize.size.columns;
  }
  return out;
}

kest::Result<InputAction> input_action_from_json(const Json& value) {
  auto r = TRY(Strict::object(value));
  auto type = TRY(r.required<std::string>("type"));
  InputAction action;
  if (type == "write") {
    actions::Write write;
    write.bytes = TRY(unb64(r, "bytes"));
    write.eof = TRY(r.required<bool>("eof"));
    action = std::move(write);
  } else if (type == "resize") {
    action = actions::Resize{TRY(terminal_from(r))};
  } else {
    return kest::fail("unknown variant \"" + type + "\", expected one of \"write\", \"resize\"");
  }
  TRY(r.finish());
  return action;
}

std::string_view word(InputState state) { return kInputStateWords[static_cast<int>(state)]; }

Json to_json(const Service& s) {
  Json out = Json::object();
  out["service_id"] = s.service_id;
  out["operation_id"] = s.operation_id;
  out["session_id"] = s.session_id;
  out["profile_id"] = s.profile_id;
  out["process_id"] = s.process_id;
  out["confirmed"] = s.confirmed;
  out["running"] = s.running;
  out["read_only"] = s.read_only;
  out["mutation_lane_released"] = s.mutation_lane_released;
  return out;
}

kest::Result<Service> service_from_json(const Json& value) {
  auto r = TRY(Strict::object(value));
  Service s;
  s.service_id = TRY(r.required<std::string>("service_id"));
  s.operation_id = TRY(r.required<std::string>("operation_id"));
  s.session_id = TRY(r.required<std::string>("session_id"));
  s.profile_id = TRY(r.required<std::string>("profile_id"));
  s.process_id = TRY(r.required<std::string>("process_id"));
  s.confirmed = TRY(r.required<bool>("confirmed"));
  s.running = TRY(r.required<bool>("running"));
  s.read_only = TRY(r.required<bool>("read_only"));
  s.mutation_lane_released = TRY(r.required<bool>("mutation_lane_released"));
  TRY(r.finish());
  return s;
}

Json to_json(const Controller& c) {
  Json out = Json::object();
  out["epoch"] = c.epoch;
  out["sequence_floor"] = c.sequence_floor;
  return out;
}

kest::Result<Controller> controller_from_json(const Json& value) {
  auto r = TRY(Strict::object(value));
  Controller c;
  c.epoch = TRY(r.required<int64_t>("epoch"));
  c.sequence_floor = TRY(r.required<int64_t>("sequence_floor"));
  TRY(r.finish());
  return c;
}

}  // namespace ksd::processes
