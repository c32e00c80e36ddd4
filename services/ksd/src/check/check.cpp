// The self test.
#include "check/check.h"

#include <unistd.h>
#include "base/encoding/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files/temporary_directory.h"
#include "base/process/child.h"
#include "egress/egress.h"
#include "jail/jail.h"
#include "log/line.h"
#include "shell/available.h"

namespace ksd::check {
namespace {

namespace fs = std::filesystem;

// KSD_CHECK_NETWORK: "*" is open access, anything else a comma-separated host list.
egress::Network network_of(const std::string& value) {
  egress::Network network;
  // Only the whole value "*" opens the network; in "*,a" it is an ordinary list entry.
  if (value == "*") {
    network.open = true;
    return network;
  }
  size_t start = 0;
  // Pieces are taken as they stand, without trimming: "a,b" gives a and b, and "a," gives a and an
  // empty entry.
  while (true) {
    auto comma = value.find(',', start);
    network.hosts.push_back(
        value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return network;
}

// canonical follows symbolic links and needs the path to exist; a missing path comes back as an
// error, not an exception.
kest::Result<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return kest::fail_errno("resolving " + path.string(), ec.value());
  return resolved;
}

}  // namespace

// The cuda key appears only with a command. The text is put together by hand, which fixes the key
// order.
std::string report_line(bool jail, bool with_command) {
  std::string line = std::string("{\"jail\":") + (jail ? "true" : "false");
  if (with_command) line += ",\"cuda\":false";
  line += ",\"plain\":false,\"plain_error\":\"PLAIN_LINUX_ONLY\"}\n";
  return line;
}

kest::Result<int> run(const std::vector<std::string>& words) {
  bool with_command = !words.empty();
  // Checked before anything is started or created: the first word must be "--", with at least one
  // word after it.
  if (with_command && (words[0] != "--" || words.size() < 2)) return kest::fail(usage);

  // A failure here is only logged; the PROXY test further down decides whether a pass is
  // requested.
  if (auto served = egress::serve(); !served) ksd::log::line("No egress proxy: ", served.error().chain());
  auto temporary = TRY(kest::files::TemporaryDirectory::create("kest-check-"));
  bool works = shell::available();
  std::string line = report_line(works, with_command);
  // Written and flushed before the jail result is acted on, so the report is out even when the
  // command cannot run.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!with_command) return 0;

  if (!works) return kest::fail(kest::Error::with_code("JAIL_UNAVAILABLE"));
  std::vector<std::string> command_words(words.begin() + 1, words.end());
  for (const auto& word : command_words)
    if (!kest::encoding::is_utf8(word)) return kest::fail(kest::Error::with_code("ARGUMENT_NOT_UTF8"));

  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return kest::fail_errno("current directory", ec.value());
  fs::path workspace = TRY(resolve(here));
  auto scratch_dir = TRY(kest::files::TemporaryDirectory::create("scratch-", temporary.path()));
  fs::path scratch = TRY(resolve(scratch_dir.path()));
  // create_directory returns false with ec clear when the directory already exists, hence EEXIST
  // for that case.
  if (!fs::create_directory(scratch / "home", ec) || ec)
    return kest::fail_errno("creating the scratch home", ec ? ec.value() : EEXIST);

  shell::jail::RunProfile profile;
  profile.name = "check-" + std::to_string(::getpid());
  // Declared outside the if so that the pass lives until the command has ended.
  std::optional<egress::Pass> pass;
  const char* wanted = std::getenv("KSD_CHECK_NETWORK");
  if (wanted && egress::PROXY.load()) {
    pass.emplace(TRY(egress::admit(profile.name, network_of(wanted))));
    profile.egress_url = pass->url();
  }
  auto command =
      TRY(shell::jail::command_with_profile(workspace, workspace, scratch, command_words, {}, profile));
  // A session of its own: the command never shares the caller's terminal as its
  // controlling terminal, so it cannot push input into the caller's shell.
  command.grouping = kest::process::Grouping::new_session;
  auto child = TRY(kest::process::spawn(command));
  auto status = TRY(child.wait());
  if (status.code) return *status.code;
  // Signal 9, for example, gives 128 + 9 = 137.
  if (status.signal) return 128 + *status.signal;
  return 128;
}

}  // namespace ksd::check
