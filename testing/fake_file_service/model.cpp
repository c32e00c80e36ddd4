/*
 * Keeps a versioned file repository in memory and answers binary protobuf requests about it.
 * `call` finds the method in a table, decodes the bytes and runs one State function under the
 * model's mutex. Edits, uploads and restores pass through `once`, which replays the first answer
 * to a resend. Edits change a copy of the head's tree, which `commit` turns into a new revision,
 * moving the branch and queueing events. Bytes live as chunks keyed by digest, filled by `put`,
 * inline writes and `seed`, and served by `object`. Hooks such as `write_path` and `expire_scopes`
 * change the same state under the same mutex.
 */
#include "model.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/files/read.h"
#include "base/json/json.h"
#include "ksfs-format/hash/digest.h"
#include "ksfs-format/manifest/manifest.h"
#include "ksfs-format/name/name.h"

namespace fake_file_service {

namespace v1 = kest::ksfs::v1;
using Code = grpc::StatusCode;

// The reply bytes stay empty. `trailing` is carried along as given, and `refuse` below wraps the
// result for functions that return an `Or`.
Answer Answer::refused(grpc::StatusCode code, std::string message, TrailingMetadata trailing) {
  Answer answer;
  answer.code = code;
  answer.message = std::move(message);
  answer.trailing = std::move(trailing);
  return answer;
}

// The message is serialised here, so `once` can keep the answer as plain bytes and give a resend
// exactly the same reply.
Answer Answer::of(const google::protobuf::Message& reply) {
  Answer answer;
  reply.SerializeToString(&answer.reply);
  return answer;
}

namespace {

constexpr std::uint64_t chunk_length = ksfs_format::manifest::CHUNK_LENGTH;
// Serves both as the default page size and as its upper bound; see `page_size`.
constexpr std::uint32_t page_limit = 1000;
// 4 * 1024 * 1024 = 4194304 bytes. `write` refuses longer inline content with TOO_LARGE; content
// of exactly this size passes.
constexpr std::size_t inline_limit = 4 * 1024 * 1024;
// Seed files are held in memory.
constexpr std::uint64_t seed_file_limit = 1ULL << 30;
// One hour in nanoseconds. `acquire_read_lease` shortens longer requests to this instead of
// refusing them.
constexpr std::int64_t lease_limit_ns = 3600LL * 1'000'000'000;
// `call` strips this prefix from the method path, so the table of operations lists names such as
// "FileService/Stat".
const std::string service_prefix = "/kest.ksfs.v1.";

// Either a value or a refusal that is ready to be sent. KSFS_FAKE_TRY passes the refusal on
// unchanged, so the check that fails first decides the answer the client sees.
template <class T>
using Or = kest::expected<T, Answer>;
using Refusal = kest::unexpected<Answer>;

// TRY for answers: returns the refusal of a failed step.
#define KSFS_FAKE_TRY(...)                                                      \
  ({                                                                            \
    auto&& fake_try_result_ = (__VA_ARGS__);                                    \
    if (!fake_try_result_) return Refusal(std::move(fake_try_result_).error()); \
    std::move(fake_try_result_).value();                                        \
  })

Refusal refuse(Code code, std::string message) { return Refusal(Answer::refused(code, std::move(message))); }

// Wall-clock time, not a steady clock, because these values also go to clients as expiry and
// modification times. Leases and scopes are compared with the same clock.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 16 random bytes give 32 hexadecimal digits. Nodes, revisions, admissions, tickets, retry scopes
// and link signatures take their ids from here, and no check for a collision is made.
std::string new_id() {
  auto bytes = kest::crypto::random_bytes(16);
  return kest::encoding::hex(bytes);
}

// The key under which a name is filed in its folder. Two spellings with the same key count as the
// same name, while Node::name keeps the spelling that was given.
std::string fold(std::string_view name) { return ksfs_format::name::comparison_key(name); }

// `digest` is the hexadecimal key into State::chunks. A Chunk only describes bytes: it may exist
// before the bytes themselves have been stored.
struct Chunk {
  std::string digest;
  std::uint64_t length = 0;
};

// One file, folder or symlink in one state of the tree. `id` stays the same through renames, moves
// and restores. `admission_id` names the write that set the content, so it changes even when the
// same bytes are written again. When the content came through an upload it is also the key into
// Repo::uploads. An empty `parent` marks the root.
struct Node {
  std::string id;
  std::string parent;
  std::string name;
  v1::NodeKind kind = v1::NODE_KIND_FILE;
  std::uint32_t mode = 0644;
  std::int64_t mtime_ns = 0;
  std::string target;
  std::map<std::string, std::string> metadata;  // key to JSON text
  std::string content_id;
  std::string admission_id;
  std::uint64_t length = 0;
  bool conflicted = false;
};
using NodePtr = std::shared_ptr<const Node>;

// A whole directory tree. Copying it copies the maps but shares the nodes, which are const, so a
// revision can be the base of an edit without its files being duplicated. `nodes` and `children`
// describe the same structure from two sides, and code that changes a parent or a name has to keep
// both in step.
struct Tree {
  std::string root;
  std::map<std::string, NodePtr> nodes;
  std::map<std::string, std::map<std::string, std::string>> children;  // parent to fold to id
  std::map<std::string, v1::Conflict> conflicts;

  const Node* find(const std::string& id) const {
    auto found = nodes.find(id);
    return found == nodes.end() ? nullptr : found->second.get();
  }
  // Copy on write: other trees may share the old node, so it is replaced in this tree and left
  // untouched there. The id must exist, since `at` throws otherwise. The returned reference is
  // good until the node is changed again or removed, and pointers obtained earlier from `find` may
  // dangle afterwards. Changing `parent` or `name` through it does not update `children`.
  Node& change(const std::string& id) {
    auto copy = std::make_shared<Node>(*nodes.at(id));
    Node& node = *copy;
    nodes[id] = std::move(copy);
    return node;
  }
  void add(Node node) {
    // The root has no parent and so is entered in no folder. A sibling with the same key would
    // lose its place in the folder here, so callers look the name up with `child` first.
    if (!node.parent.empty()) children[node.parent][fold(node.name)] = node.id;
    // The id is copied before `node` is moved into the map.
    std::string id = node.id;
    nodes[id] = std::make_shared<Node>(std::move(node));
  }
  // Removes the node and everything below it; the removed ids in `removed`.
  void remove(const std::string& id, std::vector<std::string>& removed) {
    const Node* node = find(id);
    if (!node) return;
    if (auto kids = children.find(id); kids != children.end()) {
      // The recursive calls erase entries from this very map, so the loop runs over a copy.
      auto copy = kids->second;
      for (const auto& [key, child] : copy) remove(child, removed);
      children.erase(id);
    }
    // `node` still points into `nodes` here, so the name must be used before the erase at the end.
    // The folder keeps its possibly empty map, which is why `has_children` tests for emptiness as
    // well.
    if (!node->parent.empty()) {
      auto& siblings = children[node->parent];
      siblings.erase(fold(node->name));
    }
    // Children were pushed by the recursion already, so ids are listed bottom up: removing `a`,
    // which holds `a/b`, gives `b` and then `a`. `commit` sends the NodeRemoved events in this
    // order.
    removed.push_back(id);
    nodes.erase(id);
  }
  // Looks a name up by its comparison key. A parent that is a file, is empty or does not exist has
  // no such entry and gives nullopt, so path walks need no check of the kind on the way.
  std::optional<std::string> child(const std::string& parent, std::string_view name) const {
    auto kids = children.find(parent);
    if (kids == children.end()) return std::nullopt;
    auto found = kids->second.find(fold(name));
    if (found == kids->second.end()) return std::nullopt;
    return found->second;
  }
  bool has_children(const std::string& id) const {
    auto kids = children.find(id);
    return kids != children.end() && !kids->second.empty();
  }
  // True when `id` is `ancestor` or lies below it.
  bool below(std::string id, const std::string& ancestor) const {
    // Climbs from `id` towards the root, whose empty parent ends the loop. `move` asks whether the
    // new parent lies below the moved node; the answer is also true when both are the same node.
    while (!id.empty()) {
      if (id == ancestor) return true;
      const Node* node = find(id);
      if (!node) return false;
      id = node->parent;
    }
    return false;
  }
  // Collects names from the node up to, but not including, the root and joins them in reverse: for
  // `b` in `a` the list is b, a and the result "a/b". The root and an unknown id both give an
  // empty path.
  std::string path_of(const std::string& id) const {
    std::vector<std::string> names;
    for (const Node* node = find(id); node && !node->parent.empty(); node = find(node->parent))
      names.push_back(node->name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
    return path;
  }
  // Sums by node, so two files with the same content count twice although their chunks are stored
  // once. The quota is measured with this sum.
  std::uint64_t file_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, node] : nodes)
      if (node->kind == v1::NODE_KIND_FILE) total += node->length;
    return total;
  }
};

// A commit and the tree it made. The tree is const and shared, so readers and later commits can
// use it freely. `expired` makes direct reads of the revision fail, but the tree stays in memory,
// where `list_history` and `recover` still use it.
struct Revision {
  v1::Revision record;
  std::shared_ptr<const Tree> tree;
  bool expired = false;
};

// `version` starts at 1 and grows by one with each commit, so a client can say which state of the
// branch it expects.
struct Branch {
  std::string head;
  std::uint64_t version = 0;
};

// A list of chunks under its content id. Being registered does not mean being readable: `held`
// tells whether the bytes of all chunks have arrived. Several nodes and revisions may name the
// same content.
struct Content {
  std::vector<Chunk> chunks;
  std::uint64_t length = 0;
  std::shared_ptr<const std::string> whole;  // assembled on the first read
};

// One upload session. `stored` runs parallel to `chunks`; it is filled when the upload begins and
// then only by `put`, so a chunk that arrives through another upload does not mark the part here.
// Clients must send `epoch` back. Open can turn into Complete or Cancelled, and neither is left
// again.
struct Upload {
  std::string admission_id;
  std::uint64_t epoch = 1;
  std::string content_id;
  std::vector<Chunk> chunks;
  std::vector<bool> stored;
  enum class State { Open, Complete, Cancelled } state = State::Open;
  // Part index to the tickets of the links handed out for it; every one stays valid.
  std::map<std::uint32_t, std::set<std::string>> tickets;
};

// `lapsed` ends the lease whatever its expiry time says. Either way the id is used up:
// `acquire_read_lease` renews a running lease but never revives a dead one.
struct Lease {
  std::int64_t expires_ns = 0;
  bool lapsed = false;
};

// Everything that belongs to one repository. `seq` counts accepted changes, and events carry the
// value their change was given. Chunks and contents are not here but in State.
struct Repo {
  v1::Repository record;
  std::map<std::string, Branch> branches;
  std::map<std::string, Revision> revisions;
  std::uint64_t seq = 0;
  std::deque<v1::Event> events;
  std::uint64_t cut = 0;                          // events at or below this sequence are no longer kept
  std::map<std::string, Upload> uploads;          // by admission id
  std::map<std::string, std::string> admissions;  // admission id to content id
  std::map<std::string, Lease> leases;
  std::optional<std::uint64_t> quota;
};

// A retry scope is tied to the repository it was issued for; `scope_of` refuses it elsewhere.
struct Scope {
  std::pair<std::string, std::string> repository;
  std::int64_t expires_ns = 0;
  bool expired = false;
  // Expired for changing requests only: GetRequestResult still answers under it.
  bool sends_expired = false;
};

// `method` guards against one request id being used for two different methods. `result` is set by
// edits and restores, and get_request_result returns it.
struct StoredAnswer {
  std::string method;
  Answer answer;
  std::optional<v1::CommitResult> result;
};

std::pair<std::string, std::string> key_of(const v1::RepositoryRef& ref) {
  return {ref.workspace_id(), ref.repo_id()};
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The JSON object text of a node's metadata.
std::string metadata_json(const Node& node) {
  std::string text = "{";
  // The size is 1 after the opening brace, so the first key gets no comma. Keys are escaped by the
  // JSON writer. Values are inserted as they are, because `set_metadata` stores only JSON text.
  for (const auto& [key, value] : node.metadata) {
    if (text.size() > 1) text += ",";
    text += kest::json::dump(kest::json::Json(key)).value_or("\"\"") + ":" + value;
  }
  return text + "}";
}

// The id depends on the digests and lengths in order, so equal bytes cut in the same way get the
// same id. The result is empty when the list does not form a manifest; `chunks_of` checks lists
// from clients before they get here.
std::string content_id_of(const std::vector<Chunk>& chunks) {
  std::vector<ksfs_format::manifest::ChunkId> ids;
  for (const Chunk& chunk : chunks) {
    auto digest = ksfs_format::hash::Digest::from_hex(chunk.digest);
    ids.push_back({digest ? *digest : ksfs_format::hash::Digest{}, chunk.length});
  }
  auto manifest = ksfs_format::manifest::Manifest::create(std::move(ids));
  return manifest ? manifest->content_id().to_hex() : std::string();
}

// The chunks of a manifest, checked against the chunking policy.
Or<std::vector<Chunk>> chunks_of(const v1::ContentManifest& manifest) {
  std::vector<Chunk> chunks;
  std::vector<ksfs_format::manifest::ChunkId> ids;
  std::uint64_t total = 0;
  for (const auto& ref : manifest.chunks()) {
    auto digest = ksfs_format::hash::Digest::from_hex(ref.digest());
    // Rendering the digest again and comparing the text rejects upper-case spellings. Digests are
    // map keys here, so a second spelling would be a second, never filled chunk.
    if (!digest || ref.digest() != digest->to_hex())
      return refuse(Code::INVALID_ARGUMENT,
                    "INVALID: a chunk digest is not 64 lower-case hexadecimal digits");
    chunks.push_back({ref.digest(), ref.length()});
    ids.push_back({*digest, ref.length()});
    total += ref.length();
  }
  // The total is what `begin_uploads` charges against the quota, so it has to agree with the
  // chunks.
  if (total != manifest.total_length())
    return refuse(Code::INVALID_ARGUMENT, "INVALID: the manifest's length is not the sum of its chunks");
  if (!ksfs_format::manifest::Manifest::create(std::move(ids)))
    return refuse(Code::INVALID_ARGUMENT, "INVALID: the manifest does not follow the chunking policy");
  return chunks;
}

// Counts bytes, not characters, up to 255. Names that would mean something else in a path are
// refused: ".", "..", and those with a slash or a NUL byte.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Empty parts are dropped, so leading, trailing and doubled slashes do not matter: "a//b/" gives a
// and b, while "" and "/" give an empty list, which path walks take as the root. "." and ".." are
// not interpreted.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    if (next > at) parts.emplace_back(path.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

// A page token is the decimal offset of the page's first item.
Or<std::size_t> page_start(const std::string& token) {
  if (token.empty()) return std::size_t{0};
  std::size_t offset = 0;
  for (char c : token) {
    // The bound is tested before the multiplication, so the largest offset that can result is
    // 100,000,000 * 10 + 9 and nothing overflows. An offset past the end of a list is accepted and
    // gives an empty page.
    if (c < '0' || c > '9' || offset > 100'000'000)
      return refuse(Code::INVALID_ARGUMENT, "INVALID: page token");
    offset = offset * 10 + static_cast<std::size_t>(c - '0');
  }
  return offset;
}

// Asking for 0 or for 5000 gives 1000, asking for 50 gives 50.
std::uint32_t page_size(std::uint32_t asked) { return asked == 0 || asked > page_limit ? page_limit : asked; }

}  // namespace

