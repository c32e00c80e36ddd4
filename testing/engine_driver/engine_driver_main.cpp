// engine-driver: drives the drive engine from the command line, for the integration
// tests and the demo.
//
//   engine-driver session --origin URL --token-file FILE --state-dir D --cache-dir C
//                         [--bindings FILE] [--option NAME=VALUE]...
//
// Resolves the bindings against the file service at URL (default: one read-write
// binding of ws/repo/main at "/"), opens the store in D and C, serves the layout as a
// network mount does (its repositories followed by the repository watch) and records it
// in the store. Standard input takes one JSON
// command a line, answered with one JSON line on standard output:
//   {"op":"lookup","parent":1,"name":"a.txt","wait":true}  {"op":"getattr","ino":2}
//   {"op":"readdir","ino":1,"wait":true}  {"op":"roots"} (each binding's root inode)
//   {"op":"create","parent":2,"name":"n","kind":1,"mode":420}  (kind 3 takes "target")
//   {"op":"remove","parent":2,"name":"n","is_folder":false,"wait":true}
//   {"op":"rename","parent":2,"name":"n","new_parent":2,"new_name":"m","wait":true}
//   {"op":"prepare_remove",...} {"op":"prepare_rename",...}  (the same arguments, no wait)
//   {"op":"open","ino":5}  {"op":"write","handle":1,"offset":0,"data":"<base64>"}
//   {"op":"truncate","ino":5,"size":0}  {"op":"close","handle":1}
//   {"op":"setattr","ino":5,"mask":7,"size":0,"mode":384,"mtime_ns":0}
//   {"op":"read","ino":2,"offset":0,"size":1048576,"out":"FILE"} (the bytes appended to
//   FILE and answered as "length"; without "out" answered as "base64" too; every read
//   of one inode goes through one open handle; with "handle" in place of "ino" it reads
//   through that engine handle, a kept one from the host file)
//   {"op":"fsync","handle":1,"within":30}  {"op":"syncfs"}  {"op":"sync_remote"}  (the
//   waits, "within" seconds at most, 30 by default)
// Attributes answer as name, kind (1 file, 2 folder, 3 link), ino, size, mtime_ns and
// mode; a listing as "entries"; an open as "handle"; a write as "written"; a change
// that answers nothing as {}; a failure as {"errno":"ENOENT"}. The session ends when
// standard input ends.
//
// The session runs the engine's write-back, the relayout loop and the rules task beside
// the commands; the rules it applies are saved in D/kestignore.json.
//
// The layout subcommands (layout, classify, rules, machine-rules, applied, label) need
// no service; see layout_probe.h.
//
//   engine-driver store run|check ...   the store's crash suite (store_suite.h)
//
//   engine-driver writeback --origin URL --token-file FILE --state-dir S --cache-dir C
//                           --root NODE [--script F] [--within SECONDS] [--lose-unsynced]
//
// Opens a deferring store bound at inode 1 to the root NODE of ws/repo/main, applies the
// script (one line each: "mkdir P", "put P FILE", "dirty P FILE" (written, not
// captured), "mv A B", "rm P", "chmod P MODE" (octal), "crash" (ends at once, as a kill does),
// "stop" (closes the store and exits)), then runs the write-back alone and exits 0 once
// nothing is owed to the service, 1 when that takes longer than --within (120 s). With
// --lose-unsynced the store's database writes stay in memory until synced, so a kill
// loses what a power cut would (unsynced_vfs.h).
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <map>
#include <set>
#include <memory>

#include "base/async/runtime.h"
#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "ksfs_proto/async_call.h"
#include "fs/fs.h"
#include "fs/relayout.h"
#include "fs/rules_task.h"
#include "fs/service.h"
#include "fs/waited.h"
#include "read/reader.h"
#include "base/async/task_set.h"
#include "layout/chosen.h"
#include "layout_probe.h"
#include "rule_file_reader.h"
#include "layout/plan.h"
#include "layout/rule_files.h"
#include "store/store.h"
#include "watch/pin.h"
#include "watch/watcher.h"
#include "store_suite.h"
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

