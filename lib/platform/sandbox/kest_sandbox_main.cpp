// kest-sandbox: the launcher that confines a program to a sandbox profile.
#include "platform/sandbox/launcher.h"

int main(int argc, char** argv) { return kest::platform::sandbox::launcher_main(argc, argv); }
