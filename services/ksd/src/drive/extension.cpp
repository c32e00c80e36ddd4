// `ksd --drive-extension`: whether the drive file system is there and switched on, told
// by a throw-away mount of a probe resource that no drive owns.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "drive/eject.h"
#include "drive/mounting.h"
#include "drive/tool.h"

namespace ksd::drive {
namespace fs = std::filesystem;

using kest::Result;
using kest::async::Task;

namespace {

// The probe folder, removed with everything in it when the probe ends.
struct ProbeFolder {
  fs::path path;
  ~ProbeFolder() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The detail key is written only when given, so a plain answer is {"extension":"on"} and an
// unknown one also carries the tool's words.
Result<std::string> answer(std::string_view word, std::optional<std::string> detail) {
  kest::json::Json out = kest::json::Json::object();
  out["extension"] = std::string(word);
  if (detail) out["detail"] = *detail;
  return kest::json::dump(out);
}

// A probe mount that never answered.
constexpr std::string_view kProbeSilent = "mount didn't answer within 10 seconds";

}  // namespace

Task<Result<std::string>> extension_probe(Tools tools) {
  // mkdtemp overwrites the X characters in place, so the path has to be a mutable string and is
  // the real folder name afterwards.
  std::string made = (fs::temp_directory_path() / "ksd-drive-extension-XXXXXX").string();
  if (!::mkdtemp(made.data())) co_return kest::fail_errno("create the probe folder");
  // Owned from here on, so each later co_return removes the folder.
  ProbeFolder folder{made};
  auto run = co_await drive::mount(tools, probe_resource(), folder.path, tools.answer);
  if (!run) {
    // Only a passed deadline gets the added context. The text names 10 seconds while the limit
    // handed to the mount is tools.answer, so the two have to agree.
    if (run.error().message() == kDeadlineElapsed)
      co_return kest::fail(std::move(run).error().context(std::string(kProbeSilent)));
    co_return kest::fail(std::move(run).error());
  }
  const Outcome outcome = mount_outcome(*run);
  switch (outcome.kind) {
    case OutcomeKind::success: {
      // The unmount comes before the folder is removed. An unmount that can't be run or passes its
      // deadline is an error, but one that ran and was refused still leaves the answer on.
      auto unmounted = co_await command_for(unmount_command(tools, folder.path), std::nullopt, tools.deadline);
      if (!unmounted) co_return kest::fail(std::move(unmounted).error());
      co_return answer("on", std::nullopt);
    }
    case OutcomeKind::disabled:
      co_return answer("off", std::nullopt);
    case OutcomeKind::missing:
      co_return answer("missing", std::nullopt);
    // The mount failed, but in a way that shows the file system is there and switched on.
    case OutcomeKind::unavailable:
    case OutcomeKind::update_required:
      co_return answer("on", std::nullopt);
    case OutcomeKind::failed:
      break;
  }
  // A failure the outcome doesn't classify still means on when the tool had got as far as loading
  // the resource.
  if (outcome.detail.find("Loading resource:") != std::string::npos) co_return answer("on", std::nullopt);
  co_return answer("unknown", outcome.detail);
}

Task<Result<>> extension() {
  auto line = co_await extension_probe(Tools::standard({}));
  if (!line) co_return kest::fail(std::move(line).error());
  std::string text = *line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the text, so the loop drops what was written and goes on.
    // EINTR is retried, and any other error ends the loop.
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  co_return Result<>{};
}

}  // namespace ksd::drive
