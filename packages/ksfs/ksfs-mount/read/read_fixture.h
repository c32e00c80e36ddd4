// The reader tests' fixture: the real stateful fake file service seeded with a 20 MiB
// file of three chunks and a small one, a real store with the repository's root bound
// and listed, and a reader over both, on a runtime with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/async/test_support.h"
#include "fake_file_service.h"
#include "ksfs-format/hash/digest.h"
#include "read/reader.h"
#include "read/test_support.h"
#include "store/test_support.h"

namespace ksfs_mount::read::testing {


using namespace std::chrono_literals;
using kest::async::Task;
using store::testing::sha256_file;
using store::testing::sql;

// Sets up a fresh service, store and reader for each test and gives it helpers to drive them.
// SetUp writes the seed files, starts the service on them, connects the backend and calls start,
// which opens the store, binds the root and lists it; names can be looked up only after that
// listing. Reader tasks go through on_runtime, which keeps the fake clock moving so that sleeping
// tasks finish. Tests then judge a result by its bytes or by the requests the fake recorded.
constexpr uint64_t kMiB = 1 << 20;

class ReadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seed = folders.root.path() / "seed";
    std::filesystem::create_directories(seed);
    big.resize(20 * kMiB + 123);  // chunks of 8, 8 and 4 MiB + 123 bytes
    // A fixed seed gives the same bytes in every run, and random content makes the three chunks
    // differ, so each has a digest of its own.
    std::mt19937_64 random(19);
    for (auto& b : big) b = static_cast<char>(random());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // model reads the folder.
    std::ofstream(seed / "big.bin", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
    std::ofstream(seed / "small.txt") << "ten bytes\n";
    for (int i = 1; i <= 5; ++i) std::ofstream(seed / photo(i)) << photo_text(i);
    auto model = std::make_shared<fake_file_service::Model>();
    ASSERT_TRUE(model->seed(seed));
    auto started = fake_file_service::FakeFileService::start({.model = model});
    ASSERT_TRUE(started);
    fake = std::move(*started);
    // The origin is a parameter and not a capture, so the coroutine's own frame holds it.
    auto backend = runtime.rt().block_on([](std::string origin) -> Task<remote::Outcome<Backend>> {
      auto client = remote::grpc::GrpcRemote::create(origin, "", {}, {.connect = 5s, .call = 10s});
      if (!client) co_return remote::failed(client.error());
      co_return Backend(std::move(*client));
    }(fake->origin()));
    // Two levels: whether the runtime finished the task, then whether the client could be made.
    ASSERT_TRUE(backend && *backend);
    remote = std::make_shared<const Backend>(std::move(**backend));
    start({});
  }

  void TearDown() override {
    // Cache writes run on after the read that caused them has returned. Waiting until nothing is
    // in flight lets them finish before the store and its folders go. The reader is null if SetUp
    // stopped early.
    if (reader) EXPECT_TRUE(kest::async::testing::eventually([&] { return reader->fetching().size() == 0; }));
  }

  // A store and reader with these options, the root bound and listed.
  void start(fs::Options options) {
    // The reader shares ownership of the store, so both are let go before the same folders are
    // opened again; otherwise the old store would still be alive beside the new one. A test may
    // therefore call start again with other options.
    reader.reset();
    store.reset();
    auto opened = folders.open();
    ASSERT_TRUE(opened);
    store = *opened;
    reader = Reader::create(store, remote, options);
    reader->set_pin(stand_in_pin());
    root_binding = store::Binding{"ws", "repo", "main", fake->model()->root_node_id(), "", 2};
    auto root_ino = store->bind_root(root_binding);
    ASSERT_TRUE(root_ino);
    root = *root_ino;
    list_root();
  }

  void list_root() {
    // The pair's second part is the revision that the listing is asked at. Both parts then go to
    // fill, so the entries are stored under the head they were read from.
    auto head = on_runtime(reader->head(root_binding));
    ASSERT_TRUE(head) << head.error().name();
    v1::ListDirectoryRequest request;
    *request.mutable_repository() = fake->model()->repository();
    request.mutable_selector()->set_revision_id(head->second);
    request.set_directory_node_id(root_binding.node_id);
    // Far more than the seven seeded files, so one page holds the whole listing; no further page
    // is asked for.
    request.set_page_size(1000);
    auto page = runtime.rt().block_on(remote->list_directory(request));
    ASSERT_TRUE(page && *page);
    std::vector<v1::Entry> entries((*page)->entries().begin(), (*page)->entries().end());
    auto filled = store->fill(root, head->second, head->first, entries, true);
    ASSERT_TRUE(filled);
  }

  // The root listed again at the service's new head.
  void list_root_again() {
    // Ahead of the listing, which asks for the head again and fills the root from it.
    auto resynced = on_runtime(reader->resync(root_binding));
    ASSERT_TRUE(resynced) << resynced.error().name();
    list_root();
  }

  // Small files of one extension, one chunk each.
  static std::string photo(int i) { return "p" + std::to_string(i) + ".jpg"; }
  static std::string photo_text(int i) { return "photo number " + std::to_string(i) + "\n"; }

