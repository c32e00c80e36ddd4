// The store's lookups of the namespace view: consistent reads without the lock, the lock
// only to bind a node seen for the first time.
#include <set>

#include "store/store.h"

namespace ksfs_mount::store {

Result<Lookup> Store::find(uint64_t dir, std::string_view name) {
  dir = target(dir);
  const std::string fold = STORE_TRY(view::key(name)).second;
  // None: a cached child that is not bound yet, left to the lock.
  auto read = STORE_TRY(this->read([&](Reading& reads) -> Result<std::optional<Lookup>> {
    auto found = STORE_TRY(view::shown_name(reads, dir, fold));
    if (!found) return std::optional(STORE_TRY(view::missing(reads, dir)));
    const uint64_t* ino = found->ino();
    if (!ino) return std::optional<Lookup>();
    Kind kind = STORE_TRY(view::kind_of(reads, *ino));
    return std::optional(Lookup{Shown{std::move(found->name), std::move(kind), *ino}});
  }));
  if (read) return std::move(*read);
  auto locked = lock();
  auto shown = STORE_TRY(view::lookup(locked, locked->state, dir, fold));
  if (!shown) return view::missing(locked, dir);
  return Lookup{std::move(*shown)};
}

Result<Store::Attributed> Store::find_attributed(uint64_t dir, std::string_view name) {
  auto answers = find_attributed(dir, std::span<const std::string_view>(&name, 1));
  return std::move(answers.front());
}

std::vector<Result<Store::Attributed>> Store::find_attributed(uint64_t dir, std::span<const std::string_view> names) {
  const uint64_t folder = target(dir);
  std::vector<std::optional<Result<Attributed>>> answers(names.size());
  // The names the view could not answer: a cached child not bound yet (left to the lock),
  // or a view found behind the disk (the plain lookup, attributes apart).
  std::vector<size_t> unbound, behind;
  std::vector<std::string> folds(names.size());
  {
    const uint64_t epoch = publish_epoch();
    const auto works = works_made();
    auto opened = reading();
    if (!opened) {
      std::vector<Result<Attributed>> failed;
      failed.reserve(names.size());
      for (size_t i = 0; i < names.size(); ++i) failed.push_back(kest::unexpected(opened.error()));
      return failed;
    }
    auto& view = *opened;
    for (size_t i = 0; i < names.size(); ++i) {
      auto one = [&]() -> Result<std::optional<Attributed>> {
        auto keyed = STORE_TRY(view::key(names[i]));
        folds[i] = std::move(keyed.second);
        const std::string normal = std::move(keyed.first);
        const std::string& fold = folds[i];
        auto found = STORE_TRY(view::shown_name(view, folder, fold, true));
        if (!found) {
          auto missing = STORE_TRY(view::missing(view, folder));
          if (!view.behind()) return std::optional(Attributed{std::move(missing), std::nullopt});
        } else if (const uint64_t* ino = found->ino()) {
          Kind kind = STORE_TRY(view::kind_of(view, *ino));
          Lookup lookup{Shown{std::move(found->name), std::move(kind), *ino}};
          // The attributes on this view stand for a read after the guard only while no
          // change was published since the view was taken.
          if (auto guard = shared_guard_now(*ino); guard && !view.behind()) {
            const bool newest =
                epoch % 2 == 0 && publish_epoch() == epoch && cell_.load() == view.shared_snapshot();
            if (newest) {
              auto attributes = STORE_TRY(attributes_and_length_in(view, *ino));
              if (!view.behind()) {
                auto& attributed = attributes.answer;
                // Kept for the open, the attribute reads and the first read's look that
                // follow on the same state. The remote look only for a name looked up alone
                // (what comes before an open): a listing's page of names opens few of them.
                if (attributes.keeps) {
                  std::optional<RemoteLook> remote;
                  const FoundIn where{folder, fold, normal, lookup.shown()->name};
                  if (names.size() == 1 && attributed.first.kind.type == Kind::File && !attributes.local)
                    if (auto looked = remote_look_in(view, *ino, true, &where); looked && !view.behind())
                      remote = std::move(*looked);
                  keep_look(view, epoch, works, *ino, [&](Look& look) {
                    look.attributes = attributed;
                    if (!remote) return;
                    look.placed = remote;
                    look.remote = std::move(remote);
                    look.remote->place.reset();
                    look.remote->unplaced = false;
                  });
                }
                return std::optional(Attributed{std::move(lookup), std::move(attributed)});
              }
            }
          }
          if (!view.behind()) return std::optional(Attributed{std::move(lookup), std::nullopt});
        } else if (!view.behind()) {
          unbound.push_back(i);
          return std::optional<Attributed>();
        }
        behind.push_back(i);
        return std::optional<Attributed>();
      };
      auto answered = one();
      if (!answered)
        answers[i] = kest::unexpected(std::move(answered.error()));
      else if (*answered)
        answers[i] = std::move(**answered);
    }
  }
  if (!unbound.empty()) {
    // Cached children seen for the first time: bound under the lock, as `find` does.
    auto locked = lock();
    for (size_t i : unbound) {
      answers[i] = [&]() -> Result<Attributed> {
        auto shown = STORE_TRY(view::lookup(locked, locked->state, folder, folds[i]));
        if (!shown) {
          auto missing = STORE_TRY(view::missing(locked, folder));
          return Attributed{std::move(missing), std::nullopt};
        }
        return Attributed{Lookup{std::move(*shown)}, std::nullopt};
      }();
    }
  }
  for (size_t i : behind) {
    answers[i] = [&]() -> Result<Attributed> {
      auto found = STORE_TRY(find(dir, names[i]));
      return Attributed{std::move(found), std::nullopt};
    }();
  }
  std::vector<Result<Attributed>> out;
  out.reserve(names.size());
  for (auto& answer : answers) out.push_back(std::move(*answer));
  return out;
}

Result<std::optional<Shown>> Store::lookup(uint64_t dir, std::string_view name) {
  auto found = STORE_TRY(find(dir, name));
  if (const Shown* shown = found.shown()) return std::optional(*shown);
  return std::optional<Shown>();
}

Result<std::optional<std::pair<uint64_t, std::string>>> Store::view_place(uint64_t ino) {
  ino = target(ino);
  auto read = STORE_TRY(this->read([&](Reading& reads) { return view::place_shown(reads, ino); }));
  if (auto* at = std::get_if<PlaceShown::At>(&read.value)) return *at;
  auto locked = lock();
  // Each round binds one directory on the way; the walk up is bounded, so are the rounds.
  for (int round = 0; round <= view::kMaxDepth; ++round) {
    auto place = STORE_TRY(view::place_shown(locked, ino));
    if (auto* at = std::get_if<PlaceShown::At>(&place.value)) return *at;
    const auto& unbound = std::get<PlaceShown::Unbound>(place.value);
    if (!STORE_TRY(view::lookup(locked, locked->state, unbound.parent, unbound.fold)))
      return PlaceShown::At();
  }
  return PlaceShown::At();
}

Result<std::optional<WatchCursor>> Store::head(uint64_t ino) {
  ino = target(ino);
  return read([&](Reading& reads) -> Result<std::optional<WatchCursor>> {
    const std::string repo = STORE_TRY(view::repo_of(reads, ino));
    return view::cursor(reads, repo);
  });
}

Result<std::optional<WatchCursor>> Store::cursor(std::string_view repo_id) {
  return read([&](Reading& reads) { return view::cursor(reads, repo_id); });
}

Result<bool> Store::unlisted(uint64_t dir) {
  dir = target(dir);
  return read([&](Reading& reads) { return view::unlisted(reads, dir); });
}

Result<std::vector<Repository>> Store::repositories() {
  auto snapshot = STORE_TRY(this->snapshot());
  std::set<Repository> all;
  for (const auto& [ino, item] : snapshot->items)
    all.insert(Repository{item.workspace_id.str(), item.repo_id.str(), item.branch_id.str()});
  return std::vector<Repository>(all.begin(), all.end());
}

Result<uint64_t> Store::repo_acked_seq(const Repository& repository) {
  auto snapshot = STORE_TRY(this->snapshot());
  auto row = snapshot->repo(repository.workspace_id, repository.repo_id);
  return row ? row->acked_seq : 0;
}

Result<std::optional<uint64_t>> Store::unplaced_ancestor(uint64_t ino) {
  ino = target(ino);
  return read([&](Reading& reads) -> Result<std::optional<uint64_t>> {
    uint64_t current = ino;
    for (int step = 0; step < view::kMaxDepth; ++step) {
      if (!STORE_TRY(reads.place(current))) {
        if (auto node = STORE_TRY(view::node_of(reads, current))) {
          auto select = STORE_TRY(
              db(reads.cache().prepare("SELECT 1 FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
          STORE_TRY(db(select.bind_all(node->first, node->second)));
          if (!STORE_TRY(db(select.step()))) return std::optional(current);
        }
      }
      auto parent = STORE_TRY(view::parent_of(reads, current));
      if (!parent) return std::optional<uint64_t>();
      current = *parent;
    }
    return std::optional<uint64_t>();
  });
}

}  // namespace ksfs_mount::store
