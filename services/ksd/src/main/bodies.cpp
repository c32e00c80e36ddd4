// The mode bodies this build has; every other one comes from unavailable_bodies().
#include "main/bodies.h"

#include "check/check.h"
#include "shell/shell.h"

namespace ksd {

Bodies default_bodies() {
  Bodies b = unavailable_bodies();
  b.check = [](const modes::Check& args) { return check::run(args.words); };
  b.jail_command = [](const modes::JailCommand& args) { return shell::jail_command(args.root); };
  return b;
}

}  // namespace ksd
