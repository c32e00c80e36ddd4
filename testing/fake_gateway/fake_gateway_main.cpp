// fake-gateway: the fake compute gateway as a program for the demo and integration
// tests. `fake-gateway --script FILE [--record FILE]` serves on 127.0.0.1, prints its
// URL as one line on standard output, and runs until standard input ends or SIGTERM or
// SIGINT arrives; then it writes what it saw as JSON lines to the record file.
// `fake-gateway --operations FILE [--ledger FILE] [--record FILE]` serves the stateful
// gateway instead: FILE is {"node_id": "...", "operations": [{"source": "echo hi",
// "tree_id": "<uuid>", "packages": ["spec", ...], "package_lock": "<lock>"}, ...]} (the
// last two optional); at the end the ledger's receipts are written as JSON lines
// {"operation_id", "sequence", "payload" (hex), "copies", "acks"}. An operation may also
// give "operation_id", "session_id", "profile_id", "runtime_ids" (["claude-code.v1"] makes an agent run), "stdin" (text,
// or a JSON value sent as its text: an agent's task) and "network_hosts". With
// "native_agent": {"RequestPermission": [{"status": 200, "body": {...}}, ...], ...} the
// program also serves kest.compute.v1.NativeAgentService (Connect JSON over HTTP) and
// names it as the welcome's inference address unless "inference_api_url" names
// another; it answers each method from its list ({} once the list is used up), prints
// every call as one JSON line {"method", "metadata", "body"} after the URL as it comes,
// and adds these lines to the record.
// `fake-gateway --work FILE` serves working-tree commands instead of a script: FILE
// holds one WorkingTreeCommand a line in text format, handed out in heartbeat replies
// in order (a line starting "paged " is handed out by reference and served in pages);
// every result the node reports is printed as one line of text format after the URL.
//
// The script is a JSON object from method name ("Connect", "Output", "Drive",
// "Transfer") to a list of call scripts, each a list of steps:
//   {"headers": true}  {"send": "<text format of the response type>"}  {"send_hex": "0a00"}
//   {"await_messages": N, "limit_ms": M}  {"await_half_close": M}  {"sleep_ms": M}
//   {"silence": true}  {"finish": {"code": 14, "message": "...", "trailers": {"retry-after": "5"}}}
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "fake_gateway.h"
#include "stateful.h"
#include "kest/compute/v1/gateway.pb.h"
#include "work.h"
#include "agent_service.h"

namespace {

using kest::json::Json;
using fake_gateway::Step;
namespace v1 = kest::compute::v1;

std::unique_ptr<google::protobuf::Message> response_for(const std::string& method) {
  if (method == "Connect") return std::make_unique<v1::ConnectResponse>();
  if (method == "Output") return std::make_unique<v1::OutputResponse>();
  if (method == "Drive") return std::make_unique<v1::DriveResponse>();
  if (method == "Transfer") return std::make_unique<v1::TransferResponse>();
  return nullptr;
}

// Keeps the text parser's complaint for the error instead of logging it.
class Complaint final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty()) text = std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
  }
  std::string text;
};

