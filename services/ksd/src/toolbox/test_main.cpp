// The test program stands in for ksd: run as "helper-guard" it is the tool runs' guard.
#include <gtest/gtest.h>

#include <string>

#include "guard/guard.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "helper-guard") return ksd::guard::run() ? 0 : 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
