// Writeback: the write-back of one mounted drive. It turns the store's captured
// generations into content manifests and uploads: hashing, beginning uploads in frozen
// BeginUploads batches, and the retry scopes, quota starvation and repository parking
// that keep one refused repository from stopping the rest. Shared by pointer between the
// write-back task, the tasks it spawns and the engine core; each table has its own
// mutex, held only for a short update and never across a wait.
//
// Beside the uploads: storing parts (`Slots`, `Prepared`, the part task) and abandoning them;
// ordered publishing (`units`, `Blocked`, `Deferred`, plan and edit building, the publishing pass,
// frozen ApplyEdits batches, `settle`, announced generations); unknown outcomes asked with
// GetRequestResult; reconciliation of a batch whose outcome was lost against the service's tree at
// one pinned revision (edits on nodes another client changed set aside as conflicted, an overtaken
// upload's write refused with its bytes kept); missing parent folders recovered and existing
// directories adopted; local settlement and orphaned intents; the delete guard's totals; access
// returned; the Recover of restored delete holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/async/notify.h"
#include "base/async/task.h"
#include "base/async/watch.h"
#include "ksfs_proto/v1.h"
#include "remote/grpc/grpc_remote.h"
#include "store/store.h"
#include "writeback/error.h"
#include "writeback/slots.h"
#include "writeback/units.h"

namespace ksfs_mount::writeback {

namespace v1 = ksfs_proto::v1;
using Remote = remote::grpc::GrpcRemote;
using Instant = kest::async::Clock::steady_time;
using std::chrono::nanoseconds;
// (inode, generation); an intent counts as (inode, 0).
using Key = std::pair<uint64_t, uint64_t>;

inline constexpr uint64_t kPart = 8'388'608;
// Parts of uploads over this many bytes are big (they leave two slots to others).
inline constexpr uint64_t kBigUpload = 67'108'864;
// Uploads of more parts than this are checked against storage after each batch.
inline constexpr uint64_t kCheckedParts = 32;
inline constexpr uint32_t kBatchParts = 128;

// Contents up to this long travel inline in the edit instead of as an upload.
inline constexpr uint64_t kInlineBytes = 65'536;
// Limits of one BeginUploads request.
inline constexpr size_t kBeginMembers = 128;
inline constexpr uint64_t kBeginManifestBytes = 1'048'576;
// Stored scopes are reused while they stay valid this much longer.
inline constexpr int64_t kScopeHorizonNs = 86'400'000'000'000;
inline constexpr nanoseconds kFirstDelay = std::chrono::milliseconds(50);

struct Starved {
  std::string repo_id;
  uint64_t seq = 0;
  uint64_t needed = 0;  // the largest value when the service did not say
};
struct ShortfallEntry {
  std::optional<uint64_t> available;
  Instant next_probe{};
  nanoseconds delay{0};
};
struct ParkedRepo {
  Instant until{};
  nanoseconds delay{0};
  Status status;
};
struct BegunLinks {
  std::map<uint32_t, v1::PartUpload> parts;
  Instant arrived{};
};
// What the engine core hands the write-back task, fixed for its life.
struct Signals {
  // Signalled after each capture.
  kest::async::Notify* wake = nullptr;
  // Raised after every pass and every finished per-generation task.
  kest::async::Watch<uint64_t>* progress = nullptr;
  // Why the write-back fails, while it does.
  kest::async::Watch<std::optional<std::string>>* reason = nullptr;
  // Signalled when the service refused this account's access.
  kest::async::Notify* access = nullptr;
  // The mass-delete guard is on.
  bool guard = true;
};

// The next edit batch of a pass: the units it takes with their edits, and the frozen
// batch that ended it, if one did.
struct Plan {
  std::optional<int64_t> stop;
  std::vector<Unit> units;
  std::vector<v1::Edit> edits;
};

// Which starved keys `starving` holds back: the probing rule, all, or none.
enum class Starving : uint8_t { probe, all, none };
// The result of one step of a pass.
enum class Step : uint8_t { did_something, did_nothing };

class Writeback : public std::enable_shared_from_this<Writeback> {
 public:
  // `clock` is the mount runtime's (every wait of the write-back is on it); it outlives
  // the record.
  Writeback(std::shared_ptr<store::Store> store, std::shared_ptr<const Remote> remote, kest::async::Clock& clock);

  store::Store& store() const { return *store_; }
  const Remote& remote() const { return *remote_; }
  Instant now() const { return clock_.now(); }
  kest::async::Clock& clock() const { return clock_; }
  std::shared_ptr<const Remote> remote_client() const { return remote_; }

  // The retry scope to use now for the repository: the stored one while it stays valid
  // a day longer, else a fresh one from the service, stored before it is returned.
  kest::async::Task<Result<std::string>> scope(std::string workspace_id, std::string repo_id);

