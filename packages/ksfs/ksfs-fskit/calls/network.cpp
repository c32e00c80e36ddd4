// Opening a network mount: the file service's client, the chosen bindings resolved with
// the service, the store, and the engine serving the resolved layout.
#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/async/task_set.h"
#include "calls/mount.h"
#include "fs/options.h"
#include "fs/relayout.h"
#include "fs/rules_task.h"
#include "fs/service.h"
#include "fs/waited.h"
#include "layout/chosen.h"
#include "layout/plan.h"
#include "layout/rule_files.h"
#include "watch/pin.h"
#include "watch/watcher.h"

namespace ksfs_fskit {

namespace store = ksfs_mount::store;
namespace fs = ksfs_mount::fs;
namespace grpc_remote = ksfs_mount::remote::grpc;

Answer<std::shared_ptr<store::Store>> open_store(const std::string& path);

namespace {

kest::async::Task<ksfs_mount::remote::Outcome<grpc_remote::GrpcRemote>> make_client(std::string origin,
                                                                                     std::string token,
                                                                                     grpc_remote::ClientInfo info) {
  co_return grpc_remote::GrpcRemote::create(std::move(origin), std::move(token), std::move(info),
                                            {std::chrono::seconds(10), std::chrono::seconds(45),
                                             std::chrono::seconds(35)});
}

// Each refusal the watcher records wakes the relayout loop.
kest::async::Task<> forward_refusals(std::shared_ptr<ksfs_mount::watch::Watcher> watcher,
                                     std::shared_ptr<kest::async::Notify> refused) {
  for (;;) {
    auto waiting = watcher->refused();
    auto got = co_await std::move(waiting);
    if (!got) co_return;
    refused->notify_one();
  }
}

// The ".kestignore" reader of the rules task: the first bytes of a store file as the
// mount's reader serves them (local bytes, else the version at the service head). The
// rules task calls it from a thread of its own, outside the runtime.
fs::Fs::RuleReader rule_reader(kest::async::Runtime& runtime, std::shared_ptr<ksfs_mount::read::Reader> reader) {
  return [&runtime, reader](uint64_t ino, uint64_t max_bytes) -> Answer<std::string> {
    auto handle = std::make_shared<ksfs_mount::read::Handle>(ino, std::nullopt);
    auto read = fs::waited(runtime, reader->read(handle, 0, max_bytes));
    if (!read) return fs::refuse(Errno::Io);
    if (!*read) return fs::refuse(read->error());
    return std::string((*read)->begin(), (*read)->end());
  };
}

struct Network {
  std::string path, origin, bindings, token;
  grpc_remote::ClientInfo client;
  bool read_only = false;
  fs::Options options;
};

int32_t network(Network n, KsfsMount** out) {
  // Cold reads write and hash each fetched chunk on the blocking pool: one pool thread a
  // core, so that readers of several files at once are not held to four. A file's read
  // goes through many short steps, each a thread's wake apart: the threads watch.
  const size_t cores = std::max<size_t>(4, std::thread::hardware_concurrency());
  auto runtime = kest::async::Runtime::create({.workers = 2, .blocking_threads = cores, .watch = true});
  if (!runtime) return EIO;
  auto made = (*runtime)->block_on(make_client(n.origin, n.token, n.client));
  if (!made || !*made) return EINVAL;
  grpc_remote::GrpcRemote client = std::move(**made);
  auto chosen = ksfs_mount::layout::Chosen::parse(n.bindings);
  if (!chosen) return EINVAL;
  auto opened = open_store(n.path);
  if (!opened) return status(opened.error());
  std::shared_ptr<store::Store> shared = std::move(*opened);
  auto drop = [&](int32_t code) {
    (void)store::Store::close(std::move(shared));
    return code;
  };
  auto drop_store = [&](const store::Error& e) { return drop(status(Errno::from(e))); };

  auto layout = shared->layout();
  if (!layout) return drop_store(layout.error());
  if (*layout) {
    auto root_binding = shared->binding(1);
    if (!root_binding) return drop_store(root_binding.error());
    if (!fs::may_serve(*chosen, (*layout)->first, root_binding->has_value())) return drop(EINVAL);
  }
  if (auto deferred = shared->defer_acknowledgments(); !deferred) return drop_store(deferred.error());
  auto resolved = fs::resolve(**runtime, client, *chosen);
  if (!resolved) {
    if (client.update_required()) return drop(status(Errno::UpdateRequired));
    switch (resolved.error().code) {
      case ::grpc::StatusCode::UNAUTHENTICATED:
      case ::grpc::StatusCode::PERMISSION_DENIED:
        return drop(EACCES);
      case ::grpc::StatusCode::NOT_FOUND:
        return drop(ENOENT);
      default:
        return drop(EIO);
    }
  }
  auto machine = ksfs_mount::layout::machine_rules(std::filesystem::path(n.path) / "state");
  if (!machine) return drop(EINVAL);
  auto plan = ksfs_mount::layout::Plan::make(*resolved, *machine);
  if (!plan) return drop(EINVAL);
  const auto layout_version = static_cast<int64_t>(resolved->layout_version());

  auto mount = std::make_unique<KsfsMount>();
  mount->invalidations.emplace(shared->invalidations());
  mount->remote = std::make_shared<const remote::Backend>(client);
  mount->reader = ksfs_mount::read::Reader::create(shared, mount->remote, n.options);
  // Listings, the reader's head and resync pin through the repository watch.
  mount->reader->set_pin(ksfs_mount::watch::reader_pin());
  auto watcher = std::make_shared<ksfs_mount::watch::Watcher>(shared, mount->remote, n.options.wait_deadline);
  watcher->for_layout();
  fs::Fs::Background background;
  background.watch = [watcher](std::shared_ptr<kest::async::Notify>) { return ksfs_mount::watch::Watcher::run(watcher); };
  // Each layout the engine serves, at mount and from the relayout loop, sets what the watch follows.
  background.watched = [watcher](std::set<store::Repository> served) { watcher->serve(std::move(served)); };
  auto* rt = runtime->get();
  auto reader = mount->reader;
  auto head = [rt, reader](const store::Binding& binding, bool fresh) -> Answer<store::WatchCursor> {
    if (fresh) {
      auto resynced = fs::waited(*rt, reader->resync(binding));
      if (!resynced) return fs::refuse(Errno::Io);
      if (!*resynced) return fs::refuse(resynced->error());
    }
    auto pinned = fs::waited(*rt, reader->head(binding));
    if (!pinned) return fs::refuse(Errno::Io);
    if (!*pinned) return fs::refuse(pinned->error());
    return store::WatchCursor{static_cast<int64_t>((*pinned)->first), (*pinned)->second};
  };
  auto listings = std::make_shared<fs::ServiceListings>(*rt, client, shared, n.options, head);
  auto engine = fs::Fs::serving(shared, n.options, [listings](uint64_t dir) { return listings->list(dir); },
                                std::move(*plan), rt, std::move(background), mount->reader,
                                std::make_shared<const grpc_remote::GrpcRemote>(client));
  mount->store = shared;
  mount->runtime = std::move(*runtime);
  mount->root = 1;
  mount->read_only = n.read_only;
  shared.reset();
  if (!engine) return status(engine.error());
  mount->fs = std::move(*engine);
  mount->fs->set_rule_reader(rule_reader(*rt, reader));
  // Changes of a file whose bytes are not here fetch them through the reader first.
  mount->fs->hydrate_with([rt, reader](const std::optional<ksfs_mount::read::Version>& version, uint64_t ino,
                                       bool empty) -> Answer<> {
    auto hydrated = fs::waited(*rt, reader->hydrate(ino, version, empty));
    if (!hydrated) return fs::refuse(Errno::Io);
    return *hydrated;
  });
  // The mount's root: the layout's root folder, or the binding mounted at "/".
  if (auto mounted = mount->fs->mounted(); mounted && mounted->plan.dirs().empty()) {
    if (mounted->roots.empty() || !mounted->roots[0]) return ENOENT;
    mount->root = *mounted->roots[0];
  }
  if (auto recorded = mount->store->set_layout("chosen", layout_version); !recorded)
    return status(Errno::from(recorded.error()));
  // The background task: the relayout loop beside the folder-rules task.
  mount->background = std::make_unique<kest::async::TaskSet>(mount->runtime->make_strand());
  fs::Relayout relayout;
  relayout.engine = mount->fs;
  relayout.resolve = [client, chosen = *chosen] { return fs::resolve_bindings(client, chosen); };
  relayout.machine = *machine;
  relayout.refused = std::make_shared<kest::async::Notify>();
  // The watch's refusals wake the relayout loop.
  mount->background->spawn(forward_refusals(watcher, relayout.refused));
  mount->background->spawn(fs::relayout_loop(std::move(relayout)));
  mount->background->spawn(fs::rules_task(mount->fs));
  *out = mount.release();
  return 0;
}

// An optional text: absent (empty) at length 0, else checked as a required one.
bool optional_text(const uint8_t* bytes, size_t len, std::string& out) {
  if (len == 0) return true;
  if (!valid_text(bytes, len)) return false;
  out.assign(text_of(bytes, len));
  return true;
}

}  // namespace
}  // namespace ksfs_fskit

