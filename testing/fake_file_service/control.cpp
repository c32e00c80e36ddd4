/*
 * Turns one JSON command line into one JSON answer line for a running fake service. The first key
 * of the object names the command and its value is the main argument, while further keys hold
 * details. Edits go to the model and are answered from their commit, faults are queued on the
 * service or the model, and the remaining commands change state or read it back. Input that does
 * not fit comes back as a line with "ok" false and an error.
 */
#include "control.h"

#include <google/protobuf/util/json_util.h>

#include "base/encoding/base64.h"
#include "base/json/json.h"

namespace fake_file_service {

namespace {

using kest::json::Json;
namespace v1 = kest::ksfs::v1;

// An answer that cannot be written as JSON text is replaced by a bare refusal, so the caller still
// gets one line.
std::string reply(const Json& answer) { return kest::json::dump(answer).value_or(R"({"ok":false})"); }

std::string refused(std::string error) { return reply(Json{{"ok", false}, {"error", std::move(error)}}); }

// A value of another type reads as an empty string, so callers pass optional keys without a type
// check of their own.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The answer line of an edit: its commit, or the service's refusal.
std::string edited(const Answer& answer) {
  if (!answer.ok()) return refused(answer.message);
  v1::ApplyEditsResponse response;
  response.ParseFromString(answer.reply);
  const v1::CommitResult& result = response.result();
  Json line{{"ok", true}, {"repo_seq", result.repo_seq()}, {"revision_id", result.revision_id()}};
  std::string node;
  if (!result.admitted().empty()) node = result.admitted(0).node_id();
  // The last created id replaces the first admitted one. With admitted [n5] and created [n8, n9]
  // the answer names n9, with no created ids it names n5, and with neither the key is left out.
  if (!result.created_node_ids().empty()) node = result.created_node_ids(result.created_node_ids_size() - 1);
  if (!node.empty()) line["node_id"] = node;
  return reply(line);
}

std::string fault(FakeFileService& service, const Json& spec) {
  if (!spec.is_object() || !spec.contains("method") || !spec["method"].is_string())
    return refused("a fault needs a \"method\"");
  // Filled in key by key and queued only after the whole object was accepted, so a refused line
  // leaves the service's faults as they were.
  MethodFault fault;
  for (const auto& [key, value] : spec.items()) {
    if (key == "method") continue;
    // A known key whose value has the wrong type or range fails its test and drops to the last
    // branch, so a code of 17 or a "times" of 0 is refused by name instead of being ignored. The
    // gRPC status codes run from 0 to 16.
    if (key == "code" && value.is_number_integer() && value.get<int>() >= 0 && value.get<int>() <= 16)
      fault.code = static_cast<grpc::StatusCode>(value.get<int>());
    else if (key == "message" && value.is_string())
      fault.message = value.get<std::string>();
    else if (key == "metadata" && value.is_object())
      for (const auto& [name, text] : value.items()) fault.trailing.emplace_back(name, text_of(text));
    else if (key == "apply" && value.is_boolean())
      fault.apply = value.get<bool>();
    else if (key == "short_created" && value.is_boolean())
      fault.short_created = value.get<bool>();
    else if (key == "silence" && value.is_boolean())
      fault.silence = value.get<bool>();
    else if (key == "headers" && value.is_boolean())
      fault.headers = value.get<bool>();
    else if (key == "delay_ms" && value.is_number_unsigned())
      fault.delay = std::chrono::milliseconds(value.get<std::uint64_t>());
    else if (key == "times" && value.is_number_unsigned() && value.get<std::uint64_t>() > 0)
      fault.times = value.get<std::size_t>();
    else
      return refused("the fault's \"" + key + "\" is not understood");
  }
  // "apply" lets the model carry out the call and then answers with the fault's code in place of
  // the model's reply, so without a code there would be nothing to answer with.
  if (fault.apply && !fault.code) return refused("a fault that applies the call needs a \"code\"");
  service.fault(spec["method"].get<std::string>(), std::move(fault));
  return reply(Json{{"ok", true}});
}

}  // namespace

std::string control(FakeFileService& service, std::string_view line) {
  const std::shared_ptr<Model>& model = service.model();
  if (!model) return refused("the service has no state");
  auto parsed = kest::json::parse(line);
  if (!parsed || !parsed->is_object() || parsed->empty()) return refused("a control line is one JSON object");
  const Json& command = *parsed;
  // The verb is whichever key comes first, so key order in the line matters: {"listed": "d",
  // "base64": "CgFu"} is a "listed" command, with "base64" as its detail.
  const std::string verb = command.begin().key();
  const Json& value = command.begin().value();
  // Run after a command has made its change, so the sequence reported is the one current at that
  // moment.
  auto done = [&] { return reply(Json{{"ok", true}, {"repo_seq", model->repo_seq()}}); };

  if (verb == "write" && value.is_string()) {
    // Stays empty when the line has neither "text" nor "base64", which writes an empty file;
    // "text" wins when both are there.
    std::string bytes;
    if (command.contains("text")) {
      bytes = text_of(command["text"]);
    } else if (command.contains("base64")) {
      auto decoded = kest::encoding::base64_decode(text_of(command["base64"]));
      if (!decoded) return refused("\"base64\" is not base64");
      bytes.assign(decoded->begin(), decoded->end());
    }
    return edited(model->write_path(value.get<std::string>(), std::move(bytes)));
  }
  if (verb == "mkdir" && value.is_string()) return edited(model->make_directory(value.get<std::string>()));
  if (verb == "remove" && value.is_string()) return edited(model->remove_path(value.get<std::string>()));
  if (verb == "rename" && value.is_string() && command.contains("to"))
    return edited(model->rename_path(value.get<std::string>(), text_of(command["to"])));
  if (verb == "apply" && value.is_object()) {
    v1::ApplyEditsRequest request;
    // With the default parse options a field the message does not have is an error, so a misspelt
    // edit is refused before the model sees it.
    auto status = google::protobuf::util::JsonStringToMessage(value.dump(), &request);
    if (!status.ok())
      return refused("\"apply\" is not an ApplyEditsRequest: " + std::string(status.message()));
    return edited(model->apply_as_other(std::move(request)));
  }
  // No type check here, since fault() refuses a value that is not an object itself.
  if (verb == "fault") return fault(service, value);
  if (verb == "put_fault" && value.is_object()) {
    // A missing or non-integer status becomes 0 and so fails the range check that follows.
    const int status = value.contains("status") && value["status"].is_number_integer() ? value["status"].get<int>() : 0;
    if (status < 400 || status > 599) return refused("a put fault needs a \"status\" from 400 to 599");
    std::size_t times = 1;
    if (value.contains("times")) {
      if (!value["times"].is_number_unsigned() || value["times"].get<std::uint64_t>() == 0)
        return refused("\"times\" is a count above 0");
      times = value["times"].get<std::size_t>();
    }
    model->fault_puts(status, value.contains("code") ? text_of(value["code"]) : "unavailable",
                      value.contains("message") ? text_of(value["message"]) : "refused", times);
    return done();
  }
  if (verb == "listed" && value.is_string()) {
    auto decoded =
        kest::encoding::base64_decode(text_of(command.contains("base64") ? command["base64"] : Json()));
    if (!decoded) return refused("\"base64\" is not base64");
    if (!model->add_listed(value.get<std::string>(), std::string(decoded->begin(), decoded->end())))
      return refused("no folder at " + value.get<std::string>());
    return done();
  }
  if (verb == "node" && value.is_string()) {
    auto node = model->node_at(value.get<std::string>());
    if (!node) return refused("nothing at " + value.get<std::string>());
    return reply(Json{{"ok", true}, {"node_id", *node}});
  }
  if (verb == "content" && value.is_string()) {
    auto content = model->content_at(value.get<std::string>());
    if (!content) return refused("no file at " + value.get<std::string>());
    return reply(Json{{"ok", true}, {"path", "/content/" + *content}});
  }
  if (verb == "expire" && value.is_string()) {
    const std::string what = value.get<std::string>();
    if (what == "scopes")
      model->expire_scopes();
    else if (what == "sends")
      model->expire_scopes(true);
    else if (what == "revisions")
      model->expire_revisions();
    else if (what == "leases")
      model->expire_leases();
    else
      return refused("\"expire\" takes \"scopes\", \"sends\", \"revisions\" or \"leases\"");
    return done();
  }
  if (verb == "quota" && (value.is_null() || value.is_number_unsigned())) {
    // Null passes an empty optional, which lifts the quota; a negative number fails the test above
    // and ends as an unknown control.
    model->set_quota(value.is_null() ? std::nullopt : std::optional(value.get<std::uint64_t>()));
    return done();
  }
  if (verb == "cut_log") {
    model->cut_log();
    return done();
  }
  if (verb == "token" && value.is_string()) {
    service.set_token(value.get<std::string>());
    return done();
  }
  if (verb == "calls") {
    // How many calls of each method the service received so far, by the method's name.
    Json counts = Json::object();
    for (const auto& request : service.requests()) {
      // Keeps what follows the last slash, so "/api/kest.ksfs.v1.FileService/Stat" is counted as
      // "Stat".
      const std::string method = request.path.substr(request.path.rfind('/') + 1);
      counts[method] = (counts.contains(method) ? counts[method].get<std::uint64_t>() : 0) + 1;
    }
    return reply(Json{{"ok", true}, {"calls", std::move(counts)}});
  }
  if (verb == "byte_requests") {
    // The byte server's log: the path of every GET, query left out.
    Json gets = Json::array(), puts = Json::array();
    // The byte server is started only for a service with a model, which the check at the top has
    // established.
    for (const auto& request : service.storage()->requests()) {
      const std::string path = request.target.substr(0, request.target.find('?'));
      if (request.method == "GET") gets.push_back(path);
      if (request.method == "PUT") puts.push_back(path);
    }
    return reply(Json{{"ok", true}, {"gets", std::move(gets)}, {"puts", std::move(puts)}});
  }
  // Also reached by a known verb whose value has the wrong type: {"mkdir": 5} is answered as
  // unknown control "mkdir".
  return refused("unknown control \"" + verb + "\"");
}

}  // namespace fake_file_service
