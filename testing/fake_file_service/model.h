// The state behind the stateful fake file service: repositories with branches (head
// and version), immutable revisions of a node tree, a per-repository sequence that
// every accepted change advances, an event log, retry scopes with the stored answers
// of changing requests, read leases, uploads of 8 MiB SHA-256 chunks and the content
// they make. Every protocol method is answered from here as serialized bytes or a
// status. Thread-safe: one mutex guards everything; no call blocks while holding it.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "byte_server.h"
#include "kest/ksfs/v1/records.pb.h"
#include "kest/ksfs/v1/service.pb.h"

namespace fake_file_service {

using TrailingMetadata = std::vector<std::pair<std::string, std::string>>;

// A unary answer: the serialized reply, or a status with its trailing metadata.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  TrailingMetadata trailing;
  std::string reply;

  bool ok() const { return code == grpc::StatusCode::OK; }
  static Answer refused(grpc::StatusCode code, std::string message, TrailingMetadata trailing = {});
  static Answer of(const google::protobuf::Message& reply);
};

struct ModelOptions {
  std::string workspace_id = "ws";
  std::string repo_id = "repo";
  std::string branch_id = "main";
  std::string repository_name = "repo";
  // "http://127.0.0.1:<port>" of the storage that direct links name; without one,
  // direct links are path links too.
  std::string storage_origin;
  // Events kept for watches; older ones are cut and a watch behind them must resync.
  std::size_t kept_events = 100'000;
  // Lifetime of byte links and retry scopes.
  std::chrono::seconds link_lifetime{3600};
  std::chrono::seconds scope_lifetime{24 * 3600};
  // Parts prepared at once by BeginUploads; the rest come from PrepareParts.
  std::size_t begun_parts = 64;
  // A folder for the request journal: requests.jsonl (each changing request the model
  // answers: method, retry_scope, request_id, body hex) and applied.jsonl (each one it
  // applied, once) and puts.jsonl (each part stored: admission_id, index, length,
  // sha256), and tree.json (the default branch's head after each change: path to
  // {kind, mode, sha256, length}). Empty: no journal.
  std::filesystem::path journal;
  // Crash tests: once this many part PUTs are stored, later ones are held (until the
  // next gRPC call, from the client that comes next) and `crash_file` is created; this
  // happens once. None: never.
  std::optional<std::size_t> hold_puts_after;
  std::filesystem::path crash_file;
};

class Model {
 public:
  explicit Model(ModelOptions options = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelOptions& options() const { return options_; }
  void set_storage_origin(std::string origin);

  // Adds the files, folders and links below `folder` to the default branch as one
  // revision; file contents are stored as uploaded chunks.
  kest::Result<void> seed(const std::filesystem::path& folder);

  // Answers one unary method ("/kest.ksfs.v1.FileService/Stat") from its request bytes.
  Answer call(std::string_view method_path, std::string_view request);

  // Watch support: the events after `after_seq` (at most `limit`), with the sequence
  // they catch up to, or the refusal of a watch behind the kept log or of an unknown
  // repository.
  struct Batch {
    std::optional<Answer> refusal;
    std::vector<kest::ksfs::v1::Event> events;
    std::uint64_t caught_up = 0;
  };
  Batch events_after(const kest::ksfs::v1::RepositoryRef& repository, std::uint64_t after_seq,
                     std::size_t limit) const;
  // Waits at most `wait` until the repository's sequence passes `seq` or stop() was
  // called; true when it passed.
  bool wait_past(const kest::ksfs::v1::RepositoryRef& repository, std::uint64_t seq,
                 std::chrono::nanoseconds wait) const;
  // Wakes every waiter for good.
  void stop();

  // Bytes behind a byte-URL path ("/content/<id>", "/chunk/<digest>"), if any.
  std::optional<ByteObject> object(std::string_view path) const;
  // A PUT of one upload part: `path` "/upload/<admission>/<index>", the query and the
  // request's headers (lower-case names) carry the link's ticket.
  std::optional<PutOutcome> put(std::string_view path, std::string_view query,
                                const std::map<std::string, std::string>& headers, std::string bytes);

  // Changes made as another client, by path below the default branch's root.
  Answer write_path(std::string_view path, std::string bytes);
  Answer make_directory(std::string_view path);
  Answer remove_path(std::string_view path);
  Answer rename_path(std::string_view from, std::string_view to);
  // An ApplyEditsRequest made by another client; its identity may be empty.
  Answer apply_as_other(kest::ksfs::v1::ApplyEditsRequest request);

  // Test controls.
  // Every scope issued so far; `sends_only`: for changing requests only.
  void expire_scopes(bool sends_only = false);
  // One scope: for changing requests only, or for GetRequestResult too.
  void expire_scope(const std::string& scope, bool sends_only);
  void expire_revisions();                             // every revision but the branch heads
  void expire_leases();                                // every read lease
  void set_quota(std::optional<std::uint64_t> bytes);  // none: unlimited
  void cut_log();                                      // drops every kept event
  // Every later listing of the folder at `path` also carries `entry`, the bytes of one
  // Entry taken as they are (a name that is not UTF-8, a size no file has, ...), after
  // the folder's own entries on its last page. False when no folder is there.
  bool add_listed(std::string_view path, std::string entry);
  // The next `times` part PUTs are refused with the HTTP status and a JSON body of the
  // code ("unavailable", "permission_denied", ...) and message; nothing is stored.
  void fault_puts(int http_status, std::string code, std::string message, std::size_t times);
  // The default repository and its root node.
  kest::ksfs::v1::RepositoryRef repository() const;
  std::string root_node_id() const;
  std::uint64_t repo_seq() const;
  std::string head_revision() const;
  // The node id at `path` on the default branch's head, if any.
  std::optional<std::string> node_at(std::string_view path) const;
  // The content id of the file at `path` on the default branch's head, if it is a file.
  std::optional<std::string> content_at(std::string_view path) const;
  // The bytes of that file, if the service holds every chunk of its content.
  std::optional<std::string> bytes_at(std::string_view path) const;

 private:
  struct State;
  ModelOptions options_;
  // Shared by the calls that only read the state; the rest take it alone.
  mutable std::shared_mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::unique_ptr<State> state_;
  bool stopping_ = false;
  std::size_t puts_stored_ = 0;
  bool puts_held_once_ = false;
  bool holding_puts_ = false;
  struct PutFault {
    int http_status;
    std::string code, message;
  };
  std::deque<PutFault> put_faults_;
};

}  // namespace fake_file_service