// The data behind Model. State takes no lock itself: the Model methods hold the mutex while they
// use it, shared for plain reads and exclusive for the rest. Chunks and contents are shared by all
// repositories and are not removed again, so a content id found once can still be looked up later.
struct Model::State {
  std::map<std::pair<std::string, std::string>, Repo> repos;
  std::map<std::string, std::shared_ptr<const std::string>> chunks;  // digest to bytes
  std::map<std::string, Content> contents;
  std::map<std::string, Scope> scopes;
  std::map<std::pair<std::string, std::string>, StoredAnswer> requests;
  std::string storage_origin;
  // Raw entries added to the listings of a folder, by its node id (add_listed).
  std::map<std::string, std::vector<std::string>> listed;
  const ModelOptions* options = nullptr;
  // A view of the caller's bytes, set by `call` for operations under the exclusive lock. `journal`
  // reads it, so it may run only while that call is in progress.
  std::string_view body;  // of the request being answered

  // Whole-content digests for tree.json, by content id: a content never changes.
  mutable std::map<std::string, std::string> tree_digests;

  // SHA-256 style whole-file digests differ from content ids, which are built from chunks, so the
  // bytes are joined and hashed here. The cache is written from a const method, which is allowed
  // because write_tree runs under the exclusive lock.
  std::string whole_digest(const std::string& content_id) const {
    if (auto known = tree_digests.find(content_id); known != tree_digests.end()) return known->second;
    std::string whole;
    bool complete = true;
    if (auto content = contents.find(content_id); content != contents.end()) {
      for (const Chunk& chunk : content->second.chunks) {
        if (auto bytes = chunks.find(chunk.digest); bytes != chunks.end())
          whole += *bytes->second;
        else
          complete = false;
      }
    } else {
      complete = false;
    }
    std::string digest = ksfs_format::hash::Digest::of_bytes(whole).to_hex();
    // With chunks still missing, the digest covers just the bytes present and will change when
    // parts arrive, so it is not remembered.
    if (complete) tree_digests.emplace(content_id, digest);
    return digest;
  }

  // The default branch's head as tree.json: path to {kind, mode, sha256, length}. The
  // object is written entry by entry, in the walk's order: a large tree costs no lookup
  // of each path among those before it.
  void write_tree() const {
    if (options->journal.empty()) return;
    const Repo& rp = repos.begin()->second;
    const Tree& tree = *rp.revisions.at(rp.branches.at(rp.record.default_branch_id()).head).tree;
    std::string text = "{";
    // A stack of folders still to be listed, each with its path. One folder's entries are written
    // together, then the folder pushed last is taken next. The order in the file is therefore not
    // sorted by path.
    std::vector<std::pair<std::string, std::string>> todo{{tree.root, ""}};
    while (!todo.empty()) {
      auto [id, path] = todo.back();
      todo.pop_back();
      auto kids = tree.children.find(id);
      if (kids == tree.children.end()) continue;
      for (const auto& [fold_key, child] : kids->second) {
        const Node& node = *tree.find(child);
        const std::string at = path.empty() ? node.name : path + "/" + node.name;
        kest::json::Json entry;
        entry["kind"] = node.kind == v1::NODE_KIND_DIRECTORY ? "directory"
                        : node.kind == v1::NODE_KIND_SYMLINK ? "symlink"
                                                             : "file";
        entry["mode"] = node.mode;
        if (node.kind == v1::NODE_KIND_FILE) {
          entry["sha256"] = whole_digest(node.content_id);
          entry["length"] = node.length;
        }
        auto key = kest::json::dump(kest::json::Json(at));
        auto value = kest::json::dump(entry);
        if (!key || !value) return;
        if (text.size() > 1) text += ',';
        text += *key + ":" + *value;
        if (node.kind == v1::NODE_KIND_DIRECTORY) todo.emplace_back(child, at);
      }
    }
    text += "}";
    // The text goes to a second file that is then renamed over the first, so a reader finds either
    // the old or the new tree and never half of one. The inner block closes the stream before the
    // rename, which flushes it.
    const auto file = options->journal / "tree.json", next = options->journal / "tree.json.new";
    { std::ofstream(next) << text << "\n"; }
    std::filesystem::rename(next, file);
  }