  // Whether the generation's content goes up as an upload rather than inline.
  bool uploads(Key key, uint64_t length);
  // One begin step of a pass: resends frozen BeginUploads batches, then freezes and sends
  // one new request.
  kest::async::Task<Result<Step>> begin();
  // Sends one frozen batch with its members (in order) and applies the answer.
  kest::async::Task<Result<void>> send_begin(std::vector<store::Outstanding> members, store::FrozenBatch batch);

  // The write-back task of the mount: passes of spawning per-generation tasks, beginning
  // uploads and publishing, with the waits between them. Never ends by itself; dropping
  // the task aborts every per-generation task it started.
  static kest::async::Task<void> run(std::shared_ptr<Writeback> writeback, Signals signals);
  // The publishing step of a pass: true when more is ready at once.
  kest::async::Task<Result<bool>> ordered(bool guard);

  // One publishing pass over what the store owes: the units that may go, in order, and
  // one ApplyEdits batch from the head; true when something changed.
  kest::async::Task<Result<bool>> publish(const std::vector<store::Outstanding>& captures,
                                          const std::vector<store::Intent>& intents,
                                          const std::map<uint64_t, store::Binding>& bindings,
                                          const store::Deferral& deferral, bool wait, Starving selector);
  // The next batch from the head of `list`.
  Result<Plan> plan(const std::vector<Unit>& list, const std::vector<store::Outstanding>& captures,
                    const std::map<uint64_t, store::Binding>& bindings, bool wait);
  // Sends one frozen edit batch (its units in request order) and applies the answer.
  kest::async::Task<Result<void>> send(store::FrozenBatch batch, std::vector<Unit> units);
  // A frozen batch that cannot go as frozen: settled when the service applied it, else
  // its lost captures dropped and its members planned anew.
  kest::async::Task<Result<void>> unsent(std::string workspace_id, std::string repo_id, store::FrozenBatch batch,
                                         std::vector<store::Member> members,
                                         std::vector<std::pair<store::Captured, store::IncidentKind>> lost);
  // GetRequestResult under the batch's identity.
  kest::async::Task<remote::Outcome<v1::GetRequestResultResponse>> lookup(const std::string& workspace_id,
                                                                          const std::string& repo_id,
                                                                          const store::FrozenBatch& batch);
  // A batch whose outcome the service cannot tell any more (its members in request
  // order): the repository is read at one revision, and the batch is settled with the
  // edits in effect there, or unfrozen when none is.
  // `at_least`: a sequence the view must have reached.
  kest::async::Task<Result<void>> reconcile(store::FrozenBatch batch, std::vector<store::Member> members,
                                            uint64_t at_least = 0);
  // Applies the service's answer to a batch; an answer that names fewer created nodes
  // than the batch creates is reconciled instead, so no created item is left unbound.
  kest::async::Task<Result<void>> answered_batch(store::FrozenBatch batch, std::vector<store::Member> members,
                                                 v1::CommitResult result);
  // NODE_NOT_FOUND for a create or move: asks the service to bring the folder back;
  // true when the batch goes again.
  kest::async::Task<Result<bool>> folder_back(store::Intent intent);
  // ALREADY_EXISTS for a directory create: the namesake directory and the sequence its
  // listing observed, if there is one.
  kest::async::Task<Result<std::optional<std::pair<std::string, uint64_t>>>> existing_directory(store::Intent intent);
  // At most one change made without the service: creations refused for quota and
  // removed since are forgotten, changes to removed items settle, and work on items
  // whose create was refused is refused. Blocks on the store.
  Result<bool> settle_locally(const std::vector<store::Outstanding>& captures, const std::vector<store::Intent>& intents,
                              const std::map<uint64_t, store::Binding>& bindings, const store::Deferral& deferral);
  // True when one of the directories has no node and no create of it is pending: its
  // create was refused. Blocks on the store.
  Result<bool> orphaned(std::optional<uint64_t> first, std::optional<uint64_t> second,
                        const std::vector<store::Intent>& intents);
  // The delete guard's totals: each repository it asks about gets its latest node count.
  // Failures are ignored (the guard asks again).
  kest::async::Task<void> count_spaces();
  // Access refused to a repository counts as returned once it owes nothing any more.
  kest::async::Task<Result<void>> access_back(const std::vector<store::Outstanding>& captures,
                                              const std::vector<store::Intent>& intents,
                                              const std::map<uint64_t, store::Binding>& bindings);
  // One Recover for the first hold being restored whose repository has nothing waiting;
  // true when a hold changed.
  kest::async::Task<Result<bool>> recover_restored();
  // The service answered a commit for the repository: it is unparked.
  void answered(const std::string& repo_id);
  // An announced generation becomes the file's published content, or goes up again.
  kest::async::Task<Result<void>> announced(store::GenerationRow generation);
  kest::async::Task<Result<void>> published(store::GenerationRow generation, uint64_t seq);
  // The admission and length the file's path selects at `seq` or later, if any.
  kest::async::Task<Result<std::optional<std::pair<std::string, uint64_t>>>> selected(uint64_t ino, uint64_t seq);

