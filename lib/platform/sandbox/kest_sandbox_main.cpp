// kest-sandbox: the launcher that confines a program to a sandbox profile.
#include "platform/sandbox/launcher.h"
#include "platform/sandbox/run.h"

#ifdef __SANITIZE_ADDRESS__
// The launcher's children are born in the run's PID namespace, which is gone once the
// run's init has ended; the leak checker, which must start a thread of its own as the
// launcher exits, cannot start one there and would end the launcher with its own
// status. The launcher keeps the run's status; the command it runs is still checked.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  kest::platform::sandbox::hold_end_signal();
  return kest::platform::sandbox::launcher_main(argc, argv);
}