  // Gives 0 after a failed check, since a gtest ASSERT cannot be used in a function that returns a
  // value.
  uint64_t ino_of(const std::string& name) {
    auto found = store->find(root, name);
    EXPECT_TRUE(found && found->shown()) << name;
    return found && found->shown() ? found->shown()->ino : 0;
  }

  // A task run to its end while the fake clock moves on whenever the task sleeps.
  template <class T>
  T on_runtime(Task<T> task) {
    std::atomic<bool> done = false;
    // block_on holds this thread until the task ends, so another one has to move the clock. It
    // moves only while something sleeps, by 50 ms about every real millisecond: a wait of one
    // second takes some 20 steps.
    std::thread ticker([&] {
      while (!done) {
        if (runtime.clock->sleepers() > 0) runtime.clock->advance(50ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    auto got = runtime.rt().block_on(std::move(task));
    // Set before the join, which would otherwise wait for ever.
    done = true;
    ticker.join();
    EXPECT_TRUE(got);
    if constexpr (!std::is_void_v<T>) return std::move(*got);
  }

  Answer<std::vector<uint8_t>> read(const std::shared_ptr<Handle>& handle, uint64_t offset, uint64_t size) {
    return on_runtime(reader->read(handle, offset, size));
  }

  // The whole file in reads of `step` bytes.
  Answer<std::string> whole(const std::shared_ptr<Handle>& handle, uint64_t step) {
    std::string out;
    for (;;) {
      // Reads on from the bytes received so far, so a short read leaves no gap. With a step of 4,
      // small.txt comes as 4, 4 and 2 bytes, and the empty read at offset 10 ends the loop.
      auto bytes = read(handle, out.size(), step);
      if (!bytes) return kest::unexpected<Errno>(bytes.error());
      if (bytes->empty()) return out;
      out.append(bytes->begin(), bytes->end());
    }
  }

  // Calls the reader's open directly with the store's binding and makes no Handle, so no read
  // follows from it.
  Answer<Opened> open(const std::string& name, std::optional<std::string> pin = std::nullopt) {
    const uint64_t ino = ino_of(name);
    auto binding = store->binding(ino);
    EXPECT_TRUE(binding && *binding);
    return on_runtime(reader->open(ino, **binding, std::move(pin)));
  }

  std::string sha256(const std::string& bytes) {
    auto path = folders.root.path() / "out";
    // Each call overwrites the same file, which is closed again before it is hashed.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return sha256_file(path);
  }

  size_t gets() const {
    size_t n = 0;
    // Counts requests whatever their outcome, so a refused transfer is included.
    for (const auto& r : fake->storage()->requests()) n += r.method == "GET";
    return n;
  }

  // The requests of one method ("OpenRead", "Stat") the service got so far.
  template <class Request>
  std::vector<Request> calls(const std::string& method) const {
    std::vector<Request> out;
    for (const auto& r : fake->requests()) {
      // The slash makes the whole method name match: "Read" does not pick up "OpenRead".
      if (!r.path.ends_with("/" + method)) continue;
      Request request;
      // Request has to be the message type of that method, as the recorded body is parsed as it.
      EXPECT_TRUE(request.ParseFromArray(r.body.data(), static_cast<int>(r.body.size())));
      out.push_back(std::move(request));
    }
    return out;
  }

  // A new file whose content the service does not hold yet: its bytes stay not ready.
  void write_unheld(const std::string& name, const std::string& bytes) {
    v1::ApplyEditsRequest request;
    auto* make = request.add_edits()->mutable_create_file();
    make->mutable_parent()->set_node_id(fake->model()->root_node_id());
    make->set_name(name);
    auto* write = request.add_edits()->mutable_write_file();
    // Refers to the file that the first edit creates, which has no node id yet, so the two edits
    // must keep this order.
    write->mutable_node()->set_created_index(0);
    write->mutable_manifest()->set_total_length(bytes.size());
    auto* chunk = write->mutable_manifest()->add_chunks();
    // Only the digest and length are sent, never the bytes, which is what leaves the content
    // unheld.
    chunk->set_digest(ksfs_format::hash::Digest::of_bytes(bytes).to_hex());
    chunk->set_length(bytes.size());
    // Goes straight to the model, past the store: ino_of finds the name only once the root has
    // been listed again.
    ASSERT_TRUE(fake->model()->apply_as_other(request).ok());
  }

  void fault(const std::string& method, grpc::StatusCode code, std::string message, size_t times = 1) {
    fake->fault(method, {.code = code, .message = std::move(message), .times = times});
  }

  // Members are destroyed in reverse order, so the reader and store go before the service and the
  // folders, and the runtime goes last.
  kest::async::testing::FakeRuntime runtime;
  store::testing::Folders folders;
  std::string big;
  std::unique_ptr<fake_file_service::FakeFileService> fake;
  std::shared_ptr<const Backend> remote;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Reader> reader;
  // Both are set by start; the listing and the name lookups depend on them.
  store::Binding root_binding;
  uint64_t root = 0;
};

}  // namespace ksfs_mount::read::testing
