// The launcher: parse, compile, enforce, exec.
#include "platform/sandbox/launcher.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sandbox/landlock.h"
#include "platform/sandbox/policy.h"
#include "platform/sandbox/profile.h"
#include "platform/sandbox/run.h"

#ifndef KEST_SANDBOX_BUILD_PATH
#define KEST_SANDBOX_BUILD_PATH ""
#endif

namespace kest::platform::sandbox {
namespace {

// 1048576 bytes, applied to a profile read with -f; a -p text does not pass through read_file.
constexpr size_t max_profile_bytes = 1 << 20;

// Returns the status instead of exiting, so callers write "return refuse(...)" and nothing after
// it runs.
int refuse(const std::string& message) {
  std::fprintf(stderr, "kest-sandbox: %s\n", message.c_str());
  return launcher_failure_status;
}

Result<std::string> read_file(const char* path) {
  FILE* file = std::fopen(path, "rbe");
  if (!file) return fail_errno(std::string("open ") + path);
  std::string text;
  char buffer[8192];
  size_t got;
  // Reading in chunks without asking for the size also works for pipes. The limit is tested after
  // each chunk, so 128 full chunks (1048576 bytes) pass, and text never grows more than 8192 bytes
  // beyond it.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
    if (text.size() > max_profile_bytes) {
      std::fclose(file);
      return fail("profile file too large");
    }
  }
  // fread returns 0 both at the end and on an error, and only ferror tells them apart. It must be
  // asked before fclose ends the stream.
  bool bad = std::ferror(file);
  std::fclose(file);
  if (bad) return fail(std::string("reading ") + path);
  return text;
}

}  // namespace

int launcher_main(int argc, char** argv) {
  constexpr const char* usage =
      "usage: kest-sandbox (-p PROFILE | -f FILE) [--scratch FOLDER [--scratch-size SIZE]] -- PROGRAM [ARG...]";
  std::string profile_text;
  bool have_profile = false;
  Scratch scratch;
  bool have_size = false;
  // Declared outside the loop because it later marks where the program's own arguments begin.
  int i = 1;
  for (; i < argc; ++i) {
    std::string word = argv[i];
    // Whatever follows belongs to the program, even a word such as -p.
    if (word == "--") {
      ++i;
      break;
    }
    // A second profile, or an option without its value, matches no branch and ends in the usage
    // message.
    if ((word == "-p" || word == "-f") && i + 1 < argc && !have_profile) {
      if (word == "-p") {
        profile_text = argv[++i];
      } else {
        auto text = read_file(argv[++i]);
        if (!text) return refuse(text.error().chain());
        profile_text = std::move(*text);
      }
      have_profile = true;
      continue;
    }
    if (word == "--scratch" && i + 1 < argc && scratch.scratch.empty()) {
      scratch.scratch = argv[++i];
      if (scratch.scratch.empty() || scratch.scratch.front() != '/')
        return refuse("the scratch folder must be an absolute path");
      continue;
    }
    if (word == "--scratch-size" && i + 1 < argc && !have_size) {
      auto size = parse_size(argv[++i]);
      if (!size) return refuse("--scratch-size: " + size.error().chain());
      scratch.scratch_bytes = *size;
      have_size = true;
      continue;
    }
    return refuse(usage);
  }
  // i >= argc covers both a missing "--" and one with no program after it. The size is checked
  // against the folder only here, since the two options may come in either order.
  if (!have_profile || i >= argc || (have_size && scratch.scratch.empty())) return refuse(usage);

  auto profile = Profile::parse(profile_text);
  if (!profile) return refuse(profile.error().chain());
  auto policy = Policy::compile(*profile);
  if (!policy) return refuse("cannot enforce the profile: " + policy.error().chain());

  const char* probe = std::getenv(probe_variable);
  // Only this exact word swaps in a probe that answers 0; with any other value the kernel is
  // asked.
  bool unavailable = probe && std::strcmp(probe, "unavailable") == 0;
  AbiProbe abi = unavailable ? AbiProbe([] { return 0; }) : AbiProbe(kernel_abi);
  // argv ends with a null pointer, so its tail from i is already a complete argument list for the
  // program.
  return run_confined(*policy, abi, scratch, argv + i);
}

Result<std::filesystem::path> launcher_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "kest-sandbox";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    // A program run from a stored release uses only the launcher its release signed.
    if (self.parent_path().filename() == "payload")
      return fail("the sandbox launcher kest-sandbox is missing beside " + self.string());
  }
  // Reached when no launcher can be executed beside the program, or when its own path could not be
  // read; an empty path is skipped.
  std::filesystem::path built = KEST_SANDBOX_BUILD_PATH;
  if (!built.empty() && ::access(built.c_str(), X_OK) == 0) return built;
  return fail("the sandbox launcher kest-sandbox is not installed");
}

}  // namespace kest::platform::sandbox
