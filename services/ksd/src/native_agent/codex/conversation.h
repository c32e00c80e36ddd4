// The conversation with Codex's app server: one JSON message a line on its standard input
// and output. Introduces the daemon, checks the version, the settings of the private home
// and the sign-in, starts or resumes a thread in the tree, runs one turn, answers Codex's
// approval requests through the gateway and reports its items as agent events. It never
// fails: every end of a run becomes an ending. One thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "native_agent/gateway.h"

namespace ksd::native_agent::codex {

inline constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;
inline constexpr size_t kToolResultBytes = 65536;
inline constexpr std::string_view kNotSignedIn =
    "Codex is not signed in on this Mac. Run codex in Terminal and sign in, then ask again.";

struct Ended {
  std::string summary;
  std::string session_id;
  std::string status;  // "done" or "failed"
};

// "Codex is signed in with " and the account's type.
std::string signed_in(const Json& account);

class Conversation {
 public:
  Conversation(int output, kest::files::Fd input, Gateway gateway, std::filesystem::path tree, const Json& task,
               Pause pause);

  kest::Result<Ended> run(const Json& task, std::string_view web_search_mode, bool refresh);
  // After an error of run: interrupts a started turn and closes Codex's input.
  Ended fail_with(const kest::Error& error);
  void close_input() { input_.reset(); }

 private:
  struct Answer {
    bool refused = false;
    Json value;  // the result, or the "error" value of a refusal
  };
  kest::Result<Answer> ask(std::string_view method, Json params);
  kest::Result<Json> request(std::string_view method, Json params);
  kest::Result<void> send(const Json& message);
  kest::Result<Json> read();
  kest::Result<void> handle(const Json& message);
  kest::Result<void> handle_request(const Json& message);
  kest::Result<void> handle_notification(const std::string& method, const Json& params);
  kest::Result<std::string> permit(const std::string& request_id, const std::string& key, const std::string& item,
                                   std::string_view tool, const Json& input, const Json& paths);
  kest::Result<void> report(Json event);
  Ended end(const Json& turn);
  Ended failed(std::string summary);
  Json tree_relative(const Json& value);

  int output_;
  kest::files::Fd input_;
  std::string buffer_;
  bool ended_output_ = false;
  Gateway gateway_;
  std::filesystem::path tree_;
  Pause pause_;
  std::string resume_;
  std::string thread_;
  std::string turn_;
  std::string last_message_;
  std::optional<std::string> last_error_;
  std::optional<Ended> ending_;
  uint64_t requests_ = 0;
  uint64_t reports_ = 0;
  std::map<std::string, Json> file_changes_;
  std::map<std::string, std::string> refusals_;
};

// Runs the conversation on Codex's output and input; closes the input before returning.
Ended converse(int output, kest::files::Fd input, const Gateway& gateway, const std::filesystem::path& tree,
               const Json& task, std::string_view web_search_mode, bool refresh, const Pause& pause = sleep_for);

}  // namespace ksd::native_agent::codex