kest::Result<std::vector<layout::Chosen>> read_bindings(const std::string& file) {
  std::ifstream in(file);
  if (!in) return kest::fail("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  auto chosen = layout::Chosen::parse(text.str());
  if (!chosen) return kest::fail(chosen.error().display());
  return std::move(*chosen);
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

Json done(const fs::Answer<>& result) { return result ? Json::object() : failed(result.error()); }

// The reader of the session and one open handle per inode read.
struct Reading {
  kest::async::Runtime& runtime;
  std::shared_ptr<read::Reader> reader;
  std::map<uint64_t, std::shared_ptr<read::Handle>> handles;
};

kest::Result<Json> read_op(Reading& reading, fs::Fs& engine, kest::json::Strict& strict) {
  const auto ino = TRY(strict.optional<uint64_t>("ino"));
  const auto number = TRY(strict.optional<uint64_t>("handle"));
  const uint64_t offset = TRY(strict.optional<uint64_t>("offset")).value_or(0);
  const uint64_t size = TRY(strict.required<uint64_t>("size"));
  const auto out = TRY(strict.optional<std::string>("out"));
  TRY(strict.finish());
  if (ino.has_value() == number.has_value()) return kest::fail("a read names an ino or a handle");
  std::vector<uint8_t> bytes;
  if (number && engine.handed(*number) == std::pair{false, *number} && (*number >> 62) & 1) {
    // A kept handle reads the host file, as the call interface's read path does.
    auto mounted = engine.local();
    if (!mounted) return failed(mounted.error());
    auto got = (*mounted)->local->read(*number & ~(uint64_t{1} << 62), offset, size);
    if (!got) return failed(fs::host(got.error().sys_errno()));
    bytes = std::move(*got);
  } else {
    std::shared_ptr<read::Handle> handle;
    if (number) {
      auto held = engine.handle(*number);
      if (!held) return failed(held.error());
      handle = *held;
    } else {
      auto& kept = reading.handles[*ino];
      if (!kept) kept = std::make_shared<read::Handle>(*ino, reading.reader->shown(*ino));
      handle = kept;
    }
    auto got = reading.runtime.block_on(reading.reader->read(handle, offset, size));
    if (!got) return kest::fail("the read task did not run: " + got.error().chain());
    if (!*got) return failed(got->error());
    bytes = std::move(**got);
  }
  Json reply{{"length", bytes.size()}};
  if (out) {
    std::ofstream file(*out, std::ios::binary | std::ios::app);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) return kest::fail("cannot write " + *out);
  } else {
    reply["base64"] = kest::encoding::base64_encode(bytes);
  }
  return reply;
}

kest::Result<Json> answer(kest::async::Runtime& runtime, fs::Fs& engine, Reading& reading, const std::string& line) {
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
  if (op == "create") {
    const uint64_t parent = TRY(strict.required<uint64_t>("parent"));
    const std::string name = TRY(strict.required<std::string>("name"));
    const int64_t kind = TRY(strict.required<int64_t>("kind"));
    const uint32_t mode = TRY(strict.optional<uint32_t>("mode")).value_or(0644);
    const auto target = TRY(strict.optional<std::string>("target"));
    TRY(strict.finish());
    fs::Answer<fs::Attr> made = fs::refuse(fs::Errno::Invalid);
    if (kind == 1) made = engine.create(parent, name, mode);
    else if (kind == 2) made = engine.make(parent, name, store::Kind::directory(), mode);
    else if (kind == 3 && target) made = engine.make(parent, name, store::Kind::symlink(*target), 0777);
    if (!made) return failed(made.error());
    return attr_json(*made, name);
  }
  if (op == "remove" || op == "prepare_remove") {
    const uint64_t parent = TRY(strict.required<uint64_t>("parent"));
    const std::string name = TRY(strict.required<std::string>("name"));
    const bool is_folder = TRY(strict.optional<bool>("is_folder")).value_or(false);
    const bool wait = op == "remove" && TRY(strict.optional<bool>("wait")).value_or(true);
    TRY(strict.finish());
    if (op == "prepare_remove") return done(engine.prepare_remove(parent, name, is_folder));
    if (!wait) return done(engine.remove_now(parent, name, is_folder));
    return done(is_folder ? engine.remove_directory(parent, name, fs::ChangeMode::Wait)
                          : engine.remove_file(parent, name, fs::ChangeMode::Wait));
  }
  if (op == "rename" || op == "prepare_rename") {
    const uint64_t parent = TRY(strict.required<uint64_t>("parent"));
    const std::string name = TRY(strict.required<std::string>("name"));
    const uint64_t new_parent = TRY(strict.required<uint64_t>("new_parent"));
    const std::string new_name = TRY(strict.required<std::string>("new_name"));
    const bool wait = op == "rename" && TRY(strict.optional<bool>("wait")).value_or(true);
    TRY(strict.finish());
    if (op == "prepare_rename") return done(engine.prepare_rename(parent, name, new_parent, new_name, false));
    return done(engine.move_entry(parent, name, new_parent, new_name,
                                  wait ? fs::ChangeMode::Wait : fs::ChangeMode::Now, false));
  }
  if (op == "open") {
    const uint64_t ino = TRY(strict.required<uint64_t>("ino"));
    TRY(strict.finish());
    auto handle = engine.open(ino);
    if (!handle) return failed(handle.error());
    return Json{{"handle", *handle}};
  }
  if (op == "write") {
    const uint64_t handle = TRY(strict.required<uint64_t>("handle"));
    const uint64_t offset = TRY(strict.optional<uint64_t>("offset")).value_or(0);
    const std::string data = TRY(strict.required<std::string>("data"));
    TRY(strict.finish());
    auto bytes = kest::encoding::base64_decode(data);
    if (!bytes) return kest::fail("data is not base64");
    // Paced as the call interface paces a write, before it.
    if (auto ino = engine.ino(handle)) engine.pace(runtime, *ino, bytes->size());
    auto written = engine.write(*bytes, handle, offset);
    if (!written) return failed(written.error());
    return Json{{"written", *written}};
  }
  if (op == "truncate") {
    const uint64_t ino = TRY(strict.required<uint64_t>("ino"));
    const uint64_t size = TRY(strict.required<uint64_t>("size"));
    TRY(strict.finish());
    return done(engine.truncate(ino, size));
  }
  if (op == "setattr") {
    const uint64_t ino = TRY(strict.required<uint64_t>("ino"));
    fs::SetAttr request;
    request.mask = TRY(strict.required<uint32_t>("mask"));
    request.size = TRY(strict.optional<uint64_t>("size")).value_or(0);
    request.mode = TRY(strict.optional<uint32_t>("mode")).value_or(0);
    request.mtime_ns = TRY(strict.optional<int64_t>("mtime_ns")).value_or(0);
    TRY(strict.finish());
    auto attr = engine.setattr(ino, request);
    if (!attr) return failed(attr.error());
    return attr_json(*attr);
  }
  if (op == "close") {
    const uint64_t handle = TRY(strict.required<uint64_t>("handle"));
    TRY(strict.finish());
    return done(engine.close(handle));
  }
  if (op == "read") return read_op(reading, engine, strict);
  if (op == "fsync" || op == "syncfs" || op == "sync_remote") {
    const auto handle = op == "fsync" ? std::optional(TRY(strict.required<uint64_t>("handle"))) : std::nullopt;
    const std::chrono::seconds within(TRY(strict.optional<uint32_t>("within")).value_or(30));
    TRY(strict.finish());
    if (handle) return done(engine.fsync(*handle, within));
    return done(op == "syncfs" ? engine.syncfs(within) : engine.sync_remote(within));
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

  std::vector<layout::Chosen> chosen{layout::Chosen{"/", "ws", "repo", "main", {}, true}};
  if (!bindings_file.empty()) {
    auto read = read_bindings(bindings_file);
    if (!read) {
      std::cerr << "engine-driver: " << read.error().chain() << "\n";
      return 2;
    }
    chosen = std::move(*read);
  }
  // A broken machine rules file refuses the mount before anything else is done.
  auto machine = layout::machine_rules(state_dir);
  if (!machine) {
    std::cerr << "engine-driver: " << machine.error().display() << "\n";
    return 1;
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
    auto plan = layout::Plan::make(*resolved, *machine);
    if (!plan) {
      std::cerr << "engine-driver: " << plan.error().display() << "\n";
      return 1;
    }
    auto backend = std::make_shared<const ksfs_fskit::remote::Backend>(remote);
    auto reader = read::Reader::create(store, backend, options);
    reader->set_pin(watch::reader_pin());
    // The repository watch follows every resolved binding's repository.
    auto watcher = std::make_shared<watch::Watcher>(store, backend, options.wait_deadline);
    watcher->for_layout();
    std::set<store::Repository> served;
    for (const auto& bound : plan->bounds())
      if (auto binding = bound.store_binding())
        served.insert({binding->workspace_id, binding->repo_id, binding->branch_id});
    fs::Fs::Background background;
    background.watch = [watcher](std::shared_ptr<kest::async::Notify>) { return watch::Watcher::run(watcher); };
    Reading reading{**runtime, reader, {}};
    auto head = [&runtime, reader](const store::Binding& binding, bool fresh) -> fs::Answer<store::WatchCursor> {
      if (fresh) {
        auto resynced = fs::waited(**runtime, reader->resync(binding));
        if (!resynced) return fs::refuse(fs::Errno::Io);
        if (!*resynced) return fs::refuse(resynced->error());
      }
      auto pinned = fs::waited(**runtime, reader->head(binding));
      if (!pinned) return fs::refuse(fs::Errno::Io);
      if (!*pinned) return fs::refuse(pinned->error());
      return store::WatchCursor{static_cast<int64_t>((*pinned)->first), (*pinned)->second};
    };
    auto listings = std::make_shared<fs::ServiceListings>(**runtime, remote, store, options, head);
    auto engine = fs::Fs::serving(store, options, [listings](uint64_t dir) { return listings->list(dir); },
                                  std::move(*plan), runtime->get(), std::move(background), reader,
                                  std::make_shared<const remote::grpc::GrpcRemote>(remote));
    if (!engine) {
      std::cerr << "engine-driver: serving failed: " << engine.error().name() << "\n";
      return 1;
    }
    watcher->serve(std::move(served));
    if (auto recorded = store->set_layout("chosen", 0); !recorded) {
      std::cerr << "engine-driver: " << recorded.error().display() << "\n";
      return 1;
    }
    // The relayout loop runs beside the commands, as in a network mount. Nothing here
    // watches the repository, so only access changes start it.
    kest::async::TaskSet network((*runtime)->make_strand());
    {
      fs::Relayout relayout;
      relayout.engine = *engine;
      relayout.resolve = [remote, chosen] { return fs::resolve_bindings(remote, chosen); };
      relayout.machine = *machine;
      relayout.refused = std::make_shared<kest::async::Notify>();
      // The watch's refusals reach the relayout loop.
      auto forward = [](std::shared_ptr<watch::Watcher> watcher,
                        std::shared_ptr<kest::async::Notify> refused) -> kest::async::Task<> {
        for (;;) {
          auto got = co_await watcher->refused();
          if (!got) co_return;
          refused->notify_one();
        }
      };
      auto forwarding = forward(watcher, relayout.refused);
      network.spawn(std::move(forwarding));
      network.spawn(fs::relayout_loop(std::move(relayout)));
    }
    (*engine)->set_rule_reader(engine_driver::rule_file_reader(**runtime, reader));
    network.spawn(fs::rules_task(*engine));
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto reply = answer(**runtime, **engine, reading, line);
      Json out = reply ? std::move(*reply) : Json{{"error", reply.error().chain()}};
      auto text = kest::json::dump(out);
      std::cout << (text ? *text : std::string("{\"error\":\"unprintable answer\"}")) << std::endl;
    }
    auto stopping = network.stop_and_wait();
    (void)(*runtime)->block_on(std::move(stopping));
  }
  if (auto closed = store::Store::close(std::move(store)); !closed) {
    std::cerr << "engine-driver: " << closed.error().display() << "\n";
    status = 1;
  }
  // The service's completions of the calls the engine cancelled end on the runtime: it
  // stays until they have (5 s at most).
  for (int i = 0; i < 2500 && ksfs_proto::calls_in_flight() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::string(argv[1]) == "session") return session(argc, argv);
  if (std::string(argv[1]) == "store") return engine_driver::store_command(argc, argv);
  if (std::string(argv[1]) == "writeback") return engine_driver::writeback(argc, argv);
  bool handled = false;
  const int status = engine_driver::layout_probe(argc, argv, handled);
  return handled ? status : usage();
}
