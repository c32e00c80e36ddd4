/*
 * Turns a pulled command into a prepared and started process, or into a refusal. admit() first
 * runs check(), which verifies digests, field numbers, identifiers and limits and builds the
 * BashCommand without changing any state. It then records the lease, looks the operation up in the
 * journal, and prepares and starts it through the manager if it is new. Field numbers are walked
 * before each decode, because a protobuf parser accepts unknown fields without an error. A launch
 * that fails while the operation is still in the prepared phase is written down as not started,
 * and admit() still returns true.
 */
#include "operation_transport/admission.h"

#include <algorithm>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "compute/codec.h"
#include "compute/digest.h"
#include "compute/wire.h"
#include "folder_runner/kept_root.h"
#include "kest/compute/v1/operation.pb.h"
#include "ksfs/codes.h"
#include "load/leases.h"
#include "processes/journal.h"

namespace ksd::operation_transport {

namespace v1 = kest::compute::v1;
using compute::wire::Reader;
using compute::wire::WireType;

namespace {

// The whole message is the code, so callers can compare it directly, as admit() does with
// "PROCESS_UNKNOWN". decode_error() gives a sentence instead.
kest::unexpected<kest::Error> code(std::string text) {
  return kest::fail(kest::Error::with_code(std::move(text)));
}

kest::unexpected<kest::Error> decode_error(std::string what) {
  return kest::fail(kest::Error("failed to decode Protobuf message: " + what));
}

// Skips the value of a field of `type`; false when it overruns.
bool skip(Reader& in, WireType type) {
  switch (type) {
    case WireType::Varint:
      return compute::wire::read_varint(in).has_value();
    case WireType::SixtyFourBit:
      if (in.remaining() < 8) return false;
      in.p += 8;
      return true;
    case WireType::ThirtyTwoBit:
      if (in.remaining() < 4) return false;
      in.p += 4;
      return true;
    case WireType::LengthDelimited: {
      auto length = compute::wire::read_varint(in);
      // The length is compared with what remains before `p` moves. A length of 5 with one byte
      // left fails here, where adding first would put `p` beyond the end.
      if (!length || *length > in.remaining()) return false;
      in.p += *length;
      return true;
    }
    // Groups end up here, though walk() has refused them before it calls skip().
    default:
      return false;
  }
}

// Reads a key and then its value until the bytes run out, so an empty message passes and a
// repeated field is checked at each occurrence. It judges field numbers, not whether a known field
// has its expected wire type; fields 11 and 12 of a nested walk are the exception.
kest::Result<void> walk(std::string_view bytes, uint32_t highest, bool nested) {
  Reader in{reinterpret_cast<const uint8_t*>(bytes.data()),
            reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
  while (in.remaining() > 0) {
    // read_key may move `in` before it fails, so this copy keeps the start of the key for the
    // error text.
    const Reader at = in;
    compute::wire::Key key{};
    if (!compute::wire::read_key(in, key)) return decode_error(compute::wire::key_error(at));
    if (key.type == WireType::StartGroup || key.type == WireType::EndGroup || key.number > highest)
      return code("FEATURE_UNAVAILABLE");
    // The inner walk passes `nested` as false, so it goes one level deep. The BashAction walk also
    // passes false, which leaves its own fields 11 and 12 as ordinary fields.
    if (nested && (key.number == 11 || key.number == 12)) {
      // A parser would put a known number with the wrong wire type among the unknown fields, and
      // the budget would seem absent. The bytes 58 01 are such a case: 0x58 is 11 * 8 + 0, field
      // 11 as a varint.
      if (key.type != WireType::LengthDelimited) return code("MALFORMED_ACTION");
      auto length = compute::wire::read_varint(in);
      if (!length || *length > in.remaining()) return code("MALFORMED_ACTION");
      const std::string_view inner(reinterpret_cast<const char*>(in.p), *length);
      TRY(walk(inner, key.number == 11 ? 4 : 2, false));
      in.p += *length;
      continue;
    }
    if (!skip(in, key.type)) return decode_error("unexpected end of field " + std::to_string(key.number));
  }
  return {};
}

// Parses an identifier as a UUID that is not nil.
kest::Result<void> identifier(std::string_view field, const std::string& text) {
  // Text that does not parse is reported with the name of its field, while a well-formed nil UUID
  // gets the bare code.
  auto id = kest::encoding::Uuid::parse(text);
  if (!id) return kest::fail(kest::Error("invalid UUID in " + std::string(field)));
  if (*id == kest::encoding::Uuid()) return code("MALFORMED_ACTION");
  return {};
}

// Empty text counts as space, because the loop does not run. The package check relies on this to
// refuse an empty name together with a blank one.
bool is_space(const std::string& text) {
  // Unicode white space as UTF-8: ASCII spaces, NEL, NBSP, and the U+1680, U+2000..200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000 forms.
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
      continue;
    }
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut off at the
    // end matches none of the forms below.
    auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) {
      i += 2;
      continue;
    }
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) {
      i += 3;
      continue;
    }
    if (c == 0xe2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) {
      i += 3;
      continue;
    }
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) {
      i += 3;
      continue;
    }
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

