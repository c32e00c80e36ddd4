// The mode bodies that belong to other subsystems, as one table of calls, so that the
// frame (dispatch, races, exit statuses) stays the same while bodies are filled in.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/async/task.h"
#include "base/error/error.h"
#include "identity/configuration.h"
#include "identity/state.h"
#include "main/modes.h"
#include "main/subsystems.h"
#include "toolbox/texts.h"

namespace ksd {

// A mode's work, ready to race: built before the race (loading what the mode needs). The
// race keeps a copy for as long as the work runs, which may be past the mode's end: a
// race never waits for the work it drops.
using Work = std::function<kest::async::Task<kest::Result<>>()>;

struct Bodies {
  // Raced modes: each prepares its work or fails before the race.
  std::function<kest::Result<Work>(const modes::Config&)> config;
  std::function<kest::Result<Work>(const modes::Managed&)> managed;
  std::function<kest::Result<Work>(const modes::LifecycleWorker&)> lifecycle_worker;
  // Takes the drive's process-wide mount lock and releases it at once.
  std::function<kest::async::Task<void>()> mount_lock_wait;
  std::function<kest::Result<std::filesystem::path>()> desktop_default_directory;
  std::function<kest::Result<std::filesystem::path>()> desktop_log_directory;
  std::function<kest::Result<Work>(const std::filesystem::path& support_dir)> desktop;
  std::function<kest::Result<Work>(const modes::SignOut&)> sign_out;
  std::function<kest::Result<Work>(const modes::Retire&)> retire;
  std::function<kest::Result<Work>(const modes::InstallToolbox&)> install_toolbox;
  std::function<kest::Result<Work>(const modes::DriveExtension&)> drive_extension;

  // Modes whose work is blocking; they run on the blocking pool.
  std::function<kest::Result<>(const modes::DecideKept&)> decide_kept;
  std::function<kest::Result<>(const modes::DecideDeletes&)> decide_deletes;
  std::function<kest::Result<>(const modes::RequestUpdate&)> request_update;
  std::function<kest::Result<>(const modes::RequestRestart&)> request_restart;
  std::function<kest::Result<>(const modes::Load&)> load;
  // The self test: the status to end with (a command's own status when one was given).
  std::function<kest::Result<int>(const modes::Check&)> check;
  // The two listings answer with one line of compact JSON.
  std::function<kest::Result<std::string>(const modes::Toolbox&)> toolbox;
  std::function<kest::Result<std::string>(const modes::Agents&)> agents;
  std::function<kest::Result<>(const modes::ProcessWorker&)> process_worker;
  std::function<kest::Result<>(const modes::JailCommand&)> jail_command;
  std::function<kest::Result<>(const modes::ImageThumbnail&)> image_thumbnail;
  std::function<kest::Result<>(const modes::InstallRuntime&)> install_runtime;
  // The agent modes end the process with the exit code they return.
  std::function<kest::Result<int>(const modes::Words&)> native_agent;
  std::function<kest::Result<int>(const modes::Words&)> agent_exec;
  std::function<kest::Result<int>(const modes::Words&)> agent_shell;
  std::function<kest::Result<int>(const modes::Words&)> agent_guard;
};

// What the node modes open and run after crash reporting has started: the state
// directory and the subsystems. Empty members are the real ones; test programs of the
// whole daemon replace them.
struct NodeParts {
  std::function<kest::Result<identity::State>(const std::filesystem::path& directory,
                                              const identity::Configuration& configuration)>
      open_state;
  std::function<Subsystems()> subsystems;
};

// The bodies of this build: the built ones, the rest from unavailable_bodies().
Bodies default_bodies(NodeParts parts = {});

// The two toolbox modes over `texts` (the shipped ones in default_bodies).
void use_toolbox(Bodies& bodies, const toolbox::Texts& texts);

// Every body failing with "<mode> is not available in this build".
Bodies unavailable_bodies();

// The failure of a mode whose body this build lacks.
kest::Error unavailable(std::string_view mode_word);

}  // namespace ksd
