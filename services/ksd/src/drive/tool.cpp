/*
 * Runs the drive's external programs and turns the way they end into results. Every run goes
 * through command_for, which connects pipes, starts the program, exchanges input and output under
 * a deadline and returns the exit status with both outputs. A program that ends badly is still a
 * completed run; errors are for runs that could not be started, fed, read or finished in time.
 * mount and host build on this, and detail takes the sign-in out of a tool's words before
 * mount_outcome sorts them or host reports them.
 */
#include "drive/tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/async/race.h"
#include "base/encoding/utf8.h"
#include "base/files/fd.h"
#include "log/line.h"
#include "platform/mount/channel.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ksd::drive {
namespace fs = std::filesystem;
namespace {

using kest::Result;
using kest::async::Task;
using kest::files::Fd;
using asio::posix::stream_descriptor;

constexpr size_t kDetailCharacters = 500;

std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. An entry
    // without one is left out.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Result<std::array<Fd, 2>> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of a
  // write end would hold back the end of file that read_all waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return kest::fail_errno("pipe");
  return std::array<Fd, 2>{Fd(fds[0]), Fd(fds[1])};
}

// Closes the pipe on success and on failure alike, since a tool that reads to the end of its input
// would otherwise wait on. A broken pipe is reported as an error where the process ignores
// SIGPIPE; with the default action the signal would end the process.
Task<Result<>> write_all(stream_descriptor& pipe, const std::string& input) {
  std::error_code ec;
  if (!input.empty())
    co_await asio::async_write(pipe, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
  pipe.close();  // end of input
  // A tool that ends, or closes its input, before it has read all of it has had its say:
  // its exit status and words tell how it went.
  if (ec == asio::error::broken_pipe) co_return kest::Result<>{};
  if (ec) co_return kest::fail(kest::Error(ec.message()).set_errno(ec.value()).context("write the tool's input"));
  co_return kest::Result<>{};
}

// Returns at end of file, which comes once every copy of the write end is closed, so command_for
// must first close its own.
Task<Result<std::string>> read_all(stream_descriptor& pipe) {
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    std::error_code ec;
    const size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return kest::fail(kest::Error(ec.message()).set_errno(ec.value()).context("read the tool's output"));
  }
}

// A fixed ASCII set, so the result does not depend on the locale, and bytes above 127 need no
// conversion as they would for std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The first `count` characters of well-formed UTF-8.
std::string_view first_characters(std::string_view text, size_t count) {
  // Takes a lead byte and then its continuation bytes, which have the form 10xxxxxx, so a
  // character is not cut in half. For the bytes C3 A9 21 and a count of 1, i goes to 1, then past
  // A9 to 2, and the two bytes of the first character are returned.
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// A non-zero exit status is returned in Run and is not an error here; callers must look at the
// status themselves.
Task<Result<Run>> command_for(ToolCommand tool, std::optional<std::string> input, std::chrono::nanoseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  if (!out_pipe || !err_pipe) co_return kest::fail(!out_pipe ? out_pipe.error() : err_pipe.error());
  std::optional<std::array<Fd, 2>> in_pipe;
  Fd null;
  if (input) {
    auto made = make_pipe();
    if (!made) co_return kest::fail(std::move(made).error());
    in_pipe = std::move(*made);
  } else {
    // A tool run without input reads end of file at once instead of the daemon's own standard
    // input.
    null.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null) co_return kest::fail_errno("open /dev/null");
  }

  kest::process::Command command;
  command.program = tool.program.string();
  command.args = tool.args;
  command.env = own_environment();
  command.grouping = kest::process::Grouping::inherit;
  command.fds = {{0, input ? (*in_pipe)[0].get() : null.get()}, {1, (*out_pipe)[1].get()}, {2, (*err_pipe)[1].get()}};
  // The Child kills the tool with SIGKILL and reaps it if it is dropped before its end.
  auto child = kest::process::spawn(command);
  if (!child) co_return kest::fail(std::move(child).error());
  // The tool has its own copies by now. Keeping ours would hold back the end of its output, and a
  // write to a tool that has closed its input would not fail.
  if (in_pipe) (*in_pipe)[0].reset();
  (*out_pipe)[1].reset();
  (*err_pipe)[1].reset();

  auto ex = co_await asio::this_coro::executor;
  // release() hands the descriptor over, so that it has one owner to close it.
  stream_descriptor out(ex, (*out_pipe)[0].release());
  stream_descriptor err(ex, (*err_pipe)[0].release());
  std::optional<stream_descriptor> in;
  if (in_pipe) in.emplace(ex, (*in_pipe)[1].release());

  // Input, output and the end of the tool all at once, so that a tool that answers
  // before it reads cannot stall its own input.
  auto exchange = [&]() -> Task<Result<Run>> {
    auto feed = [&]() -> Task<Result<>> {
      if (!in) co_return kest::Result<>{};
      co_return co_await write_all(*in, *input);
    };
    // All three run to their end, because a failure comes back as a value and does not cancel the
    // others. The first one found, in the order input, output, errors, is reported.
    auto [fed, got_out, got_err] = co_await (feed() && read_all(out) && read_all(err));
    if (!fed) co_return kest::fail(std::move(fed).error());
    if (!got_out) co_return kest::fail(std::move(got_out).error());
    if (!got_err) co_return kest::fail(std::move(got_err).error());
    // Waited for after both outputs have ended, so Run holds all that was written along with the
    // status.
    auto status = co_await child->wait_async();
    if (!status) co_return kest::fail(std::move(status).error());
    co_return Run{*status, std::move(*got_out), std::move(*got_err)};
  };
  auto run = co_await kest::async::with_timeout(deadline, exchange());
  // The deadline covers the whole exchange including the wait for the exit. When it passes, the
  // tool is killed and the caller gets ETIMEDOUT; other errors go back as they came.
  if (!run && kest::async::is_timed_out(run.error())) {
    (void)child->kill(SIGKILL);
    co_return kest::fail(kest::Error(std::string(kDeadlineElapsed)).set_errno(ETIMEDOUT));
  }
  co_return run;
}

