// engine-driver store: a seeded run of store work that may be killed at any point, and
// the check of a reopened store against what the run acknowledged.
//
//   engine-driver store run --state-dir D --cache-dir C --seed N [--steps K] [--deferred]
//                           [--kill OP:SUFFIX:SKIP]
//   engine-driver store check --state-dir D --cache-dir C --journal FILE
//
// `run` opens the store (recovering what an earlier run left), then takes K random steps
// over four files of one root folder: whole-file writes of 64 bytes, captures, renames
// (which may replace a file), removes, frozen batches left unanswered, captures the
// service refuses (kept in place) or rejects (moved to recovery/), and batches settled
// as the write-back would settle them, whose generations are then reclaimed.
// It prints its journal on standard output, one line each, before and after every step
// that matters:
//   begin write INO SHA | done write INO SHA    a write of bytes with that SHA-256
//   begin gone INO | done gone INO              the file is removed or replaced
//   settled INO SHA                             bytes handed to the service
//   end                                         the run finished
// `--kill` arms a kill point of the store's disk: the SKIP+1-th call of OP on a path
// ending in SUFFIX ends the process with SIGKILL.
//
// `check` opens the store and answers {"ok":true}, or {"problems":[...]} with exit
// status 1: every file's last acknowledged bytes (or those of a write begun after them)
// must be in a spool file with its row, in recovery/ with its incident, or settled;
// spool files and rows match one to one, each kept file has one incident, no spool
// file went missing, and the published snapshot agrees with state.db.
#include "store_suite.h"

#include <charconv>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "store/self_check.h"
#include "store/store.h"

