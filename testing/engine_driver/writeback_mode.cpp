// engine-driver writeback: a deferring store bound to one repository root, a script of
// namespace changes and captures applied to it, then the write-back alone until nothing
// is owed. For the write-back's crash tests and the demo. With --lose-unsynced, a kill
// also loses the store's writes that were not synced (a power cut).
#include "writeback_mode.h"

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "store/store.h"
#include "unsynced_vfs.h"
#include "writeback/writeback.h"

namespace engine_driver {

namespace {

using namespace ksfs_mount;
using namespace std::chrono_literals;

// Exit status 2 is for a bad command line or a missing token; 1 is for a run that failed or did
// not finish in time.
int usage() {
  std::cerr << "usage: engine-driver writeback --origin URL --token-file FILE --state-dir S --cache-dir C"
               " --root NODE [--script F] [--within SECONDS] [--lose-unsynced]\n";
  return 2;
}

// Splits on white space with no quoting, so a path in a script cannot contain a space.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The parent inode and last name of a path below the root ("a/b.txt").
struct Place {
  uint64_t dir = 0;
  // Not looked up, so it may name something that does not exist yet.
  std::string name;
};

kest::Result<Place> place(store::Store& s, uint64_t root, const std::string& path) {
  Place at{root, ""};
  std::string rest = path;
  // Each folder on the way must exist: for "a/b/c.txt" it finds a, then b inside a, and leaves
  // c.txt as the name. A path ending in a slash leaves nothing and fails below.
  while (true) {
    const auto slash = rest.find('/');
    if (slash == std::string::npos) break;
    const std::string name = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    auto found = s.find(at.dir, name);
    if (!found || !found->shown()) return kest::fail("no folder " + name + " in " + path);
    at.dir = found->shown()->ino;
  }
  if (rest.empty()) return kest::fail("the path names nothing: " + path);
  at.name = rest;
  return at;
}

// Keeps a failed lookup (an error) apart from a name that shows nothing (an empty optional), which
// write turns into a create and rm and chmod into a failure.
kest::Result<std::optional<uint64_t>> inode(store::Store& s, const Place& p) {
  auto found = s.find(p.dir, p.name);
  if (!found) return kest::fail(found.error().display());
  if (!found->shown()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(found->shown()->ino);
}

kest::Result<std::string> file_bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return kest::fail("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns the store's result type into kest's, so TRY can pass its errors up from the functions
// here.
template <class T>
kest::Result<T> must(store::Result<T> result) {
  if (!result) return kest::fail(result.error().display());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// Writes the file's bytes at `path` (made when missing); captured unless `dirty`.
kest::Result<void> write(store::Store& s, uint64_t root, const std::string& path, const std::string& file,
                         bool capture) {
  const Place p = TRY(place(s, root, path));
  auto ino = TRY(inode(s, p));
  if (!ino) ino = TRY(must(s.create(p.dir, p.name, store::Kind::file(), 0644)));
  const std::string bytes = TRY(file_bytes(file));
  // Emptied first, or a shorter file would leave the old one's tail behind.
  TRY(must(s.truncate(*ino, 0)));
  // Pieces of at most 1 MiB: 2.5 MiB takes three writes, the last of half a MiB. An empty file
  // takes none and stays truncated.
  for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
    const size_t n = std::min<size_t>(bytes.size() - at, 1 << 20);
    TRY(must(s.write(*ino, at, std::span(reinterpret_cast<const uint8_t*>(bytes.data() + at), n))));
  }
  if (capture) TRY(must(s.capture_pending(*ino, true, false)));
  return {};
}

// One script line; true when the script stops there.
kest::Result<bool> step(std::shared_ptr<store::Store>& s, uint64_t root, const std::string& line) {
  const auto w = words(line);
  if (w.empty() || w[0].starts_with("#")) return false;
  const std::string& op = w[0];
  // SIGKILL cannot be caught, so nothing is closed or flushed on the way out and no later line
  // runs.
  if (op == "crash") ::raise(SIGKILL);
  if (op == "stop") return true;
  if (op == "mkdir" && w.size() == 2) {
    const Place p = TRY(place(*s, root, w[1]));
    TRY(must(s->create(p.dir, p.name, store::Kind::directory(), 0755)));
  } else if ((op == "put" || op == "dirty") && w.size() == 3) {
    TRY(write(*s, root, w[1], w[2], op == "put"));
  } else if (op == "mv" && w.size() == 3) {
    const Place from = TRY(place(*s, root, w[1])), to = TRY(place(*s, root, w[2]));
    TRY(must(s->rename(from.dir, from.name, to.dir, to.name, 0)));
  } else if (op == "rm" && w.size() == 2) {
    const Place p = TRY(place(*s, root, w[1]));
    auto ino = TRY(inode(*s, p));
    if (!ino) return kest::fail("nothing at " + w[1]);
    // remove is told whether it takes a directory, so the kind is read first.
    auto attributes = TRY(must(s->attributes(*ino)));
    TRY(must(s->remove(p.dir, p.name, attributes.kind.is_directory())));
  } else if (op == "chmod" && w.size() == 3 && !w[2].empty() && w[2].size() <= 4 &&
             w[2].find_first_not_of("01234567") == std::string::npos) {
    // The condition above admits one to four octal digits, so stoul cannot throw; 755 becomes 493
    // decimal.
    const Place p = TRY(place(*s, root, w[1]));
    auto ino = TRY(inode(*s, p));
    if (!ino) return kest::fail("nothing at " + w[1]);
    TRY(must(s->set_mode(*ino, static_cast<uint32_t>(std::stoul(w[2], nullptr, 8)))));
  } else {
    // A known word with the wrong number of arguments also ends here, such as mkdir without a
    // path.
    return kest::fail("not a script line: " + line);
  }
  return false;
}

// Whether the store owes the service nothing.
kest::Result<bool> settled(store::Store& s) {
  auto intents = TRY(must(s.intents()));
  if (!intents.empty()) return false;
  // Rows in phase ready or reclaimable may remain; one in another phase means work is still owed.
  for (const auto& row : TRY(must(s.outstanding())))
    if (row.generation.phase != store::Phase::ready && row.generation.phase != store::Phase::reclaimable) return false;
  return true;
}

}  // namespace

int writeback(int argc, char** argv) {
  std::string origin, token_file, state_dir, cache_dir, root_node, script;
  std::chrono::seconds within = 120s;
  bool lose_unsynced = false;
  // Starts at 2, past the program and mode names. --lose-unsynced takes no value and is handled
  // before the next argument is read as one.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lose-unsynced") {
      lose_unsynced = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--origin") origin = value;
    else if (arg == "--token-file") token_file = value;
    else if (arg == "--state-dir") state_dir = value;
    else if (arg == "--cache-dir") cache_dir = value;
    else if (arg == "--root") root_node = value;
    else if (arg == "--script") script = value;
    else if (arg == "--within" && !value.empty() && value.size() < 6 &&
             value.find_first_not_of("0123456789") == std::string::npos)
      within = std::chrono::seconds(std::stoul(value));
    else return usage();
  }
  if (origin.empty() || token_file.empty() || state_dir.empty() || cache_dir.empty() || root_node.empty())
    return usage();
  // The first line of the file is the token; a file that cannot be opened leaves it empty and
  // gives the same error.
  std::string token;
  {
    std::ifstream in(token_file);
    std::getline(in, token);
  }
  if (token.empty()) {
    std::cerr << "engine-driver: no token in " << token_file << "\n";
    return 2;
  }
  // A kill then loses what the store wrote but did not sync, as a power cut would.
  if (lose_unsynced && !unsynced::install()) {
    std::cerr << "engine-driver: SQLite refused the holding file system\n";
    return 1;
  }
  auto runtime = kest::async::Runtime::create({.workers = 2, .blocking_threads = 4});
  if (!runtime) {
    std::cerr << "engine-driver: " << runtime.error().chain() << "\n";
    return 1;
  }
  // The strings are coroutine parameters, not captures, so they live in its own frame. The result
  // has two layers, block_on's and create's, and both are tested below.
  auto made = (*runtime)->block_on(
      [](std::string origin, std::string token) -> kest::async::Task<remote::Outcome<remote::grpc::GrpcRemote>> {
        co_return remote::grpc::GrpcRemote::create(std::move(origin), std::move(token), {}, {});
      }(origin, token));
  if (!made || !*made) {
    std::cerr << "engine-driver: cannot reach " << origin << "\n";
    return 1;
  }
  auto remote = std::make_shared<const remote::grpc::GrpcRemote>(std::move(**made));
  auto opened = store::Store::open(std::make_shared<store::RealDisk>(), state_dir, cache_dir);
  if (!opened) {
    std::cerr << "engine-driver: " << opened.error().display() << "\n";
    return 1;
  }
  std::shared_ptr<store::Store> s = std::move(*opened);
  // Moves the store out of s, so a call must be followed by leaving the function.
  auto fail = [&](const std::string& text) {
    std::cerr << "engine-driver: " << text << "\n";
    (*runtime)->shutdown();
    (void)store::Store::close(std::move(s));
    return 1;
  };
  // Set before the script runs, so its changes are made under deferral.
  if (auto deferring = s->defer_acknowledgments(); !deferring) return fail(deferring.error().display());
  auto root = s->bind_root(store::Binding{"ws", "repo", "main", root_node, "", 2});
  if (!root) return fail(root.error().display());

  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) return fail("cannot read " + script);
    for (std::string line; std::getline(in, line);) {
      auto stopped = step(s, *root, line);
      if (!stopped) return fail(stopped.error().chain());
      // A stop line ends with status 0 and no write-back; a later run on the same directories
      // without a script goes straight to it.
      if (*stopped) {
        (*runtime)->shutdown();
        if (auto closed = store::Store::close(std::move(s)); !closed) return 1;
        return 0;
      }
    }
    if (auto synced = s->durable(); !synced) return fail(synced.error().display());
  }

