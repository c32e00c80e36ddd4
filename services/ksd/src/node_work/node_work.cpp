/*
 * Tracks working-tree commands from their arrival until the gateway has accepted their results. A
 * command passes through accepted, then start; its routine stores a result under its serial,
 * finished moves that into the slot, heartbeat reports it and the next accepted frees the slot.
 * Stopped routines that may still block wait in leaving_, and hold back a successor on the same
 * tree. Only the result map is locked, so calls on one NodeWork must not overlap.
 */
#include "node_work/node_work.h"

#include <set>

#include "base/async/timer.h"
#include "log/line.h"

namespace ksd::node_work {

// Results of routines that have ended, by serial, filled from the routines' threads.
struct NodeWork::Ended {
  std::mutex mutex;
  std::map<uint64_t, v1::WorkingTreeResult> results;
};

namespace {

compute::GatewayStatus failed_precondition(std::string message) {
  return compute::GatewayStatus{grpc::StatusCode::FAILED_PRECONDITION, std::move(message), {}};
}

}  // namespace

// Picks the key under which commands exclude each other. The command's own tree id wins, then the
// id inside its action; a prepare that names no tree falls back to the command id and so gets a
// lane of its own.
std::string tree_key(const v1::WorkingTreeCommand& command) {
  if (!command.working_tree_id().empty()) return command.working_tree_id();
  switch (command.action_case()) {
    case v1::WorkingTreeCommand::kRelease:
      return command.release();
    case v1::WorkingTreeCommand::kFileOperation:
      return command.file_operation().working_tree_id();
    case v1::WorkingTreeCommand::kExecute:
      return command.execute().working_tree_id();
    case v1::WorkingTreeCommand::kSync:
      return command.sync().working_tree_id();
    case v1::WorkingTreeCommand::kDrain:
      return command.drain().working_tree_id();
    case v1::WorkingTreeCommand::kPrepare:
      return command.prepare().working_tree_id().empty() ? command.id() : command.prepare().working_tree_id();
    default:
      return command.id();
  }
}

// The result store is shared with the routines, so one that ends late writes to memory that still
// exists even after this object is gone.
NodeWork::NodeWork(bool lease_lanes, kest::async::Executor executor, std::function<void()> notify)
    : lease_lanes_(lease_lanes),
      executor_(std::move(executor)),
      notify_(std::move(notify)),
      ended_(std::make_shared<Ended>()) {}

NodeWork::~NodeWork() {
  // Each routine is told to stop before its slot is destroyed; those in leaving_ were already told
  // when they went there.
  for (auto& [key, slot] : slots_) slot.stop->stop();
  slots_.clear();
  leaving_.clear();
}

// Only one heartbeat may be unanswered, and accepted clears that mark. A finished result goes
// first, then a woken slot, then a plain report. Draining holds back only the plain report, so
// results still get out.
std::optional<v1::NodeHeartbeat> NodeWork::heartbeat(int64_t generation, bool draining) {
  if (awaiting_) return std::nullopt;
  Slot* chosen = nullptr;
  for (auto& [key, slot] : slots_)
    if (slot.result) {
      chosen = &slot;
      break;
    }
  if (!chosen)
    for (auto& [key, slot] : slots_)
      if (slot.woken) {
        chosen = &slot;
        break;
      }
  v1::NodeHeartbeat beat;
  beat.set_connection_generation(generation);
  if (chosen) {
    chosen->woken = false;
    beat.set_command_id(chosen->command.id());
    beat.set_attempt_epoch(chosen->command.attempt_epoch());
    // The result is copied and stays in the slot, so later heartbeats repeat it until the gateway
    // names the command as accepted.
    if (chosen->result) *beat.mutable_result() = *chosen->result;
  } else if (!draining && report_due_ && (lease_lanes_ || slots_.empty())) {
    beat.set_idle(slots_.empty() && idle_);
    report_due_ = false;
    idle_ = false;
  } else {
    return std::nullopt;
  }
  awaiting_ = true;
  return beat;
}

compute::CallResult<std::optional<v1::WorkingTreeCommand>> NodeWork::accepted(const v1::NodeHeartbeatAccepted& reply) {
  const bool was = awaiting_;
  awaiting_ = false;
  // The mark is cleared even when the reply was not expected.
  if (!was) return kest::unexpected(failed_precondition("unexpected work response"));
  if (!reply.accepted_operation_id().empty()) {
    bool any = false;
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.command.id() == reply.accepted_operation_id()) {
        std::string key = it->first;
        // Moved out before the erase, which would destroy the slot while leave still needs it. If
        // the routine is still running, leave stops it.
        Slot slot = std::move(it->second);
        it = slots_.erase(it);
        leave(key, std::move(slot));
        any = true;
      } else {
        ++it;
      }
    }
    if (any) {
      report_due_ = true;
      idle_ = false;
    }
  }
  if (!reply.has_command()) return std::optional<v1::WorkingTreeCommand>();
  const v1::WorkingTreeCommand& command = reply.command();
  const std::string key = tree_key(command);
  if (auto it = slots_.find(key); it != slots_.end()) {
    // The same id again is an error, as is any second command without lease lanes. With lanes, a
    // different command on the same tree is handed back, and start then puts it in the old one's
    // place.
    if (it->second.command.id() == command.id() || !lease_lanes_)
      return kest::unexpected(failed_precondition("overlapping computer operations"));
    log::line("Working-tree command ", command.id(), " replaces ", it->second.command.id(),
              ", which the gateway ended; stopping it first");
    return std::optional<v1::WorkingTreeCommand>(command);
  }
  // Without lanes one slot is the limit: while tree a is occupied, a command for tree b is
  // refused.
  if (lease_lanes_ || slots_.empty()) return std::optional<v1::WorkingTreeCommand>(command);
  return kest::unexpected(failed_precondition("overlapping computer operations"));
}

