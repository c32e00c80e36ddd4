#include "native_agent/gateway.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/files/fd.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::Error;
using kest::Result;

namespace {

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<kest::files::Fd> connect_unix(const fs::path& path) {
  kest::files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kest::fail_errno("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return kest::fail(Error::from_errno("connect " + text, ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return kest::fail_errno("connect " + text);
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return kest::fail_errno("writing the relay request");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

Result<std::string> read_to_end(int fd) {
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kest::fail("the relay did not answer in time");
      return kest::fail_errno("reading the relay answer");
    }
    if (got == 0) return data;
    if (data.size() + static_cast<size_t>(got) > kMaxAnswerBytes) return kest::fail("the relay answer is too long");
    data.append(buffer, static_cast<size_t>(got));
  }
}

struct Attempt {
  std::optional<Json> body;
  std::optional<Error> error;
  uint64_t status = 0;  // of an answer that came, 0 otherwise
};

Attempt attempt(const fs::path& relay, std::string_view method, const Json& params) {
  auto failed = [](Error e) { return Attempt{std::nullopt, std::move(e), 0}; };
  auto fd = connect_unix(relay);
  if (!fd) return failed(std::move(fd).error().context("GATEWAY_UNAVAILABLE"));
  timeval limit{};
  limit.tv_sec = kCallReadLimit.count();
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Json request = Json::object();
  request["method"] = std::string(method);
  request["params"] = params;
  if (auto written = write_all(fd->get(), compact(request) + "\n"); !written) return failed(written.error());
  auto text = read_to_end(fd->get());
  if (!text) return failed(text.error());
  if (!kest::encoding::is_utf8(*text)) return failed(Error("the relay answer is not UTF-8"));
  Json answer;
  try {
    answer = Json::parse(*text);
  } catch (const std::exception& e) {
    return failed(Error(std::string("the relay answer is not JSON: ") + e.what()));
  }
  uint64_t status = 0;
  if (answer.is_object() && answer.contains("status") && answer["status"].is_number_unsigned())
    status = answer["status"].get<uint64_t>();
  Json body = answer.is_object() && answer.contains("body") ? answer["body"] : Json();
  if (status == 200) return Attempt{std::move(body), std::nullopt, status};
  return Attempt{std::nullopt, Error(std::string(method) + " answered " + std::to_string(status) + ": " + compact(body)),
                 status};
}

}  // namespace

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

Result<Json> call_again(const fs::path& relay, std::string_view method, const Json& params, const Pause& pause) {
  std::optional<Error> last;
  for (int index = 0; index < kCallAttempts; ++index) {
    Attempt a = attempt(relay, method, params);
    if (a.body) return std::move(*a.body);
    // Decided on the number, never on the text: a body may quote anything.
    if (a.status >= 400 && a.status <= 499) return kest::fail(std::move(*a.error));
    last = std::move(a.error);
    pause(kFirstPause * (1 << index));
  }
  return kest::fail(std::move(*last));
}

Gateway bind_gateway(fs::path relay, Pause pause) {
  return [relay = std::move(relay), pause = std::move(pause)](std::string_view method, const Json& params) {
    return call_again(relay, method, params, pause);
  };
}

std::string tree_path(const fs::path& root, const fs::path& path) {
  fs::path current = path;
  std::vector<fs::path> remembered;
  std::error_code ec;
  while (true) {
    (void)fs::symlink_status(current, ec);
    if (!ec) break;
    // Strip a trailing separator so that "a/b/" names "b".
    while (current.native().size() > 1 && current.native().back() == '/')
      current = fs::path(current.native().substr(0, current.native().size() - 1));
    fs::path name = current.filename();
    if (name.empty() || name == ".." || current == current.root_path()) return "";
    if (!current.has_parent_path()) return "";
    remembered.push_back(name);
    current = current.parent_path();
    if (current.empty()) return "";
  }
  fs::path resolved = fs::canonical(current, ec);
  if (ec) return "";
  for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) resolved /= *it;
  auto r = root.begin(), p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == resolved.end() || *p != *r) return "";
  }
  fs::path rest;
  for (; p != resolved.end(); ++p)
    if (!p->empty()) rest /= *p;
  if (rest.empty()) return ".";
  if (!kest::encoding::is_utf8(rest.native())) return "";
  return rest.native();
}

std::vector<std::string> tree_paths(const fs::path& root, const fs::path& base, std::string_view tool,
                                    const Json& input) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  for (const char* member : {"file_path", "notebook_path", "path"}) {
    auto it = input.find(member);
    if (it == input.end() || !it->is_string()) continue;
    out.push_back(tree_path(root, base / fs::path(it->get<std::string>())));
  }
  const char* pattern = tool == "Glob" ? "pattern" : tool == "Grep" ? "glob" : nullptr;
  if (pattern) {
    auto it = input.find(pattern);
    if (it != input.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      if (text.starts_with("/") || text.starts_with("~") || text.find("..") != std::string::npos) out.push_back("");
    }
  }
  return out;
}

Result<Json> permission(const Gateway& gateway, const fs::path& tree, const Json& message, const Pause& pause) {
  auto member = [](const Json& object, const char* key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
  };
  Json request = member(message, "request");
  Json request_id = member(message, "request_id");
  Json tool = member(request, "tool_name");
  Json input = member(request, "input");
  std::string tool_name = tool.is_string() ? tool.get<std::string>() : "";
  Json paths = Json::array();
  for (auto& p : tree_paths(tree, tree, tool_name, input)) paths.push_back(p);
  Json reason = member(request, "decision_reason_type");

  Json ask = Json::object();
  ask["requestId"] = request_id;
  ask["toolUseId"] = member(request, "tool_use_id");
  ask["toolName"] = tool;
  ask["input"] = input;
  ask["treePaths"] = std::move(paths);
  ask["outsideTree"] = reason.is_string() && reason.get<std::string>() == "workingDir";
  Json decision = TRY(gateway("RequestPermission", ask));
  auto word = [&] {
    Json d = member(decision, "decision");
    return d.is_string() ? d.get<std::string>() : std::string();
  };
  while (word() == "pending") {
    pause(kPermissionPoll);
    Json poll = Json::object();
    poll["requestId"] = ask["requestId"];
    poll["toolUseId"] = ask["toolUseId"];
    decision = TRY(gateway("GetPermission", poll));
  }
  Json answer = Json::object();
  if (word() == "allow") {
    answer["behavior"] = "allow";
    answer["updatedInput"] = input;
  } else {
    Json reason_text = member(decision, "message");
    answer["behavior"] = "deny";
    answer["message"] = reason_text.is_string() ? reason_text.get<std::string>() : std::string("Kest denied this.");
  }
  Json response = Json::object();
  response["subtype"] = "success";
  response["request_id"] = request_id;
  response["response"] = std::move(answer);
  Json out = Json::object();
  out["type"] = "control_response";
  out["response"] = std::move(response);
  return out;
}

}  // namespace ksd::native_agent