  // The task gets raw pointers to these, so they must outlive it: the runtime is shut down below
  // before they leave scope.
  kest::async::Notify wake, access;
  kest::async::Watch<uint64_t> progress{0};
  kest::async::Watch<std::optional<std::string>> reason{std::nullopt};
  auto writeback = std::make_shared<ksfs_mount::writeback::Writeback>(
      s, remote, (*runtime)->clock());
  (*runtime)->spawn(ksfs_mount::writeback::Writeback::run(
      writeback, ksfs_mount::writeback::Signals{&wake, &progress, &reason, &access, true}));
  // The clock starts here, so the script's time does not count against --within.
  const auto end = std::chrono::steady_clock::now() + within;
  int status = 1;
  std::optional<std::string> said;
  while (std::chrono::steady_clock::now() < end) {
    // A failed query counts as not settled and is asked again until the time runs out.
    auto done = settled(*s);
    if (done && *done) {
      status = 0;
      break;
    }
    // Reported when it changes, not on each 50 ms round.
    if (auto now = reason.get(); now != said) {
      said = now;
      if (said) std::cerr << "engine-driver: the write-back waits: " << *said << "\n";
    }
    wake.notify_one();
    std::this_thread::sleep_for(50ms);
  }
  (*runtime)->shutdown();
  // It was given the store's pointer, so it is let go before the store is closed.
  writeback.reset();
  // A failed close turns even a settled run into status 1.
  if (auto closed = store::Store::close(std::move(s)); !closed) {
    std::cerr << "engine-driver: " << closed.error().display() << "\n";
    return 1;
  }
  if (status != 0) std::cerr << "engine-driver: the write-back did not finish within " << within.count() << " s\n";
  return status;
}

}  // namespace engine_driver
