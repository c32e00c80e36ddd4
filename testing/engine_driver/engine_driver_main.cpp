// engine-driver: drives the drive engine from the command line, for the integration
// tests and the demo.
//
//   engine-driver session --origin URL --token-file FILE --state-dir D --cache-dir C
//                         [--bindings FILE] [--option NAME=VALUE]...
//
// Resolves the bindings against the file service at URL (default: one read-write
// binding of ws/repo/main at "/"), opens the store in D and C, serves the layout as a
// network mount does and records it in the store. Standard input takes one JSON
// command a line, answered with one JSON line on standard output:
//   {"op":"lookup","parent":1,"name":"a.txt","wait":true}  {"op":"getattr","ino":2}
//   {"op":"readdir","ino":1,"wait":true}  {"op":"roots"} (each binding's root inode)
// Attributes answer as name, kind (1 file, 2 folder, 3 link), ino, size, mtime_ns and
// mode; a listing as "entries"; a failure as {"errno":"ENOENT"}. The session ends
// when standard input ends.
//
//   engine-driver writeback --origin URL --token-file FILE --state-dir S --cache-dir C
//                           --root NODE [--script F] [--within SECONDS]
//
// Opens a deferring store bound at inode 1 to the root NODE of ws/repo/main, applies the
// script (one line each: "mkdir P", "put P FILE", "dirty P FILE" (written, not
// captured), "mv A B", "rm P", "chmod P MODE" (octal), "crash" (ends at once, as a kill does),
// "stop" (closes the store and exits)), then runs the write-back alone and exits 0 once
// nothing is owed to the service, 1 when that takes longer than --within (120 s).
#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/async/runtime.h"
#include "base/json/json.h"
#include "fs/fs.h"
#include "fs/service.h"
#include "store/store.h"
#include "writeback_mode.h"

namespace {

using kest::json::Json;
using namespace ksfs_mount;

int usage() {
  std::cerr << "usage: engine-driver session --origin URL --token-file FILE --state-dir D --cache-dir C"
               " [--bindings FILE] [--option NAME=VALUE]...\n";
  return 2;
}

kest::Result<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return kest::fail("not a number: " + std::string(text));
  return value;
}

kest::Result<bool> flag(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return kest::fail("not a flag: " + std::string(text));
}

kest::Result<void> set_option(fs::Options& o, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return kest::fail("an option is NAME=VALUE: " + assignment);
  const std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
  if (name == "wait_deadline") o.wait_deadline = std::chrono::seconds(TRY(number(value)));
  else if (name == "open_deadline") o.open_deadline = std::chrono::seconds(TRY(number(value)));
  else if (name == "capture_idle_time") o.capture_idle_time = std::chrono::seconds(TRY(number(value)));
  else if (name == "cache_bytes") o.cache_bytes = TRY(number(value));
  else if (name == "backlog_bytes") o.backlog_bytes = TRY(number(value));
  else if (name == "disk_share") o.disk_share = TRY(number(value));
  else if (name == "durable_sync") o.durable_sync = TRY(flag(value));
  else if (name == "sizes_through_reader") o.sizes_through_reader = TRY(flag(value));
  else if (name == "hand_over_on_rename") o.hand_over_on_rename = TRY(flag(value));
  else if (name == "plain_read_only_roots") o.plain_read_only_roots = TRY(flag(value));
  else if (name == "delete_guard") o.delete_guard = TRY(flag(value)) ? std::optional(fs::guard_settings()) : std::nullopt;
  else return kest::fail("unknown option: " + name);
  return {};
}