Task<Result<Run>> command(ToolCommand tool, std::optional<std::string> input) {
  co_return co_await command_for(std::move(tool), std::move(input), std::chrono::seconds(120));
}

std::string redact(std::string_view text, std::string_view secret) {
  std::string out;
  // An empty secret is found at every position without moving on, so the loop below would not end.
  if (secret.empty()) {
    out = text;
  } else {
    size_t pos = 0;
    // With the secret tok, the text "a tok b" gives "a ", the replacement and " b"; the search
    // goes on behind each match.
    for (size_t found; (found = text.find(secret, pos)) != std::string_view::npos; pos = found + secret.size()) {
      out.append(text.substr(pos, found - pos));
      out += kRedacted;
    }
    out.append(text.substr(pos));
  }
  // The general log redaction runs in both cases, so it applies even when no secret is known.
  return log::redact(out);
}

std::string detail(const Run& run, std::string_view secret) {
  // The order matters: the bytes are made well-formed UTF-8 first, as first_characters needs, and
  // the secret is removed before the text is shortened, since a cut through it would leave a part
  // that no longer matches.
  const std::string text = redact(kest::encoding::lossy_utf8(run.err), secret);
  const std::string_view words = trim(text);
  if (!words.empty()) return std::string(first_characters(words, kDetailCharacters));
  // A tool that wrote nothing to its error output is described by how it ended.
  if (run.status.code) return "exit status: " + std::to_string(*run.status.code);
  if (run.status.signal) return "signal: " + std::to_string(*run.status.signal);
  return "exit status: unknown";
}

// The tests run from top to bottom and the first match wins, on the words as detail shortened
// them. Known causes carry no words, as the kind says enough. A silent exit with status 1 gives
// "exit status: 1", matches nothing and becomes failed with those words.
Outcome mount_outcome(const Run& run, std::string_view secret) {
  if (run.status.success()) return {OutcomeKind::success, {}};
  std::string words = detail(run, secret);
  if (contains(words, "is disabled")) return {OutcomeKind::disabled, {}};
  if (contains(words, "Loading resource:")) {
    if (contains(words, "Program version wrong")) return {OutcomeKind::update_required, {}};
    // Ends the sorting for a loading error, so the phrases below are not tried on it.
    return {OutcomeKind::failed, std::move(words)};
  }
  if (contains(words, "Final mount step ended with error")) return {OutcomeKind::unavailable, {}};
  if (contains(words, "No extension with fsShortName")) return {OutcomeKind::missing, {}};
  // Both phrases are needed: a missing file somewhere else is an ordinary failure, not a missing
  // file system.
  if (contains(words, "/Library/Filesystems/kest.fs/") && contains(words, "No such file or directory"))
    return {OutcomeKind::missing, {}};
  return {OutcomeKind::failed, std::move(words)};
}

ToolCommand mount_command(const Tools& tools, std::string_view url, const fs::path& point) {
  return {tools.mount, {std::string(url), point.string()}};
}

ToolCommand unmount_command(const Tools& tools, const fs::path& point) {
  return {tools.umount, {"-u", point.string()}};
}

ToolCommand force_unmount_command(const Tools& tools, const fs::path& point) {
  return {tools.umount, {"-u", "-z", point.string()}};
}

Task<Result<Run>> mount(Tools tools, std::string url, fs::path point, std::chrono::nanoseconds deadline) {
  auto run = co_await command_for(mount_command(tools, url, point), std::nullopt, deadline);
  // Recognized by the start of the error's text, so this depends on the wording used when a
  // program cannot be spawned. Other errors, such as a passed deadline, go back unchanged.
  if (run || !run.error().message().starts_with("Failed to start")) co_return run;
  // The program could not be started at all.
  Run missing;
  // Presented as a run that failed with status 1, so the caller can give it to mount_outcome like
  // any words from the tool.
  missing.status.code = 1;
  missing.err = std::string(kest::platform::mount::kNoExtension) + "\n";
  co_return missing;
}

Task<Result<std::string>> host(Tools tools, std::vector<std::string> args, std::optional<std::string> input,
                               std::string secret) {
  // The first argument names the command in the error messages below, so it must exist.
  if (args.empty()) co_return kest::fail("a host command needs its name");
  ToolCommand tool{tools.host, {"--filesystem"}};
  // Copied, not moved, because the first argument is read again after the run.
  tool.args.insert(tool.args.end(), args.begin(), args.end());
  auto run = co_await command(std::move(tool), std::move(input));
  if (!run) co_return kest::fail(std::move(run).error().context(redact(args.front(), secret) + " failed"));
  // On success the caller gets the standard output alone; what the tool wrote to its error output
  // is used just for failures.
  if (run->status.success()) co_return std::move(run->out);
  co_return kest::fail(redact(args.front(), secret) + " failed: " + detail(*run, secret));
}

Task<Result<std::string>> Drive::host(std::vector<std::string> args, std::optional<std::string> input) const {
  // The drive's token is the secret to hide. Without one, the general log redaction still applies.
  co_return co_await drive::host(tools, std::move(args), std::move(input), token.value_or(""));
}

}  // namespace ksd::drive