  // One line of the request journal, when there is one.
  void journal(const char* file, const std::string& method, const v1::RequestIdentity& identity) const {
    // The raw request bytes are written in hexadecimal, so a reader of the journal can compare a
    // resend with its first sending byte for byte. Lines are appended, and each call opens and
    // closes the file.
    if (options->journal.empty()) return;
    kest::json::Json line;
    line["method"] = method;
    line["retry_scope"] = identity.retry_scope();
    line["request_id"] = identity.request_id();
    line["body"] = kest::encoding::hex(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    auto text = kest::json::dump(line);
    if (!text) return;
    std::ofstream out(options->journal / file, std::ios::app);
    out << *text << "\n";
  }

  // ---- repository and selector ----

  Repo* repo(const v1::RepositoryRef& ref) {
    auto found = repos.find(key_of(ref));
    return found == repos.end() ? nullptr : &found->second;
  }
  // The constructor enters the repository built from the options, and the path-based hooks work on
  // this first entry.
  Repo& main() { return repos.begin()->second; }

  Or<Repo*> existing(const v1::RepositoryRef& ref) {
    Repo* found = repo(ref);
    if (!found) return refuse(Code::NOT_FOUND, "not found: repository");
    return found;
  }

  // Refuses unknown and expired revisions with different codes, so a client can tell a wrong id
  // from one that has aged out.
  Or<const Revision*> revision(Repo& repo, const std::string& id) {
    auto found = repo.revisions.find(id);
    if (found == repo.revisions.end()) return refuse(Code::NOT_FOUND, "not found: revision");
    if (found->second.expired)
      return refuse(Code::FAILED_PRECONDITION, "EXPIRED: revision " + id + " is no longer kept");
    return &found->second;
  }

  // Picks the revision for a read. A minimum sequence above the current one is refused as
  // UNAVAILABLE, meaning the client may try again later. A named lease must be alive, but it only
  // gates the read and does not affect the choice. Then a revision id wins, next a branch id, and
  // without either the default branch's head is read.
  Or<const Revision*> select(Repo& repo, const v1::ReadSelector& selector) {
    if (selector.min_repo_seq() > repo.seq)
      return refuse(Code::UNAVAILABLE,
                    "repo_seq " + std::to_string(selector.min_repo_seq()) + " not yet accepted");
    if (!selector.read_lease_id().empty()) {
      auto lease = repo.leases.find(selector.read_lease_id());
      if (lease == repo.leases.end() || lease->second.lapsed || lease->second.expires_ns <= now_ns())
        return refuse(Code::FAILED_PRECONDITION,
                      "READ_LEASE_EXPIRED: read lease " + selector.read_lease_id() + " lapsed");
    }
    if (selector.at_case() == v1::ReadSelector::kRevisionId) return revision(repo, selector.revision_id());
    std::string branch = selector.at_case() == v1::ReadSelector::kBranchId ? selector.branch_id()
                                                                           : repo.record.default_branch_id();
    auto found = repo.branches.find(branch);
    if (found == repo.branches.end()) return refuse(Code::NOT_FOUND, "not found: branch");
    return revision(repo, found->second.head);
  }

  // ---- content ----

  bool held(const std::string& content_id) const {
    // True once the bytes of all chunks are stored. Content with no chunks is held as soon as it
    // is registered; an unregistered id is not held.
    auto found = contents.find(content_id);
    if (found == contents.end()) return false;
    for (const Chunk& chunk : found->second.chunks)
      if (!chunks.contains(chunk.digest)) return false;
    return true;
  }

  // The upload is asked first: content of a cancelled admission counts as cancelled even if
  // another upload has stored the same chunks. Admissions without an upload, such as inline
  // writes, depend on `held` alone.
  v1::ContentState state_of(const Repo& repo, const Node& node) const {
    if (auto upload = repo.uploads.find(node.admission_id); upload != repo.uploads.end()) {
      if (upload->second.state == Upload::State::Cancelled) return v1::CONTENT_STATE_CANCELLED;
      if (upload->second.state == Upload::State::Open) return v1::CONTENT_STATE_PENDING;
    }
    return held(node.content_id) ? v1::CONTENT_STATE_READY : v1::CONTENT_STATE_PENDING;
  }

  // Stores `bytes` as chunks and returns their content id.
  std::string store_bytes(std::string_view bytes) {
    std::vector<Chunk> list;
    // Cuts the bytes at multiples of `chunk_length`, the last piece being shorter: two and a half
    // chunk lengths give three pieces. Empty input gives an empty list. `try_emplace` keeps the
    // bytes already stored under a digest, so repeated pieces share memory.
    for (std::uint64_t at = 0; at < bytes.size(); at += chunk_length) {
      auto piece = bytes.substr(at, chunk_length);
      auto digest = ksfs_format::hash::Digest::of_bytes(piece).to_hex();
      chunks.try_emplace(digest, std::make_shared<const std::string>(piece));
      list.push_back({digest, piece.size()});
    }
    return register_content(std::move(list));
  }

  // Registering the same list again changes nothing and returns the same id, which also keeps a
  // `whole` assembled earlier. The chunks need not be stored yet.
  std::string register_content(std::vector<Chunk> list) {
    std::string id = content_id_of(list);
    if (!contents.contains(id)) {
      Content content;
      for (const Chunk& chunk : list) content.length += chunk.length;
      content.chunks = std::move(list);
      contents.emplace(id, std::move(content));
    }
    return id;
  }

  // A direct link needs both the client's wish and a configured storage origin; otherwise the bare
  // path is returned, for the client to resolve itself. The signature is new each time, so two
  // links to the same object differ. It is joined with "?" or "&" depending on whether the path
  // has a query already.
  std::string link(bool direct, const std::string& path) const {
    if (direct && !storage_origin.empty())
      return storage_origin + path + (path.find('?') == std::string::npos ? "?" : "&") +
             "signature=" + new_id();
    return path;
  }

  // ---- entries ----

  v1::Entry entry(const Repo& repo, const Node& node, bool include_metadata) const {
    // The wire form of a node as seen now. The selection's state comes from the uploads at this
    // moment, so the same node in the same revision can be pending in one reply and ready in the
    // next. Only files carry a selection. Metadata is left out unless it is asked for and not
    // empty.
    v1::Entry entry;
    entry.set_node_id(node.id);
    entry.set_parent_node_id(node.parent);
    entry.set_name(node.name);
    entry.set_kind(node.kind);
    entry.set_mode(node.mode);
    entry.set_mtime_ns(node.mtime_ns);
    entry.set_conflicted(node.conflicted);
    entry.set_symlink_target(node.target);
    if (include_metadata && !node.metadata.empty()) entry.set_metadata_json(metadata_json(node));
    if (node.kind == v1::NODE_KIND_FILE) {
      auto* selection = entry.mutable_selection();
      selection->set_content_id(node.content_id);
      selection->set_admission_id(node.admission_id);
      selection->set_length(node.length);
      selection->set_state(state_of(repo, node));
    }
    return entry;
  }

  // ---- sequence and events ----

  std::uint64_t advance(Repo& repo, std::vector<v1::Event> events) {
    // The sequence grows even when there are no events, so that `wait_past` notices the change.
    // Events of one change share the sequence and are told apart by their ordinal, counted from 0.
    ++repo.seq;
    std::uint32_t ordinal = 0;
    for (v1::Event& event : events) {
      event.set_repo_seq(repo.seq);
      event.set_ordinal(ordinal++);
      repo.events.push_back(std::move(event));
    }
    // Drops the oldest events beyond the limit and remembers how far the log is cut. With a limit
    // of 3 and events of sequences 5, 5, 6, 6, the first 5 goes and `cut` becomes 5; the loop
    // after this one then removes the other 5, leaving 6, 6.
    while (repo.events.size() > options->kept_events) {
      repo.cut = std::max(repo.cut, repo.events.front().repo_seq());
      repo.events.pop_front();
    }
    // A sequence whose events were partly dropped is cut as a whole.
    while (!repo.events.empty() && repo.events.front().repo_seq() <= repo.cut) repo.events.pop_front();
    return repo.seq;
  }

  static v1::Event event(std::string kind, std::string branch = {}, std::string revision = {},
                         std::string node = {}, std::string admission = {}) {
    v1::Event e;
    e.set_kind(std::move(kind));
    e.set_branch_id(std::move(branch));
    e.set_revision_id(std::move(revision));
    e.set_node_id(std::move(node));
    e.set_admission_id(std::move(admission));
    return e;
  }

  // Makes a revision of `tree` the new head of `branch`; returns it.
  const Revision& commit(Repo& repo, const std::string& branch_id, Tree tree, v1::RevisionKind kind,
                         const std::string& message, const std::vector<std::string>& removed,
                         const std::string& revision_id_hint = {}) {
    // The branch must exist; callers look it up first. The old head becomes the parent, so
    // `branch.head` may be overwritten only after the record has taken it. Likewise the tree's
    // counts are read before the tree is moved away.
    Branch& branch = repo.branches.at(branch_id);
    Revision revision;
    // Edits pass the id they chose in advance, because conflicts inside the tree already name the
    // revision being made. Restores let a new one be drawn.
    const std::string id = revision_id_hint.empty() ? new_id() : revision_id_hint;
    revision.record.set_revision_id(id);
    revision.record.set_parent_revision_id(branch.head);
    revision.record.set_origin_branch_id(branch_id);
    revision.record.set_kind(kind);
    revision.record.set_author_id("fake");
    revision.record.set_created_at_ns(now_ns());
    revision.record.set_message(message);
    revision.record.set_file_bytes(tree.file_bytes());
    revision.record.set_node_count(tree.nodes.size());
    revision.record.set_conflict_count(tree.conflicts.size());
    std::vector<v1::Event> events;
    // Order matters to a reader of the log: the revision is announced first, then the branch that
    // points to it, then the nodes that went away.
    events.push_back(event("RevisionCreated", branch_id, id));
    events.push_back(event("BranchChanged", branch_id, id));
    for (const std::string& node : removed) events.push_back(event("NodeRemoved", branch_id, id, node));
    revision.record.set_created_seq(advance(repo, std::move(events)));
    revision.tree = std::make_shared<const Tree>(std::move(tree));
    branch.head = id;
    ++branch.version;
    // The reference stays valid after later commits, since std::map does not move its elements.
    return repo.revisions.emplace(id, std::move(revision)).first->second;
  }

  // ---- changing requests ----

  Or<Scope*> scope_of(const Repo& repo, const v1::RequestIdentity& identity, bool send = false) {
    // Checks that the scope exists, is still running and belongs to this repository; all three
    // failures give the same refusal. With `send` set, as for changing requests, a scope expired
    // for sending is refused too, whereas asking for a past result still works.
    if (identity.retry_scope().empty())
      return refuse(Code::INVALID_ARGUMENT, "INVALID: the request carries no retry scope");
    auto found = scopes.find(identity.retry_scope());
    if (found == scopes.end() || found->second.expired || (send && found->second.sends_expired) ||
        found->second.expires_ns <= now_ns() ||
        found->second.repository != key_of(repo.record.ref()))
      return refuse(Code::FAILED_PRECONDITION,
                    "REQUEST_SCOPE_EXPIRED: the retry scope is not valid any more");
    return &found->second;
  }

  // Applies a request once per identity: a resend of an applied request gets its first
  // answer; a refused one changed nothing and is judged again.
  Answer once(Repo& repo, const std::string& method, const v1::RequestIdentity& identity,
              const std::function<Answer(std::optional<v1::CommitResult>&)>& apply) {
    // Logged before anything is checked, so requests.jsonl also lists refused and repeated
    // requests, while applied.jsonl gets a line only for the first success.
    journal("requests.jsonl", method, identity);
    if (auto scope = scope_of(repo, identity, true); !scope) return scope.error();
    // Request ids need to be unique only within their retry scope.
    auto key = std::make_pair(identity.retry_scope(), identity.request_id());
    if (auto stored = requests.find(key); stored != requests.end()) {
      if (stored->second.method != method)
        return Answer::refused(Code::INVALID_ARGUMENT, "INVALID: the request id was used for another method");
      return stored->second.answer;
    }
    std::optional<v1::CommitResult> result;
    Answer answer = apply(result);
    if (!answer.ok()) return answer;
    journal("applied.jsonl", method, identity);
    // Stored after success only, together with the commit result if `apply` set one. Since the
    // whole call runs under the exclusive lock, a resend cannot slip in between applying and
    // storing.
    requests[key] = {method, answer, result};
    return answer;
  }

  // ---- edits ----

  struct Working {
    // The state of one request while its edits are applied. `tree` is a private copy, so dropping
    // a Working undoes its tree changes. `created` lists the new node ids in order, which is what
    // a `created_index` counts in.
    Tree tree;
    std::string head;
    std::vector<std::string> created;
    std::vector<std::string> removed;
    v1::CommitResult result;
    std::string revision_id = new_id();
    std::uint64_t seq = 0;  // the sequence the commit will take
  };

  // Turns a reference from an edit into a node id. A created index points at a node made by an
  // earlier edit of the same request: 0 is the first create, whatever its kind. This lets one
  // request make a folder and fill it without knowing the new ids.
  Or<std::string> resolve(const Working& w, const v1::NodeRef& ref, bool required = true) {
    if (ref.ref_case() == v1::NodeRef::kCreatedIndex) {
      if (ref.created_index() >= w.created.size())
        return refuse(
            Code::INVALID_ARGUMENT,
            "INVALID: created_index " + std::to_string(ref.created_index()) + " names no earlier create");
      return w.created[ref.created_index()];
    }
    if (ref.ref_case() != v1::NodeRef::kNodeId || ref.node_id().empty()) {
      if (!required) return std::string();
      return refuse(Code::INVALID_ARGUMENT, "INVALID: the edit names no node");
    }
    if (!w.tree.find(ref.node_id())) return refuse(Code::NOT_FOUND, "NODE_NOT_FOUND: node " + ref.node_id());
    return ref.node_id();
  }

  // As `resolve`, but the node must also be a folder. Used for the parents of new and moved nodes.
  Or<std::string> directory(const Working& w, const v1::NodeRef& ref) {
    std::string id = KSFS_FAKE_TRY(resolve(w, ref));
    if (w.tree.find(id)->kind != v1::NODE_KIND_DIRECTORY)
      return refuse(Code::FAILED_PRECONDITION, "NOT_DIRECTORY: node " + id + " is not a directory");
    return id;
  }

  // The clash test goes by comparison key, so a name that differs from its sibling only in a way
  // the key ignores is refused as well.
  static Or<void> free_name(const Working& w, const std::string& parent, const std::string& name) {
    if (!valid_name(name))
      return refuse(Code::INVALID_ARGUMENT, "INVALID: \"" + name + "\" is not a valid name");
    if (w.tree.child(parent, name))
      return refuse(Code::ALREADY_EXISTS, "ALREADY_EXISTS: \"" + name + "\" exists in its folder");
    return {};
  }

  Or<void> create(Working& w, v1::NodeKind kind, const v1::NodeRef& parent_ref, const std::string& name,
                  std::optional<std::uint32_t> mode, std::int64_t mtime_ns, const std::string& target) {
    std::string parent = KSFS_FAKE_TRY(directory(w, parent_ref));
    KSFS_FAKE_TRY(free_name(w, parent, name));
    Node node;
    node.id = new_id();
    node.parent = parent;
    node.name = name;
    node.kind = kind;
    // A given mode is cut to the permission, set-id and sticky bits. Without one, folders get
    // 0755, symlinks 0777 and files 0644.
    node.mode = mode                              ? (*mode & 07777)
                : kind == v1::NODE_KIND_DIRECTORY ? 0755
                : kind == v1::NODE_KIND_SYMLINK   ? 0777
                                                  : 0644;
    node.mtime_ns = mtime_ns;
    node.target = target;
    // A new file starts with registered empty content and no admission id, so the first write to
    // it has to observe an empty admission.
    if (kind == v1::NODE_KIND_FILE) node.content_id = register_content({});
    // The id is recorded before the node is moved into the tree, and its position becomes the
    // created index for later edits.
    w.created.push_back(node.id);
    w.tree.add(std::move(node));
    return {};
  }

  Or<void> check_quota(const Repo& repo, const Working& w, std::uint64_t adding) {
    if (!repo.quota) return {};
    // The working tree is measured, so earlier edits of the same request count. With a quota of
    // 100 and 90 used, growth by 15 is refused with available=10. A tree already above the quota
    // has 0 available, which avoids an unsigned wrap; writes that do not grow a file still pass.
    std::uint64_t used = w.tree.file_bytes();
    std::uint64_t available = used >= *repo.quota ? 0 : *repo.quota - used;
    if (adding > available)
      return refuse(Code::RESOURCE_EXHAUSTED, "QUOTA_EXHAUSTED: needed=" + std::to_string(adding) +
                                                  " available=" + std::to_string(available) +
                                                  ": the repository is over its storage quota");
    return {};
  }

  // Sets a file's content in three steps: find the content and its admission, check the quota,
  // then either replace the node's selection or record a conflict. The content comes from a
  // finished upload, from bytes in the edit, or from a manifest alone, tried in that order.
  Or<void> write(Repo& repo, Working& w, const v1::WriteFile& edit, std::uint32_t position,
                 v1::IntegrationPolicy policy) {
    std::string id = KSFS_FAKE_TRY(resolve(w, edit.node()));
    // A reference into the working tree. It may dangle after `w.tree.change(id)`, so what is
    // needed of the old state is read before that call.
    const Node& current = *w.tree.find(id);
    if (current.kind == v1::NODE_KIND_DIRECTORY)
      return refuse(Code::FAILED_PRECONDITION, "IS_DIRECTORY: node " + id + " is a directory");
    if (current.kind != v1::NODE_KIND_FILE)
      return refuse(Code::INVALID_ARGUMENT, "INVALID: node " + id + " is not a file");

    std::string content_id;
    std::string admission_id;
    bool pending = false;
    std::uint64_t epoch = 0;
    if (!edit.upload_id().empty()) {
      auto upload = repo.uploads.find(edit.upload_id());
      if (upload == repo.uploads.end() || upload->second.state == Upload::State::Cancelled)
        return refuse(Code::FAILED_PRECONDITION, "UPLOAD_CLOSED: upload " + edit.upload_id() + " is closed");
      if (upload->second.state == Upload::State::Open) {
        std::string parts;
        // Lists the missing part indexes in the message, for example "0,3", so the client knows
        // what it still has to send.
        for (std::size_t i = 0; i < upload->second.stored.size(); ++i)
          if (!upload->second.stored[i]) parts += (parts.empty() ? "" : ",") + std::to_string(i);
        return refuse(Code::FAILED_PRECONDITION, "UPLOAD_INCOMPLETE: upload=" + edit.upload_id() + " parts=" +
                                                     parts + ": parts of the upload are not stored");
      }
      content_id = upload->second.content_id;
      admission_id = upload->second.admission_id;
    } else if (!edit.inline_content().empty()) {
      if (edit.inline_content().size() > inline_limit)
        return refuse(Code::FAILED_PRECONDITION, "TOO_LARGE: inline content is limited to 4 MiB");
      // The bytes are stored before the manifest is compared. If the edit is refused afterwards
      // the chunks simply remain, as no node refers to them.
      content_id = store_bytes(edit.inline_content());
      if (edit.has_manifest()) {
        auto chunks = KSFS_FAKE_TRY(chunks_of(edit.manifest()));
        // Comparing ids compares digests, lengths and order at once, so a manifest that describes
        // other bytes or another cutting is refused.
        if (content_id_of(chunks) != content_id)
          return refuse(Code::INVALID_ARGUMENT, "INVALID: the inline content does not match its manifest");
      }
      admission_id = new_id();
    } else {
      // An edit without an upload id or inline bytes is judged by its manifest, and an absent one
      // reads as a manifest without chunks. If all chunks are held, no transfer is needed and the
      // write is admitted at once.
      auto chunks = KSFS_FAKE_TRY(chunks_of(edit.manifest()));
      content_id = register_content(chunks);
      if (held(content_id)) {
        admission_id = new_id();
      } else {
        // Content the service does not hold yet waits for an upload begun on its behalf.
        Upload upload = begin(repo, chunks);
        admission_id = upload.admission_id;
        epoch = upload.epoch;
        pending = true;
        // The upload must be in the repository before `entry` is called below, because `state_of`
        // looks there to report the incoming side as pending. `apply` puts the old map back if the
        // request fails.
        repo.uploads.emplace(admission_id, std::move(upload));
      }
    }
    const std::uint64_t length = contents.at(content_id).length;
    // Only growth is charged. Replacing 20 bytes by 50 asks for 30; replacing 50 by 20 asks for 0,
    // which avoids an unsigned wrap.
    KSFS_FAKE_TRY(check_quota(repo, w, length > current.length ? length - current.length : 0));

    // The client must name the admission it last saw. The comparison goes by admission and not by
    // content, so a write of identical bytes in between still counts as a change. The two strict
    // policies refuse the whole request; other policies record a conflict.
    if (edit.observed_admission_id() != current.admission_id) {
      if (policy == v1::INTEGRATION_POLICY_REQUIRE_CONFLICT_FREE ||
          policy == v1::INTEGRATION_POLICY_REQUIRE_UNCHANGED_BASE)
        return refuse(
            Code::FAILED_PRECONDITION,
            "CONTENT_CONFLICT: node " + id + " changed since admission " + edit.observed_admission_id());
      // The write is kept as the incoming side of a content conflict.
      Node incoming = current;
      incoming.content_id = content_id;
      incoming.admission_id = admission_id;
      incoming.length = length;
      incoming.mtime_ns = edit.mtime_ns();
      v1::Conflict conflict;
      conflict.set_conflict_id(new_id());
      conflict.set_kind(v1::CONFLICT_KIND_CONTENT);
      conflict.set_node_id(id);
      // The commit has not happened yet, so its sequence and revision id are the ones reserved in
      // the Working. Both alternatives are stored as finished entries; the first points to the old
      // head and the second to the revision being made.
      conflict.set_created_seq(w.seq);
      auto* target = conflict.add_alternatives();
      target->set_side(v1::ALTERNATIVE_SIDE_TARGET);
      target->set_revision_id(w.head);
      *target->mutable_node() = entry(repo, current, false);
      auto* side = conflict.add_alternatives();
      side->set_side(v1::ALTERNATIVE_SIDE_INCOMING);
      side->set_revision_id(w.revision_id);
      *side->mutable_node() = entry(repo, incoming, false);
      // In a conflict the file keeps the content it had and only gets the flag. The incoming
      // content can be read through the conflict's alternative, see `open_read`.
      w.tree.change(id).conflicted = true;
      w.result.add_conflict_ids(conflict.conflict_id());
      w.result.add_conflicted_edits(position);
      w.tree.conflicts.emplace(conflict.conflict_id(), std::move(conflict));
    } else {
      Node& node = w.tree.change(id);
      node.content_id = content_id;
      node.admission_id = admission_id;
      node.length = length;
      node.mtime_ns = edit.mtime_ns();
    }
    // Tells the client what became of its write: either an upload it still has to fill, whose
    // upload id is the admission id, or an admission with its bytes in place. This is reported for
    // conflicting writes too.
    if (pending) {
      auto* upload = w.result.add_uploads();
      upload->set_node_id(id);
      upload->set_admission_id(admission_id);
      upload->set_upload_id(admission_id);
      upload->set_session_epoch(epoch);
    } else {
      auto* admitted = w.result.add_admitted();
      admitted->set_node_id(id);
      admitted->set_admission_id(admission_id);
    }
    return {};
  }

  Or<void> move(Working& w, const v1::Move& edit) {
    std::string id = KSFS_FAKE_TRY(resolve(w, edit.node()));
    // Copied, so the old parent and name can still be used while the tree changes below.
    const Node node = *w.tree.find(id);
    if (node.parent.empty()) return refuse(Code::INVALID_ARGUMENT, "INVALID: the root cannot move");
    // Optional expectations of where the node is. If another change moved it, the edit is refused
    // instead of moving it from an unexpected place. Names are compared by key, so spelling
    // differences the key ignores are accepted.
    if ((!edit.from_parent_id().empty() && edit.from_parent_id() != node.parent) ||
        (!edit.from_name().empty() && fold(edit.from_name()) != fold(node.name)))
      return refuse(Code::NOT_FOUND, "NODE_NOT_FOUND: node " + id + " is not where the move expects it");
    std::string parent = KSFS_FAKE_TRY(directory(w, edit.to_parent()));
    if (!valid_name(edit.to_name()))
      return refuse(Code::INVALID_ARGUMENT, "INVALID: \"" + edit.to_name() + "\" is not a valid name");
    // Checked before anything is touched: a folder placed below itself would be cut off from the
    // root, and `below` could then climb in a circle.
    if (w.tree.below(parent, id))
      return refuse(Code::FAILED_PRECONDITION, "CYCLE: a folder cannot move into itself");
    // Finding the node itself at the target is fine and allows a change of spelling that leaves
    // the key the same. Any other node there must be named by the edit as the one to replace, so
    // nothing is overwritten unawares.
    if (auto there = w.tree.child(parent, edit.to_name()); there && *there != id) {
      if (edit.replace_node_id() != *there)
        return refuse(Code::ALREADY_EXISTS,
                      "ALREADY_EXISTS: \"" + edit.to_name() + "\" exists in its folder");
      const Node& replaced = *w.tree.find(*there);
      if (!edit.replace_expected_admission_id().empty() &&
          edit.replace_expected_admission_id() != replaced.admission_id)
        return refuse(Code::FAILED_PRECONDITION, "CONTENT_CONFLICT: the replaced node changed");
      if (replaced.kind == v1::NODE_KIND_DIRECTORY && w.tree.has_children(*there))
        return refuse(Code::FAILED_PRECONDITION, "NOT_EMPTY: the replaced folder is not empty");
      // The replaced node goes first, to free the name. Its id ends up among the removed ones and
      // gets an event.
      w.tree.remove(*there, w.removed);
    }
    // The old entry is erased before the new one is written. When folder and key stay the same,
    // the other order would delete the entry just made.
    w.tree.children[node.parent].erase(fold(node.name));
    Node& moved = w.tree.change(id);
    moved.parent = parent;
    moved.name = edit.to_name();
    w.tree.children[parent][fold(moved.name)] = id;
    return {};
  }

  Or<void> remove(Working& w, const v1::Delete& edit) {
    // Deletes go by plain node id, so a node created in the same request cannot be named by index
    // here. The other fields are optional expectations: where the node is, which admission it has,
    // and, through `recursive`, whether a folder may have contents.
    const Node* node = w.tree.find(edit.node_id());
    if (!node) return refuse(Code::NOT_FOUND, "NODE_NOT_FOUND: node " + edit.node_id());
    if (node->parent.empty()) return refuse(Code::INVALID_ARGUMENT, "INVALID: the root cannot be deleted");
    if ((!edit.parent_id().empty() && edit.parent_id() != node->parent) ||
        (!edit.name().empty() && fold(edit.name()) != fold(node->name)))
      return refuse(Code::NOT_FOUND,
                    "NODE_NOT_FOUND: node " + edit.node_id() + " is not where the delete expects it");
    if (!edit.expected_admission_id().empty() && edit.expected_admission_id() != node->admission_id)
      return refuse(Code::FAILED_PRECONDITION, "CONTENT_CONFLICT: node " + edit.node_id() + " changed");
    if (node->kind == v1::NODE_KIND_DIRECTORY && !edit.recursive() && w.tree.has_children(node->id))
      return refuse(Code::FAILED_PRECONDITION, "NOT_EMPTY: folder " + edit.node_id() + " is not empty");
    // `node` points to freed memory after this if no other tree shares it, so it is not used
    // again.
    w.tree.remove(edit.node_id(), w.removed);
    return {};
  }

  Or<void> set_metadata(Working& w, const v1::SetMetadata& edit) {
    std::string id = KSFS_FAKE_TRY(resolve(w, edit.node()));
    // The changes are made directly on this tree's copy, one after another, so a later change sees
    // the earlier ones. A refusal halfway leaves a partly changed node, which does not matter as
    // the whole Working is dropped.
    Node& node = w.tree.change(id);
    for (const auto& change : edit.changes()) {
      auto current = node.metadata.find(change.key());
      if (change.expected_case() == v1::MetadataChange::kExpectAbsent && change.expect_absent() &&
          current != node.metadata.end())
        return refuse(Code::FAILED_PRECONDITION,
                      "CONTENT_CONFLICT: metadata key " + change.key() + " is present");
      // The expectation is compared as text with the stored form, which is the JSON writer's
      // output. Equal values with different spacing or key order may therefore not match.
      if (change.expected_case() == v1::MetadataChange::kExpectJson &&
          (current == node.metadata.end() || current->second != change.expect_json()))
        return refuse(Code::FAILED_PRECONDITION,
                      "CONTENT_CONFLICT: metadata key " + change.key() + " changed");
      // An empty value removes the key; removing an absent key is no error.
      if (change.value_json().empty()) {
        node.metadata.erase(change.key());
        continue;
      }
      auto parsed = kest::json::parse(change.value_json());
      if (!parsed)
        return refuse(Code::INVALID_ARGUMENT, "INVALID: metadata value of " + change.key() + " is not JSON");
      // Parsing and writing again gives the stored text one form, on which the comparison above
      // and `metadata_json` rely.
      node.metadata[change.key()] = kest::json::dump(*parsed).value_or(change.value_json());
    }
    return {};
  }

  // Carries out one edit on the Working. `position` is the edit's index in the request: it is
  // reported for conflicting writes and named in the refusal of an empty edit.
  Or<void> apply_one(Repo& repo, Working& w, const v1::Edit& edit, std::uint32_t position,
                     v1::IntegrationPolicy policy) {
    switch (edit.edit_case()) {
      case v1::Edit::kCreateDirectory: {
        const auto& e = edit.create_directory();
        return create(w, v1::NODE_KIND_DIRECTORY, e.parent(), e.name(),
                      e.has_mode() ? std::optional(e.mode()) : std::nullopt, e.mtime_ns(), {});
      }
      case v1::Edit::kCreateFile: {
        const auto& e = edit.create_file();
        return create(w, v1::NODE_KIND_FILE, e.parent(), e.name(),
                      e.has_mode() ? std::optional(e.mode()) : std::nullopt, e.mtime_ns(), {});
      }
      case v1::Edit::kCreateSymlink: {
        const auto& e = edit.create_symlink();
        return create(w, v1::NODE_KIND_SYMLINK, e.parent(), e.name(), std::nullopt, e.mtime_ns(), e.target());
      }
      case v1::Edit::kWriteFile:
        return write(repo, w, edit.write_file(), position, policy);
      case v1::Edit::kMove:
        return move(w, edit.move());
      case v1::Edit::kDelete:
        return remove(w, edit.delete_());
      case v1::Edit::kSetMode: {
        std::string id = KSFS_FAKE_TRY(resolve(w, edit.set_mode().node()));
        // The stored mode holds only the 07777 bits, so an expected mode with file type bits does
        // not match.
        if (edit.set_mode().has_expected_mode() && edit.set_mode().expected_mode() != w.tree.find(id)->mode)
          return refuse(Code::FAILED_PRECONDITION, "CONTENT_CONFLICT: the mode of node " + id + " changed");
        w.tree.change(id).mode = edit.set_mode().mode() & 07777;
        return {};
      }
      case v1::Edit::kSetMtime: {
        std::string id = KSFS_FAKE_TRY(resolve(w, edit.set_mtime().node()));
        w.tree.change(id).mtime_ns = edit.set_mtime().mtime_ns();
        return {};
      }
      case v1::Edit::kSetMetadata:
        return set_metadata(w, edit.set_metadata());
      case v1::Edit::EDIT_NOT_SET:
        break;
    }
    return refuse(Code::INVALID_ARGUMENT, "INVALID: edit " + std::to_string(position) + " holds no change");
  }

  // Applies a request's edits as one revision, or refuses it whole.
  Answer apply(Repo& repo, const v1::ApplyEditsRequest& request, std::optional<v1::CommitResult>& out) {
    const auto& context = request.context();
    const std::string branch_id =
        context.branch_id().empty() ? repo.record.default_branch_id() : context.branch_id();
    auto branch = repo.branches.find(branch_id);
    if (branch == repo.branches.end()) return Answer::refused(Code::NOT_FOUND, "not found: branch");
    const Revision& head = repo.revisions.at(branch->second.head);
    // The strictest policy looks at the branch as a whole: any commit since the observed revision
    // refuses the request, even one that touched other files. Without an observed revision this
    // test is skipped.
    if (context.integration() == v1::INTEGRATION_POLICY_REQUIRE_UNCHANGED_BASE &&
        !context.observed_revision_id().empty() && context.observed_revision_id() != branch->second.head)
      return Answer::refused(Code::FAILED_PRECONDITION,
                             "CONTENT_CONFLICT: the branch moved on from the observed revision");
    Working w;
    // Copies the head's maps and shares its nodes. The edits then work on this copy, so readers of
    // the head see none of them.
    w.tree = *head.tree;
    w.head = branch->second.head;
    // `commit` takes exactly this number, since nothing else advances the sequence while the lock
    // is held. Conflicts recorded during the edits depend on it.
    w.seq = repo.seq + 1;
    std::uint32_t position = 0;
    // Uploads begun for unheld manifests are only kept when the request commits.
    auto uploads = repo.uploads;
    for (const v1::Edit& edit : request.edits()) {
      // The first refused edit ends the request. The tree copy is dropped and the uploads are put
      // back, so no earlier edit of the request stays in the repository.
      if (auto done = apply_one(repo, w, edit, position++, context.integration()); !done) {
        repo.uploads = std::move(uploads);
        return done.error();
      }
    }
    v1::CommitResult& result = w.result;
    result.set_branch_id(branch_id);
    for (const std::string& id : w.created) result.add_created_node_ids(id);
    // A request without edits succeeds but makes no revision; it reports the current head,
    // sequence and version.
    if (request.edits().empty()) {
      result.set_revision_id(branch->second.head);
      result.set_repo_seq(repo.seq);
      result.set_branch_version(branch->second.version);
      result.set_outcome(v1::COMMIT_OUTCOME_NO_CHANGE);
    } else {
      // The id drawn for the Working is passed on, so the revision gets the id its conflicts
      // already name. `result` is a part of `w` and stays usable after the tree is moved out.
      const Revision& made = commit(repo, branch_id, std::move(w.tree), v1::REVISION_KIND_AUTO_EDIT,
                                    context.message(), w.removed, w.revision_id);
      result.set_revision_id(made.record.revision_id());
      result.set_repo_seq(made.record.created_seq());
      result.set_branch_version(repo.branches.at(branch_id).version);
      result.set_outcome(result.conflict_ids().empty() ? v1::COMMIT_OUTCOME_COMMITTED
                                                       : v1::COMMIT_OUTCOME_COMMITTED_WITH_CONFLICT);
    }
    // Passed to `once`, which keeps it beside the answer so that get_request_result can return it
    // later.
    out = result;
    v1::ApplyEditsResponse response;
    *response.mutable_result() = result;
    return Answer::of(response);
  }

  // ---- uploads ----

  Upload begin(Repo&, const std::vector<Chunk>& list) {
    // Builds a session without entering it into the repository; the caller does that once it has
    // used the value. The content is registered here, so its id can be looked up before the bytes
    // arrive.
    Upload upload;
    upload.admission_id = new_id();
    upload.content_id = register_content(list);
    upload.chunks = list;
    upload.stored.resize(list.size());
    // Parts whose chunks are already stored count as done and need no transfer. If that holds for
    // all parts, or there are none, the upload is complete from the start.
    for (std::size_t i = 0; i < list.size(); ++i) upload.stored[i] = chunks.contains(list[i].digest);
    if (std::all_of(upload.stored.begin(), upload.stored.end(), [](bool b) { return b; }))
      upload.state = Upload::State::Complete;
    return upload;
  }

  // Describes one part and, unless it is stored, hands out a link with a new ticket. `index` must
  // be in range; the callers check it. Asking twice gives two tickets.
  v1::PartUpload part(Upload& upload, std::uint32_t index, bool direct) {
    v1::PartUpload part;
    part.set_index(index);
    part.set_length(upload.chunks[index].length);
    part.set_digest(upload.chunks[index].digest);
    if (upload.stored[index]) {
      part.set_reused(true);
      return part;
    }
    std::string ticket = new_id();
    // The ticket is noted in the upload before the link goes out, since `put` accepts only tickets
    // found there.
    upload.tickets[index].insert(ticket);
    std::string path = "/upload/" + upload.admission_id + "/" + std::to_string(index);
    part.set_expires_at_ns(now_ns() + std::chrono::nanoseconds(options->link_lifetime).count());
    // A direct link carries the ticket in a request header, a plain path carries it in the query.
    // `put` reads both places.
    if (direct && !storage_origin.empty()) {
      part.set_upload_url(link(true, path));
      (*part.mutable_upload_headers())["x-kest-upload-ticket"] = ticket;
    } else {
      part.set_upload_url(path + "?ticket=" + ticket);
    }
    return part;
  }

  // Marks the upload complete once every part is stored; its admission becomes ready.
  void completed(Repo& repo, Upload& upload) {
    // Runs after each stored part and does nothing until the last one is in. The early return
    // keeps the events from being sent again when a part is repeated.
    if (upload.state != Upload::State::Open) return;
    if (!std::all_of(upload.stored.begin(), upload.stored.end(), [](bool b) { return b; })) return;
    upload.state = Upload::State::Complete;
    std::vector<v1::Event> events;
    // Each branch whose head has a node with this admission gets an event for that node. The
    // sequence advances even if there is none, for example when the upload is not yet used by an
    // edit.
    for (const auto& [branch_id, branch] : repo.branches) {
      const Tree& tree = *repo.revisions.at(branch.head).tree;
      for (const auto& [id, node] : tree.nodes)
        if (node->admission_id == upload.admission_id)
          events.push_back(event("AdmissionReady", branch_id, branch.head, id, upload.admission_id));
    }
    advance(repo, std::move(events));
  }

  // ---- the protocol's operations, one function each ----

  Answer stat(const v1::StatRequest& r) {
    // The pattern of the reading operations: find the repository, select a revision, answer from
    // its tree. The reply names the revision that was used, so the client can ask for the same one
    // again.
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    auto revision = select(**repo, r.selector());
    if (!revision) return revision.error();
    const Node* node = (*revision)->tree->find(r.node_id());
    if (!node) return Answer::refused(Code::NOT_FOUND, "not found: node");
    v1::StatResponse response;
    *response.mutable_entry() = entry(**repo, *node, r.include_metadata());
    response.set_selected_revision_id((*revision)->record.revision_id());
    response.set_observed_repo_seq((*repo)->seq);
    return Answer::of(response);
  }

  Answer list_directory(const v1::ListDirectoryRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    auto revision = select(**repo, r.selector());
    if (!revision) return revision.error();
    const Tree& tree = *(*revision)->tree;
    const Node* directory = tree.find(r.directory_node_id());
    if (!directory) return Answer::refused(Code::NOT_FOUND, "not found: node");
    if (directory->kind != v1::NODE_KIND_DIRECTORY)
      return Answer::refused(Code::FAILED_PRECONDITION,
                             "NOT_DIRECTORY: node " + directory->id + " is not a directory");
    auto start = page_start(r.page_token());
    if (!start) return start.error();
    std::vector<const Node*> children;
    if (auto kids = tree.children.find(directory->id); kids != tree.children.end())
      for (const auto& [key, id] : kids->second) children.push_back(tree.find(id));
    // The map is ordered by comparison key, so the children are sorted again by name as spelled.
    // Page tokens are positions in this order and fit together only as long as the same revision
    // is read.
    std::sort(children.begin(), children.end(),
              [](const Node* a, const Node* b) { return a->name < b->name; });
    v1::ListDirectoryResponse response;
    const std::size_t end = std::min(children.size(), *start + page_size(r.page_size()));
    for (std::size_t i = *start; i < end; ++i)
      *response.add_entries() = entry(**repo, *children[i], r.include_metadata());
    if (end < children.size()) response.set_next_page_token(std::to_string(end));
    response.set_selected_revision_id((*revision)->record.revision_id());
    response.set_observed_repo_seq((*repo)->seq);
    Answer answer = Answer::of(response);
    // Entries from `add_listed` are appended to the last page as raw bytes. Protobuf accepts
    // repeated fields in pieces and in any position, so a decoder reads them as further entries.
    if (auto added = listed.find(directory->id); added != listed.end() && end == children.size())
      for (const std::string& entry : added->second) {
        // Field 1 (entries), length-delimited: the wire form protobuf would write.
        answer.reply.push_back('\x0a');
        // Writes the length as a varint, seven bits at a time with the lowest first. For 300 the
        // first byte is 44 | 0x80 = 0xac, then n becomes 2, which is below 0x80 and ends the
        // number.
        for (std::uint64_t n = entry.size();; n >>= 7) {
          if (n < 0x80) {
            answer.reply.push_back(static_cast<char>(n));
            break;
          }
          answer.reply.push_back(static_cast<char>((n & 0x7f) | 0x80));
        }
        answer.reply += entry;
      }
    return answer;
  }

  Answer resolve_path(const v1::ResolvePathRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    auto revision = select(**repo, r.selector());
    if (!revision) return revision.error();
    const Tree& tree = *(*revision)->tree;
    // Walks down from the root. An empty path names the root itself; a name looked up below a file
    // finds nothing and is answered like a missing one.
    std::string id = tree.root;
    for (const std::string& name : split(r.path())) {
      auto next = tree.child(id, name);
      if (!next) return Answer::refused(Code::NOT_FOUND, "not found: node");
      id = *next;
    }
    v1::ResolvePathResponse response;
    *response.mutable_entry() = entry(**repo, *tree.find(id), false);
    response.set_selected_revision_id((*revision)->record.revision_id());
    response.set_observed_repo_seq((*repo)->seq);
    return Answer::of(response);
  }

  Answer open_read(const v1::OpenReadRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    auto revision = select(**repo, r.selector());
    if (!revision) return revision.error();
    const Tree& tree = *(*revision)->tree;
    const Node* found = tree.find(r.node_id());
    if (!found) return Answer::refused(Code::NOT_FOUND, "not found: node");
    // Copied, because the alternative of a conflict may replace the content fields below. The
    // node's kind and id stay those of the tree.
    Node node = *found;
    if (r.has_alternative()) {
      auto conflict = tree.conflicts.find(r.alternative().conflict_id());
      if (conflict == tree.conflicts.end()) return Answer::refused(Code::NOT_FOUND, "not found: conflict");
      if (r.alternative().index() >= static_cast<std::uint32_t>(conflict->second.alternatives_size()))
        return Answer::refused(Code::INVALID_ARGUMENT, "INVALID: the conflict has no such alternative");
      const auto& selection =
          conflict->second.alternatives(static_cast<int>(r.alternative().index())).node().selection();
      node.content_id = selection.content_id();
      node.admission_id = selection.admission_id();
      node.length = selection.length();
    }
    if (node.kind != v1::NODE_KIND_FILE)
      return Answer::refused(Code::FAILED_PRECONDITION, "IS_DIRECTORY: node " + node.id + " is not a file");
    // Bytes are promised only when they are all stored. Cancelled content is reported as not
    // found, since it will not arrive through that upload, and pending content as NOT_READY.
    switch (state_of(**repo, node)) {
      case v1::CONTENT_STATE_READY:
        break;
      case v1::CONTENT_STATE_CANCELLED:
        return Answer::refused(Code::NOT_FOUND, "not found: content");
      default:
        return Answer::refused(Code::FAILED_PRECONDITION, "NOT_READY: the content of admission " +
                                                              node.admission_id + " is not stored yet");
    }
    const Content& content = contents.at(node.content_id);
    v1::OpenReadResponse response;
    response.set_content_id(node.content_id);
    response.set_admission_id(node.admission_id);
    response.set_length(content.length);
    // The same text that `object` returns as the tag of this content, so a client can check that
    // the bytes it downloads belong to this reply.
    response.set_validator(in_quotes(node.content_id));
    response.set_download_url(link(r.direct(), "/content/" + node.content_id));
    response.set_expires_at_ns(now_ns() + std::chrono::nanoseconds(options->link_lifetime).count());
    response.set_selected_revision_id((*revision)->record.revision_id());
    response.set_node_id(node.id);
    for (const Chunk& chunk : content.chunks) {
      auto* ref = response.add_chunks();
      ref->set_digest(chunk.digest);
      ref->set_length(chunk.length);
      // Chunk links are given only when a storage origin exists; their order matches the chunks,
      // one link for each.
      if (r.direct() && !storage_origin.empty())
        response.add_chunk_urls(link(true, "/chunk/" + chunk.digest));
    }
    return Answer::of(response);
  }

  Answer acquire_read_lease(const v1::AcquireReadLeaseRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    if (r.lease_id().empty()) return Answer::refused(Code::INVALID_ARGUMENT, "INVALID: the lease has no id");
    if (r.lifetime_ns() <= 0)
      return Answer::refused(Code::INVALID_ARGUMENT, "INVALID: the lifetime is not positive");
    const std::int64_t now = now_ns();
    auto& leases = (*repo)->leases;
    // A running lease is renewed under its id. One that has ended is refused, so a client learns
    // that its hold was interrupted.
    if (auto lease = leases.find(r.lease_id());
        lease != leases.end() && (lease->second.lapsed || lease->second.expires_ns <= now))
      return Answer::refused(Code::FAILED_PRECONDITION,
                             "READ_LEASE_EXPIRED: read lease " + r.lease_id() + " lapsed");
    Lease& lease = leases[r.lease_id()];
    // Counts from now, not from the old expiry, so a renewal with a short lifetime can also
    // shorten the lease.
    lease.expires_ns = now + std::min(r.lifetime_ns(), lease_limit_ns);
    v1::AcquireReadLeaseResponse response;
    response.set_held_at_ns(now);
    response.set_expires_at_ns(lease.expires_ns);
    return Answer::of(response);
  }

  Answer begin_uploads(const v1::BeginUploadsRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    Repo& rp = **repo;
    return once(rp, "FileService/BeginUploads", r.request(), [&](std::optional<v1::CommitResult>&) -> Answer {
      // All manifests are checked and added up before the first upload begins, so a refusal leaves
      // no sessions behind.
      std::vector<std::vector<Chunk>> lists;
      std::uint64_t total = 0;
      for (const auto& manifest : r.manifests()) {
        auto list = chunks_of(manifest);
        if (!list) return list.error();
        total += manifest.total_length();
        lists.push_back(std::move(*list));
      }
      if (rp.quota) {
        // Compares the sum of all manifests with the room left by the default branch's head. Other
        // open uploads are not counted, and neither is the saving from chunks already stored.
        const std::uint64_t used =
            rp.revisions.at(rp.branches.at(rp.record.default_branch_id()).head).tree->file_bytes();
        const std::uint64_t available = used >= *rp.quota ? 0 : *rp.quota - used;
        if (total > available)
          return Answer::refused(Code::RESOURCE_EXHAUSTED,
                                 "QUOTA_EXHAUSTED: needed=" + std::to_string(total) +
                                     " available=" + std::to_string(available) +
                                     ": the repository is over its storage quota");
      }
      v1::BeginUploadsResponse response;
      for (const auto& list : lists) {
        Upload upload = begin(rp, list);
        auto* begun = response.add_uploads();
        *begun->mutable_upload()->mutable_repository() = r.repository();
        begun->mutable_upload()->set_admission_id(upload.admission_id);
        begun->mutable_upload()->set_session_epoch(upload.epoch);
        // Hands out links for the first few parts of each upload; the client asks for the others
        // through prepare_parts.
        for (std::uint32_t i = 0; i < upload.chunks.size() && i < options->begun_parts; ++i)
          *begun->add_parts() = part(upload, i, r.direct());
        // `upload` is moved into the map only after the links are made, so their tickets move
        // along with it.
        rp.uploads.emplace(upload.admission_id, std::move(upload));
      }
      response.set_repo_seq(advance(rp, {}));
      return Answer::of(response);
    });
  }

  Answer prepare_parts(const v1::PreparePartsRequest& r) {
    auto repo = existing(r.upload().repository());
    if (!repo) return repo.error();
    Repo& rp = **repo;
    return once(rp, "FileService/PrepareParts", r.request(), [&](std::optional<v1::CommitResult>&) -> Answer {
      auto found = rp.uploads.find(r.upload().admission_id());
      // Unknown, cancelled and wrong-epoch uploads get the same refusal. A completed upload is
      // accepted; its parts come back as reused.
      if (found == rp.uploads.end() || found->second.epoch != r.upload().session_epoch() ||
          found->second.state == Upload::State::Cancelled)
        return Answer::refused(Code::FAILED_PRECONDITION,
                               "UPLOAD_CLOSED: upload " + r.upload().admission_id() + " is closed");
      Upload& upload = found->second;
      v1::PreparePartsResponse response;
      for (std::uint32_t index : r.part_indexes()) {
        if (index >= upload.chunks.size())
          return Answer::refused(Code::INVALID_ARGUMENT,
                                 "INVALID: the upload has no part " + std::to_string(index));
        *response.add_parts() = part(upload, index, r.direct());
      }
      // `stored` lists the parts the client believes are in place. Those the service does not
      // have, including indexes out of range, are returned as missing.
      for (std::uint32_t index : r.stored())
        if (index >= upload.chunks.size() || !upload.stored[index]) response.add_missing(index);
      return Answer::of(response);
    });
  }

  Answer cancel_upload(const v1::CancelUploadRequest& r) {
    auto repo = existing(r.upload().repository());
    if (!repo) return repo.error();
    Repo& rp = **repo;
    return once(rp, "FileService/CancelUpload", r.request(), [&](std::optional<v1::CommitResult>&) -> Answer {
      auto found = rp.uploads.find(r.upload().admission_id());
      // Cancelling is forgiving: an upload that is unknown, complete or already cancelled is left
      // as it is and the request still succeeds and advances the sequence.
      if (found != rp.uploads.end() && found->second.epoch == r.upload().session_epoch() &&
          found->second.state == Upload::State::Open)
        found->second.state = Upload::State::Cancelled;
      v1::CancelUploadResponse response;
      response.set_repo_seq(advance(rp, {}));
      return Answer::of(response);
    });
  }

  Answer apply_edits(const v1::ApplyEditsRequest& r) {
    auto repo = existing(r.context().repository());
    if (!repo) return repo.error();
    // The commit result travels out through `result`, so that `once` can store it; `apply` does
    // the work.
    return once(**repo, "FileService/ApplyEdits", r.context().request(),
                [&](std::optional<v1::CommitResult>& result) { return apply(**repo, r, result); });
  }

  Answer get_repository(const v1::GetRepositoryRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    v1::GetRepositoryResponse response;
    *response.mutable_repository() = (*repo)->record;
    return Answer::of(response);
  }

  Answer issue_retry_scope(const v1::IssueRetryScopeRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    std::string scope = new_id();
    const std::int64_t expires = now_ns() + std::chrono::nanoseconds(options->scope_lifetime).count();
    // The scope is usable for this repository only and starts with neither expiry flag set.
    scopes[scope] = {key_of(r.repository()), expires, false};
    v1::IssueRetryScopeResponse response;
    response.set_retry_scope(scope);
    response.set_expires_at_ns(expires);
    return Answer::of(response);
  }

  Answer get_request_result(const v1::GetRequestResultRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    // Called without `send`, so a scope that was expired for sending still answers. This is how a
    // client that lost a reply finds out whether its request was applied.
    if (auto scope = scope_of(**repo, r.request()); !scope) return scope.error();
    v1::GetRequestResultResponse response;
    auto stored = requests.find({r.request().retry_scope(), r.request().request_id()});
    // An unknown request and one without a commit result, such as a begun upload, both give an
    // empty response and no error.
    if (stored != requests.end() && stored->second.result)
      *response.mutable_result() = *stored->second.result;
    return Answer::of(response);
  }

  Answer list_history(const v1::ListHistoryRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    auto revision = select(**repo, r.selector());
    if (!revision) return revision.error();
    auto start = page_start(r.page_token());
    if (!start) return start.error();
    std::vector<const Revision*> chain;
    // Follows the parent links from the selected revision backwards until a parent is not found.
    // The lookup goes around `revision`, so expired revisions are listed too.
    for (const Revision* at = *revision; at;) {
      const Revision* parent = nullptr;
      if (auto p = (*repo)->revisions.find(at->record.parent_revision_id()); p != (*repo)->revisions.end())
        parent = &p->second;
      bool concerns = r.node_id().empty();
      if (!concerns) {
        const Node* now = at->tree->find(r.node_id());
        const Node* before = parent ? parent->tree->find(r.node_id()) : nullptr;
        // With a node id, a revision counts when the node appeared, vanished or has a different
        // entry, metadata included, than in the parent. For the first revision there is no parent,
        // so a node present there counts as new.
        concerns = (now || before) && (!now || !before ||
                                       entry(**repo, *now, true).SerializeAsString() !=
                                           entry(**repo, *before, true).SerializeAsString());
      }
      if (concerns) chain.push_back(at);
      at = parent;
    }
    v1::ListHistoryResponse response;
    const std::size_t end = std::min(chain.size(), *start + page_size(r.page_size()));
    for (std::size_t i = *start; i < end; ++i) *response.add_revisions() = chain[i]->record;
    if (end < chain.size()) response.set_next_page_token(std::to_string(end));
    if (!r.node_id().empty()) response.add_revision_node_ids(r.node_id());
    return Answer::of(response);
  }

  Answer diff(const v1::DiffRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    auto to = revision(**repo, r.to_revision_id());
    if (!to) return to.error();
    // Stands in for the missing side when no starting revision is given, so all nodes of the
    // target appear as added.
    static const Tree empty;
    const Tree* from = &empty;
    if (!r.from_revision_id().empty()) {
      auto found = revision(**repo, r.from_revision_id());
      if (!found) return found.error();
      from = (*found)->tree.get();
    }
    auto start = page_start(r.page_token());
    if (!start) return start.error();
    // The union of both trees' ids, sorted. The order does not depend on which side holds a node,
    // so page offsets stay stable for the same two revisions.
    std::set<std::string> ids;
    for (const auto& [id, node] : from->nodes) ids.insert(id);
    for (const auto& [id, node] : (*to)->tree->nodes) ids.insert(id);
    std::vector<v1::NodeChange> changes;
    for (const std::string& id : ids) {
      const Node* before = from->find(id);
      const Node* after = (*to)->tree->find(id);
      v1::NodeChange change;
      // A side that lacks the node is left unset: only `before` means removed, only `after` means
      // added. Nodes with equal entries on both sides are skipped. Metadata is not part of the
      // comparison.
      change.set_node_id(id);
      if (before) *change.mutable_before() = entry(**repo, *before, false);
      if (after) *change.mutable_after() = entry(**repo, *after, false);
      if (before && after && change.before().SerializeAsString() == change.after().SerializeAsString())
        continue;
      changes.push_back(std::move(change));
    }
    v1::DiffResponse response;
    const std::size_t end = std::min(changes.size(), *start + page_size(r.page_size()));
    for (std::size_t i = *start; i < end; ++i) *response.add_changes() = std::move(changes[i]);
    if (end < changes.size()) response.set_next_page_token(std::to_string(end));
    return Answer::of(response);
  }

  Answer get_conflicts(const v1::GetConflictsRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    auto revision = select(**repo, r.selector());
    if (!revision) return revision.error();
    auto start = page_start(r.page_token());
    if (!start) return start.error();
    std::vector<const v1::Conflict*> list;
    for (const auto& [id, conflict] : (*revision)->tree->conflicts)
      if (r.node_id().empty() || conflict.node_id() == r.node_id()) list.push_back(&conflict);
    // Oldest conflicts first. The map itself is ordered by random id, which would tell the client
    // nothing.
    std::sort(list.begin(), list.end(), [](const v1::Conflict* a, const v1::Conflict* b) {
      return a->created_seq() < b->created_seq();
    });
    v1::GetConflictsResponse response;
    const std::size_t end = std::min(list.size(), *start + page_size(r.page_size()));
    for (std::size_t i = *start; i < end; ++i) *response.add_conflicts() = *list[i];
    if (end < list.size()) response.set_next_page_token(std::to_string(end));
    return Answer::of(response);
  }

  Answer recover(const v1::RecoverRequest& r) {
    auto repo = existing(r.repository());
    if (!repo) return repo.error();
    Repo& rp = **repo;
    // Brings removed nodes back from older revisions. All records work on one copy of the head's
    // tree and end in a single commit, and the outcome of each record is reported separately.
    return once(
        rp, "VersionService/Recover", r.request(), [&](std::optional<v1::CommitResult>& out) -> Answer {
          const std::string branch_id = r.branch_id().empty() ? rp.record.default_branch_id() : r.branch_id();
          auto branch = rp.branches.find(branch_id);
          if (branch == rp.branches.end()) return Answer::refused(Code::NOT_FOUND, "not found: branch");
          // 0 means the client does not check the version.
          if (r.expected_branch_version() != 0 && r.expected_branch_version() != branch->second.version)
            return Answer::refused(Code::FAILED_PRECONDITION, "CONTENT_CONFLICT: the branch is at version " +
                                                                  std::to_string(branch->second.version));
          Tree tree = *rp.revisions.at(branch->second.head).tree;
          v1::RecoverResponse response;
          bool changed = false;
          for (const auto& record : r.records()) {
            auto* recovery = response.add_recoveries();
            *recovery->mutable_record() = record;
            recovery->set_node_id(record.node_id());
            // Also true for a node that an earlier record of this request restored along with its
            // folder; it is then reported as present.
            if (tree.find(record.node_id())) {
              recovery->set_outcome(v1::Recovery::OUTCOME_PRESENT);
              recovery->set_path(tree.path_of(record.node_id()));
              continue;
            }
            // The newest revision that still holds the node.
            const Revision* holder = nullptr;
            // Revision ids are random, so the map's order says nothing about age and all revisions
            // are compared by their sequence. For a removed node this finds its last state before
            // the removal.
            for (const auto& [id, revision] : rp.revisions)
              if (revision.tree->find(record.node_id()) &&
                  (!holder || revision.record.created_seq() > holder->record.created_seq()))
                holder = &revision;
            if (!holder) {
              recovery->set_outcome(v1::Recovery::OUTCOME_ENDED);
              continue;
            }
            const Tree& old = *holder->tree;
            Node top = *old.find(record.node_id());
            // The old folder may be gone or may no longer be a folder in the head; the node then
            // goes to the root.
            if (!tree.find(top.parent) || tree.find(top.parent)->kind != v1::NODE_KIND_DIRECTORY)
              top.parent = tree.root;
            bool renamed = false;
            // While the name is taken, further names are formed from the original name and a
            // growing number, not from the last attempt.
            for (std::uint64_t n = 1; tree.child(top.parent, top.name); ++n) {
              auto name = ksfs_format::name::restored(old.find(record.node_id())->name, n);
              if (!name) break;
              top.name = *name;
              renamed = true;
            }
            // Adds the descendants the old tree lists. A child that exists in the head, perhaps
            // moved elsewhere, is left where it is, and the walk does not go below it.
            std::function<void(const std::string&)> bring = [&](const std::string& id) {
              if (auto kids = old.children.find(id); kids != old.children.end())
                for (const auto& [key, child] : kids->second)
                  if (!tree.find(child)) {
                    tree.add(*old.find(child));
                    bring(child);
                  }
            };
            // The top node goes in before its children. They refer to it by id, so a new name or
            // folder for it needs no change in them. Nodes keep their ids, contents and
            // admissions.
            tree.add(top);
            bring(top.id);
            changed = true;
            recovery->set_outcome(renamed ? v1::Recovery::OUTCOME_RENAMED : v1::Recovery::OUTCOME_RESTORED);
            recovery->set_path(tree.path_of(top.id));
          }
          v1::CommitResult result;
          result.set_branch_id(branch_id);
          if (changed) {
            const Revision& made =
                commit(rp, branch_id, std::move(tree), v1::REVISION_KIND_RESTORE, r.message(), {});
            result.set_revision_id(made.record.revision_id());
            result.set_repo_seq(made.record.created_seq());
            result.set_outcome(v1::COMMIT_OUTCOME_COMMITTED);
          } else {
            result.set_revision_id(branch->second.head);
            result.set_repo_seq(rp.seq);
            result.set_outcome(v1::COMMIT_OUTCOME_NO_CHANGE);
          }
          result.set_branch_version(rp.branches.at(branch_id).version);
          // Set even without a commit, so a later get_request_result can report that nothing
          // changed.
          out = result;
          *response.mutable_result() = result;
          return Answer::of(response);
        });
  }

  // One row a method: its name after the package, the operation, and whether it may
  // change the repository (its waiters are woken).
  struct Operation {
    // `run` has the same signature for all methods, so the table can hold plain function pointers.
    // `changes` makes `call` rewrite tree.json and wake waiters. A row may set `reads` only if its
    // function writes nothing in State, caches included, as several may run at once.
    std::string_view method;
    Answer (*run)(State&, std::string_view);
    bool changes;
    // Answered from the state alone, changing nothing: under the shared lock.
    bool reads;
  };

  // Turns a typed member function into the table's common form: it decodes the bytes as that
  // function's request type and calls it. Bytes that do not decode are refused before the
  // operation runs.
  template <class Request, Answer (State::*operation)(const Request&)>
  static Answer run(State& state, std::string_view bytes) {
    Request request;
    if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      return Answer::refused(Code::INVALID_ARGUMENT, "INVALID: the request does not decode");
    return (state.*operation)(request);
  }

  // `call` compares names with this table row by row. PrepareParts and AcquireReadLease write
  // tickets and leases but do not advance the sequence, so both flags are false for them.
  static constexpr Operation operations[] = {
      {"FileService/Stat", run<v1::StatRequest, &State::stat>, false, true},
      {"FileService/ListDirectory", run<v1::ListDirectoryRequest, &State::list_directory>, false, true},
      {"FileService/ResolvePath", run<v1::ResolvePathRequest, &State::resolve_path>, false, true},
      {"FileService/OpenRead", run<v1::OpenReadRequest, &State::open_read>, false, true},
      {"FileService/AcquireReadLease", run<v1::AcquireReadLeaseRequest, &State::acquire_read_lease>, false,
       false},
      {"FileService/BeginUploads", run<v1::BeginUploadsRequest, &State::begin_uploads>, true, false},
      {"FileService/PrepareParts", run<v1::PreparePartsRequest, &State::prepare_parts>, false, false},
      {"FileService/CancelUpload", run<v1::CancelUploadRequest, &State::cancel_upload>, true, false},
      {"FileService/ApplyEdits", run<v1::ApplyEditsRequest, &State::apply_edits>, true, false},
      {"RepositoryService/GetRepository", run<v1::GetRepositoryRequest, &State::get_repository>, false,
       false},
      {"RepositoryService/IssueRetryScope", run<v1::IssueRetryScopeRequest, &State::issue_retry_scope>, false,
       false},
      {"RepositoryService/GetRequestResult", run<v1::GetRequestResultRequest, &State::get_request_result>,
       false, false},
      {"VersionService/ListHistory", run<v1::ListHistoryRequest, &State::list_history>, false, false},
      {"VersionService/Diff", run<v1::DiffRequest, &State::diff>, false, false},
      {"VersionService/GetConflicts", run<v1::GetConflictsRequest, &State::get_conflicts>, false, false},
      {"VersionService/Recover", run<v1::RecoverRequest, &State::recover>, true, false},
  };
};

// Builds a repository with a root folder, one branch and an initial revision. The sequence starts
// at 0 and the branch at version 1. State keeps a pointer to `options_`, so the options must live
// at least as long as the state.
Model::Model(ModelOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->options = &options_;
  state_->storage_origin = options_.storage_origin;
  Repo repo;
  auto* ref = repo.record.mutable_ref();
  ref->set_workspace_id(options_.workspace_id);
  ref->set_repo_id(options_.repo_id);
  repo.record.set_name(options_.repository_name);
  repo.record.set_state(v1::REPOSITORY_STATE_ACTIVE);
  repo.record.set_default_branch_id(options_.branch_id);
  // 30 * 24 * 3600 = 2592000 seconds, which is 30 days.
  repo.record.set_history_seconds(30 * 24 * 3600);
  repo.record.set_created_at_ns(now_ns());
  repo.record.set_role(v1::REPOSITORY_ROLE_WRITER);
  Tree tree;
  Node root;
  root.id = new_id();
  root.kind = v1::NODE_KIND_DIRECTORY;
  root.mode = 0755;
  root.mtime_ns = now_ns();
  tree.root = root.id;
  repo.record.set_root_node_id(root.id);
  tree.add(std::move(root));
  Revision initial;
  initial.record.set_revision_id(new_id());
  initial.record.set_origin_branch_id(options_.branch_id);
  initial.record.set_kind(v1::REVISION_KIND_INITIAL);
  initial.record.set_author_id("fake");
  initial.record.set_created_at_ns(now_ns());
  initial.record.set_node_count(1);
  repo.branches[options_.branch_id] = {initial.record.revision_id(), 1};
  initial.tree = std::make_shared<const Tree>(std::move(tree));
  // The id is copied out before the revision is moved into the map that uses it as a key.
  std::string id = initial.record.revision_id();
  repo.revisions.emplace(id, std::move(initial));
  state_->repos.emplace(key_of(repo.record.ref()), std::move(repo));
}

// Wakes threads that still wait in `wait_past` or in a held `put`.
Model::~Model() { stop(); }

void Model::set_storage_origin(std::string origin) {
  std::lock_guard lock(mutex_);
  state_->storage_origin = std::move(origin);
}

// Not undone by any method: from here on `wait_past` returns without waiting and a held `put` is
// answered with 503.
void Model::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

// Copies a folder on disk into the default branch as one commit. A failure before that commit
// leaves the tree as it was. Names that already exist are kept with their content, while folders
// are merged.
kest::Result<void> Model::seed(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return kest::fail("the seed " + folder.string() + " is not a folder");
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, error), end;
       !error && it != end; it.increment(error))
    paths.push_back(it->path());
  if (error) return kest::fail("cannot walk the seed " + folder.string() + ": " + error.message());
  // Sorting puts a folder before what it contains, so the parent's id is already in `ids` when a
  // child is reached.
  std::sort(paths.begin(), paths.end());

  std::lock_guard lock(mutex_);
  Repo& repo = state_->main();
  const std::string branch_id = repo.record.default_branch_id();
  Tree tree = *repo.revisions.at(repo.branches.at(branch_id).head).tree;
  // Maps paths relative to the seed to node ids. A top-level entry has an empty parent path, which
  // is entered here as the root.
  std::map<fs::path, std::string> ids{{fs::path(), tree.root}};
  for (const fs::path& path : paths) {
    fs::path relative = path.lexically_relative(folder);
    struct stat st {};
    // lstat does not follow links, so a symlink is recorded as a symlink and not as its target.
    if (::lstat(path.c_str(), &st) != 0) return kest::fail_errno("lstat " + path.string());
    Node node;
    auto parent = ids.find(relative.parent_path());
    if (parent == ids.end()) continue;
    node.parent = parent->second;
    node.name = relative.filename().string();
    if (auto existing = tree.child(node.parent, node.name)) {
      ids[relative] = *existing;
      continue;
    }
    node.id = new_id();
    node.mode = st.st_mode & 07777;
    // Seconds and nanoseconds are joined: 2 s and 5 ns give 2,000,000,005.
    node.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      node.kind = v1::NODE_KIND_DIRECTORY;
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = v1::NODE_KIND_SYMLINK;
      node.target = fs::read_symlink(path, error).string();
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes = TRY(kest::files::read_bounded(path, seed_file_limit));
      node.content_id = state_->store_bytes(bytes);
      node.admission_id = new_id();
      node.length = bytes.size();
    } else {
      // Sockets, pipes and devices are left out of the tree.
      continue;
    }
    ids[relative] = node.id;
    tree.add(std::move(node));
  }
  state_->commit(repo, branch_id, std::move(tree), v1::REVISION_KIND_AUTO_EDIT, "seed", {});
  changed_.notify_all();
  return {};
}

