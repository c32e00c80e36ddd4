// One short program run inside the command jail with its standard output captured:
// a private scratch folder as workspace and home, the given folders readable and
// executable, a time limit and an output bound. For the daemon's own probes. Blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace ksd::processes::tools {

struct JailedRun {
  std::string name;                       // the run's name in its profile
  std::vector<std::string> words;         // the program and its arguments
  std::vector<std::filesystem::path> readable;
  std::vector<std::filesystem::path> executable;
  std::vector<std::pair<std::string, std::string>> env;  // set over the jail's own
  std::chrono::milliseconds limit{10'000};
  size_t max_output = 4096;
};

// The run's standard output when it exits with status 0 in time; an error when it
// cannot start, takes too long (it is killed), writes more than `max_output` bytes or
// fails.
kest::Result<std::string> run_jailed(const JailedRun& run);

}  // namespace ksd::processes::tools
