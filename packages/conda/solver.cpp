/*
 * Chooses the records that satisfy a problem's specs by handing them to libsolv. Search turns each
 * record into a solvable and each spec text into a namespace dependency, which libsolv resolves by
 * calling back into providers(), where the specs are matched against the records. The solver's
 * decisions are then mapped back to records, or its problems to readable lines. records_,
 * by_name_id_ and specs_ link libsolv's ids to the records and specs, and have to be filled before
 * providers are asked for. solve() runs this on a thread of its own, so that the caller can give
 * up on time or on request.
 */
#include "solver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

// libsolv names a Solvable field after a C++20 keyword.
#define requires solv_requires
extern "C" {
#include <solv/pool.h>
#include <solv/poolarch.h>
#include <solv/problems.h>
#include <solv/queue.h>
#include <solv/repo.h>
#include <solv/rules.h>
#include <solv/solver.h>
}
#undef requires

namespace kest_conda {
namespace {

// One search: the pool, the records behind its solvables and the parsed specs behind
// its namespace dependencies.
class Search {
 public:
  explicit Search(const Problem& problem) : problem_(problem) {
    pool_ = pool_create();
    // Matches the ARCH_NOARCH that add() gives each solvable, so architecture does not rule a
    // record out.
    pool_setarch(pool_, "noarch");
    depends_ns_ = pool_str2id(pool_, "conda-depends", 1);
    constrains_ns_ = pool_str2id(pool_, "conda-constrains", 1);
    pool_->nscallback = &Search::providers_callback;
    // The pool keeps this address and the destructor frees the pool, which is why a Search cannot
    // be copied.
    pool_->nscallbackdata = this;
  }
  ~Search() { pool_free(pool_); }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  Solution run(SolveTimings* timings) {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    Repo* installed = repo_create(pool_, "installed");
    Repo* available = repo_create(pool_, "available");
    records_.reserve(static_cast<size_t>(pool_->nsolvables) + problem_.installed.size() + problem_.available.size());
    add(installed, problem_.installed, true);
    add(available, problem_.available, false);
    repo_internalize(installed);
    repo_internalize(available);
    // Set before the provides index is built, because changing the installed repo discards that
    // index.
    pool_set_installed(pool_, installed);
    // Indexes the solvables present now, so both repos have to be filled first. The lookups below
    // depend on it.
    pool_createwhatprovides(pool_);

    // libsolv drops a namespace request that nothing provides; such a request is named here.
    Unsolvable missing;
    Queue job;
    queue_init(&job);
    for (const MatchSpec& spec : problem_.specs) {
      Id dep = depends_dep(spec.text, &spec);
      // The list ends with a 0, so a first element of 0 means that no record matches. This lookup
      // already runs providers() for the spec.
      if (!pool_whatprovides_ptr(pool_, dep)[0]) {
        missing.lines.push_back("nothing provides " + spec.text);
        continue;
      }
      // One provider is enough; which one is left to the solver.
      queue_push2(&job, SOLVER_INSTALL | SOLVER_SOLVABLE_PROVIDES, dep);
    }
    auto t1 = Clock::now();
    // Every dependency's providers, computed before the search so that they are timed apart.
    for (const Spec& spec : specs_)
      for (Id dep : {spec.depends, spec.constrains})
        if (dep) (void)pool_whatprovides(pool_, dep);
    auto t2 = Clock::now();
    Solver* solver = solver_create(pool_);
    // Solved even when a request is already known to be missing, so that one answer names the
    // other problems too.
    int problems = solver_solve(solver, &job);
    if (timings) {
      timings->pool = t1 - t0;
      timings->providers = t2 - t1;
      timings->sat = Clock::now() - t2;
    }
    Solution out;
    if (problems > 0 || !missing.lines.empty()) {
      Unsolvable rest = problems > 0 ? explain(solver, problems) : Unsolvable{};
      for (std::string& line : rest.lines) missing.lines.push_back(std::move(line));
      out = std::move(missing);
    } else {
      std::vector<Record> chosen;
      Queue decisions;
      queue_init(&decisions);
      solver_get_decisionqueue(solver, &decisions);
      for (int i = 0; i < decisions.count; ++i) {
        Id p = decisions.elements[i];
        // A positive id was chosen and a negative one ruled out.
        if (p <= 0) continue;
        const Entry* entry = record_of(p);
        // The pool's own system solvable has no record behind it. Installed records are skipped,
        // so the solution lists just what has to be added.
        if (!entry || entry->installed) continue;
        // Copied, because the entry points into the problem, which may be gone before the solution
        // is used.
        chosen.push_back(*entry->record);
      }
      queue_free(&decisions);
      out = std::move(chosen);
    }
    solver_free(solver);
    queue_free(&job);
    return out;
  }