// Points into the kProfiles table, so the caller does not own the row; null means that no profile
// has this id.
const processes::ProfileRow* profile_row(std::string_view id) {
  for (const auto& row : processes::kProfiles)
    if (row.id == id) return &row;
  return nullptr;
}

egress::Network closed_network() { return egress::Network{}; }

// What admission checks and builds before anything changes.
kest::Result<processes::BashCommand> check(const AdmissionRequest& request) {
  // The size is bounded before the payload is hashed or decoded. The limit is 1,179,648 bytes,
  // which leaves 131,072 beyond the largest source of 1,048,576 for stdin (65,536 at most) and the
  // other fields.
  if (request.attempt_epoch < 1 || request.command_payload.empty() ||
      request.command_payload.size() > kMaxCommandBytes)
    return code("MALFORMED_ACTION");
  // The digest covers the exact bytes received, so it must be compared before anything is read
  // from them.
  if (!compute::digest_matches(compute::Domain::NodeCommand, request.command_payload, request.command_digest))
    return code("DIGEST_MISMATCH");
  TRY(known_fields(request.command_payload, 14, true));
  auto admitted = TRY(compute::decode<v1::AdmittedNodeCommand>(request.command_payload));
  // A matching digest shows that the bytes are intact, not that they belong here; this ties them
  // to the operation and the node of the request.
  if (admitted.operation_id() != request.operation_id || admitted.node_id() != request.node_id ||
      admitted.binding_version() < 1)
    return code("BINDING_CONFLICT");
  TRY(identifier("operation_id", admitted.operation_id()));
  TRY(identifier("workspace_id", admitted.workspace_id()));
  TRY(identifier("session_id", admitted.session_id()));
  TRY(identifier("turn_id", admitted.turn_id()));
  TRY(identifier("node_id", admitted.node_id()));
  TRY(identifier("working_tree_id", admitted.working_tree_id()));
  TRY(identifier("compute_lease_id", admitted.compute_lease_id()));
  // Checked before the action is decoded, since the lines below read the payload as version 1.
  if (admitted.action_version() != 1) return code("FEATURE_UNAVAILABLE");
  // The inner payload has a digest of its own under the Bash domain, separate from the one over
  // the whole command.
  if (!compute::digest_matches(compute::Domain::Bash, admitted.action_payload(), admitted.call_sha256()))
    return code("DIGEST_MISMATCH");
  TRY(known_fields(admitted.action_payload(), 17, false));
  auto action = TRY(compute::decode<v1::BashAction>(admitted.action_payload()));

  // Packages and the lock.
  if (size_t(action.packages_size()) > kMaxPackages) return code("MALFORMED_ACTION");
  for (const auto& package : action.packages())
    if (package.size() > kMaxPackageBytes || is_space(package) || package.find('\n') != std::string::npos ||
        package.find('\0') != std::string::npos)
      return code("MALFORMED_ACTION");
  const bool locked = !action.package_lock().empty();
  if (locked && !kest::encoding::is_lower_hex(action.package_lock(), 64)) return code("MALFORMED_ACTION");
  if (locked && action.packages_size() > 0) return code("MALFORMED_ACTION");
  // A lock together with packages was refused just above, so one command either solves packages or
  // runs with a finished lock.
  const bool solve = action.packages_size() > 0 && !locked;
  if (solve) {
    // A solve carries packages and nothing to run. Packages {"numpy"} with the source "echo hi" is
    // refused here, and a command with neither packages nor source is refused in the branch below.
    if (!action.source().empty() || !action.stdin().empty() || action.stdin_open() || action.pty() ||
        action.runtime_ids_size() > 0)
      return code("MALFORMED_ACTION");
  } else if (action.source().empty() || action.source().size() > kMaxSourceBytes) {
    return code("MALFORMED_ACTION");
  }
  // Both ends of each range are allowed. An unset resource class is 0 and is refused, while an
  // unset access, also 0, is accepted below.
  if (action.source().find('\0') != std::string::npos || action.initial_yield_ms() < 0 ||
      action.initial_yield_ms() > 1000 || action.resource_class() < 1 || action.resource_class() > 3)
    return code("MALFORMED_ACTION");
  if (action.stdin().size() > kMaxStdinBytes || action.access() < 0 || action.access() > 2)
    return code("MALFORMED_ACTION");

  // The profile.
  std::string profile = action.profile_id();
  // Access 2 picks the read-only profile; 0 and 1 both pick the writable one.
  if (profile.empty()) profile = action.access() == 2 ? "workspace.readonly.v1" : "workspace.writable.v1";
  const auto* row = profile_row(profile);
  if (!row) return code("FEATURE_UNAVAILABLE");
  // The profile is compared after the default is filled in, so the admitted command must spell out
  // its profile even when the action leaves it empty.
  if (profile != admitted.profile_id()) return code("BINDING_CONFLICT");
  // Access 0 states no wish and skips this test. Access 1 with a read-only row gives false against
  // true, a conflict.
  if ((action.access() == 1 || action.access() == 2) && (action.access() == 2) != row->read_only)
    return code("BINDING_CONFLICT");
  if (size_t(action.runtime_ids_size()) > kMaxRuntimeIds) return code("MALFORMED_ACTION");
  // An agent's own runtime must come first; other runtimes may follow it.
  for (const auto& [agent, runtime] : kAgentProfiles)
    if (profile == agent && (action.runtime_ids_size() == 0 || action.runtime_ids(0) != runtime ||
                             action.stdin_open() || action.pty() || action.cwd() != "/workspace"))
      return code("MALFORMED_ACTION");
  if (profile == "runtime-setup.chromium.v1" &&
      (!action.stdin().empty() || action.stdin_open() || action.pty() || action.runtime_ids_size() > 0 ||
       action.cwd() != "/workspace"))
    return code("MALFORMED_ACTION");
  for (int i = 0; i < action.runtime_ids_size(); ++i) {
    const std::string& id = action.runtime_ids(i);
    if (std::find(std::begin(kRuntimeIds), std::end(kRuntimeIds), id) == std::end(kRuntimeIds))
      return code("FEATURE_UNAVAILABLE");
    // Searches the entries before `i`, where the end of that range means not found. For
    // {"node.v1", "node.v1"} the second round finds index 0 and refuses.
    if (std::find(action.runtime_ids().begin(), action.runtime_ids().begin() + i, id) !=
        action.runtime_ids().begin() + i)
      return code("MALFORMED_ACTION");
  }

  // The terminal.
  std::optional<processes::TerminalSize> terminal;
  if (action.pty()) {
    uint32_t rows = action.terminal_rows(), columns = action.terminal_columns();
    // The default applies when both are 0. Rows 0 with columns 100 keeps its 0 and fails the range
    // check.
    if (rows == 0 && columns == 0) rows = 24, columns = 80;
    if (rows < 1 || rows > 1000 || columns < 1 || columns > 1000) return code("MALFORMED_ACTION");
    terminal = processes::TerminalSize{rows, columns};
  } else if (action.terminal_rows() != 0 || action.terminal_columns() != 0) {
    return code("MALFORMED_ACTION");
  }

  // The working folder, never a protected name.
  const std::string& cwd = action.cwd();
  std::string relative;
  if (cwd.find('\\') != std::string::npos) return code("MALFORMED_ACTION");
  if (cwd != "/workspace") {
    // "/workspace/" is 11 characters long, so the bare prefix is refused and "/workspace/src"
    // becomes "src". Plain "/workspace" leaves `relative` empty.
    if (cwd.size() <= 11 || !cwd.starts_with("/workspace/") || cwd.size() > kMaxCwdBytes)
      return code("MALFORMED_ACTION");
    relative = cwd.substr(11);
    // Path components are judged here, which is where ".." and names such as ".git" are refused.
    TRY(ksfs::command_path(relative));
  }

  // The budget and the deadline.
  if (!admitted.has_budget()) return code("MALFORMED_ACTION");
  const auto& budget = admitted.budget();
  if (budget.wall_time_ms() < 1 || budget.wall_time_ms() > kMaxWallTimeMs) return code("MALFORMED_ACTION");
  // The field walk lets these two through, so a command that sets them is refused here and not run
  // with its limit ignored.
  if (budget.memory_bytes() != 0 || budget.processes() != 0) return code("FEATURE_UNAVAILABLE");
  if (!admitted.has_deadline()) return code("MALFORMED_ACTION");
  const auto& deadline = admitted.deadline();
  if (deadline.seconds() < 1 || deadline.nanos() > 999'999'999) return code("MALFORMED_ACTION");
  int64_t deadline_ms = 0;
  // Checked arithmetic, since the seconds come from the message and may be near the int64 limit.
  // The nanoseconds are cut to whole milliseconds: 5 s and 1,999,999 ns give 5001 ms.
  if (__builtin_mul_overflow(deadline.seconds(), int64_t(1000), &deadline_ms) ||
      __builtin_add_overflow(deadline_ms, int64_t(deadline.nanos() / 1'000'000), &deadline_ms))
    return code("MALFORMED_ACTION");

  processes::BashCommand command;
  command.operation_id = admitted.operation_id();
  command.tree_id = admitted.working_tree_id();
  command.lease_id = admitted.compute_lease_id();
  command.workspace_id = admitted.workspace_id();
  command.session_id = admitted.session_id();
  // Keeps the received bytes rather than a new encoding, because the digest stored beside them was
  // computed over exactly these.
  command.command_bytes = request.command_payload;
  command.command_sha256 = kest::encoding::hex(std::span(
      reinterpret_cast<const uint8_t*>(request.command_digest.data()), request.command_digest.size()));
  command.source = action.source();
  command.cwd = relative;
  command.root = request.filesystem_dir.string();
  command.initial_stdin = action.stdin();
  command.profile_id = profile;
  command.runtime_ids = {action.runtime_ids().begin(), action.runtime_ids().end()};
  command.packages = {action.packages().begin(), action.packages().end()};
  if (locked) command.package_lock = action.package_lock();
  command.deadline_unix_ms = deadline_ms;
  command.max_runtime_ms = static_cast<uint64_t>(budget.wall_time_ms());
  command.excerpt_tail_bytes = action.excerpt_tail_bytes();
  command.terminal = terminal;
  // A terminal implies open stdin, whether or not the action asks for it.
  command.stdin_open = action.stdin_open() || action.pty();
  return command;
}

}  // namespace