// The entry point for requests of the protocol. The method path is matched by its full name, and
// an unknown service or method is answered with UNIMPLEMENTED.
Answer Model::call(std::string_view method_path, std::string_view bytes) {
  if (method_path.starts_with(service_prefix)) {
    const std::string_view method = method_path.substr(service_prefix.size());
    for (const State::Operation& operation : State::operations) {
      if (operation.method != method) continue;
      if (operation.reads) {
        // Reads share the lock and can run side by side. The lock ends with this block, before the
        // exclusive one is taken, because a shared lock cannot be upgraded in place.
        std::shared_lock shared(mutex_);
        // Parts held for the last client are let go under the lock alone, below.
        if (!holding_puts_) return operation.run(*state_, bytes);
      }
      std::lock_guard lock(mutex_);
      // Tested again under the exclusive lock, since another call may have released the parts in
      // between.
      if (holding_puts_) {
        // The next client is here: the parts held for the last one are let go.
        holding_puts_ = false;
        changed_.notify_all();
      }
      // Must be set before the operation runs, because `once` writes these bytes to the journal.
      state_->body = bytes;
      Answer answer = operation.run(*state_, bytes);
      // Runs after refusals too; the file then gets the same tree again. It comes before the
      // waiters are woken, so they find tree.json up to date.
      if (operation.changes) state_->write_tree();
      if (operation.changes) changed_.notify_all();
      return answer;
    }
  }
  return Answer::refused(Code::UNIMPLEMENTED,
                         "the fake file service has no method " + std::string(method_path));
}