kest::Result<std::vector<fs::Chosen>> read_bindings(const std::string& file) {
  std::ifstream in(file);
  if (!in) return kest::fail("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  const Json list = TRY(kest::json::parse(text.str()));
  std::vector<fs::Chosen> out;
  for (const Json& item : TRY(kest::json::as<std::vector<Json>>(list, "bindings"))) {
    auto strict = TRY(kest::json::Strict::object(item, "binding"));
    fs::Chosen c;
    c.path = TRY(strict.required<std::string>("path"));
    c.workspace = TRY(strict.required<std::string>("workspace"));
    c.repository = TRY(strict.required<std::string>("repository"));
    c.branch = TRY(strict.optional<std::string>("branch")).value_or("");
    (void)TRY(strict.optional<std::vector<std::string>>("local_only"));
    const std::string access = TRY(strict.optional<std::string>("access")).value_or("read-write");
    if (access != "read-write" && access != "read-only") return kest::fail("access is read-write or read-only");
    c.read_write = access == "read-write";
    TRY(strict.finish());
    out.push_back(std::move(c));
  }
  return out;
}

Json attr_json(const fs::Attr& a, std::optional<std::string> name = std::nullopt) {
  Json j = Json::object();
  if (name) j["name"] = *name;
  j["kind"] = a.kind.number();
  j["ino"] = a.ino;
  j["size"] = a.size;
  j["mtime_ns"] = a.mtime_ns;
  j["mode"] = a.mode;
  if (a.kind.type == ksfs_mount::store::Kind::Symlink) j["target"] = a.kind.target;
  return j;
}

Json failed(fs::Errno e) { return Json{{"errno", std::string(e.name())}}; }

kest::Result<Json> answer(fs::Fs& engine, const std::string& line) {
  const Json command = TRY(kest::json::parse(line));
  auto strict = TRY(kest::json::Strict::object(command));
  const std::string op = TRY(strict.required<std::string>("op"));
  if (op == "lookup") {
    const uint64_t parent = TRY(strict.required<uint64_t>("parent"));
    const std::string name = TRY(strict.required<std::string>("name"));
    const bool wait = TRY(strict.optional<bool>("wait")).value_or(true);
    TRY(strict.finish());
    auto found = wait ? engine.lookup_entry(parent, name)
                      : engine.find(parent, name, false,
                                    engine.options().sizes_through_reader ? fs::Showing::Keep : fs::Showing::Record);
    if (!found) return failed(found.error());
    return attr_json(found->second, found->first);
  }
  if (op == "getattr") {
    const uint64_t ino = TRY(strict.required<uint64_t>("ino"));
    TRY(strict.finish());
    auto attr = engine.getattr(ino);
    if (!attr) return failed(attr.error());
    return attr_json(*attr);
  }
  if (op == "readdir") {
    const uint64_t ino = TRY(strict.required<uint64_t>("ino"));
    const bool wait = TRY(strict.optional<bool>("wait")).value_or(true);
    TRY(strict.finish());
    auto listing = engine.listing(ino, !wait);
    if (!listing) return failed(listing.error());
    auto attributed = engine.attributed(ino, *listing);
    if (!attributed) return failed(attributed.error());
    Json entries = Json::array();
    for (const auto& [name, attr] : *attributed) entries.push_back(attr_json(attr, name));
    return Json{{"entries", std::move(entries)}};
  }
  if (op == "roots") {
    TRY(strict.finish());
    Json roots = Json::array();
    if (auto mounted = engine.mounted())
      for (const auto& root : mounted->roots) roots.push_back(root ? Json(*root) : Json());
    return Json{{"roots", std::move(roots)}};
  }
  return kest::fail("the engine does not serve op \"" + op + "\" yet");
}

int session(int argc, char** argv) {
  std::string origin, token_file, state_dir, cache_dir, bindings_file;
  fs::Options options = fs::options(1.0, false, false);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--origin") origin = value;
    else if (arg == "--token-file") token_file = value;
    else if (arg == "--state-dir") state_dir = value;
    else if (arg == "--cache-dir") cache_dir = value;
    else if (arg == "--bindings") bindings_file = value;
    else if (arg == "--option") {
      if (auto set = set_option(options, value); !set) {
        std::cerr << "engine-driver: " << set.error().chain() << "\n";
        return 2;
      }
    } else return usage();
  }
  if (origin.empty() || token_file.empty() || state_dir.empty() || cache_dir.empty()) return usage();

  std::vector<fs::Chosen> chosen{fs::Chosen{"/", "ws", "repo", "main", true}};
  if (!bindings_file.empty()) {
    auto read = read_bindings(bindings_file);
    if (!read) {
      std::cerr << "engine-driver: " << read.error().chain() << "\n";
      return 2;
    }
    chosen = std::move(*read);
  }
  std::string token;
  {
    std::ifstream in(token_file);
    std::getline(in, token);
    if (token.empty()) {
      std::cerr << "engine-driver: no token in " << token_file << "\n";
      return 2;
    }
  }

  auto runtime = kest::async::Runtime::create({.workers = 2});
  if (!runtime) {
    std::cerr << "engine-driver: " << runtime.error().chain() << "\n";
    return 1;
  }
  auto made = (*runtime)->block_on([](std::string origin, std::string token) -> kest::async::Task<remote::Outcome<remote::grpc::GrpcRemote>> {
    co_return remote::grpc::GrpcRemote::create(std::move(origin), std::move(token), {}, {});
  }(origin, token));
  if (!made || !*made) {
    std::cerr << "engine-driver: cannot reach " << origin << "\n";
    return 1;
  }
  auto remote = std::move(**made);

  auto opened = store::Store::open(std::make_shared<store::RealDisk>(), state_dir, cache_dir);
  if (!opened) {
    std::cerr << "engine-driver: " << opened.error().display() << "\n";
    return 1;
  }
  std::shared_ptr<store::Store> store = std::move(*opened);
  int status = 0;
  {
    auto resolved = fs::resolve(**runtime, remote, chosen);
    if (!resolved) {
      std::cerr << "engine-driver: " << resolved.error().describe() << "\n";
      return 1;
    }
    auto plan = fs::Plan::of(std::move(*resolved));
    if (!plan) {
      std::cerr << "engine-driver: the bindings make no layout: " << plan.error().name() << "\n";
      return 1;
    }
    auto listings = std::make_shared<fs::ServiceListings>(**runtime, remote, store, options);
    auto engine = fs::Fs::serving(store, options, [listings](uint64_t dir) { return listings->list(dir); },
                                  std::move(*plan));
    if (!engine) {
      std::cerr << "engine-driver: serving failed: " << engine.error().name() << "\n";
      return 1;
    }
    if (auto recorded = store->set_layout("chosen", 0); !recorded) {
      std::cerr << "engine-driver: " << recorded.error().display() << "\n";
      return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto reply = answer(**engine, line);
      Json out = reply ? std::move(*reply) : Json{{"error", reply.error().chain()}};
      auto text = kest::json::dump(out);
      std::cout << (text ? *text : std::string("{\"error\":\"unprintable answer\"}")) << std::endl;
    }
  }
  if (auto closed = store::Store::close(std::move(store)); !closed) {
    std::cerr << "engine-driver: " << closed.error().display() << "\n";
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "writeback") return engine_driver::writeback(argc, argv);
  if (argc < 2 || std::string(argv[1]) != "session") return usage();
  return session(argc, argv);
}