namespace engine_driver {
namespace {

using namespace ksfs_mount::store;
using kest::json::Json;

const Repository kRepo{"w", "r", "b"};
constexpr size_t kFiles = 4;
constexpr size_t kLength = 64;

int usage() {
  std::cerr << "usage: engine-driver store run --state-dir D --cache-dir C --seed N [--steps K] [--deferred]"
               " [--kill OP:SUFFIX:SKIP]\n"
               "       engine-driver store check --state-dir D --cache-dir C --journal FILE\n";
  return 2;
}

std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string sha(std::string_view bytes) { return kest::encoding::hex(kest::crypto::sha256(bytes)); }

std::optional<std::string> file_sha(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return sha(bytes.str());
}

std::optional<DiskOp> disk_op(std::string_view name) {
  static const std::pair<std::string_view, DiskOp> kOps[] = {
      {"write_at", DiskOp::write_at}, {"set_len", DiskOp::set_len},     {"copy", DiskOp::copy},
      {"sync_file", DiskOp::sync_file}, {"sync_dir", DiskOp::sync_dir}, {"rename", DiskOp::rename},
      {"remove", DiskOp::remove},     {"link", DiskOp::link},           {"len", DiskOp::len},
      {"list", DiskOp::list},
  };
  for (const auto& [text, op] : kOps)
    if (text == name) return op;
  return std::nullopt;
}

void line(const std::string& text) { std::cout << text << std::endl; }

// A store error ends the run: the check after it tells whether anything was lost.
[[noreturn]] void stop(const Error& error, std::string_view during) {
  std::cerr << "engine-driver store: " << during << ": " << error.display() << "\n";
  std::exit(3);
}

template <class T>
T must(Result<T> result, std::string_view during) {
  if (!result) stop(result.error(), during);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Run {
  std::shared_ptr<Store> store;
  uint64_t root = 0;
  std::mt19937_64 random;
  uint64_t seed = 0;

  std::string name(size_t i) const { return "f" + std::to_string(i); }

  std::optional<uint64_t> find(const std::string& name) {
    auto found = must(store->find(root, name), "lookup");
    if (const Shown* shown = found.shown()) return shown->ino;
    return std::nullopt;
  }

  void write(const std::string& name, uint64_t step) {
    auto ino = find(name);
    if (!ino) {
      ino = must(store->create(root, name, Kind::file(), 0644), "create");
    }
    std::string bytes = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " file " + name;
    bytes.resize(kLength, '.');
    const std::string digest = sha(bytes);
    line("begin write " + std::to_string(*ino) + " " + digest);
    const auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto written = store->write(*ino, 0, span);
    if (!written && written.error().kind() == Error::Kind::NeedsBase) {
      // A published file without local bytes: its base comes first, as a fetch brings it.
      must(store->start_base(*ino), "base");
      must(store->set_base(*ino, "fetched"), "base");
      written = store->write(*ino, 0, span);
    }
    must(std::move(written), "write");
    must(store->wrote(*ino), "wrote");
    must(store->acknowledge(), "acknowledge");
    line("done write " + std::to_string(*ino) + " " + digest);
  }

  void capture(const std::string& name) {
    if (auto ino = find(name)) must(store->capture_pending(*ino, true, false), "capture");
  }

  void rename(const std::string& from, const std::string& to) {
    if (from == to || !find(from)) return;
    auto replaced = find(to);
    if (replaced) line("begin gone " + std::to_string(*replaced));
    must(store->rename(root, from, root, to, 0), "rename");
    must(store->acknowledge(), "acknowledge");
    if (replaced) line("done gone " + std::to_string(*replaced));
  }

  void remove(const std::string& name) {
    auto ino = find(name);
    if (!ino) return;
    line("begin gone " + std::to_string(*ino));
    must(store->remove(root, name, false), "remove");
    must(store->acknowledge(), "acknowledge");
    line("done gone " + std::to_string(*ino));
  }

  // Every unaccepted intent and every unbatched capture in one frozen batch.
  std::optional<std::pair<int64_t, std::vector<Captured>>> freeze() {
    auto intents = must(store->intents(), "intents");
    std::vector<Member> members;
    PlannedOps ops;
    for (const Intent& intent : intents) {
      if (intent.batch) continue;
      members.push_back(Member{Member::IntentSeq{intent.seq}});
      ops[intent.seq] = intent.op;
    }
    std::vector<Captured> generations;
    for (const Outstanding& o : must(store->outstanding(), "outstanding")) {
      const auto& g = o.generation;
      if (g.batch || o.unlinked_seq || (g.phase != Phase::local_ready && g.phase != Phase::hashed)) continue;
      members.push_back(Member{Member::Generation{g.ino, g.generation, g.length}});
      generations.push_back(Captured{g.ino, g.generation, g.length});
    }
    if (members.empty()) return std::nullopt;
    const std::vector<uint8_t> body{1};
    auto id = must(store->freeze_batch(members, ops, "scope", "request-" + std::to_string(random()), body), "freeze");
    if (!id) return std::nullopt;
    return std::pair(*id, std::move(generations));
  }

  // A frozen batch answered as the write-back would build the answer, then reclaimed;
  // batches left unanswered are given up first.
  void settle() {
    unfreeze_left();
    auto intents = must(store->intents(), "intents");
    auto frozen = freeze();
    if (!frozen) return;
    Settled answer;
    answer.accepted_seq = must(store->repo_acked_seq(kRepo), "acked sequence") + 1;
    for (const Intent& intent : intents)
      if (!intent.batch && intent.op == Op::Create)
        answer.node_ids.emplace_back(intent.seq, "n" + std::to_string(intent.ino) + "-" + std::to_string(intent.seq));
    answer.written = frozen->second;
    for (const Captured& g : answer.written)
      if (auto digest = file_sha(store->spool(g.ino, g.generation)))
        line("settled " + std::to_string(g.ino) + " " + *digest);
    must(store->settle_batch(frozen->first, answer), "settle");
    must(store->reclaim(answer.written), "reclaim");
  }

  // The service refuses one unbatched capture: kept in place, or moved to recovery/.
  void refuse(bool reject) {
    std::vector<Captured> candidates;
    for (const Outstanding& o : must(store->outstanding(), "outstanding")) {
      const auto& g = o.generation;
      if (!g.batch && !o.unlinked_seq && (g.phase == Phase::local_ready || g.phase == Phase::hashed))
        candidates.push_back(Captured{g.ino, g.generation, g.length});
    }
    if (candidates.empty()) return;
    const Captured& g = candidates[random() % candidates.size()];
    if (reject)
      must(store->reject(g.ino, g.generation, "not found"), "reject");
    else
      must(store->refuse(g.ino, g.generation, "another client changed it first"), "refuse");
  }

  // Batches an earlier run froze and never answered are given up, as a send gives up.
  void unfreeze_left() {
    std::vector<int64_t> ids;
    {
      auto locked = store->lock();
      auto statement = locked->state.prepare("SELECT id FROM batches ORDER BY id");
      if (!statement) stop(Error(db_error(statement.error())), "batches");
      while (true) {
        auto more = statement->step();
        if (!more) stop(Error(db_error(more.error())), "batches");
        if (!*more) break;
        ids.push_back(statement->column_int64(0));
      }
    }
    for (int64_t id : ids) must(store->unfreeze_batch(id, false), "unfreeze");
  }

  void step(uint64_t n) {
    const std::string a = name(random() % kFiles), b = name(random() % kFiles);
    switch (random() % 12) {
      case 0: case 1: case 2: case 3: write(a, n); break;
      case 4: case 5: capture(a); break;
      case 6: rename(a, b); break;
      case 7: remove(a); break;
      case 8: (void)freeze(); break;
      case 9: refuse(false); break;
      case 10: refuse(true); break;
      default: settle(); break;
    }
  }
};

// The store's clocks read `clock`: a run moves it on by a fixed step, so that whether a
// capture supersedes the one before it depends on the seed alone.
std::shared_ptr<Store> open_store(const std::string& state_dir, const std::string& cache_dir,
                                  const kest::async::Clock& clock, std::shared_ptr<DiskFaults> faults = nullptr) {
  return must(Store::open(std::make_shared<RealDisk>(clock, std::move(faults)), state_dir, cache_dir), "open");
}

int run(const std::map<std::string, std::string>& args, bool deferred) {
  auto seed = number(args.contains("--seed") ? args.at("--seed") : "");
  auto steps = number(args.contains("--steps") ? args.at("--steps") : "40");
  if (!seed || !steps) return usage();
  auto faults = std::make_shared<DiskFaults>();
  if (args.contains("--kill")) {
    const std::string& spec = args.at("--kill");
    const auto first = spec.find(':'), last = spec.rfind(':');
    if (first == std::string::npos || first == last) return usage();
    auto op = disk_op(spec.substr(0, first));
    auto skip = number(spec.substr(last + 1));
    if (!op || !skip) return usage();
    faults->kill_at(*op, spec.substr(first + 1, last - first - 1), *skip);
  }
  kest::async::FakeClock clock(std::chrono::system_clock::now());
  Run r;
  r.seed = *seed;
  r.random.seed(*seed);
  r.store = open_store(args.at("--state-dir"), args.at("--cache-dir"), clock, faults);
  if (deferred && !r.store->deferred()) must(r.store->defer_acknowledgments(), "defer");
  r.root = must(r.store->bind_root(Binding{"w", "r", "b", "root", "", 2}), "bind root");
  if (!must(r.store->cursor("r"), "cursor")) must(r.store->resync(kRepo, "rev1", 1, false), "resync");
  const std::vector<kest::ksfs::v1::Entry> none;
  (void)must(r.store->fill(r.root, "rev1", 1, none, true), "fill");
  r.unfreeze_left();
  for (uint64_t n = 0; n < *steps; ++n) {
    r.step(n);
    clock.advance(std::chrono::milliseconds(600));
  }
  line("end");
  must(Store::close(std::move(r.store)), "close");
  return 0;
}

// What the journal says each file's bytes may be.
struct Expected {
  std::set<std::string> shas;  // the last acknowledged write and any begun after it; empty without one
  bool going = false;          // a remove or replace began
  std::set<std::string> settled;
};

std::map<uint64_t, Expected> read_journal(const std::string& file) {
  std::map<uint64_t, Expected> files;
  std::ifstream in(file);
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream words(text);
    std::string what, kind, ino_text, digest;
    words >> what;
    if (what == "settled") {
      words >> ino_text >> digest;
      if (auto ino = number(ino_text)) files[*ino].settled.insert(digest);
      continue;
    }
    words >> kind >> ino_text >> digest;
    auto ino = number(ino_text);
    if (!ino) continue;
    Expected& e = files[*ino];
    // A write begun after the last acknowledged one may have replaced its bytes; one
    // never acknowledged may also be lost with nothing before it.
    if (kind == "write" && what == "begin" && !e.shas.empty()) e.shas.insert(digest);
    if (kind == "write" && what == "done") e.shas = {digest};
    if (kind == "gone") e.going = true;
  }
  return files;
}

template <class Row, class Read>
std::vector<Row> rows(Store& store, std::string_view sql, Read read) {
  auto locked = store.lock();
  auto statement = locked->state.prepare(sql);
  if (!statement) stop(Error(db_error(statement.error())), "read back");
  std::vector<Row> out;
  while (true) {
    auto more = statement->step();
    if (!more) stop(Error(db_error(more.error())), "read back");
    if (!*more) break;
    out.push_back(read(*statement));
  }
  return out;
}

int check(const std::map<std::string, std::string>& args) {
  if (!args.contains("--journal")) return usage();
  const auto files = read_journal(args.at("--journal"));
  auto store = open_store(args.at("--state-dir"), args.at("--cache-dir"), kest::async::real_clock());
  const std::filesystem::path state = args.at("--state-dir");
  Json problems = Json::array();

  // Where each file's bytes are now: spool files with rows, kept files with incidents.
  std::map<uint64_t, std::set<std::string>> found;
  const auto spool_rows = rows<std::pair<std::string, uint64_t>>(
      *store, "SELECT name, ino FROM spool", [](Statement& s) {
        return std::pair(std::string(s.column_text(0)), static_cast<uint64_t>(s.column_int64(1)));
      });
  std::set<std::string> spool_names;
  for (const auto& [name, ino] : spool_rows) {
    spool_names.insert(name);
    if (auto digest = file_sha(state / "spool" / name))
      found[ino].insert(*digest);
    else
      problems.push_back("spool row without its file: " + name);
  }
  std::set<std::string> spool_files;
  for (const auto& entry : std::filesystem::directory_iterator(state / "spool"))
    spool_files.insert(entry.path().filename().string());
  if (spool_files != spool_names) problems.push_back("spool files and rows differ");

  struct Incident {
    std::optional<uint64_t> ino;
    std::string source, name;
  };
  const auto incidents = rows<Incident>(
      *store, "SELECT ino, COALESCE(source, ''), recovery_name FROM incidents WHERE recovery_name IS NOT NULL",
      [](Statement& s) {
        Incident i{std::nullopt, std::string(s.column_text(1)), std::string(s.column_text(2))};
        if (!s.column_is_null(0)) i.ino = static_cast<uint64_t>(s.column_int64(0));
        return i;
      });
  std::map<std::string, int> named;
  for (const Incident& i : incidents) {
    if (++named[i.name] > 1) problems.push_back("two incidents keep " + i.name);
    auto digest = file_sha(state / "recovery" / i.name);
    if (!digest) {
      problems.push_back("kept file missing: " + i.name);
      continue;
    }
    std::optional<uint64_t> ino = i.ino;
    // A capture kept aside names its file only in its source, "spool/<ino>.<generation>".
    if (!ino && i.source.starts_with("spool/")) ino = number(i.source.substr(6, i.source.find('.') - 6));
    if (!ino && i.source.starts_with("work/")) ino = number(i.source.substr(5));
    if (ino) found[*ino].insert(*digest);
  }
  for (const auto& entry : std::filesystem::directory_iterator(state / "recovery"))
    if (!named.contains(entry.path().filename().string()))
      problems.push_back("kept file without incident: " + entry.path().filename().string());
  const auto lost = rows<std::string>(
      *store, "SELECT kind || ' ' || ino || '.' || generation FROM incidents WHERE kind IN ('missing_spool', 'damaged_spool')",
      [](Statement& s) { return std::string(s.column_text(0)); });
  for (const auto& text : lost) problems.push_back(text);

  // Every acknowledged write of a file still there is somewhere.
  for (const auto& [ino, expected] : files) {
    if (expected.going || expected.shas.empty()) continue;
    bool kept = false;
    for (const auto& digest : expected.shas)
      kept = kept || (found.contains(ino) && found[ino].contains(digest)) || expected.settled.contains(digest);
    if (!kept) problems.push_back("lost the writes of inode " + std::to_string(ino));
  }

  {
    auto view = store->reading();
    if (!view) stop(view.error(), "reading");
    auto locked = store->lock();
    auto lines = differences(*locked, *view);
    if (!lines) stop(lines.error(), "self-check");
    for (const auto& text : *lines) problems.push_back("snapshot: " + text);
  }
  must(Store::close(std::move(store)), "close");
  Json answer = problems.empty() ? Json{{"ok", true}} : Json{{"problems", problems}};
  auto text = kest::json::dump(answer);
  line(text ? *text : std::string("{\"error\":\"unprintable answer\"}"));
  return problems.empty() ? 0 : 1;
}

}  // namespace

int store_command(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[2];
  std::map<std::string, std::string> args;
  bool deferred = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--deferred") {
      deferred = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    args[arg] = argv[++i];
  }
  if (!args.contains("--state-dir") || !args.contains("--cache-dir")) return usage();
  if (mode == "run") return run(args, deferred);
  if (mode == "check") return check(args);
  return usage();
}

}  // namespace engine_driver
