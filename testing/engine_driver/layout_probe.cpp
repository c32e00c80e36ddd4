/*
 * Dispatches on argv[1] to the layout subcommands, each of which checks its own arguments, calls
 * the layout or fs library and prints plain lines for tests to compare. The layout and classify
 * commands share plan_of, which reads a bindings file, parses it, loads machine rules if a
 * directory was given, and builds a Plan from the made-up service answer of offline. Results go to
 * standard output and refusals to standard error. The status is 0 on success, 1 when the input is
 * refused and 2 when the command line is wrong.
 */
#include "layout_probe.h"

#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/read.h"
#include "fs/labelled.h"
#include "layout/chosen.h"
#include "layout/plan.h"
#include "layout/rule_files.h"

namespace engine_driver {

namespace {

using namespace ksfs_mount;
namespace v1 = kest::ksfs::v1;

// Returns 1 so a subcommand can end with return failed(...); plan_of ignores the value because its
// status is already 1.
int failed(const std::string& display) {
  std::cerr << display << "\n";
  return 1;
}

int usage() {
  std::cerr << "usage: engine-driver layout BINDINGS [--machine DIR]\n"
               "       engine-driver classify BINDINGS INDEX PATH file|dir\n"
               "       engine-driver rules FILE | machine-rules DIR | applied DIR | label NAME N\n";
  return 2;
}

// The file's text replaces out only on success; on failure the error chain is already printed, so
// callers must not print it again.
bool text_of(const std::string& file, std::string& out, uint64_t max_bytes) {
  auto read = kest::files::read_bounded(file, max_bytes);
  if (!read) {
    std::cerr << read.error().chain() << "\n";
    return false;
  }
  out = std::move(*read);
  return true;
}

// The chosen bindings as the service would resolve them if every repository were
// active and writable by the user.
v1::ResolvedLayout offline(const std::vector<layout::Chosen>& chosen) {
  v1::ResolvedLayout resolved;
  for (const auto& c : chosen) {
    auto* r = resolved.add_bindings();
    auto* b = r->mutable_binding();
    b->set_mount_path(c.path);
    b->set_repo_id(c.repository);
    // An absent branch stays unset rather than set to an empty string; the tests see such a
    // binding's folder end in @default.
    if (!c.branch.empty()) b->set_branch_id(c.branch);
    for (const auto& rule : c.local_only) b->add_local_only(rule);
    const auto access = c.writable ? v1::BINDING_ACCESS_READ_WRITE : v1::BINDING_ACCESS_READ_ONLY;
    b->set_access(access);
    r->mutable_repository()->mutable_ref()->set_workspace_id(c.workspace);
    r->mutable_repository()->mutable_ref()->set_repo_id(c.repository);
    // Requested and effective access are the same value, so a read-only result here can come only
    // from the bindings file.
    r->set_effective_access(access);
  }
  return resolved;
}

// The plan of a bindings file with these machine rules, or an exit status.
std::optional<layout::Plan> plan_of(const std::string& file, const std::string& machine_dir, int& status) {
  // Starts as failure so that each early return below reports 1; it turns 0 only once the plan
  // exists.
  status = 1;
  std::string text;
  if (!text_of(file, text, uint64_t{1} << 20)) return std::nullopt;
  auto chosen = layout::Chosen::parse(text);
  if (!chosen) {
    failed(chosen.error().display());
    return std::nullopt;
  }
  std::vector<layout::Rule> machine;
  // An empty machine_dir means no machine rules, which is how classify calls this.
  if (!machine_dir.empty()) {
    auto read = layout::machine_rules(machine_dir);
    if (!read) {
      failed(read.error().display());
      return std::nullopt;
    }
    machine = std::move(*read);
  }
  auto plan = layout::Plan::make(offline(*chosen), machine);
  if (!plan) {
    failed(plan.error().display());
    return std::nullopt;
  }
  status = 0;
  return std::move(*plan);
}

// The whole text must be one unsigned decimal: "3x" stops before its end, "-1" and "" don't parse,
// and a value above 64 bits is out of range, so each gives nullopt.
std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The caller must pass at least argv[1], which is read before any check.
int layout_probe(int argc, char** argv, bool& handled) {
  handled = true;
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "layout") {
    std::string machine_dir;
    if (args.size() == 3 && args[1] == "--machine") machine_dir = args[2];
    else if (args.size() != 1) return usage();
    int status = 0;
    auto plan = plan_of(args[0], machine_dir, status);
    if (!plan) return status;
    for (const auto& bound : plan->bounds()) std::cout << bound.local_dir << "\t" << bound.binding().mount_path() << "\n";
    return 0;
  }
  if (command == "classify") {
    if (args.size() != 4 || (args[3] != "file" && args[3] != "dir")) return usage();
    int status = 0;
    auto plan = plan_of(args[0], "", status);
    if (!plan) return status;
    auto index = number(args[1]);
    // The index counts from 0, so with one binding "0" is accepted and "1" equals the size and is
    // refused.
    if (!index || *index >= plan->bounds().size()) return failed("no binding " + args[1]);
    layout::Path path;
    std::stringstream parts(args[2]);
    // Empty parts are dropped, so "/src//main.c" becomes src, main.c, and "/" becomes the empty
    // path.
    for (std::string part; std::getline(parts, part, '/');)
      if (!part.empty()) path.push_back(part);
    auto [verdict, rule] = plan->classify(*index, path, args[3] == "dir", std::nullopt);
    std::cout << verdict;
    if (rule) std::cout << "\t" << rule->text;
    std::cout << "\n";
    return 0;
  }
  if (command == "rules") {
    if (args.size() != 1) return usage();
    std::string bytes;
    {
      std::ifstream in(args[0], std::ios::binary);
      if (!in) return failed("cannot read " + args[0]);
      // Asks for one byte more than the limit, so an oversized file still reaches space_rules as
      // too long instead of looking like one that just fits.
      bytes.resize(layout::kRuleFileMaxBytes + 1);
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // A shorter file ends the read early, so gcount cuts off the unused zero bytes.
      bytes.resize(static_cast<size_t>(in.gcount()));
    }
    const auto space = layout::space_rules(bytes);
    for (const auto& rule : space.rules) std::cout << "rule " << rule.text << "\n";
    for (const auto& note : space.notes) std::cout << "note " << note << "\n";
    return 0;
  }
  if (command == "machine-rules") {
    if (args.size() != 1) return usage();
    auto rules = layout::machine_rules(args[0]);
    if (!rules) return failed(rules.error().display());
    for (const auto& rule : *rules) std::cout << "rule " << rule.text << "\n";
    return 0;
  }
  if (command == "applied") {
    if (args.size() != 1) return usage();
    auto applied = layout::applied_rules(args[0]);
    if (!applied) return failed(applied.error().display());
    // Writes back into the directory just read, so a successful run rewrites the file in its saved
    // form; a failed load returns above and saves nothing.
    if (auto saved = layout::save_applied(args[0], *applied); !saved) return failed(saved.error().chain());
    return 0;
  }
  if (command == "label") {
    if (args.size() != 2) return usage();
    auto n = number(args[1]);
    if (!n) return failed("not a number: " + args[1]);
    std::cout << fs::labelled(args[0], fs::kConflictLabel, *n) << "\n";
    return 0;
  }
  // The caller must look at handled before the status, since usage also returns 2.
  handled = false;
  return 2;
}

}  // namespace engine_driver
