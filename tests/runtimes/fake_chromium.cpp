// A stand-in for the host's browser: an ELF program that answers "--version" like the
// real one. Built twice; the slow build waits 30 seconds first, so that an install can
// be killed while it runs.
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
#ifdef FAKE_CHROMIUM_SLOW
  ::sleep(30);
#endif
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("Chromium 120.0.6099.224 built on Debian 12.4, running on Debian 12.4");
    return 0;
  }
  return 1;
}