  // Moves one outstanding generation at most one stage on: hashing a local-ready one,
  // storing the parts of a begun one. A lost spool cancels the upload and drops the capture.
  kest::async::Task<Result<void>> advance(store::GenerationRow generation);
  // The parts of a begun generation, then phase stored.
  kest::async::Task<Result<void>> store_upload(store::GenerationRow generation);
  // True once storage holds every part; false when it lost some that were sent.
  kest::async::Task<Result<bool>> store_parts(store::GenerationRow generation, store::Binding binding,
                                              std::string scope);
  // Tells the service an open upload will not be finished; best effort.
  kest::async::Task<void> abandon(store::GenerationRow generation);

  // Hashes a local-ready generation into its content manifest (phase hashed). Blocks on
  // the spool's reads and the store.
  Result<void> hash(const store::Captured& generation);

  // Quota starvation; each returns the smallest sequence among the starved entries.
  uint64_t starve(Key key, uint64_t seq, const std::string& repo_id, const Status& status);
  // The starved keys that may not be sent now; the caller holds `starved_mutex_`.
  std::set<Key> starving(Starving mode);
  // Members the service took: their starved entries go, their need leaves the known bytes.
  void fed(const std::vector<Key>& members);
  Result<void> release_quota();
  nanoseconds allowed();
  // Repository parking after a refusal.
  void park(const std::string& repo_id, const Status& status);
  std::optional<Status> parked(const std::string& repo_id);
  Result<void> refused(const std::string& workspace_id, const std::string& repo_id, const Status& status);
  // A lost or short spool ends in a dropped capture; any other result passes unchanged.
  Result<void> lost(const store::Captured& generation, Result<void> result);

  // Tables, each behind its own mutex (see the owning operations above).
  const std::shared_ptr<Slots> slots = Slots::make();
  // (inode, generation, part index) → why that part waits to retry.
  std::mutex notes_mutex;
  std::map<std::tuple<uint64_t, uint64_t, uint32_t>, std::string> retry_notes;
  // Generations that stored a part since their task began.
  std::mutex progressed_mutex;
  std::set<Key> progressed;
  std::mutex begun_mutex;
  std::map<Key, BegunLinks> begun_links;
  std::mutex starved_mutex;
  std::map<Key, Starved> starved;
  std::mutex shortfalls_mutex;
  std::map<std::string, ShortfallEntry> shortfalls;
  std::mutex solo_mutex;
  std::set<Key> solo;
  std::mutex must_upload_mutex;
  std::set<Key> must_upload;
  std::mutex parked_mutex;
  std::map<std::string, ParkedRepo> parked_repos;
  std::atomic<uint64_t> allowance_epoch{0};
  // Intents sent once more after a recovery found their folder present or ended.
  std::mutex retried_mutex;
  std::set<uint64_t> retried_once;
  // When the plan first saw each file create that still has no content.
  std::mutex first_seen_mutex;
  std::map<uint64_t, Instant> first_seen;
  // The last publish plan held an edit back for being younger than 250 ms.
  std::atomic<bool> soon{false};
  // Time until the delete guard's next deferred delete, as the last pass saw it.
  std::mutex delete_due_mutex;
  std::optional<nanoseconds> delete_due;
  // Repositories the last publishing pass still had units for: their restores wait.
  std::mutex restore_wait_mutex;
  std::set<std::string> restore_wait;
  std::atomic<uint64_t> starve_count{0};
  std::atomic<bool> lost_access{false};

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const Remote> remote_;
  kest::async::Clock& clock_;
};

// The text a failure shows as the mount's reason: a refusal's message as received, or
// the error's display text; byte links and header values in it are redacted.
std::string reason(const Error& error);
// `text` with every http:// or https:// link (to the next blank) made "[redacted]".
std::string redacted(std::string_view text);

// Applies a commit result to the store: created nodes, written contents, conflicts.
kest::async::Task<Result<void>> settle(store::Store& store, store::FrozenBatch batch,
                                       std::vector<store::Member> members, v1::CommitResult result);
// Contents of 1 to 65536 bytes travel inline.
inline bool inline_length(uint64_t length) { return length >= 1 && length <= kInlineBytes; }

// The detail of a Recover reply in which some items did not come back, if any did not.
std::optional<std::string> unrecovered(const v1::RecoverResponse& reply);

// Names equal once both are recomposed to NFC.
bool same_name(std::string_view a, std::string_view b);
// The content id a manifest names, as lower-case hexadecimal; none for a manifest
// outside the chunking policy.
std::optional<std::string> content_of(const v1::ContentManifest& manifest);
// The request's edits pair one to one with `members` members; else a store error.
Result<void> paired(size_t members, const v1::ApplyEditsRequest& request);

// A new random request id: 32 lower-case hexadecimal digits.
std::string request_id();

}  // namespace ksfs_mount::writeback
