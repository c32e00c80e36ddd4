#include "native_agent/events.h"

namespace ksd::native_agent {

namespace {

Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

bool type_is(const Json& block, std::string_view type) {
  Json t = member_or_null(block, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bytes a character costs inside a JSON string.
size_t escaped_cost(char32_t c, size_t utf8_length) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
  if (c < 0x20) return 6;
  return utf8_length;
}

size_t utf8_length_at(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - at);
}

}  // namespace

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& element : value) {
    Json text = member_or_null(element, "text");
    if (!text.is_string()) continue;
    if (!first) out += "\n";
    out += text.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::optional<Json> assistant_events(const Json& content) {
  if (!content.is_array()) return std::nullopt;
  std::string text;
  bool first = true;
  Json calls = Json::array();
  for (const auto& block : content) {
    if (type_is(block, "text")) {
      Json t = member_or_null(block, "text");
      if (!t.is_string()) continue;
      if (!first) text += "\n\n";
      text += t.get_ref<const std::string&>();
      first = false;
    } else if (type_is(block, "tool_use")) {
      Json call = Json::object();
      call["id"] = member_or_null(block, "id");
      call["name"] = member_or_null(block, "name");
      call["input"] = member_or_null(block, "input");
      calls.push_back(std::move(call));
    }
  }
  if (text.empty() && calls.empty()) return std::nullopt;
  Json event = Json::object();
  event["kind"] = "assistant";
  event["text"] = std::move(text);
  event["calls"] = std::move(calls);
  return Json::array({std::move(event)});
}

std::optional<Json> tool_result_events(const Json& content) {
  if (!content.is_array()) return std::nullopt;
  Json events = Json::array();
  for (const auto& block : content) {
    if (!type_is(block, "tool_result")) continue;
    Json is_error = member_or_null(block, "is_error");
    Json event = Json::object();
    event["kind"] = "tool_result";
    event["tool_use_id"] = member_or_null(block, "tool_use_id");
    event["text"] = text_of(member_or_null(block, "content"));
    event["is_error"] = is_error.is_boolean() ? is_error.get<bool>() : false;
    events.push_back(std::move(event));
  }
  if (events.empty()) return std::nullopt;
  return events;
}

std::string result_line(std::string_view status, std::string_view summary, std::string_view session_id) {
  auto build = [&](std::string_view text) {
    Json inner = Json::object();
    inner["status"] = std::string(status);
    inner["summary"] = std::string(text);
    inner["session_id"] = std::string(session_id);
    Json line = Json::object();
    line["native_result"] = std::move(inner);
    return compact(line);
  };
  std::string line = build(summary);
  if (line.size() <= kResultLineBytes) return line;
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string bare = build(ellipsis);
  size_t budget = bare.size() >= kResultLineBytes ? 0 : kResultLineBytes - bare.size();
  size_t spent = 0, taken = 0;
  while (taken < summary.size()) {
    size_t length = utf8_length_at(summary, taken);
    unsigned char lead = static_cast<unsigned char>(summary[taken]);
    char32_t c = length == 1 ? lead : 0x80;  // only ASCII needs its exact value here
    size_t cost = escaped_cost(c, length);
    if (spent + cost > budget) break;
    spent += cost;
    taken += length;
  }
  return build(std::string(summary.substr(0, taken)) + ellipsis);
}

kest::Result<void> Reporter::report(Json events) {
  ++sequence_;
  Json params = Json::object();
  params["sequence"] = sequence_;
  params["events"] = std::move(events);
  TRY(gateway_("ReportEvents", params));
  return {};
}

}  // namespace ksd::native_agent