kest::Result<Step> step_of(const std::string& method, const Json& step) {
  using std::chrono::milliseconds;
  if (!step.is_object() || step.size() == 0) return kest::fail("a step must be a non-empty object");
  const std::string kind = step.begin().key();
  const Json& value = step.begin().value();
  auto ms = [&](const char* key, int64_t fallback) {
    return milliseconds(step.contains(key) && step[key].is_number_integer() ? step[key].get<int64_t>() : fallback);
  };
  if (kind == "headers") return Step::headers();
  if (kind == "send") {
    auto message = response_for(method);
    Complaint complaint;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&complaint);
    if (!value.is_string() || !parser.ParseFromString(value.get<std::string>(), message.get()))
      return kest::fail("step \"send\" of " + method + " is not a valid " + message->GetDescriptor()->name() +
                        (complaint.text.empty() ? "" : ": " + complaint.text));
    return Step::send(*message);
  }
  if (kind == "send_hex") {
    auto bytes = value.is_string() ? kest::encoding::unhex(value.get<std::string>()) : std::nullopt;
    if (!bytes) return kest::fail("step \"send_hex\" needs hexadecimal text");
    return Step::send_bytes(std::string(bytes->begin(), bytes->end()));
  }
  if (kind == "await_messages" && value.is_number_unsigned())
    return Step::await_messages(value.get<size_t>(), ms("limit_ms", 10000));
  if (kind == "await_half_close" && value.is_number_unsigned()) return Step::await_half_close(milliseconds(value.get<int64_t>()));
  if (kind == "sleep_ms" && value.is_number_unsigned()) return Step::sleep(milliseconds(value.get<int64_t>()));
  if (kind == "silence") return Step::silence();
  if (kind == "finish" && value.is_object()) {
    fake_gateway::Metadata trailers;
    if (value.contains("trailers"))
      for (const auto& [key, text] : value["trailers"].items())
        if (text.is_string()) trailers.emplace(key, text.get<std::string>());
    const int code = value.contains("code") && value["code"].is_number_integer() ? value["code"].get<int>() : 0;
    if (code < 0 || code > 16) return kest::fail("step \"finish\" has an invalid status code");
    return Step::finish(static_cast<grpc::StatusCode>(code),
                        value.contains("message") && value["message"].is_string() ? value["message"].get<std::string>() : "",
                        std::move(trailers));
  }
  return kest::fail("unknown or malformed step \"" + kind + "\"");
}

kest::Result<> load_script(fake_gateway::FakeGateway& gateway, const std::string& path) {
  std::ifstream file(path);
  if (!file) return kest::fail("cannot read the script " + path);
  std::stringstream text;
  text << file.rdbuf();
  const Json script = TRY_CONTEXT("script " + path, kest::json::parse(text.str()));
  if (!script.is_object()) return kest::fail("the script must be an object of methods");
  for (const auto& [method, calls] : script.items()) {
    if (!response_for(method)) return kest::fail("unknown method \"" + method + "\"");
    if (!calls.is_array()) return kest::fail("the scripts of " + method + " must be a list");
    std::vector<fake_gateway::Script> scripts;
    for (const auto& call : calls) {
      if (!call.is_array()) return kest::fail("a call script of " + method + " must be a list of steps");
      fake_gateway::Script steps;
      for (const auto& step : call) steps.push_back(TRY(step_of(method, step)));
      scripts.push_back(std::move(steps));
    }
    gateway.script(method, std::move(scripts));
  }
  return {};
}

// One JSON line a call; the bearer credential is recorded only as its SHA-256.
std::string record_line(const fake_gateway::RecordedCall& call) {
  Json line = Json::object();
  line["method"] = call.method;
  Json metadata = Json::object();
  for (const auto& [key, value] : call.metadata) {
    if (key == "authorization") metadata["authorization-sha256"] = kest::encoding::hex(kest::crypto::sha256(value));
    else metadata[key] = value;
  }
  line["metadata"] = metadata;
  if (call.deadline) line["deadline_ms"] = call.deadline->count();
  Json messages = Json::array();
  for (const auto& message : call.messages)
    messages.push_back(kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size())));
  line["messages"] = messages;
  line["half_closed"] = call.half_closed;
  line["cancelled"] = call.cancelled;
  return line.dump();
}

kest::Result<> load_work(fake_gateway::WorkGateway& work, const std::string& path) {
  std::ifstream file(path);
  if (!file) return kest::fail("cannot read the commands " + path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const bool paged = line.starts_with("paged ");
    v1::WorkingTreeCommand command;
    if (!google::protobuf::TextFormat::ParseFromString(paged ? line.substr(6) : line, &command))
      return kest::fail("not a WorkingTreeCommand: " + line);
    if (paged) work.hand_paged(command);
    else work.hand(command);
  }
  return {};
}

