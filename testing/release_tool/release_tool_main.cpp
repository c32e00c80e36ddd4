// kest-release: keygen, payload, sign, pack (see usage()).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "base/files/atomic.h"
#include "base/files/read.h"
#include "release_tool.h"

namespace {

int usage() {
  std::fputs(
      "usage: kest-release keygen DIR [--url URL]\n"
      "       kest-release payload --source DIR --out FILE [--sequence N] [--version V] [--os W] [--arch W]\n"
      "                    [--journal-min N] [--journal-max N] [--journal-write N] [--package P --url URL]\n"
      "       kest-release sign --seed FILE --payload FILE --out FILE\n"
      "       kest-release pack --source DIR --out FILE.tar.zst\n",
      stderr);
  // Misuse exits with 2, while an operation that was tried and failed exits with 1.
  return 2;
}

int failed(const kest::Error& error) {
  std::fprintf(stderr, "kest-release: %s\n", error.chain().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tool = kest::release_tool;
  if (argc < 3) return usage();
  const std::string command = argv[1];
  std::string positional;
  std::map<std::string, std::string> options;
  // Each "--name" takes the next word as its value, even one that itself starts with "--": "--os
  // --arch x" sets os to "--arch" and leaves x as the positional word. A repeated option or
  // positional word replaces the earlier one.
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      if (i + 1 >= argc) return usage();
      options[argv[i] + 2] = argv[i + 1];
      ++i;
    } else {
      positional = argv[i];
    }
  }
  // Makes an absent option and an empty one look alike, which suits the required-option checks.
  // Where a default must survive or absence has its own meaning, the code asks options.count
  // instead.
  auto option = [&](const char* name) { return options.count(name) ? options[name] : std::string(); };

  if (command == "keygen") {
    if (positional.empty()) return usage();
    std::optional<std::string> url;
    // Left unset, the URL becomes null in trust.json; "--url" with an empty value would be written
    // as an empty string.
    if (options.count("url")) url = options["url"];
    auto key = tool::keygen(positional, url);
    return key ? 0 : failed(key.error());
  }
  if (command == "payload") {
    if (option("source").empty() || option("out").empty()) return usage();
    tool::PayloadOptions o;
    if (options.count("sequence")) o.sequence = std::stoull(options["sequence"]);
    if (options.count("version")) o.version = options["version"];
    // Empty words are passed on as they are, and payload_of replaces them with this build's own.
    o.operating_system = option("os");
    o.architecture = option("arch");
    if (options.count("journal-min")) o.journal_min = std::stoul(options["journal-min"]);
    if (options.count("journal-max")) o.journal_max = std::stoul(options["journal-max"]);
    if (options.count("journal-write")) o.journal_write = std::stoul(options["journal-write"]);
    if (options.count("package")) o.package = options["package"];
    // Has an effect only together with "--package", since payload_of reads the URL just for the
    // download record.
    o.package_url = option("url");
    auto payload = tool::payload_of(option("source"), o);
    if (!payload) return failed(payload.error());
    auto written = kest::files::atomic_write(option("out"), std::string_view(*payload), 0644);
    return written ? 0 : failed(written.error());
  }
  if (command == "sign") {
    if (option("seed").empty() || option("payload").empty() || option("out").empty()) return usage();
    auto key = tool::load_key(option("seed"));
    if (!key) return failed(key.error());
    // The payload may be up to 1 MiB. Its bytes are signed exactly as read, without parsing, so
    // reformatting the file first would change what is signed.
    auto payload = kest::files::read_bounded(option("payload"), 1 << 20);
    if (!payload) return failed(payload.error());
    auto manifest = tool::sign(*key, *payload);
    if (!manifest) return failed(manifest.error());
    auto written = kest::files::atomic_write(option("out"), std::string_view(*manifest), 0644);
    return written ? 0 : failed(written.error());
  }
  if (command == "pack") {
    if (option("source").empty() || option("out").empty()) return usage();
    auto packed = tool::pack(option("source"), option("out"));
    return packed ? 0 : failed(packed.error());
  }
  return usage();
}