// Returns the events after a sequence, or a refusal if the log cannot answer without a gap.
// `after_seq` equal to the cut is still fine, because only later events are wanted. A number ahead
// of the repository is refused as well.
Model::Batch Model::events_after(const v1::RepositoryRef& repository, std::uint64_t after_seq,
                                 std::size_t limit) const {
  std::lock_guard lock(mutex_);
  Batch batch;
  auto found = state_->repos.find(key_of(repository));
  if (found == state_->repos.end()) {
    batch.refusal = Answer::refused(Code::NOT_FOUND, "not found: repository");
    return batch;
  }
  const Repo& repo = found->second;
  if (after_seq < repo.cut || after_seq > repo.seq) {
    const std::string why = after_seq < repo.cut
                                ? "events after " + std::to_string(after_seq) + " are no longer kept"
                                : "sequence " + std::to_string(after_seq) + " is ahead of the repository";
    batch.refusal = Answer::refused(Code::FAILED_PRECONDITION, "RESYNC_REQUIRED: " + why);
    return batch;
  }
  batch.caught_up = repo.seq;
  for (const v1::Event& event : repo.events) {
    if (event.repo_seq() <= after_seq) continue;
    // A batch may exceed `limit` so as not to split one sequence. With limit 2 and events of
    // sequences 3, 4, 4, 5, the batch holds 3, 4, 4 and `caught_up` is 4, from where the next call
    // continues. Otherwise `caught_up` is the current sequence, even if the last changes had no
    // events.
    if (batch.events.size() >= limit && event.repo_seq() != batch.events.back().repo_seq()) {
      batch.caught_up = batch.events.back().repo_seq();
      break;
    }
    batch.events.push_back(event);
  }
  return batch;
}