int usage() {
  std::cerr << "usage: fake-gateway --script FILE [--record FILE]\n"
               "       fake-gateway --operations FILE [--ledger FILE] [--record FILE]\n"
               "       fake-gateway --work FILE [--record FILE]\n";
  return 2;
}

kest::Result<std::vector<std::string>> strings_of(const Json& entry, const char* key) {
  std::vector<std::string> out;
  if (!entry.contains(key)) return out;
  if (!entry[key].is_array()) return kest::fail(std::string("\"") + key + "\" must be a list");
  for (const auto& item : entry[key]) {
    if (!item.is_string()) return kest::fail(std::string("\"") + key + "\" must list strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

kest::Result<> load_operations(fake_gateway::FakeGateway& gateway, fake_gateway::StatefulGateway& state,
                               std::unique_ptr<fake_gateway::AgentService>& agents, const std::string& path) {
  std::ifstream file(path);
  if (!file) return kest::fail("cannot read the operations " + path);
  std::stringstream text;
  text << file.rdbuf();
  const Json spec = TRY_CONTEXT("operations " + path, kest::json::parse(text.str()));
  if (!spec.is_object() || !spec.contains("node_id") || !spec["node_id"].is_string() ||
      !spec.contains("operations") || !spec["operations"].is_array())
    return kest::fail("the operations file needs \"node_id\" and a list \"operations\"");
  if (spec.contains("native_agent")) {
    if (!spec["native_agent"].is_object()) return kest::fail("\"native_agent\" must be an object of methods");
    agents = TRY(fake_gateway::AgentService::start());
    for (const auto& [method, answers] : spec["native_agent"].items()) {
      if (!answers.is_array()) return kest::fail("the answers of " + method + " must be a list");
      std::vector<fake_gateway::AgentAnswer> queue;
      for (const auto& answer : answers) {
        if (!answer.is_object()) return kest::fail("an answer of " + method + " must be an object");
        fake_gateway::AgentAnswer a;
        if (answer.contains("status") && answer["status"].is_number_integer()) a.status = answer["status"].get<long>();
        if (answer.contains("body")) a.body = answer["body"];
        queue.push_back(std::move(a));
      }
      agents->script(method, std::move(queue));
    }
    state.set_inference_api_url(agents->url());
  }
  if (spec.contains("inference_api_url")) {
    if (!spec["inference_api_url"].is_string()) return kest::fail("\"inference_api_url\" must be a string");
    state.set_inference_api_url(spec["inference_api_url"].get<std::string>());
  }
  for (const auto& entry : spec["operations"]) {
    if (!entry.is_object() || !entry.contains("source") || !entry["source"].is_string())
      return kest::fail("each operation needs a \"source\"");
    fake_gateway::CommandSpec command;
    command.node_id = spec["node_id"].get<std::string>();
    command.source = entry["source"].get<std::string>();
    if (entry.contains("tree_id") && entry["tree_id"].is_string()) command.tree_id = entry["tree_id"].get<std::string>();
    if (entry.contains("packages") && entry["packages"].is_array())
      for (const auto& p : entry["packages"])
        if (p.is_string()) command.packages.push_back(p.get<std::string>());
    if (entry.contains("package_lock") && entry["package_lock"].is_string())
      command.package_lock = entry["package_lock"].get<std::string>();
    if (entry.contains("profile_id") && entry["profile_id"].is_string())
      command.profile_id = entry["profile_id"].get<std::string>();
    command.runtime_ids = TRY(strings_of(entry, "runtime_ids"));
    command.network_hosts = TRY(strings_of(entry, "network_hosts"));
    if (entry.contains("stdin"))
      command.stdin_bytes = entry["stdin"].is_string() ? entry["stdin"].get<std::string>() : entry["stdin"].dump();
    if (entry.contains("operation_id") && entry["operation_id"].is_string())
      command.operation_id = entry["operation_id"].get<std::string>();
    if (entry.contains("session_id") && entry["session_id"].is_string())
      command.session_id = entry["session_id"].get<std::string>();
    state.offer(fake_gateway::make_operation(command));
  }
  gateway.script("Connect", {{Step::await_messages(1), Step::silence()}});
  gateway.respond("Connect", state.responder());
  // Live output is taken, and kept by operation and offset.
  gateway.script("Output", {{Step::await_half_close(std::chrono::hours(1)), Step::finish()}});
  gateway.respond("Output", state.controls.output());
  return {};
}

std::string hex_of(const std::string& bytes) {
  return kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, record_path, operations_path, ledger_path, work_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) script_path = argv[++i];
    else if (arg == "--record" && i + 1 < argc) record_path = argv[++i];
    else if (arg == "--operations" && i + 1 < argc) operations_path = argv[++i];
    else if (arg == "--ledger" && i + 1 < argc) ledger_path = argv[++i];
    else if (arg == "--work" && i + 1 < argc) work_path = argv[++i];
    else return usage();
  }
  if (int(!script_path.empty()) + int(!operations_path.empty()) + int(!work_path.empty()) != 1) return usage();
  fake_gateway::StatefulGateway state;
  std::unique_ptr<fake_gateway::AgentService> agents;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto gateway = fake_gateway::FakeGateway::start();
  if (!gateway) {
    std::cerr << "Error: " << gateway.error().report() << "\n";
    return 1;
  }
  // Kept to the very end: the printing thread reads it until the process exits. A static
  // pointer keeps it reachable, so the leak checker does not count it at the exit.
  static fake_gateway::WorkGateway* const kept_work = new fake_gateway::WorkGateway;
  fake_gateway::WorkGateway& work = *kept_work;
  if (!work_path.empty()) {
    work.serve(**gateway);
    if (auto loaded = load_work(work, work_path); !loaded) {
      std::cerr << "Error: " << loaded.error().report() << "\n";
      return 1;
    }
  } else if (auto loaded = script_path.empty() ? load_operations(**gateway, state, agents, operations_path)
                                               : load_script(**gateway, script_path);
             !loaded) {
    std::cerr << "Error: " << loaded.error().report() << "\n";
    return 1;
  }
  std::cout << (*gateway)->url() << std::endl;
  if (agents)
    agents->on_call([](const fake_gateway::AgentCall& call) { std::cout << record_of(call).dump() << std::endl; });
  if (!work_path.empty())
    std::thread([&work] {
      size_t printed = 0;
      for (;;) {
        const auto results = work.results();
        for (; printed < results.size(); ++printed) {
          std::string text;
          google::protobuf::TextFormat::Printer printer;
          printer.SetSingleLineMode(true);
          printer.SetTruncateStringFieldLongerThan(80);
          printer.PrintToString(results[printed], &text);
          std::cout << text << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();

  // The end of standard input stops the program like SIGTERM.
  std::thread([] {
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int signal_number = 0;
  sigwait(&stop, &signal_number);

  const auto calls = (*gateway)->calls();
  gateway->reset();
  if (!ledger_path.empty()) {
    std::ofstream ledger(ledger_path, std::ios::trunc);
    for (const auto& [key, entry] : state.ledger()) {
      Json line = Json::object();
      line["operation_id"] = key.first;
      line["sequence"] = key.second;
      line["payload"] = hex_of(entry.payload);
      line["copies"] = entry.copies;
      line["acks"] = entry.acks;
      ledger << line.dump() << "\n";
    }
    if (!ledger) {
      std::cerr << "Error: cannot write the ledger " << ledger_path << "\n";
      return 1;
    }
  }
  if (!record_path.empty()) {
    std::ofstream record(record_path, std::ios::trunc);
    for (const auto& call : calls) record << record_line(call) << "\n";
    if (agents)
      for (const auto& call : agents->calls()) record << record_of(call).dump() << "\n";
    if (!record) {
      std::cerr << "Error: cannot write the record " << record_path << "\n";
      return 1;
    }
  }
  return 0;
}
