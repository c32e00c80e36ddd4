// Independent readers the drive manager's tests check bytes and mounts against:
// python3's json module and findmnt; and the follow script the scripted host tool runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// The lines of a text, without their newlines.
inline std::vector<std::string> lines_of_text(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A `--follow` script for the scripted host tool: it appends every line it reads to
// "input" in $KEST_FAKE_HOST and, every 50 ms, prints a status line for each volume it
// follows (its id in upper case), the status object taken from the file "status-ID" there,
// or from "status" when that one is missing; no line while neither is there.
inline constexpr const char* kFollowStatusScript =
    "rm -f \"$KEST_FAKE_HOST/ids\" \"$KEST_FAKE_HOST/eof\"\n"
    "exec 3<&0\n"
    "( while IFS= read -r line; do\n"
    "    printf '%s\\n' \"$line\" >> \"$KEST_FAKE_HOST/input\"\n"
    "    case \"$line\" in *'\"follow\"'*) id=${line#*'\"follow\":\"'}; id=${id%%'\"'*}\n"
    "      printf '%s\\n' \"$id\" | tr a-z A-Z >> \"$KEST_FAKE_HOST/ids\" ;; esac\n"
    "  done; : > \"$KEST_FAKE_HOST/eof\" ) <&3 &\n"
    "while [ ! -f \"$KEST_FAKE_HOST/eof\" ]; do\n"
    "  if [ -f \"$KEST_FAKE_HOST/ids\" ]; then for id in $(sort -u \"$KEST_FAKE_HOST/ids\"); do\n"
    "    f=\"$KEST_FAKE_HOST/status-$id\"; [ -f \"$f\" ] || f=\"$KEST_FAKE_HOST/status\"\n"
    "    [ -f \"$f\" ] && printf '{\"id\":\"%s\",\"status\":%s}\\n' \"$id\" \"$(cat \"$f\")\"\n"
    "  done; fi\n"
    "  sleep 0.05\n"
    "done\n";

}  // namespace ksd::drive::testing
