// Agent events built from Claude Code's stream-json messages, their report to the gateway,
// and the one result line that ends every agent run. Pure builders; the reporter belongs to
// the run's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "native_agent/gateway.h"

namespace ksd::native_agent {

inline constexpr size_t kResultLineBytes = 6144;

// A string itself; the "text" strings of an array's elements joined by one line feed;
// otherwise the empty string.
std::string text_of(const Json& value);

// The assistant event of a message's content, as a list of one; nullopt when it has
// neither text nor tool calls.
std::optional<Json> assistant_events(const Json& content);
// One tool-result event per "tool_result" block; nullopt when there is none.
std::optional<Json> tool_result_events(const Json& content);

// {"native_result": {"status", "summary", "session_id"}}, at most 6144 bytes: a longer
// summary is cut at a character and ends in "…". Without the line feed.
std::string result_line(std::string_view status, std::string_view summary, std::string_view session_id);

// Numbers the run's reports 1, 2, 3 and sends each with "ReportEvents".
class Reporter {
 public:
  explicit Reporter(Gateway gateway) : gateway_(std::move(gateway)) {}
  kest::Result<void> report(Json events);
  uint64_t sequence() const { return sequence_; }

 private:
  Gateway gateway_;
  uint64_t sequence_ = 0;
};

}  // namespace ksd::native_agent