 private:
  // Points into the problem's vectors, which must not change while the search lives.
  struct Entry {
    const Record* record = nullptr;
    bool installed = false;
  };
  struct Spec {
    Id id = 0;                        // the text's string id
    Id depends = 0, constrains = 0;   // its namespace dependencies, once made
    std::optional<MatchSpec> parsed;  // empty when the text does not parse
    std::string text;
  };

  // Null for a string id that is not a spec's text. The bound matters because names and ranks
  // share the pool's string ids, and spec_slot_ may be shorter than the highest one.
  const Spec* spec_of(Id id) const {
    if (id <= 0 || static_cast<size_t>(id) >= spec_slot_.size() || !spec_slot_[id]) return nullptr;
    return &specs_[static_cast<size_t>(spec_slot_[id]) - 1];
  }

  // Ranks each name's records from least to most preferred and adds them, the names in
  // their sorted order.
  void add(Repo* repo, const std::vector<Record>& records, bool installed) {
    std::unordered_map<std::string_view, std::vector<const Record*>> grouped;
    for (const Record& r : records) grouped[r.name()].push_back(&r);
    std::vector<std::pair<std::string_view, std::vector<const Record*>*>> by_name;
    by_name.reserve(grouped.size());
    for (auto& [name, list] : grouped) by_name.emplace_back(name, &list);
    by_name_id_.reserve(by_name_id_.size() + grouped.size());
    // The hash map's order is unspecified; sorting gives the solvables the same ids for the same
    // input.
    std::sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, list_ptr] : by_name) {
      auto& list = *list_ptr;
      // More track_features ranks lower, ahead of version, then build number, then timestamp. So
      // 1.3 with one feature ranks below 1.2 with none. Full ties keep their input order, yet
      // still get different ranks.
      std::stable_sort(list.begin(), list.end(), [](const Record* a, const Record* b) {
        if (a->track_features().size() != b->track_features().size())
          return a->track_features().size() > b->track_features().size();
        if (int c = a->version().compare(b->version())) return c < 0;
        if (a->build_number() != b->build_number()) return a->build_number() < b->build_number();
        return a->timestamp_ms() < b->timestamp_ms();
      });
      Id name_id = pool_strn2id(pool_, name.data(), static_cast<unsigned>(name.size()), 1);
      // Shared by both repos: the second call appends its solvables to those of the first.
      auto& of_name = by_name_id_[name_id];
      for (size_t rank = 0; rank < list.size(); ++rank) {
        const Record* r = list[rank];
        Id p = repo_add_solvable(repo);
        // The pointer is into an array that may move when a solvable is added, so it is fetched
        // anew for each one and not kept.
        Solvable* s = pool_id2solvable(pool_, p);
        s->name = name_id;
        // libsolv compares these ranks in place of the real versions, so its preference follows
        // the sort above. Two records of a name ranked in that order get "1" and "2".
        s->evr = rank_id(rank);
        s->arch = ARCH_NOARCH;
        // libsolv does not assume that a solvable provides its own name; it has to be listed.
        s->provides = repo_addid_dep(repo, s->provides, pool_rel2id(pool_, s->name, s->evr, REL_EQ, 1), 0);
        // A dependency stands for its whole text, so its version and build conditions are judged
        // by providers() and not by libsolv.
        for (const std::string& d : r->depends())
          s->solv_requires = repo_addid_dep(repo, s->solv_requires, depends_dep(d), 0);
        for (const std::string& c : r->constrains())
          s->conflicts = repo_addid_dep(repo, s->conflicts, constrains_dep(c), 0);
        // Solvable ids index this vector directly. Slots without a record stay null, which
        // record_of() checks.
        if (records_.size() <= static_cast<size_t>(p)) records_.resize(static_cast<size_t>(p) + 1);
        records_[p] = Entry{r, installed};
        of_name.push_back(p);
      }
    }
  }

  // The version string of a record's rank within its name: "1" for the least preferred.
  Id rank_id(size_t rank) {
    while (rank_ids_.size() <= rank)
      rank_ids_.push_back(pool_str2id(pool_, std::to_string(rank_ids_.size() + 1).c_str(), 1));
    return rank_ids_[rank];
  }

  // The record behind a solvable, or null.
  const Entry* record_of(Id p) const {
    if (p <= 0 || static_cast<size_t>(p) >= records_.size() || !records_[p].record) return nullptr;
    return &records_[p];
  }

  // The "depends" and "constrains" dependencies of a spec's text, made once.
  Id depends_dep(const std::string& text, const MatchSpec* parsed = nullptr) {
    Spec& spec = spec_for(text, parsed);
    if (!spec.depends) spec.depends = pool_rel2id(pool_, depends_ns_, spec.id, REL_NAMESPACE, 1);
    return spec.depends;
  }
  Id constrains_dep(const std::string& text) {
    Spec& spec = spec_for(text, nullptr);
    if (!spec.constrains) spec.constrains = pool_rel2id(pool_, constrains_ns_, spec.id, REL_NAMESPACE, 1);
    return spec.constrains;
  }

