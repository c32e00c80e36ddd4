/*
 * Turns the words, environment and standard input of a native-agent run into the inputs of one
 * agent session. Everything is checked in a fixed order, words first, and the first failure
 * returns before any session starts. The session is then chosen by the agent flag, and its result
 * is the result of the run.
 */
#include "native_agent/drive.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding/utf8.h"
#include "native_agent/claude.h"
#include "native_agent/codex/session.h"
#include "native_agent/gateway.h"
#include "native_agent/discovery.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;

namespace {

kest::unexpected<Error> code(std::string text) { return kest::fail(Error::with_code(std::move(text))); }

// The path must exist, since fs::canonical fails otherwise; the error names both the role and the
// word as given.
Result<fs::path> canonical(const std::string& word, std::string_view what) {
  std::error_code ec;
  fs::path path = fs::canonical(word, ec);
  if (ec) return kest::fail("canonicalize the " + std::string(what) + " " + word + ": " + ec.message());
  return path;
}

// Reads until the writer closes standard input, so the caller must close its end or the run waits
// here.
Result<std::string> read_standard_input() {
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("reading the agent task");
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!kest::encoding::is_utf8(text)) return kest::fail("the agent task is not valid UTF-8");
  return text;
}

}  // namespace

Result<void> drive(const std::vector<std::string>& w) {
  // The size test comes first so that the indexing after it stays in range. Flags have fixed
  // places and can't be reordered.
  if (w.size() != 9 || w[0] != "native-agent" || (w[1] != "--claude" && w[1] != "--codex") || w[3] != "--tree" ||
      w[5] != "--state" || w[7] != "--commands")
    return kest::fail(std::string(kDriveUsage));
  if (!kest::encoding::is_utf8(w[8])) return code("INVALID_PROFILE");
  fs::path program = TRY(canonical(w[2], "agent program"));
  fs::path tree = TRY(canonical(w[4], "tree"));
  // Tested before standard input is read, so a run without a gateway fails without waiting for its
  // task.
  const char* relay = std::getenv("KS_GATEWAY_SOCKET");
  if (!relay) return code("GATEWAY_UNAVAILABLE");
  Account who = TRY(account());
  std::string text = TRY(read_standard_input());
  kest::json::Json task;
  try {
    task = kest::json::Json::parse(text);
  } catch (const std::exception& e) {
    // The parser's message is kept beneath INVALID_TASK.
    return kest::fail(Error(e.what()).context("INVALID_TASK"));
  }
  const char* tmpdir = std::getenv("TMPDIR");
  if (!tmpdir) return kest::fail("TMPDIR unset");
  fs::path temporary = TRY(canonical(tmpdir, "TMPDIR"));
  if (w[1] == "--codex")
    return codex::drive(codex::SessionInputs{w[8], program, tree, fs::path(w[6]), fs::path(who.home), std::move(task),
                                             temporary, bind_gateway(relay), fs::path(relay)});
  return claude_session(ClaudeRun{program, tree, fs::path(w[6]), w[8], fs::path(who.home), std::move(task),
                                  temporary, fs::path(relay)});
}

}  // namespace ksd::native_agent
