// Independent readers the drive manager's tests check bytes and mounts against:
// python3's json module and findmnt.
#pragma once

#include <filesystem>
#include <string>

#include "harness.h"

namespace ksd::drive::testing {

// What python3's json makes of the file, dumped back compactly in its order.
inline std::string python_round_trip(const std::filesystem::path& file) {
  return kest::testing::shell(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "sys.stdout.write(json.dumps(d, separators=(\",\",\":\"), ensure_ascii=False))' '" +
      file.string() + "'");
}

// findmnt's file-system type and source of what is mounted on `point`, or nothing.
inline std::string findmnt(const std::filesystem::path& point) {
  return kest::testing::shell("findmnt -n -o FSTYPE,SOURCE --mountpoint '" + point.string() + "'");
}

}  // namespace ksd::drive::testing