  // The reference stays valid as more specs arrive, since a deque does not move its elements when
  // it grows at the end.
  Spec& spec_for(const std::string& text, const MatchSpec* parsed) {
    return specs_[static_cast<size_t>(spec_slot_[spec_id(text, parsed)]) - 1];
  }

  Id spec_id(const std::string& text, const MatchSpec* parsed = nullptr) {
    Id id = pool_strn2id(pool_, text.data(), static_cast<unsigned>(text.size()), 1);
    // Grows by half as much again to avoid a resize for each new id: id 100 makes 151 slots.
    if (spec_slot_.size() <= static_cast<size_t>(id)) spec_slot_.resize(static_cast<size_t>(id) + 1 + (id >> 1), 0);
    if (!spec_slot_[id]) {
      Spec& s = specs_.emplace_back();
      // Taken after the insertion, so it is the index plus one, and 0 can mean that the text has
      // no spec yet.
      spec_slot_[id] = static_cast<int32_t>(specs_.size());
      s.id = id;
      s.text = text;
      if (parsed) {
        s.parsed = *parsed;
      } else if (auto m = MatchSpec::parse(text)) {
        s.parsed = std::move(*m);
      }
    }
    return id;
  }

  // libsolv passes back the data pointer set in the constructor; `name` is the namespace and `evr`
  // the string id of the spec's text.
  static Id providers_callback(Pool* pool, void* data, Id name, Id evr) {
    return static_cast<Search*>(data)->providers(pool, name, evr);
  }

  // The solvables a "depends" spec selects, or for a "constrains" spec the solvables of
  // its name that it does not select (those it conflicts with).
  Id providers(Pool* pool, Id ns, Id evr) {
    const Spec* found = spec_of(evr);
    // To libsolv 0 means no providers. An unparsed "depends" can therefore not be met, while an
    // unparsed "constrains" conflicts with nothing.
    if (!found || !found->parsed) return 0;
    const MatchSpec& spec = *found->parsed;
    bool negate = ns == constrains_ns_;
    if (!negate && ns != depends_ns_) return 0;
    // Most specs select a few records: the queue starts on the stack.
    Id buffer[64];
    Queue q;
    queue_init_buffer(&q, buffer, 64);
    auto consider = [&](Id p) {
      bool match = spec.matches(*records_[p].record);
      // A dependency keeps the matches and a constraint the rest, so one comparison serves both.
      if (match != negate) queue_push(&q, p);
    };
    if (spec.exact_name()) {
      const std::string& name = spec.name.text();
      // Looks the name up without creating it: 0 means that no record bears it, and nothing is
      // considered.
      Id name_id = pool_strn2id(pool, name.data(), static_cast<unsigned>(name.size()), 0);
      if (auto n = by_name_id_.find(name_id); name_id && n != by_name_id_.end())
        for (Id p : n->second) consider(p);
    } else if (!negate) {
      // A name that is not exact has no index entry, so each record is tested. For a constraint
      // this branch is skipped, and the spec conflicts with nothing.
      for (Id p = 1; static_cast<size_t>(p) < records_.size(); ++p)
        if (records_[p].record) consider(p);
    }
    // Stores the list in the pool and returns its offset, so the queue can be freed afterwards.
    Id out = q.count ? pool_queuetowhatprovides(pool, &q) : 0;
    queue_free(&q);
    return out;
  }

  std::string label(Id p) const {
    const Entry* entry = record_of(p);
    if (!entry) return "a package";
    return entry->record->label();
  }

  // Gives back the spec as it was written, where libsolv would print the namespace form.
  std::string dep_text(Id dep) const {
    if (ISRELDEP(dep)) {
      Reldep* rd = GETRELDEP(pool_, dep);
      if (rd->flags == REL_NAMESPACE) {
        if (const Spec* spec = spec_of(rd->evr)) return spec->text;
      }
    }
    return pool_dep2str(pool_, dep);
  }