// Blocks until the sequence is above `seq`, the time is over or the model stops. The condition is
// evaluated again at the end, so a true result means the sequence has passed, whatever ended the
// wait. The mutex is released while waiting.
bool Model::wait_past(const v1::RepositoryRef& repository, std::uint64_t seq,
                      std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  auto passed = [&] {
    auto found = state_->repos.find(key_of(repository));
    return found != state_->repos.end() && found->second.seq > seq;
  };
  changed_.wait_for(lock, wait, [&] { return stopping_ || passed(); });
  return passed();
}

std::optional<ByteObject> Model::object(std::string_view path) const {
  // A chunk is only looked up, so a shared lock is enough. The bytes are handed out by shared
  // pointer without a copy and stay alive after the lock is gone.
  if (path.starts_with("/chunk/")) {
    std::shared_lock lock(mutex_);
    const State& s = *state_;
    auto found = s.chunks.find(std::string(path.substr(7)));
    if (found == s.chunks.end()) return std::nullopt;
    return ByteObject{found->second, in_quotes(found->first.substr(0, 32))};
  }
  // Content needs the exclusive lock, because the first read assembles the whole and stores it.
  std::lock_guard lock(mutex_);
  State& s = *state_;
  if (path.starts_with("/content/")) {
    const std::string id(path.substr(9));
    auto found = s.contents.find(id);
    // Content with missing chunks is treated as absent; the `at` calls below rely on this check.
    if (found == s.contents.end() || !s.held(id)) return std::nullopt;
    Content& content = found->second;
    if (!content.whole) {
      auto whole = std::make_shared<std::string>();
      whole->reserve(content.length);
      for (const Chunk& chunk : content.chunks) *whole += *s.chunks.at(chunk.digest);
      content.whole = std::move(whole);
    }
    return ByteObject{content.whole, in_quotes(id)};
  }
  return std::nullopt;
}

