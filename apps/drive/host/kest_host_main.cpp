// KestHost: the drive host tool that the node daemon starts for every drive operation.
#include <string>
#include <vector>

#include "file_system_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return kest_drive::host::main_entry(arguments);
}