using namespace ksfs_fskit;

extern "C" {

int32_t ksfs_network_open(const uint8_t* path, size_t path_len, const uint8_t* origin, size_t origin_len,
                          const uint8_t* bindings, size_t bindings_len, const uint8_t* token, size_t token_len,
                          double share, const uint8_t* client_key, size_t client_key_len,
                          const uint8_t* client_version, size_t client_version_len, uint32_t read_only,
                          uint32_t delete_guard, uint32_t plain_read_only_roots, KsfsMount** out, uint64_t* root) {
  if (out == nullptr || root == nullptr || !ksfs_mount::fs::valid_share(share)) return EINVAL;
  *out = nullptr;
  if (!valid_text(path, path_len) || !valid_text(origin, origin_len) || !valid_text(bindings, bindings_len) ||
      !valid_text(token, token_len))
    return EINVAL;
  Network n;
  if (!optional_text(client_version, client_version_len, n.client.app_version)) return EINVAL;
  if (!optional_text(client_key, client_key_len, n.client.client_key)) return EINVAL;
  n.path = std::string(text_of(path, path_len));
  n.origin = std::string(text_of(origin, origin_len));
  n.bindings = std::string(text_of(bindings, bindings_len));
  n.token = std::string(text_of(token, token_len));
  n.read_only = read_only != 0;
  n.options = ksfs_mount::fs::options(share, delete_guard != 0, plain_read_only_roots != 0);
  return guarded([&]() -> int32_t {
    const int32_t code = network(std::move(n), out);
    if (code == 0) *root = (*out)->root;
    return code;
  });
}

int32_t ksfs_set_token(KsfsMount* mount, const uint8_t* token, size_t token_len) {
  if (mount == nullptr || !valid_text(token, token_len)) return EINVAL;
  return direct([&]() -> int32_t {
    const auto* client = mount->remote ? mount->remote->client() : nullptr;
    if (client == nullptr) return EINVAL;
    return client->set_token(std::string(text_of(token, token_len))) ? 0 : EINVAL;
  });
}

}  // extern "C"
