// Stands in for the video tool of the previews: "fail" exits with status 3, "hang"
// writes "started" into its working folder and waits to be killed, "nothing" succeeds
// without writing anything, "copy FROM TO" copies a file and succeeds.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fail") return 3;
  if (mode == "nothing") return 0;
  if (mode == "hang") {
    std::ofstream("started") << "started\n";
    for (;;) ::pause();
  }
  if (mode == "copy" && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    std::ofstream out(argv[3], std::ios::binary);
    out << in.rdbuf();
    return in && out ? 0 : 4;
  }
  std::cerr << "usage: fake-preview-tool fail|hang|nothing|copy FROM TO\n";
  return 2;
}
