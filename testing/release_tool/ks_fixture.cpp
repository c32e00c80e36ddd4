// A stand-in release runtime `ks` for release tests, built in four variants: "ok" answers
// the version query, "exit1" answers and fails, "sleep" hangs (with a child of its own),
// "flood" writes without end.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::string variant = KS_VARIANT;
  if (variant == "sleep") {
    if (fork() == 0) {
      sleep(30);
      return 0;
    }
    sleep(30);
    return 0;
  }
  if (variant == "flood") {
    static char block[4096];
    std::memset(block, 'x', sizeof block);
    for (;;)
      if (write(1, block, sizeof block) < 0) return 3;
  }
  std::printf("{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
  return variant == "exit1" ? 1 : 0;
}
