// Independent readers the drive manager's tests check bytes and mounts against:
// python3's json module and findmnt; the follow script the scripted host tool runs; and
// fake-file-service with the private folders the real host tool and file system use.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fd.h"
#include "base/process/child.h"
#include "drive/record.h"
#include "harness.h"

namespace ksd::drive::testing {

// A record of workspace "ws" whose volumes have these ids and folders.
inline Record record_of(bool per_space, std::vector<std::pair<std::string, std::vector<Folder>>> volumes) {
  Record r;
  r.workspace = "ws";
  r.api = "https://files.example";
  r.per_space = per_space;
  for (auto& [id, folders] : volumes) {
    VolumeRecord v;
    v.id = id;
    v.folders = std::move(folders);
    r.volumes.push_back(std::move(v));
  }
  return r;
}

// A whole file's bytes, and its lines without their newlines.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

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

// Whether a drive file-system process serving `resource` (its "kest-drive://" source)
// still runs. It writes its last records on its way out, after a lazy unmount returned,
// so a test's folder goes only once it has ended.
inline bool file_system_running(const std::string& resource) {
  // The bracket keeps pgrep from finding the shell that runs it.
  const std::string pattern = "[" + resource.substr(0, 1) + "]" + resource.substr(1);
  return std::system(("pgrep -f '" + pattern + "' > /dev/null").c_str()) == 0;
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

#ifdef KEST_FAKE_FILE_SERVICE
// fake-file-service serving the folder `service` from `seed`, its standard input on a
// pipe; dropped, it closes that input, which ends the service (killed after 10 s).
struct FakeFileService {
  // Starts the service and waits, at most 120 s, for its origin and token.
  static kest::Result<std::unique_ptr<FakeFileService>> start(const std::filesystem::path& service,
                                                              const std::filesystem::path& seed) {
    std::filesystem::create_directories(service);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
    auto made = std::make_unique<FakeFileService>();
    made->input.reset(in[1]);
    kest::files::Fd service_input(in[0]);
    auto spawned = kest::process::spawn({.program = std::string(KEST_FAKE_FILE_SERVICE),
                                         .args = {"--dir", service.string(), "--seed", seed.string()},
                                         .fds = {{0, service_input.get()}, {1, 2}, {2, 2}}});
    if (!spawned) return kest::fail(std::move(spawned).error());
    made->child.emplace(std::move(*spawned));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(service / "origin") || !std::filesystem::exists(service / "token")) {
      if (std::chrono::steady_clock::now() > until) return kest::fail("fake-file-service wrote no origin and token");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(service / "origin") >> made->origin;
    std::ifstream(service / "token") >> made->token;
    return made;
  }
  ~FakeFileService() {
    input.reset();  // the end of its input ends the service
    auto ended = child->wait_for(std::chrono::seconds(10));
    if (!ended || !*ended) (void)child->kill();
  }

  std::string origin, token;
  kest::files::Fd input;
  std::optional<kest::process::Child> child;
};
#endif

// The host tool's and the drive file system's own folders made under `dir` (data, state,
// run) and set as XDG_DATA_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR.
inline void use_private_homes(const std::filesystem::path& dir) {
  for (const char* name : {"data", "state", "run"}) std::filesystem::create_directories(dir / name);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
}

inline void drop_private_homes() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
}

}  // namespace ksd::drive::testing
