/*
 * Drives one Codex turn over newline-separated JSON on two pipes, in a blocking loop. run() goes
 * through a fixed handshake, checking the replies, before it starts a thread and a turn; it then
 * reads messages until a "turn/completed" for its own thread sets ending_. While ask() waits for a
 * reply it passes other messages to handle(), so events and approval requests are served then too.
 * File changes are recorded by item id when they start, looked up when Codex asks for approval,
 * and a refusal's text waits in refusals_ until the item completes. converse() turns a Result
 * error into a failed ending.
 */
#include "native_agent/codex/conversation.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "base/encoding/utf8.h"
#include "native_agent/codex/installation.h"

namespace ksd::native_agent::codex {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;

namespace {

// Gives null for a missing key and for a value that is not an object, so nested lookups can be
// chained without checks between them. The result is a copy: changing it does not change the
// message.
Json member(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// A value of another type counts as absent, so a task whose "prompt" is 5 yields the fallback.
std::string text_or(const Json& value, std::string fallback = "") {
  return value.is_string() ? value.get<std::string>() : fallback;
}

// Turns request ids that are not strings into text: 12 becomes "12". With the replace handler
// invalid UTF-8 is substituted, where the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void note(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string minimum() {
  return std::to_string(kMinimumVersion[0]) + "." + std::to_string(kMinimumVersion[1]) + "." +
         std::to_string(kMinimumVersion[2]);
}

// The longest beginning of at most `bytes` that ends on a character boundary.
std::string cut(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx)
  // the cut would split a character, so it moves back: "aé" is 61 C3 A9, and a limit of 2 lands on
  // A9 and then steps back to 1, leaving "a".
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

std::string signed_in(const Json& account) {
  Json type = member(account, "type");
  return "Codex is signed in with " + (type.is_string() ? type.get<std::string>() : std::string("an unknown login"));
}

// The output descriptor is borrowed and never closed here; the input is owned, and closing it is
// how Codex learns that nothing more will come.
Conversation::Conversation(int output, kest::files::Fd input, Gateway gateway, fs::path tree, const Json& task,
                           Pause pause)
    : output_(output), input_(std::move(input)), gateway_(std::move(gateway)), tree_(std::move(tree)),
      pause_(std::move(pause)) {
  // Stays empty when the task names no session, and run() then starts a new thread instead of
  // resuming one.
  resume_ = text_or(member(task, "resume"));
}

Result<void> Conversation::send(const Json& message) {
  // JSON escapes line feeds inside strings, so in compact form the one added here is the only one
  // and marks the message's end.
  std::string text = TRY(kest::json::dump(message)) + "\n";
  std::string_view rest(text);
  while (!rest.empty()) {
    // A pipe may take just part of the text, so the loop continues with the remainder. A reader
    // that has gone away shows up as an error here only while the process ignores SIGPIPE; by
    // default the signal would end it.
    ssize_t n = ::write(input_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("writing to Codex");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<Json> Conversation::read() {
  while (true) {
    size_t newline = buffer_.find('\n');
    // The limit counts the bytes before the line feed, so a line of exactly kMaxLineBytes still
    // passes. A line feed further out falls through to the size check below, which then must fail.
    if (newline != std::string::npos && newline <= kMaxLineBytes) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      try {
        // The encoding is checked first, so a line with invalid UTF-8 is treated like one that
        // does not parse: it is noted on stderr and skipped, and the conversation goes on.
        if (kest::encoding::is_utf8(line)) return Json::parse(line);
      } catch (const std::exception&) {
      }
      note("Codex wrote a line that is not JSON");
      continue;
    }
    if (buffer_.size() > kMaxLineBytes) return kest::fail("Codex sent a message larger than Kest reads.");
    // Tested after the search for a line, so complete lines already buffered are still delivered
    // once Codex has closed its output. A last piece without a line feed is dropped.
    if (ended_output_) return kest::fail("Codex ended without finishing its turn.");
    char chunk[8192];
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("reading from Codex");
    if (n == 0) ended_output_ = true;
    else buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<Conversation::Answer> Conversation::ask(std::string_view method, Json params) {
  // Ids start at 1 and are shared with the interrupt in fail_with(), so no two requests of a
  // conversation carry the same one.
  uint64_t id = ++requests_;
  Json message = Json::object();
  message["method"] = std::string(method);
  message["id"] = id;
  message["params"] = std::move(params);
  TRY(send(message));
  while (true) {
    Json got = TRY(read());
    Json got_id = member(got, "id");
    // Codex numbers its own requests independently and may use the same id, so a message with a
    // "method" is never taken for the answer. Replies with another id go to handle(), which
    // ignores them because they have no method.
    if (got.is_object() && !got.contains("method") && got_id.is_number_unsigned() && got_id.get<uint64_t>() == id) {
      if (got.contains("error")) return Answer{true, got["error"]};
      return Answer{false, member(got, "result")};
    }
    TRY(handle(got));
  }
}

// Turns a refusal into an error that ends the run. Callers that need their own wording for a
// refusal use ask() instead.
Result<Json> Conversation::request(std::string_view method, Json params) {
  Answer answer = TRY(ask(method, std::move(params)));
  if (answer.refused)
    return kest::fail("Codex refused " + std::string(method) + ": " + text_or(member(answer.value, "message")));
  return answer.value;
}

// Before a thread exists the session being resumed is reported, so a failure during the handshake
// does not lose the caller's session id.
Ended Conversation::failed(std::string summary) {
  return Ended{std::move(summary), thread_.empty() ? resume_ : thread_, "failed"};
}

Ended Conversation::end(const Json& turn) {
  std::string status = text_or(member(turn, "status"));
  std::string session = thread_.empty() ? resume_ : thread_;
  if (status == "interrupted") return Ended{"Codex stopped before finishing its turn.", session, "failed"};
  if (status == "completed")
    return Ended{last_message_.empty() ? "Codex finished its turn." : last_message_, thread_, "done"};
  Json error = member(turn, "error");
  // The turn's own error message comes first, then the last "error" notification that was not
  // going to be retried, then a fixed phrase.
  std::string reason = member(error, "message").is_string() ? member(error, "message").get<std::string>()
                       : last_error_                        ? *last_error_
                                                            : "it gave no reason";
  Json info = member(error, "codexErrorInfo");
  bool unauthorized = info.is_string() && info.get<std::string>() == "unauthorized";
  // The error info is either a plain string or an object keyed by error kind. In
  // {"http":{"httpStatusCode":401}} the key does not matter; a 401 in any of its values counts as
  // a missing sign-in.
  if (info.is_object())
    for (const auto& [key, value] : info.items()) {
      Json status_code = member(value, "httpStatusCode");
      if (status_code.is_number_integer() && status_code.get<int64_t>() == 401) unauthorized = true;
    }
  if (unauthorized) return Ended{std::string(kNotSignedIn) + " (" + reason + ")", session, "failed"};
  return Ended{"Codex stopped: " + reason, session, "failed"};
}

Json Conversation::tree_relative(const Json& value) {
  if (!value.is_string()) return value;
  // Joining an absolute path to tree_ yields that absolute path, so both relative and absolute
  // input work. tree_path() gives an empty string for a place outside the tree, and the path is
  // then kept as Codex wrote it.
  std::string place = tree_path(tree_, tree_ / fs::path(value.get<std::string>()));
  return place.empty() ? value : Json(place);
}

Result<void> Conversation::report(Json event) {
  Json params = Json::object();
  // Numbers the reports from 1 in sending order. The number is used up even if the gateway call
  // fails, but such a failure ends the run.
  params["sequence"] = ++reports_;
  params["events"] = Json::array({std::move(event)});
  TRY(gateway_("ReportEvents", params));
  return {};
}

// Asks the gateway and blocks until it decides, so no further Codex messages are read meanwhile.
// The key identifies this one approval, while the item id files the refusal text, because the
// later "item/completed" carries only the item id.
Result<std::string> Conversation::permit(const std::string& request_id, const std::string& key,
                                         const std::string& item, std::string_view tool, const Json& input,
                                         const Json& paths) {
  Json ask_params = Json::object();
  ask_params["requestId"] = request_id;
  ask_params["toolUseId"] = key;
  ask_params["toolName"] = std::string(tool);
  ask_params["input"] = input;
  ask_params["treePaths"] = paths;
  ask_params["outsideTree"] = false;
  Json decision = TRY(gateway_("RequestPermission", ask_params));
  auto word = [&] { return text_or(member(decision, "decision")); };
  // The decision is read afresh from each reply. Polls repeat the same two ids, so they refer to
  // the request already made and do not open another.
  while (word() == "pending") {
    pause_(kPermissionPoll);
    Json poll = Json::object();
    poll["requestId"] = request_id;
    poll["toolUseId"] = key;
    decision = TRY(gateway_("GetPermission", poll));
  }
  // Anything but "allow" declines, including a reply without a decision.
  if (word() == "allow") return std::string("accept");
  refusals_[item] = text_or(member(decision, "message"), "Kest denied this.");
  return std::string("decline");
}

Result<void> Conversation::handle_request(const Json& message) {
  std::string method = message["method"].get<std::string>();
  Json params = member(message, "params");
  Json id = message["id"];
  std::string item = text_or(member(params, "itemId"));
  Json approval = member(params, "approvalId");
  // One item can ask for several approvals; the suffix keeps them apart, as in "call_1:a2".
  std::string key = approval.is_string() ? item + ":" + approval.get<std::string>() : item;
  // This text form is for the gateway. The reply to Codex carries the original id value, so a
  // number stays a number and a string stays a string.
  std::string request_id = id.is_string() ? id.get<std::string>() : compact(id);
  auto answer = [&](Json result) {
    Json out = Json::object();
    out["id"] = id;
    out["result"] = std::move(result);
    return send(out);
  };
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    // The default holds unless the gateway is asked and allows. A command request of another kind,
    // one with a network context, or a file change with no record is declined without a gateway
    // call, and no refusal text is stored for it.
    std::string decision = "decline";
    if (method == "item/commandExecution/requestApproval") {
      Json network = member(params, "networkApprovalContext");
      if (member(params, "kind") == Json("command") && network.is_null()) {
        Json input = Json::object();
        input["command"] = member(params, "command");
        input["cwd"] = member(params, "cwd");
        // A working folder equal to the tree gives "."; one outside gives an empty string, which
        // is still listed.
        Json paths = Json::array();
        if (member(params, "cwd").is_string())
          paths.push_back(tree_path(tree_, tree_ / fs::path(params["cwd"].get<std::string>())));
        decision = TRY(permit(request_id, key, item, "commandExecution", input, paths));
      }
    } else if (auto change = file_changes_.find(item); change != file_changes_.end()) {
      // The content shown for approval is what "item/started" recorded, since only the item id is
      // read from the request.
      Json input = change->second;
      Json paths = Json::array();
      for (const auto& entry : member(input, "changes")) {
        // Both ends of a move are listed, so a change from src/a.txt to /elsewhere/b.txt gives
        // "src/a.txt" and "". A null "move_path" adds nothing.
        for (const char* name : {"path", "move_path"}) {
          Json p = member(entry, name);
          if (p.is_string()) paths.push_back(tree_path(tree_, tree_ / fs::path(p.get<std::string>())));
        }
      }
      decision = TRY(permit(request_id, key, item, "fileChange", input, paths));
    }
    return answer(Json{{"decision", decision}});
  }
  if (method == "item/permissions/requestApproval") {
    // An empty permission set answers the request without granting any of what was asked.
    Json result = Json::object();
    result["permissions"] = Json::object();
    result["scope"] = "turn";
    return answer(std::move(result));
  }
  // Codex waits for a reply to a request, so unknown ones get an error too; -32601 is JSON-RPC's
  // "method not found".
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "Kest does not handle this request";
  Json out = Json::object();
  out["id"] = id;
  out["error"] = std::move(error);
  return send(out);
}

Result<void> Conversation::handle_notification(const std::string& method, const Json& params) {
  if (method == "turn/completed") {
    // Turns of other threads can be reported on the same pipe and must not end this run.
    if (member(params, "threadId") == Json(thread_)) ending_ = end(member(params, "turn"));
    return {};
  }
  if (method == "error") {
    // An error that Codex will retry is not the reason for a failure, so it leaves an earlier
    // last_error_ in place.
    if (member(params, "willRetry") == Json(true)) return {};
    Json text = member(member(params, "error"), "message");
    last_error_ = text.is_string() ? std::optional<std::string>(text.get<std::string>()) : std::nullopt;
    return {};
  }
  if (method != "item/started" && method != "item/completed") return {};
  Json item = member(params, "item");
  std::string type = text_or(member(item, "type"));
  std::string id = text_or(member(item, "id"));
  auto call_event = [&](std::string name, Json input) {
    Json call = Json::object();
    call["id"] = id;
    call["name"] = std::move(name);
    call["input"] = std::move(input);
    Json event = Json::object();
    event["kind"] = "assistant";
    event["text"] = "";
    event["calls"] = Json::array({std::move(call)});
    return event;
  };
  auto result_event = [&](std::string text, bool is_error) {
    Json event = Json::object();
    event["kind"] = "tool_result";
    event["tool_use_id"] = id;
    event["text"] = cut(std::move(text), kToolResultBytes);
    event["is_error"] = is_error;
    return event;
  };
  auto command_input = [&] {
    Json input = Json::object();
    input["command"] = member(item, "command");
    input["cwd"] = member(item, "cwd");
    return input;
  };
  // Removes the text as it reads it, so a refusal is reported once.
  auto take_refusal = [&]() -> std::optional<std::string> {
    auto it = refusals_.find(id);
    if (it == refusals_.end()) return std::nullopt;
    std::string text = it->second;
    refusals_.erase(it);
    return text;
  };
  if (method == "item/started") {
    if (type == "commandExecution") return report(call_event(type, command_input()));
    if (type == "fileChange") {
      Json changes = Json::array();
      Json given = member(item, "changes");
      if (given.is_array())
        for (const auto& change : given) {
          Json entry = Json::object();
          entry["path"] = tree_relative(member(change, "path"));
          entry["kind"] = member(member(change, "kind"), "type");
          entry["move_path"] = tree_relative(member(member(change, "kind"), "move_path"));
          entry["diff"] = member(change, "diff");
          changes.push_back(std::move(entry));
        }
      Json input = Json::object();
      input["changes"] = std::move(changes);
      // Recorded before the report, and kept until the item completes, so an approval request
      // arriving in between finds it.
      file_changes_[id] = input;
      return report(call_event(type, std::move(input)));
    }
    return {};
  }
  std::string status = text_or(member(item, "status"));
  if (type == "webSearch") {
    // The start of a search is not reported, so its completion produces both the call and an empty
    // result, as two reports.
    Json input = Json::object();
    input["query"] = member(item, "query");
    input["action"] = member(item, "action");
    TRY(report(call_event("webSearch", std::move(input))));
    return report(result_event("", false));
  }
  if (type == "agentMessage") {
    if (member(params, "threadId") != Json(thread_)) return {};
    // The latest message replaces the earlier one and becomes the summary of a completed turn; an
    // empty one makes end() use its fixed sentence.
    last_message_ = text_or(member(item, "text"));
    Json event = Json::object();
    event["kind"] = "assistant";
    event["text"] = last_message_;
    event["calls"] = Json::array();
    return report(std::move(event));
  }
  if (type == "fileChange") {
    // From here on an approval request for this item finds no record and is declined.
    file_changes_.erase(id);
    if (status == "completed") return report(result_event("Applied.", false));
    auto refusal = take_refusal();
    return report(result_event(refusal ? *refusal : status == "declined" ? "Declined." : "Failed.", true));
  }
  if (type == "commandExecution") {
    std::string text;
    // Output wins over a stored refusal; without output the gateway's message is used, then a word
    // for the status.
    Json output = member(item, "aggregatedOutput");
    if (output.is_string()) {
      text = output.get<std::string>();
    } else {
      auto refusal = take_refusal();
      text = refusal ? *refusal : status == "declined" ? "Declined." : "Failed.";
    }
    bool is_error = true;
    if (status == "completed") {
      Json code = member(item, "exitCode");
      // get<int64_t>() throws on a value that is not a number, so the type is tested first. A
      // completed command counts as an error for a non-zero code that fits; a missing code does
      // not, and any status but "completed" does.
      bool fits = code.is_number_integer() &&
                  (code.is_number_unsigned() ? code.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()) : true);
      is_error = fits && code.get<int64_t>() != 0;
    }
    return report(result_event(std::move(text), is_error));
  }
  return {};
}

Result<void> Conversation::handle(const Json& message) {
  Json method = member(message, "method");
  if (!method.is_string()) return {};
  // A method with an id is a request that needs a reply; without one it is a notification.
  if (message.contains("id")) return handle_request(message);
  return handle_notification(method.get<std::string>(), member(message, "params"));
}

Result<Ended> Conversation::run(const Json& task, std::string_view mode, bool refresh) {
  Json init = Json::object();
  init["clientInfo"] = {{"name", "kest"}, {"title", "Kest"}, {"version", "0.1.0"}};
  init["capabilities"] = {{"experimentalApi", false}, {"requestAttestation", false}};
  Json hello = TRY(request("initialize", std::move(init)));
  std::string version;
  if (Json agent = member(hello, "userAgent"); agent.is_string()) {
    std::string text = agent.get<std::string>();
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
      std::string rest = text.substr(slash + 1);
      size_t start = rest.find_first_not_of(" \t\n\r\f\v");
      // For "codex_cli_rs/0.170.1 (Linux; x86_64) term" this takes the text from the slash to the
      // next white space, "0.170.1". Without a slash the version stays empty and the check below
      // decides on that.
      if (start != std::string::npos) version = rest.substr(start, rest.find_first_of(" \t\n\r\f\v", start) - start);
    }
  }
  if (!qualified("codex-cli " + version))
    return failed("This Mac has Codex " + version + ". Kest needs Codex " + minimum() +
                  " or later: update Codex, then ask again.");
  TRY(send(Json{{"method", "initialized"}}));
  // The path is sent inside JSON strings, which must be UTF-8, so this comes before the first
  // message that contains it.
  if (!kest::encoding::is_utf8(tree_.native())) return failed("The working tree's path is not UTF-8.");
  Json read_params = Json::object();
  read_params["includeLayers"] = false;
  read_params["cwd"] = tree_.native();
  Json config = member(TRY(request("config/read", std::move(read_params))), "config");
  // Compares the settings Codex reports as in force with the expected ones. A feature must be
  // explicitly false: a missing one reads as null and fails the check.
  bool settings = true;
  for (std::string_view feature : kDisabledFeatures)
    settings = settings && member(member(config, "features"), std::string(feature).c_str()) == Json(false);
  Json servers = member(config, "mcp_servers");
  settings = settings && servers.is_object() && servers.empty();
  settings = settings && member(config, "cli_auth_credentials_store") == Json("file");
  settings = settings && member(config, "web_search") == Json(mode == "enabled" ? "live" : "disabled");
  if (!settings) {
    note("Codex " + version + " does not take Kest's settings");
    return failed("Kest doesn't work with Codex " + version + " yet.");
  }
  // ask() rather than request(), so that a refusal becomes a sentence for the user and not a run
  // error.
  Answer account = TRY(ask("account/read", Json{{"refreshToken", refresh}}));
  if (account.refused)
    return failed("Codex couldn't reach OpenAI to check its sign-in. Try again in a moment. (" +
                  text_or(member(account.value, "message")) + ")");
  Json who = member(account.value, "account");
  if (who.is_null()) return failed(std::string(kNotSignedIn));
  note(signed_in(who));

  Json thread_params = Json::object();
  thread_params["cwd"] = tree_.native();
  thread_params["approvalPolicy"] = "untrusted";
  thread_params["approvalsReviewer"] = "user";
  thread_params["sandbox"] = "danger-full-access";
  if (Json model = member(task, "model"); model.is_string() && !model.get<std::string>().empty())
    thread_params["model"] = model;
  if (!resume_.empty()) {
    thread_params["threadId"] = resume_;
    thread_params["excludeTurns"] = true;
  }
  Json thread = TRY(request(resume_.empty() ? "thread/start" : "thread/resume", std::move(thread_params)));
  Json thread_id = member(member(thread, "thread"), "id");
  if (!thread_id.is_string()) return kest::fail("Codex started no thread.");
  // Set before the check below so that its failure names the new thread; notifications are also
  // matched against it from now on.
  thread_ = thread_id.get<std::string>();
  // The reply must confirm both values, because permit() is reached only when Codex sends its
  // approval requests here.
  if (member(thread, "approvalPolicy") != Json("untrusted") || member(thread, "approvalsReviewer") != Json("user"))
    return failed("Kest doesn't work with Codex " + version + " yet.");

  Json input = Json::object();
  input["type"] = "text";
  input["text"] = text_or(member(task, "prompt"));
  input["text_elements"] = Json::array();
  Json turn_params = Json::object();
  turn_params["threadId"] = thread_;
  turn_params["input"] = Json::array({std::move(input)});
  turn_params["sandboxPolicy"] = {{"type", "externalSandbox"}, {"networkAccess", std::string(mode)}};
  Json turn = TRY(request("turn/start", std::move(turn_params)));
  Json turn_id = member(member(turn, "turn"), "id");
  if (!turn_id.is_string()) return kest::fail("Codex started no turn.");
  // A non-empty turn_ tells fail_with() there is something to interrupt. ending_ may be set
  // already, since ask() handles a "turn/completed" that arrives before the reply to "turn/start";
  // the loop then reads nothing.
  turn_ = turn_id.get<std::string>();
  while (!ending_) TRY(handle(TRY(read())));
  return *ending_;
}

Ended Conversation::fail_with(const Error& error) {
  // Needs the input still open, which is why converse() closes it afterwards. The interrupt is a
  // best effort: a failed write is ignored and no reply is awaited, so the original error stays
  // the summary.
  if (!turn_.empty() && input_) {
    Json params = Json::object();
    params["threadId"] = thread_;
    params["turnId"] = turn_;
    Json message = Json::object();
    message["method"] = "turn/interrupt";
    message["id"] = ++requests_;
    message["params"] = std::move(params);
    (void)send(message);
  }
  return failed(error.chain());
}

Ended converse(int output, kest::files::Fd input, const Gateway& gateway, const fs::path& tree, const Json& task,
               std::string_view mode, bool refresh, const Pause& pause) {
  Conversation conversation(output, std::move(input), gateway, tree, task, pause);
  auto ran = conversation.run(task, mode, refresh);
  Ended ending = ran ? *ran : conversation.fail_with(ran.error());
  conversation.close_input();
  return ending;
}

}  // namespace ksd::native_agent::codex