  // Collects the lines of each problem and drops repeats across problems, in the order found. The
  // result has at least one line, since an empty one would not tell the user anything.
  Unsolvable explain(Solver* solver, int problems) {
    Unsolvable out;
    std::set<std::string> seen;
    // libsolv numbers its problems from 1.
    for (Id problem = 1; problem <= problems; ++problem) {
      Queue rules;
      queue_init(&rules);
      solver_findallproblemrules(solver, problem, &rules);
      std::vector<std::string> lines;
      std::vector<std::string> requests;
      for (int i = 0; i < rules.count; ++i) {
        Id source = 0, target = 0, dep = 0;
        SolverRuleinfo type = solver_ruleinfo(solver, rules.elements[i], &source, &target, &dep);
        if (type == SOLVER_RULE_JOB) {
          // A request: it explains the problem by itself only when nothing provides it.
          if (dep && !pool_whatprovides_ptr(pool_, dep)[0])
            lines.push_back("nothing provides " + dep_text(dep));
          else if (dep)
            requests.push_back(dep_text(dep) + " cannot be installed");
          continue;
        }
        std::string line = describe(type, source, target, dep);
        if (!line.empty()) lines.push_back(std::move(line));
      }
      queue_free(&rules);
      // Requests are named just when no rule gave a more precise reason, as they say what failed
      // but not why.
      if (lines.empty()) lines = std::move(requests);
      for (std::string& line : lines)
        if (seen.insert(line).second) out.lines.push_back(std::move(line));
    }
    if (out.lines.empty()) out.lines.push_back("the requested packages cannot be installed together");
    return out;
  }

  // An empty string marks a rule type with no wording here, which explain() leaves out.
  std::string describe(SolverRuleinfo type, Id source, Id target, Id dep) const {
    switch (type) {
      case SOLVER_RULE_JOB_NOTHING_PROVIDES_DEP:
        return "nothing provides " + dep_text(dep);
      case SOLVER_RULE_JOB_UNKNOWN_PACKAGE:
      case SOLVER_RULE_JOB_UNSUPPORTED:
        return dep_text(dep) + " cannot be installed";
      case SOLVER_RULE_PKG_NOTHING_PROVIDES_DEP:
        return "nothing provides " + dep_text(dep) + " needed by " + label(source);
      case SOLVER_RULE_PKG_REQUIRES:
        return label(source) + " requires " + dep_text(dep) + ", but none of its providers can be installed";
      // The dependency lists the records that the constraint rejects, so the target is one that
      // fails the spec; the wording turns that back into the constraint as written.
      case SOLVER_RULE_PKG_CONFLICTS:
        return label(source) + " constrains " + dep_text(dep) + ", which " + label(target) +
               " does not satisfy";
      case SOLVER_RULE_PKG_SAME_NAME:
        return "cannot install both " + label(source) + " and " + label(target);
      case SOLVER_RULE_PKG_NOT_INSTALLABLE:
        return label(source) + " cannot be installed";
      default:
        return "";
    }
  }

  const Problem& problem_;
  Pool* pool_;
  Id depends_ns_;
  Id constrains_ns_;
  std::vector<Entry> records_;  // by solvable id
  std::vector<Id> rank_ids_;
  std::unordered_map<Id, std::vector<Id>> by_name_id_;
  std::deque<Spec> specs_;             // in the order they were met
  std::vector<int32_t> spec_slot_;     // by string id: 1 + the index in specs_, or 0
};

// Owned jointly by the caller and the search thread, so it lasts until the later of the two lets
// go. The mutex guards `done` and `solution`.
struct Shared {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Solution solution;
};

}  // namespace

// Searches on the calling thread, with no time limit and no way to stop it.
Solution solve_here(const Problem& problem, SolveTimings* timings) {
  Search search(problem);
  return search.run(timings);
}

// Waits for the search in steps of at most options.poll. Giving up does not end the search: the
// detached thread runs on and its result is dropped. It therefore owns the problem and the hook
// rather than referring to the caller's.
kest::Result<Solution> solve(Problem problem, const SolveOptions& options) {
  auto shared = std::make_shared<Shared>();
  std::thread([shared, problem = std::move(problem), hook = options.on_search_thread]() mutable {
    if (hook) hook();
    // Runs without the lock, so the caller can keep checking the time and the stop callback.
    Solution s = solve_here(problem);
    std::lock_guard lock(shared->mutex);
    shared->solution = std::move(s);
    shared->done = true;
    shared->done_cv.notify_all();
  }).detach();

  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  std::unique_lock lock(shared->mutex);
  // `done` is tested before the deadline, so a result that is ready is returned even if time has
  // run out.
  while (!shared->done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return kest::fail(kest::Error("the solver took longer than " +
                                    std::to_string(options.time_limit.count() / 1000) + " s")
                            .set_code(std::string(kSolveTimedOut)));
    shared->done_cv.wait_for(lock,
                             std::min<std::chrono::steady_clock::duration>(options.poll, deadline - now));
    if (shared->done) break;
    if (options.stopped) {
      // The callback may be slow, and holding the lock would keep the search thread from
      // publishing its result.
      lock.unlock();
      bool stop = options.stopped();
      lock.lock();
      // The search may have finished while the lock was released; its result then wins over the
      // stop.
      if (stop && !shared->done)
        return kest::fail(kest::Error("solve stopped").set_code(std::string(kSolveStopped)));
    }
  }
  // The search thread wrote this before setting `done` and does not touch it again, so it can be
  // moved out.
  return std::move(shared->solution);
}

}  // namespace kest_conda