void NodeWork::start(const v1::WorkingTreeCommand& command, Routine routine, std::shared_ptr<shell::Stop> stop) {
  const std::string key = tree_key(command);
  if (auto it = slots_.find(key); it != slots_.end()) {
    Slot old = std::move(it->second);
    slots_.erase(it);
    // Must come before the leaving_ check below, since it may put the old routine there.
    leave(key, std::move(old));
  }
  Slot slot;
  slot.command = command;
  slot.stop = std::move(stop);
  slot.routine.emplace();
  slot.routine->serial = next_serial_++;
  slot.routine->unstarted.emplace(std::move(routine));
  // While an old routine still occupies the tree, the new one is only stored; finished launches it
  // once the old one is gone.
  if (!leaving_.contains(key)) launch(*slot.routine);
  slots_.emplace(key, std::move(slot));
  // With lanes another report is due at once, as other trees can take work; without them the
  // single slot is full.
  report_due_ = lease_lanes_;
}

void NodeWork::launch(Running& running) {
  if (!running.unstarted) return;
  running.task = std::make_unique<kest::async::TaskSet>(executor_);
  // The lambda captures nothing: its closure dies when launch returns, while coroutine parameters
  // live on in the frame. The result is stored before the notification, which runs outside the
  // lock, so whoever is notified can find it.
  auto wrapper = [](Routine routine, uint64_t serial, std::shared_ptr<Ended> ended,
                    std::function<void()> notify) -> kest::async::Task<> {
    v1::WorkingTreeResult result = co_await std::move(routine);
    {
      std::lock_guard lock(ended->mutex);
      ended->results.emplace(serial, std::move(result));
    }
    if (notify) notify();
  };
  running.task->spawn(wrapper(std::move(*running.unstarted), running.serial, ended_, notify_));
  running.unstarted.reset();
}

// Besides marking the slots, this makes a plain report due that is not idle, which touch does not
// do.
void NodeWork::wake() {
  for (auto& [key, slot] : slots_) slot.woken = true;
  report_due_ = true;
  idle_ = false;
}

void NodeWork::touch() {
  for (auto& [key, slot] : slots_) slot.woken = true;
}