// Stores one part of an upload. Paths outside "/upload/" or without exactly an id and a part index
// give nullopt, leaving the answer to the caller. Everything else gets an HTTP status with a JSON
// body or, on success, the part's tag.
std::optional<PutOutcome> Model::put(std::string_view path, std::string_view query,
                                     const std::map<std::string, std::string>& headers, std::string bytes) {
  if (!path.starts_with("/upload/")) return std::nullopt;
  auto parts = split(path.substr(8));
  if (parts.size() != 2) return std::nullopt;
  auto refusal = [](int status, std::string_view code, std::string message) {
    kest::json::Json body = {{"code", code}, {"message", std::move(message)}};
    return PutOutcome{status, {}, kest::json::dump(body).value_or("{}")};
  };
  std::uint32_t index = 0;
  for (char c : parts[1]) {
    // The bound is tested before the multiplication, so the index stays at or below 10,000,009 and
    // fits in 32 bits.
    if (c < '0' || c > '9' || index > 1'000'000) return refusal(404, "not_found", "no such part");
    index = index * 10 + static_cast<std::uint32_t>(c - '0');
  }
  std::string ticket;
  if (auto header = headers.find("x-kest-upload-ticket"); header != headers.end()) ticket = header->second;
  // Walks the query item by item: "a=1&ticket=ab" yields "ab". A ticket in the query replaces one
  // from the header, and of several the last counts.
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t next = query.find('&', at);
    if (next == std::string_view::npos) next = query.size();
    std::string_view item = query.substr(at, next - at);
    if (item.starts_with("ticket=")) ticket = std::string(item.substr(7));
    at = next + 1;
  }

  std::unique_lock lock(mutex_);
  // Simulates a service that stops in the middle of an upload. With `hold_puts_after` at 2, two
  // parts are stored and the third request starts the hold and writes the crash file.
  // `puts_held_once_` keeps this from happening a second time.
  if (options_.hold_puts_after && !puts_held_once_ && puts_stored_ >= *options_.hold_puts_after) {
    puts_held_once_ = holding_puts_ = true;
    std::ofstream(options_.crash_file) << "parts\n";
  }
  if (holding_puts_) {
    // Waits until the next `call` or `stop` ends the hold. The lock is released meanwhile, without
    // which that call could never get in. The part is then refused and not stored, so the client
    // has to send it again.
    changed_.wait(lock, [&] { return stopping_ || !holding_puts_; });
    return refusal(503, "unavailable", "the service is restarting");
  }
  // Each waiting fault answers one request, in the order they were added, before the upload is
  // even looked up.
  if (!put_faults_.empty()) {
    PutFault fault = std::move(put_faults_.front());
    put_faults_.pop_front();
    return refusal(fault.http_status, fault.code, std::move(fault.message));
  }
  State& s = *state_;
  for (auto& [key, repo] : s.repos) {
    auto found = repo.uploads.find(parts[0]);
    if (found == repo.uploads.end()) continue;
    Upload& upload = found->second;
    if (index >= upload.chunks.size()) return refusal(404, "not_found", "the upload has no such part");
    // The ticket must have been handed out for this very part. Older tickets for it keep working
    // after newer ones are made.
    auto expected = upload.tickets.find(index);
    if (expected == upload.tickets.end() || !expected->second.contains(ticket))
      return refusal(403, "permission_denied", "the link's ticket is not valid");
    if (upload.state == Upload::State::Cancelled)
      return refusal(409, "failed_precondition",
                     "UPLOAD_CLOSED: upload " + upload.admission_id + " was cancelled");
    const Chunk& chunk = upload.chunks[index];
    // The length is compared first, which spares hashing bytes that cannot match.
    if (bytes.size() != chunk.length || ksfs_format::hash::Digest::of_bytes(bytes).to_hex() != chunk.digest)
      return refusal(400, "invalid_argument", "INVALID: the part's bytes do not match its digest");
    // A part sent twice is accepted again and changes no bytes, since the digest fixes them.
    s.chunks.try_emplace(chunk.digest, std::make_shared<const std::string>(std::move(bytes)));
    upload.stored[index] = true;
    ++puts_stored_;
    if (!options_.journal.empty()) {
      kest::json::Json line = {{"admission_id", upload.admission_id}, {"index", index},
                               {"length", chunk.length}, {"sha256", chunk.digest}};
      std::ofstream(options_.journal / "puts.jsonl", std::ios::app) << kest::json::dump(line).value_or("{}") << "\n";
    }
    // May finish the upload and advance the sequence, so the waiters are woken after it.
    s.completed(repo, upload);
    changed_.notify_all();
    return PutOutcome{200, in_quotes(chunk.digest.substr(0, 32)), {}};
  }
  return refusal(404, "not_found", "no such upload");
}

