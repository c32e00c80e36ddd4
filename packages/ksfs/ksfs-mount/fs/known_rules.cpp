/*
 * Holds a change back while the rules of its binding are pending, by seeking them at once and once
 * more at the deadline, then marking the space unknown.
 */
#include "fs/known_rules.h"

#include "base/async/runtime.h"
#include "base/async/timer.h"

namespace ksfs_mount::fs {

kest::async::Task<Answer<>> known_rules(std::shared_ptr<Fs> engine, uint64_t ino) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return Answer<>{};
  auto which = [engine, ino] { return engine->pending_space(ino); };
  auto finding = runtime->blocking(std::move(which));
  auto found = co_await std::move(finding);
  if (!found) co_return refuse(Errno::Io);
  if (!*found) co_return refuse(found->error());
  if (!**found) co_return Answer<>{};
  const std::string space = ***found;
  const auto deadline = engine->rules_deadline(space, runtime->clock().now());
  if (!deadline) co_return Answer<>{};
  // Round one seeks and sleeps to the deadline; round two seeks a last time and breaks, as the
  // deadline has passed.
  for (int round = 0; round < 2; ++round) {
    auto seek = [engine, space] { return engine->seek_rules(space); };
    auto seeking = runtime->blocking(std::move(seek));
    auto sought = co_await std::move(seeking);
    if (!sought) co_return refuse(Errno::Io);
    // No deadline any more means the space is settled, by this seek or by another change, so there
    // is nothing to mark.
    if (!engine->rules_deadline(space, runtime->clock().now())) co_return Answer<>{};
    if (runtime->clock().now() >= *deadline) break;
    auto sleeping = kest::async::sleep_until(*deadline);
    if (!co_await std::move(sleeping)) co_return refuse(Errno::Io);  // cancelled
  }
  engine->rules_unknown(space);
  co_return Answer<>{};
}

}  // namespace ksfs_mount::fs
