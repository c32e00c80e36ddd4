// The runtimes that may be offered now.
#include "processes/chromium/chromium.h"
#include "processes/profiles/installation.h"

namespace ksd::processes::profiles {

std::vector<RuntimeInstallation> offered_runtimes(const std::filesystem::path& processes,
                                                  const std::vector<RuntimeInstallation>& configured) {
  std::vector<RuntimeInstallation> out;
  bool chromium = false;
  for (const auto& runtime : configured) {
    if (!runtime.grant()) continue;
    chromium = chromium || runtime.kind == RuntimeKind::chromium;
    out.push_back(runtime);
  }
  if (!chromium && chromium::installed(processes)) {
    auto installed = chromium::installation(processes);
    if (installed.grant()) out.push_back(std::move(installed));
  }
  return out;
}

}  // namespace ksd::processes::profiles