// Applies edits as if another client had sent them. The request bypasses `once`: it needs no retry
// scope, appears in no journal and is not remembered for resends. Without a repository in its
// context it goes to the model's own.
Answer Model::apply_as_other(v1::ApplyEditsRequest request) {
  std::lock_guard lock(mutex_);
  State& s = *state_;
  if (!request.context().has_repository())
    *request.mutable_context()->mutable_repository() = s.main().record.ref();
  Repo* repo = s.repo(request.context().repository());
  if (!repo) return Answer::refused(Code::NOT_FOUND, "not found: repository");
  std::optional<v1::CommitResult> result;
  Answer answer = s.apply(*repo, request, result);
  s.write_tree();
  changed_.notify_all();
  return answer;
}

namespace {

v1::NodeRef by_id(const std::string& id) {
  v1::NodeRef ref;
  ref.set_node_id(id);
  return ref;
}

}  // namespace

// Writes a file by path, making missing folders, as one request. For "a/b/c.txt" with only "a"
// present the edits are: create b in a (index 0), create c.txt in index 0 (index 1), write to
// index 1.
Answer Model::write_path(std::string_view path, std::string bytes) {
  auto names = split(path);
  if (names.empty()) return Answer::refused(Code::INVALID_ARGUMENT, "INVALID: the path names no file");
  v1::ApplyEditsRequest request;
  {
    std::lock_guard lock(mutex_);
    Repo& repo = state_->main();
    const Tree& tree = *repo.revisions.at(repo.branches.at(repo.record.default_branch_id()).head).tree;
    std::string parent = tree.root;
    std::size_t i = 0;
    // Follows the folders that exist and stops at the first missing one; `i` keeps the position
    // for the next loop. If a file stands where a folder is needed, the lookup fails as well, and
    // the create that follows is refused with NOT_DIRECTORY.
    for (; i + 1 < names.size(); ++i) {
      auto next = tree.child(parent, names[i]);
      if (!next) break;
      parent = *next;
    }
    v1::NodeRef at = by_id(parent);
    std::uint32_t created = 0;
    for (; i + 1 < names.size(); ++i) {
      auto* make = request.add_edits()->mutable_create_directory();
      *make->mutable_parent() = at;
      make->set_name(names[i]);
      make->set_mtime_ns(now_ns());
      // From here on the parent is the folder just requested, named by its index because it has no
      // id yet.
      at.set_created_index(created++);
    }
    // Only an existing folder can hold the file already; below a new one the lookup is skipped.
    auto existing = at.ref_case() == v1::NodeRef::kNodeId ? tree.child(parent, names.back()) : std::nullopt;
    v1::NodeRef file;
    std::string observed;
    if (existing) {
      file = by_id(*existing);
      // Naming the current admission makes the write a plain replacement. For a new file the empty
      // value matches as well.
      observed = tree.find(*existing)->admission_id;
    } else {
      auto* make = request.add_edits()->mutable_create_file();
      *make->mutable_parent() = at;
      make->set_name(names.back());
      make->set_mtime_ns(now_ns());
      file.set_created_index(created);
    }
    auto* write = request.add_edits()->mutable_write_file();
    *write->mutable_node() = file;
    write->set_observed_admission_id(observed);
    write->set_inline_content(std::move(bytes));
    write->set_mtime_ns(now_ns());
  }
  // Called after the lock is released, since it locks the mutex itself. If the tree changes in
  // between, the edits are judged against the new head.
  return apply_as_other(std::move(request));
}

// Makes the missing folders along a path in one request, each naming the one before by its created
// index.
Answer Model::make_directory(std::string_view path) {
  auto names = split(path);
  if (names.empty()) return Answer::refused(Code::INVALID_ARGUMENT, "INVALID: the path names no folder");
  v1::ApplyEditsRequest request;
  {
    std::lock_guard lock(mutex_);
    Repo& repo = state_->main();
    const Tree& tree = *repo.revisions.at(repo.branches.at(repo.record.default_branch_id()).head).tree;
    std::string parent = tree.root;
    std::size_t i = 0;
    for (; i < names.size(); ++i) {
      auto next = tree.child(parent, names[i]);
      if (!next) break;
      parent = *next;
    }
    // Anything at the full path counts, a file included.
    if (i == names.size()) return Answer::refused(Code::ALREADY_EXISTS, "ALREADY_EXISTS: the folder exists");
    v1::NodeRef at = by_id(parent);
    std::uint32_t created = 0;
    for (; i < names.size(); ++i) {
      auto* make = request.add_edits()->mutable_create_directory();
      *make->mutable_parent() = at;
      make->set_name(names[i]);
      make->set_mtime_ns(now_ns());
      at.set_created_index(created++);
    }
  }
  return apply_as_other(std::move(request));
}

Answer Model::remove_path(std::string_view path) {
  auto id = node_at(path);
  // An empty path resolves to the root, which cannot be removed, so it is answered as not found
  // here.
  if (!id || split(path).empty())
    return Answer::refused(Code::NOT_FOUND, "NODE_NOT_FOUND: " + std::string(path));
  v1::ApplyEditsRequest request;
  auto* remove = request.add_edits()->mutable_delete_();
  remove->set_node_id(*id);
  remove->set_recursive(true);
  return apply_as_other(std::move(request));
}

Answer Model::rename_path(std::string_view from, std::string_view to) {
  auto id = node_at(from);
  auto names = split(to);
  if (!id || names.empty()) return Answer::refused(Code::NOT_FOUND, "NODE_NOT_FOUND: " + std::string(from));
  std::string parent_path;
  // For "x/y/z" this gives "x/y/"; the trailing slash is dropped when the path is split. For a
  // bare name it is empty, which stands for the root.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) parent_path += names[i] + "/";
  auto parent = node_at(parent_path);
  if (!parent) return Answer::refused(Code::NOT_FOUND, "NODE_NOT_FOUND: " + parent_path);
  v1::ApplyEditsRequest request;
  auto* move = request.add_edits()->mutable_move();
  *move->mutable_node() = by_id(*id);
  *move->mutable_to_parent() = by_id(*parent);
  // No node to replace is named, so the move is refused if another node has the target name. The
  // target's folder has to exist; unlike in write_path it is not made.
  move->set_to_name(names.back());
  return apply_as_other(std::move(request));
}

// Adds to the faults already waiting; each is used up by one upload request.
void Model::fault_puts(int http_status, std::string code, std::string message, std::size_t times) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < times; ++i) put_faults_.push_back({http_status, code, message});
}

// Affects the scopes that exist now; later ones start fresh. With `sends_only`, changes are
// refused but asking for a past result still works.
void Model::expire_scopes(bool sends_only) {
  std::lock_guard lock(mutex_);
  for (auto& [id, scope] : state_->scopes) (sends_only ? scope.sends_expired : scope.expired) = true;
}

// An unknown scope is ignored.
void Model::expire_scope(const std::string& scope, bool sends_only) {
  std::lock_guard lock(mutex_);
  auto found = state_->scopes.find(scope);
  if (found == state_->scopes.end()) return;
  (sends_only ? found->second.sends_expired : found->second.expired) = true;
}

// Marks all revisions except the branch heads, so reads without an explicit revision keep working
// while older ids are refused as EXPIRED.
void Model::expire_revisions() {
  std::lock_guard lock(mutex_);
  for (auto& [key, repo] : state_->repos) {
    std::set<std::string> heads;
    for (const auto& [id, branch] : repo.branches) heads.insert(branch.head);
    for (auto& [id, revision] : repo.revisions)
      if (!heads.contains(id)) revision.expired = true;
  }
}

// Ends the current leases for good, as a lapsed id cannot be renewed. A lease with a new id can
// still be acquired.
void Model::expire_leases() {
  std::lock_guard lock(mutex_);
  for (auto& [key, repo] : state_->repos)
    for (auto& [id, lease] : repo.leases) lease.lapsed = true;
}

// nullopt removes the limit. A value below the present use is allowed: growth is then refused,
// while deletes and writes that do not grow a file go on.
void Model::set_quota(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  state_->main().quota = bytes;
}

// A reader at the current sequence can go on, and one behind it is told RESYNC_REQUIRED. The
// sequence itself does not change.
void Model::cut_log() {
  std::lock_guard lock(mutex_);
  for (auto& [key, repo] : state_->repos) {
    repo.cut = repo.seq;
    repo.events.clear();
  }
}

v1::RepositoryRef Model::repository() const {
  std::lock_guard lock(mutex_);
  return state_->repos.begin()->second.record.ref();
}

std::string Model::root_node_id() const {
  std::lock_guard lock(mutex_);
  return state_->repos.begin()->second.record.root_node_id();
}

std::uint64_t Model::repo_seq() const {
  std::lock_guard lock(mutex_);
  return state_->repos.begin()->second.seq;
}

// The head of the default branch as of now; a later commit replaces it.
std::string Model::head_revision() const {
  std::lock_guard lock(mutex_);
  const Repo& repo = state_->repos.begin()->second;
  return repo.branches.at(repo.record.default_branch_id()).head;
}

// `entry` is taken as raw bytes and not decoded, so a listing can carry entries this service would
// not produce itself. It is filed under the folder's node id and therefore follows the folder
// through renames.
bool Model::add_listed(std::string_view path, std::string entry) {
  auto folder = node_at(path);
  if (!folder) return false;
  std::lock_guard lock(mutex_);
  const Repo& repo = state_->repos.begin()->second;
  const Tree& tree = *repo.revisions.at(repo.branches.at(repo.record.default_branch_id()).head).tree;
  // The lock was free between the lookup and this point, so the folder may have been removed since
  // and is looked up again.
  const Node* node = tree.find(*folder);
  if (!node || node->kind != v1::NODE_KIND_DIRECTORY) return false;
  state_->listed[*folder].push_back(std::move(entry));
  return true;
}

// Resolves a path in the default branch's head; an empty path gives the root. It takes the mutex
// itself, so it must not be called with the lock held.
std::optional<std::string> Model::node_at(std::string_view path) const {
  std::lock_guard lock(mutex_);
  const Repo& repo = state_->repos.begin()->second;
  const Tree& tree = *repo.revisions.at(repo.branches.at(repo.record.default_branch_id()).head).tree;
  std::string id = tree.root;
  for (const std::string& name : split(path)) {
    auto next = tree.child(id, name);
    if (!next) return std::nullopt;
    id = *next;
  }
  return id;
}

// The content id of a file, whether or not its bytes have arrived. Folders, symlinks and missing
// paths give nullopt.
std::optional<std::string> Model::content_at(std::string_view path) const {
  auto id = node_at(path);
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Repo& repo = state_->repos.begin()->second;
  const Tree& tree = *repo.revisions.at(repo.branches.at(repo.record.default_branch_id()).head).tree;
  const Node* node = tree.find(*id);
  if (node == nullptr || node->kind != v1::NODE_KIND_FILE) return std::nullopt;
  return node->content_id;
}

// Joins the file's chunks. The lock is taken anew after the lookup, which does no harm: the
// content behind an id never changes, so the result fits the file as it was when looked up.
// Missing chunks give nullopt, not a partial file.
std::optional<std::string> Model::bytes_at(std::string_view path) const {
  auto id = content_at(path);
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto content = state_->contents.find(*id);
  if (content == state_->contents.end()) return std::nullopt;
  std::string out;
  for (const Chunk& chunk : content->second.chunks) {
    auto bytes = state_->chunks.find(chunk.digest);
    if (bytes == state_->chunks.end()) return std::nullopt;
    out += *bytes->second;
  }
  return out;
}

}  // namespace fake_file_service