kest::Result<void> known_fields(std::string_view bytes, uint32_t highest, bool nested) {
  return walk(bytes, highest, nested);
}

kest::Result<bool> admit(Custody& custody, const AdmissionRequest& request, Instant now) {
  auto& manager = custody.manager;
  const processes::BashCommand command = TRY(check(request));
  // Runs for a re-delivered command as well, since it comes before the journal lookup.
  load::held().hold(command.lease_id, command.tree_id, now);

  // A re-delivered command is recognised by its digest before anything is bound.
  if (auto known = processes::snapshot(manager.journal(), command.operation_id)) {
    // The digests are compared before the relay is touched, so a different command under the same
    // id cannot take over the binding of the first.
    if (known->command_sha256 != command.command_sha256) return code("OPERATION_CHANGED");
    // A re-delivery may carry a new attempt epoch, so the binding is renewed although nothing is
    // started again.
    if (processes::relayed(command.runtime_ids))
      manager.relay().bind(command.operation_id, request.attempt_epoch, command.workspace_id);
    return false;
  } else if (known.error().message() != "PROCESS_UNKNOWN") {
    // Only "PROCESS_UNKNOWN" means a new operation. Going on after another journal error could
    // start a command that is already recorded.
    return kest::fail(known.error());
  }
  if (processes::relayed(command.runtime_ids))
    manager.relay().bind(command.operation_id, request.attempt_epoch, command.workspace_id);
  // Tested after the lookup, so a command that is already known is still acknowledged when its
  // lease has run out.
  if (request.lease_left <= std::chrono::nanoseconds::zero()) return code("LEASE_EXPIRED");

  // A tree failure is kept and not returned at once, because the operation must first be prepared
  // before it can be closed with the reason.
  std::optional<kest::Error> tree_failure;
  std::optional<folder_runner::KeptRoot> tree;
  if (auto kept = folder_runner::kept_root(request.filesystem_dir, command.tree_id); !kept)
    tree_failure = kept.error();
  else if (!*kept)
    tree_failure = kest::Error::with_code("WORKING_TREE_MISSING");
  else
    tree = std::move(**kept);

  // The lease is counted from the moment the pull was sent, so the time the reply took is charged
  // to it: 60,000 ms granted and 250 ms elapsed leave 59,750 ms. A negative rest becomes zero.
  auto lease =
      std::chrono::milliseconds(static_cast<int64_t>(request.lease_duration_ms)) - (now - request.pull_sent);
  if (lease < std::chrono::nanoseconds::zero()) lease = std::chrono::nanoseconds::zero();
  const auto process_lease = std::chrono::duration_cast<std::chrono::nanoseconds>(lease);

  if (tree_failure) {
    TRY(manager.prepare(command, process_lease));
    TRY(manager.fail_unlaunched(command.operation_id, ksfs::error_code(*tree_failure)));
    return true;
  }
  // The operation must be prepared before its networks can be set by id, and both are set before
  // start() launches it.
  TRY(manager.prepare(command, process_lease));
  TRY(manager.network(command.operation_id, request.network.value_or(closed_network())));
  if (request.agent_network) TRY(manager.agent_network(command.operation_id, *request.agent_network));
  // The root descriptor and the tree lock are handed over here, so `tree` must not be used after
  // this line.
  auto started = manager.start(command.operation_id, std::move(tree->root_fd), std::move(tree->tree_lock));
  if (started) return true;
  // The recorded phase tells how far a failed start got. If it is still prepared, the operation is
  // closed as not started; in a later phase a process may exist, so the error goes to the caller.
  auto again = TRY(processes::snapshot(manager.journal(), command.operation_id));
  if (again.phase != processes::Phase::prepared) return kest::fail(started.error());
  TRY(manager.fail_unlaunched(command.operation_id, ksfs::error_code(started.error())));
  return true;
}

}  // namespace ksd::operation_transport