void NodeWork::tick() {
  // A report already due keeps its idle flag, so a tick cannot turn one requested by wake into an
  // idle one.
  if (!report_due_ && (lease_lanes_ || slots_.empty())) {
    report_due_ = true;
    idle_ = slots_.empty();
  }
}

void NodeWork::leave(const std::string& key, Slot slot) {
  if (slot.routine) {
    // A true answer from stop means the routine may be blocked and cannot simply be dropped; it is
    // kept with a deadline. One that was never launched has no task and is discarded with the
    // slot.
    const bool blocking = slot.stop->stop();
    if (blocking && slot.routine->task) {
      leaving_[key].push_back(Leaving{std::move(*slot.routine), kest::async::current_clock().now() + kLeaveLimit});
      return;
    }
    // Dropped at its wait: the task set cancels it.
    bool ended = false;
    (void)take_ended(slot.routine->serial, ended);
  }
}

std::optional<v1::WorkingTreeResult> NodeWork::take_ended(uint64_t serial, bool& ended) {
  std::lock_guard lock(ended_->mutex);
  // Extracting removes the entry, so a result is handed out once.
  auto node = ended_->results.extract(serial);
  ended = !node.empty();
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

// Retires stopped routines first, then clears stray results, then reports at most one completion.
// Several may be ready, so the caller repeats the call until it gets pending.
compute::CallResult<NodeWork::Poll> NodeWork::finished() {
  const auto now = kest::async::current_clock().now();
  bool overran = false;
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    auto& list = it->second;
    for (auto r = list.begin(); r != list.end();) {
      bool ended = false;
      (void)take_ended(r->routine.serial, ended);
      if (ended) {
        r = list.erase(r);
      } else if (now >= r->limit) {
        // Noted and reported after the loop, so the other trees are still handled in this call.
        overran = true;
        r = list.erase(r);
      } else {
        ++r;
      }
    }
    if (list.empty()) {
      // Copied because the erase destroys the key that the slot lookup needs.
      const std::string key = it->first;
      it = leaving_.erase(it);
      // A command that waited for this tree's old routine may run now.
      if (auto s = slots_.find(key); s != slots_.end() && s->second.routine) launch(*s->second.routine);
    } else {
      ++it;
    }
  }
  if (overran) return kest::unexpected(failed_precondition("a stopped computer operation did not end"));
  // Routines dropped at their wait still end; their results are not kept.
  {
    // A serial is live while a slot or a leaving entry holds it; results under other serials have
    // no owner left.
    std::set<uint64_t> live;
    for (const auto& [key, slot] : slots_)
      if (slot.routine) live.insert(slot.routine->serial);
    for (const auto& [key, list] : leaving_)
      for (const auto& r : list) live.insert(r.routine.serial);
    std::lock_guard lock(ended_->mutex);
    std::erase_if(ended_->results, [&](const auto& entry) { return !live.contains(entry.first); });
  }
  for (auto& [key, slot] : slots_) {
    // A slot behind a leaving routine has not been launched, and one without a routine already has
    // its result.
    if (leaving_.contains(key) || !slot.routine) continue;
    bool ended = false;
    auto result = take_ended(slot.routine->serial, ended);
    if (!ended) continue;
    slot.result = std::move(*result);
    slot.routine.reset();
    return Poll::completed;
  }
  return Poll::pending;
}

// The earliest deadline among stopped routines, or nothing when none are waiting. A routine that
// hangs sends no notification, so finished has to be called at this time to detect it.
std::optional<std::chrono::steady_clock::time_point> NodeWork::next_limit() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [key, list] : leaving_)
    for (const auto& r : list)
      if (!next || r.limit < *next) next = r.limit;
  return next;
}

std::vector<std::string> NodeWork::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, slot] : slots_) out.push_back(key);
  // A tree with both a new command and an old routine is listed once.
  for (const auto& [key, list] : leaving_)
    if (!slots_.contains(key)) out.push_back(key);
  return out;
}

}  // namespace ksd::node_work
