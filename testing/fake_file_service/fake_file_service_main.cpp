// fake-file-service: the stateful fake file service as a program, for the demo and the
// integration tests.
//
//   fake-file-service --dir D [--seed FOLDER] [--token TOKEN] [--workspace ID]
//                     [--repository ID] [--branch ID] [--heartbeat-ms N] [--crash POINT]
//
// Serves one repository (defaults: workspace "ws", repository "repo", branch "main"),
// seeded from FOLDER when given, on 127.0.0.1: gRPC under "/api" and, on the same port,
// the path byte URLs over HTTP/1.1; direct storage links go to a second port. Once
// listening it writes D/root (the repository's root node id) and then D/origin
// ("http://127.0.0.1:<port>"); without --token it makes a random token and writes it to
// D/token (mode 0600). With --crash POINT ("after-freeze", "received", "applied",
// "applied-expire-send", "applied-expire-all", "received-expire-all", "reconcile",
// "begun" or "parts:K", see Options and ModelOptions) the service stops answering once
// at that point and creates D/crash-reached ("reconcile" creates it again at its
// second hold). Calls must carry "authorization: Bearer <token>". Each changing
// request the service answers is added to D/requests.jsonl, and each one it applied to
// D/applied.jsonl (method, retry_scope, request_id and the body in hexadecimal); each
// part stored is added to D/puts.jsonl, and D/tree.json holds the default branch's tree
// after each change (path to kind, mode, sha256 and length).
//
// Standard input takes control lines, one JSON object a line (see control.h): edits
// made as another client ({"write": "a.txt", "text": "hi"}, "mkdir", "remove",
// "rename", "apply"), faults for the next calls of a method ({"fault": {"method":
// "ApplyEdits", "code": 14, ...}}), and state changes ("expire", "quota", "cut_log",
// "token"). Each line is answered with one JSON line on standard output. The program
// ends when standard input ends or SIGTERM or SIGINT arrives.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/files/atomic.h"
#include "control.h"
#include "fake_file_service.h"

namespace {

int usage() {
  std::cerr
      << "usage: fake-file-service --dir D [--seed FOLDER] [--token TOKEN] [--workspace ID] [--repository ID]"
         " [--branch ID] [--heartbeat-ms N] [--crash POINT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, seed, token;
  fake_file_service::ModelOptions model_options;
  fake_file_service::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--dir")
      dir = value;
    else if (arg == "--seed")
      seed = value;
    else if (arg == "--token")
      token = value;
    else if (arg == "--workspace")
      model_options.workspace_id = value;
    else if (arg == "--repository")
      model_options.repo_id = model_options.repository_name = value;
    else if (arg == "--branch")
      model_options.branch_id = value;
    else if (arg == "--crash" && (value == "after-freeze" || value == "received" || value == "applied" ||
                                  value == "applied-expire-send" || value == "applied-expire-all" ||
                                  value == "received-expire-all" || value == "reconcile" || value == "begun"))
      options.crash = value;
    else if (arg == "--crash" && value.starts_with("parts:") && value.size() > 6 && value.size() < 12 &&
             value.find_first_not_of("0123456789", 6) == std::string::npos)
      model_options.hold_puts_after = std::stoull(value.substr(6));
    else if (arg == "--heartbeat-ms" && !value.empty() && value.size() < 10 &&
             value.find_first_not_of("0123456789") == std::string::npos && std::stoll(value) > 0)
      options.heartbeat = std::chrono::milliseconds(std::stoll(value));
    else
      return usage();
  }
  if (dir.empty() || token.find_first_of("\r\n") != std::string::npos) return usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto fail = [](const kest::Error& error) {
    std::cerr << "Error: " << error.report() << "\n";
    return 1;
  };
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (token.empty()) {
    token = kest::encoding::hex(kest::crypto::random_bytes(16));
    if (auto written = kest::files::atomic_write(std::filesystem::path(dir) / "token", token, 0600); !written)
      return fail(written.error());
  }
  options.token = token;
  model_options.journal = dir;
  model_options.crash_file = options.crash_file = std::filesystem::path(dir) / "crash-reached";
  options.model = std::make_shared<fake_file_service::Model>(model_options);
  if (!seed.empty())
    if (auto seeded = options.model->seed(seed); !seeded) return fail(seeded.error());
  auto service = fake_file_service::FakeFileService::start(std::move(options));
  if (!service) return fail(service.error());
  const auto root = (*service)->model()->root_node_id() + "\n";
  const auto origin = (*service)->origin() + "\n";
  if (auto written = kest::files::atomic_write(std::filesystem::path(dir) / "root", root, 0644); !written)
    return fail(written.error());
  if (auto written = kest::files::atomic_write(std::filesystem::path(dir) / "origin", origin, 0644); !written)
    return fail(written.error());

  // Control lines until standard input ends, which stops the program like SIGTERM.
  static std::mutex serving;
  static fake_file_service::FakeFileService* raw = service->get();
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::lock_guard lock(serving);
      if (!raw) break;
      std::cout << fake_file_service::control(*raw, line) << std::endl;
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  // The control thread may still be reading; the process ends without waiting for it.
  {
    std::lock_guard lock(serving);
    raw = nullptr;
  }
  service->reset();
  _exit(0);
}
