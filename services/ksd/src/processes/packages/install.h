// The install before launch: makes sure the environment of the lock a command names is
// installed, sealed and unchanged, installs it from the channel when it is missing
// (one install at a time across all supervisors, under the store's ".lock"), tells the
// user what it does in the command's log, and answers whether the command may launch.
// A Host lock is only checked against the tools it recorded. Blocking; the supervisor's
// thread (the installer itself runs on a thread of its own, watched every 200 ms).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "answer.h"
#include "collect.h"
#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "fetch.h"
#include "processes/logs/log.h"
#include "processes/profiles/profile.h"
#include "solve.h"

namespace ksd::processes::packages {

struct InstallSettings {
  std::chrono::milliseconds lock_poll{100};  // the stop check while waiting for ".lock"
  std::chrono::milliseconds watch{200};      // the stop check and progress while installing
  FetchLimits limits;
  CollectLimits collect;  // what collection after an install keeps
};

// Launch: the environment is ready. Halt: the command ends before launch, failed, with
// the reason (its line is in the log). Stopped: the stop check said so.
struct Launch {};
using InstallOutcome = std::variant<Launch, Halt, Stopped>;
kest::Result<InstallOutcome> install(const std::filesystem::path& state, kest::sqlite::Connection& journal,
                                     const profiles::PackagesGrant& grant, logs::Log& log, const StopCheck& stop,
                                     const InstallSettings& settings = {});

}  // namespace ksd::processes::packages
