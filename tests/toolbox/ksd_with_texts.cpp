// The whole daemon with the toolbox texts read from the folder named by
// KSD_TOOLBOX_TEXTS (format.txt, uv-lock.json, python-version.txt, requirements.txt,
// build-constraints.txt, installed-size.json) in place of the embedded ones, so that the
// tests can point its toolbox at the fake installer of the local test channel.
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/async/runtime.h"
#include "main/bodies.h"
#include "main/ksd.h"
#include "main/subsystems.h"
#include "toolbox/toolbox.h"

namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "ksd-with-texts: cannot read " << path << "\n";
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ksd::toolbox::Texts texts() {
  const char* folder = std::getenv("KSD_TOOLBOX_TEXTS");
  if (!folder) return ksd::toolbox::shipped();
  const std::filesystem::path f(folder);
  return {read(f / "format.txt"),       read(f / "uv-lock.json"),          read(f / "python-version.txt"),
          read(f / "requirements.txt"), read(f / "build-constraints.txt"), read(f / "installed-size.json")};
}

}  // namespace

int main(int argc, char** argv) {
  const ksd::toolbox::Texts chosen = texts();
  ksd::NodeParts parts;
  parts.subsystems = [chosen] {
    ksd::Subsystems s = ksd::available_subsystems();
    s.start_toolbox = [chosen](const std::filesystem::path& base) {
      ksd::toolbox::Toolbox toolbox(base, chosen);
      if (auto* runtime = kest::async::Runtime::current()) toolbox.clock = &runtime->clock();
      ksd::toolbox::start(std::move(toolbox));
    };
    return s;
  };
  ksd::Bodies bodies = ksd::default_bodies(std::move(parts));
  ksd::use_toolbox(bodies, chosen);
  ksd::run_process(argc, argv, bodies);
}
