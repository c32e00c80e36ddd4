// The in-memory test volume.
#include "platform/fskit/memory_volume.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <set>

namespace kest::platform::fskit {

namespace {

// Keeps a whole file tree in maps under one mutex and answers a volume's requests from it. Most
// requests copy their arguments onto a queue, work out an Answer with the mutex held, release it
// and reply through `answer`, where a test can have that reply fail, be dropped or be sent twice.
// Open, close, activation and a few others reply on the caller's thread and bypass those switches.
// The `_behind` and `replace_` calls change the tree directly, with no cache-state call. The plain
// form holds no tree: it forwards each request to an inner volume and splits the answer into a
// value and an error number.
constexpr uint64_t root_id = 2;

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace

// The state behind the volume. None of its methods lock, so the caller holds `mutex`. Nodes and
// items live separately: a node may exist with no item, and an unlinked node stays as long as
// `items` has an entry for it.
struct MemoryVolume::Tree {
  struct Node {
    ItemType type = ItemType::file;
    uint32_t mode = 0644;
    // The root is its own parent, and the climb in `rename` ends there.
    uint64_t parent = root_id;
    // Cleared by `unlink`. The node then reports a link count of 0, and the reclaim of its item
    // erases it.
    bool linked = true;
    std::string data;  // contents, or the link's target
    // Sorted by name, which gives `enumerate` the fixed order its cookies count in.
    std::map<std::string, uint64_t> children;
    std::map<std::string, std::string> xattrs;
    timespec access{}, modify{}, change{};
    // Moves with every change to the contents.
    uint64_t version = 0;
  };

  // Guards every field below. It is not recursive, so replies and calls out to the host are made
  // after it is released; one that came back into the volume would otherwise deadlock.
  std::mutex mutex;
  std::map<uint64_t, Node> nodes;
  // One object per id, created when first needed and kept alive here until its reclaim goes
  // through. Lookups of the same node thus answer the same pointer in between.
  std::map<uint64_t, std::shared_ptr<MemoryItem>> items;
  // Only grows, so an id is not given to a second node and an old item cannot come to mean a new
  // file. The first node made gets 3.
  uint64_t next_id = root_id + 1;
  bool active = false;
  MemoryCounters counts;
  // Operation names armed by tests. Each entry is spent by one reply, so arming the same name
  // twice touches two replies.
  std::multiset<std::string> lose, twice;
  std::multimap<std::string, int> failures;
  bool hold = false;
  bool hold_contents = false;
  bool revoke_in_lookup = false;
  // Stays -1 until a lookup has made the revocation and stored what the cache-state call returned.
  int revoke_in_lookup_result = -1;
  // Reclaims parked while `hold` is set, each with the reply it still owes.
  std::vector<std::pair<ItemRef, ErrorReply>> held;

  // Null for an id with no node, 0 included. The pointer stays good while other nodes come and go,
  // as map elements do not move, but not past the erasure of this one.
  Node* node(uint64_t id) {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }

  // The id must have a node, because a new item takes its type from it. After a reclaim dropped
  // the old item, the next call makes a fresh object for the same id.
  std::shared_ptr<MemoryItem> item(uint64_t id) {
    auto& slot = items[id];
    if (!slot) slot = std::make_shared<MemoryItem>(id, nodes.at(id).type);
    return slot;
  }

  // The id must exist, so callers check it first. A link's size is the length of its target, as
  // the target is kept in `data`; a folder's size is 0.
  ItemAttributes attributes(uint64_t id) {
    const auto& n = nodes.at(id);
    ItemAttributes a;
    a.valid = attribute_type | attribute_mode | attribute_link_count | attribute_uid | attribute_gid |
              attribute_flags | attribute_size | attribute_alloc_size | attribute_file_id | attribute_parent_id |
              attribute_access_time | attribute_modify_time | attribute_change_time | attribute_birth_time;
    a.type = n.type;
    a.mode = n.mode;
    // A linked folder counts 2 whatever it holds and a linked file or symlink 1; either gives 0
    // once unlinked.
    a.link_count = n.linked ? (n.type == ItemType::directory ? 2 : 1) : 0;
    a.uid = getuid();
    a.gid = getgid();
    a.size = n.type == ItemType::directory ? 0 : n.data.size();
    a.alloc_size = a.size;
    a.file_id = id;
    a.parent_id = n.parent;
    a.access_time = n.access;
    a.modify_time = n.modify;
    a.change_time = n.change;
    a.birth_time = n.change;
    return a;
  }

  // Adds a node and its name in the parent, which must exist. The name must be free: the entry is
  // simply assigned, so an older node under it would lose its name without being unlinked. Callers
  // check for EEXIST first.
  uint64_t make(ItemType type, uint32_t mode, uint64_t parent, const std::string& name) {
    uint64_t id = next_id++;
    Node n;
    n.type = type;
    // Drops the file type bits, as the type is kept apart: 0100644 becomes 0644.
    n.mode = mode & 07777;
    n.parent = parent;
    n.access = n.modify = n.change = now();
    nodes[id] = std::move(n);
    nodes.at(parent).children[name] = id;
    nodes.at(parent).modify = nodes.at(parent).change = now();
    return id;
  }

  // A node leaves its folder; its data stays while an item of it is held.
  void unlink(uint64_t parent, const std::string& name) {
    auto& p = nodes.at(parent);
    auto it = p.children.find(name);
    // A missing name is no error; `rename_behind` relies on this when nothing is at the
    // destination.
    if (it == p.children.end()) return;
    uint64_t id = it->second;
    p.children.erase(it);
    p.modify = p.change = now();
    nodes.at(id).linked = false;
    // With no item there will be no reclaim to erase the node later, so it goes now. Otherwise
    // `reclaim` erases it, and until then requests on the item still find it by id. References to
    // the node may be dead after this call.
    if (!items.count(id)) nodes.erase(id);
  }

  // Walks from the root by name and answers 0 when a part is missing, which is no node's id. Empty
  // parts are skipped, so "/a//b" and "a/b" lead to the same node and an empty path is the root.
  // Symlinks are not followed.
  uint64_t at(const std::string& path) {
    uint64_t id = root_id;
    size_t start = 0;
    while (start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      auto part = path.substr(start, end - start);
      // Steps over the slash. For the last part this passes the end of the path and stops the
      // loop: in "a/b" the starts are 0, 2 and 4.
      start = end + 1;
      if (part.empty()) continue;
      auto* n = node(id);
      if (!n) return 0;
      auto it = n->children.find(part);
      if (it == n->children.end()) return 0;
      id = it->second;
    }
    return id;
  }
};

namespace {

// Gives 0 for a null item or one of another class. No node has that id, so such an item fails the
// same check as one whose node is gone.
uint64_t id_of(const ItemRef& item) {
  auto* m = dynamic_cast<MemoryItem*>(item.get());
  return m ? m->id : 0;
}

}  // namespace

// The root is put in by hand because `make` needs an existing parent to hang the name on.
MemoryVolume::MemoryVolume(bool read_only)
    : read_only_(read_only), tree_(std::make_shared<Tree>()), queue_(dispatch::serial("kest.fskit.memory")) {
  Tree::Node root;
  root.type = ItemType::directory;
  root.mode = 0755;
  root.parent = root_id;
  root.access = root.modify = root.change = now();
  tree_->nodes[root_id] = root;
}

// Lets go of the queue while the tree and the other members still exist, since queued work uses
// `this`.
MemoryVolume::~MemoryVolume() { queue_.reset(); }

// Queued work outlives the call that made it, so callers capture names, items and replies by
// value. What is passed on by reference, such as a read's buffer or a listing's packer, must stay
// alive until the reply.
void MemoryVolume::run(std::function<void()> work) { queue_->async(std::move(work)); }

// Gives the reply for `operation`, after any fault a test armed under that name. The work is
// already done by then, so a create armed to fail answers the error although the new node is in
// the tree.
template <class T>
void MemoryVolume::answer(const std::string& operation, ResultReply<T> reply, Answer<T> value) {
  int times = 1;
  {
    std::lock_guard lock(tree_->mutex);
    if (auto f = tree_->failures.find(operation); f != tree_->failures.end()) {
      // The error is put in before the choice below, so a reply can be armed to fail and be
      // dropped at once; both entries are then spent.
      value = std::unexpected(f->second);
      tree_->failures.erase(f);
    }
    // Dropping is looked at before doubling. With both armed, this reply is lost and the next one
    // for the operation goes out twice.
    if (auto it = tree_->lose.find(operation); it != tree_->lose.end()) {
      tree_->lose.erase(it);
      times = 0;
    } else if (auto it2 = tree_->twice.find(operation); it2 != tree_->twice.end()) {
      tree_->twice.erase(it2);
      times = 2;
    }
  }
  // Outside the lock, because the reply may call straight back into the volume.
  for (int i = 0; i < times; ++i) reply(value);
}

Statistics MemoryVolume::statistics() {
  std::lock_guard lock(tree_->mutex);
  Statistics s;
  s.type_name = "kest";
  s.total_bytes = 1ull << 30;
  // Counts unlinked nodes too while they are still held, so removing an open file frees its space
  // only at the reclaim.
  uint64_t used = 0;
  for (auto& [id, n] : tree_->nodes) used += n.data.size();
  s.used_bytes = used;
  s.free_bytes = *s.total_bytes - used;
  s.available_bytes = s.free_bytes;
  s.total_files = 1u << 20;
  // The root takes one: a new volume has 1048576 files in total and 1048575 free.
  s.free_files = *s.total_files - tree_->nodes.size();
  return s;
}

void MemoryVolume::unmount(std::function<void()> reply) {
  {
    std::lock_guard lock(tree_->mutex);
    ++tree_->counts.unmounts;
  }
  reply();
}

// Nothing needs writing out. Going through the queue puts the reply behind the work queued
// earlier.
void MemoryVolume::synchronize(uint32_t, ErrorReply reply) {
  run([this, reply] {
    {
      std::lock_guard lock(tree_->mutex);
      ++tree_->counts.synchronizes;
    }
    reply(0);
  });
}

// Drops the item if the host agrees, and with it the node when no name leads to it any more. While
// reclaims are held, the item and its reply are parked instead and nothing is answered until
// `hold_reclaims(false)`.
void MemoryVolume::reclaim(ItemRef item, ErrorReply reply) {
  {
    std::lock_guard lock(tree_->mutex);
    if (tree_->hold) {
      tree_->held.emplace_back(std::move(item), std::move(reply));
      return;
    }
  }
  run([this, item, reply] {
    uint64_t id = id_of(item);
    // The root stays for the life of the volume, and an item that is not of this volume has
    // nothing to drop; both are answered as done.
    if (id == root_id || id == 0) return reply(0);
    auto tree = tree_;
    // The host decides whether the block runs, as the kernel may have looked the item up again
    // meanwhile. The mutex is taken inside the block and not around the call, so it is not held
    // while the gate is asked.
    bool gone = item->try_reclaim([tree, id, &item] {
      std::lock_guard lock(tree->mutex);
      auto it = tree->items.find(id);
      // Only this very object is dropped. If the id has been given a newer item since, that one
      // stays in the map.
      if (it != tree->items.end() && it->second.get() == item.get()) tree->items.erase(it);
      auto* n = tree->node(id);
      // A node that still has a name keeps its contents and gets a new item at its next lookup. An
      // unlinked one can no longer be reached, so its data goes here.
      if (n && !n->linked) tree->nodes.erase(id);
    });
    {
      std::lock_guard lock(tree_->mutex);
      // A refusal is only counted. The reply is 0 either way, since the request itself has been
      // dealt with.
      ++(gone ? tree_->counts.reclaims : tree_->counts.refused_reclaims);
    }
    reply(0);
  });
}

void MemoryVolume::activate(ResultReply<ActivateResult> reply) {
  std::shared_ptr<MemoryItem> root;
  {
    std::lock_guard lock(tree_->mutex);
    tree_->active = true;
    // Goes through the item map, so the host's root and the one `root()` answers are the same
    // object.
    root = tree_->item(root_id);
  }
  auto r = ActivateResult::make(root);
  reply(r ? Answer<ActivateResult>(*r) : std::unexpected(EIO));
}

void MemoryVolume::deactivate(DeactivateOptions, ErrorReply reply) {
  {
    std::lock_guard lock(tree_->mutex);
    tree_->active = false;
    ++tree_->counts.deactivations;
  }
  reply(0);
}

// Declares `name` in the surrounding scope and returns the error from the enclosing function when
// the id is 0 or has no node. This is why the requests compute their values inside lambdas: the
// return leaves the lambda, and the reply is still sent. The mutex must be held, and as it expands
// to two statements it cannot be the body of an unbraced `if`.
#define MEMORY_NODE_OR(error, id_expr, name)   \
  uint64_t name = (id_expr);                   \
  if (!name || !tree_->node(name)) return std::unexpected(error)

void MemoryVolume::lookup(const FileName& name, ItemRef directory, const Context&,
                          ResultReply<LookupItemResult> reply) {
  run([this, name, directory, reply] {
    bool revoke = false;
    {
      std::lock_guard lock(tree_->mutex);
      ++tree_->counts.lookups;
      // Reads and clears the switch in one step, so exactly one lookup does the revocation.
      std::swap(revoke, tree_->revoke_in_lookup);
    }
    if (revoke) {
      // Made in the middle of a lookup of the same folder, before its reply, and without the
      // mutex, since the call leaves the volume and may come back to it.
      int rc = set_cache_state(directory, cache_mode_default, coherency_default, coherency_revoke);
      std::lock_guard lock(tree_->mutex);
      tree_->revoke_in_lookup_result = rc;
    }
    auto value = [&]() -> Answer<LookupItemResult> {
      std::lock_guard lock(tree_->mutex);
      MEMORY_NODE_OR(ENOENT, id_of(directory), dir);
      auto& d = *tree_->node(dir);
      if (d.type != ItemType::directory) return std::unexpected(ENOTDIR);
      auto it = d.children.find(name.bytes());
      if (it == d.children.end()) return std::unexpected(ENOENT);
      // The item is made here if the node has none, so from now on an unlink keeps the node until
      // the reclaim.
      auto r = LookupItemResult::make(tree_->item(it->second), name, tree_->attributes(it->second));
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("lookup", reply, value);
  });
}

// The node is found by id and not by name, so a removed file that is still held answers too, with
// a link count of 0.
void MemoryVolume::get_attributes(const GetAttributesRequest&, ItemRef item, const Context&,
                                  ResultReply<GetAttributesResult> reply) {
  run([this, item, reply] {
    auto value = [&]() -> Answer<GetAttributesResult> {
      std::lock_guard lock(tree_->mutex);
      MEMORY_NODE_OR(ENOENT, id_of(item), id);
      auto r = GetAttributesResult::make(tree_->attributes(id));
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("getattr", reply, value);
  });
}

// Applies the size, the mode and the two times that can be set, as far as the request marks them
// valid. Other fields are passed over without an error.
void MemoryVolume::set_attributes(SetAttributesRequest request, ItemRef item, const Context&,
                                  ResultReply<SetAttributesResult> reply) {
  run([this, request, item, reply] {
    auto value = [&]() -> Answer<SetAttributesResult> {
      std::lock_guard lock(tree_->mutex);
      if (read_only_) return std::unexpected(EROFS);
      MEMORY_NODE_OR(ENOENT, id_of(item), id);
      auto& n = *tree_->node(id);
      if (request.is_valid(attribute_size)) {
        if (n.type == ItemType::directory) return std::unexpected(EISDIR);
        // Cuts the contents or pads them with zero bytes: 5 bytes set to size 8 gain three.
        n.data.resize(request.size);
        ++n.version;
        n.modify = now();
      }
      if (request.is_valid(attribute_mode)) n.mode = request.mode & 07777;
      if (request.is_valid(attribute_access_time)) n.access = request.access_time;
      // Comes after the size so that a time given in the same request wins over the one the resize
      // has just set.
      if (request.is_valid(attribute_modify_time)) n.modify = request.modify_time;
      n.change = now();
      auto r = SetAttributesResult::make(tree_->attributes(id), std::nullopt);
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("setattr", reply, value);
  });
}

void MemoryVolume::enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                             const GetAttributesRequest*, DirectoryEntryPacker& packer, const Context&,
                             ResultReply<EnumerateDirectoryResult> reply) {
  // The packer is captured by reference and filled on the queue, so the caller keeps it until the
  // reply.
  run([this, directory, cookie, verifier, &packer, reply] {
    auto value = [&]() -> Answer<EnumerateDirectoryResult> {
      std::vector<std::pair<std::string, std::pair<uint64_t, ItemType>>> entries;
      uint64_t version;
      {
        std::lock_guard lock(tree_->mutex);
        MEMORY_NODE_OR(ENOENT, id_of(directory), dir);
        auto& d = *tree_->node(dir);
        if (d.type != ItemType::directory) return std::unexpected(ENOTDIR);
        // The names are copied under the lock and packed after it is released, so the packer is
        // free to call into the volume.
        for (auto& [name, id] : d.children) entries.push_back({name, {id, tree_->nodes.at(id).type}});
        // The folder's version: a listing resumed after a change starts again from a valid cookie.
        version = static_cast<uint64_t>(d.modify.tv_sec) * 1000000000ull + d.modify.tv_nsec;
      }
      // A cookie is the number of entries already given. One equal to the size is valid and yields
      // an empty page, which ends the listing; only a larger one is refused.
      if (cookie > entries.size()) return std::unexpected(invalid_directory_cookie);
      for (size_t i = cookie; i < entries.size(); ++i) {
        // Each entry carries the position after itself. If the packer takes two of three names and
        // refuses the third, the last cookie given is 2 and the next page starts at index 2. Only
        // children are packed, without "." and "..".
        if (!packer.pack_entry(FileName(entries[i].first), entries[i].second.second, entries[i].second.first,
                               i + 1, nullptr))
          break;
      }
      return EnumerateDirectoryResult{version};
    }();
    answer("readdir", reply, value);
  });
}

void MemoryVolume::read(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                        ResultReply<ReadFileResult> reply) {
  run([this, item, offset, length, buffer, reply] {
    auto value = [&]() -> Answer<ReadFileResult> {
      std::lock_guard lock(tree_->mutex);
      MEMORY_NODE_OR(ENOENT, id_of(item), id);
      auto& n = *tree_->node(id);
      if (n.type == ItemType::directory) return std::unexpected(EISDIR);
      uint64_t count = 0;
      // The offset is tested first because the subtraction is unsigned and would wrap past the
      // end. Of 10 bytes, a read of 4 at offset 8 gives 2, and one at offset 10 gives 0, which is
      // the end of the file and no error.
      if (offset < n.data.size()) count = std::min<uint64_t>({length, buffer.size(), n.data.size() - offset});
      if (count) std::copy_n(n.data.data() + offset, count, buffer.data());
      auto r = ReadFileResult::make(count, tree_->attributes(id));
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("read", reply, value);
  });
}

void MemoryVolume::write(std::string contents, ItemRef item, uint64_t offset, ResultReply<WriteFileResult> reply) {
  run([this, contents = std::move(contents), item, offset, reply] {
    auto value = [&]() -> Answer<WriteFileResult> {
      std::lock_guard lock(tree_->mutex);
      if (read_only_) return std::unexpected(EROFS);
      MEMORY_NODE_OR(ENOENT, id_of(item), id);
      auto& n = *tree_->node(id);
      if (n.type != ItemType::file) return std::unexpected(EISDIR);
      // Makes room first, since `replace` throws when the offset lies past the end. Writing 2
      // bytes at offset 5 of a 3-byte file grows it to 7, with zero bytes at 3 and 4. A write
      // inside the file leaves the size alone.
      if (n.data.size() < offset + contents.size()) n.data.resize(offset + contents.size());
      n.data.replace(offset, contents.size(), contents);
      ++n.version;
      n.modify = n.change = now();
      auto r = WriteFileResult::make(contents.size(), tree_->attributes(id), std::nullopt);
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("write", reply, value);
  });
}

// Replies on the caller's thread and not through `answer`, so the switches for failed, lost and
// doubled replies do not reach it. Only opens that succeed are counted.
void MemoryVolume::open(ItemRef item, uint32_t modes, uint32_t, const Context&, ResultReply<OpenItemResult> reply) {
  Answer<OpenItemResult> value = [&]() -> Answer<OpenItemResult> {
    std::lock_guard lock(tree_->mutex);
    if (read_only_ && (modes & open_write)) return std::unexpected(EROFS);
    MEMORY_NODE_OR(ENOENT, id_of(item), id);
    ++tree_->counts.opens;
    return *OpenItemResult::make(0);
  }();
  reply(value);
}

void MemoryVolume::upgrade(ItemRef, uint32_t, const Context&, ResultReply<UpgradeItemResult> reply) {
  reply(*UpgradeItemResult::make(0));
}

void MemoryVolume::close(ItemRef item, const Context&, ErrorReply reply) {
  {
    std::lock_guard lock(tree_->mutex);
    ++tree_->counts.closes;
  }
  reply(0);
}

void MemoryVolume::create(const FileName& name, ItemType type, ItemRef directory, SetAttributesRequest attributes,
                          const Context&, ResultReply<CreateItemResult> reply) {
  run([this, name, type, directory, attributes, reply] {
    auto value = [&]() -> Answer<CreateItemResult> {
      std::lock_guard lock(tree_->mutex);
      if (read_only_) return std::unexpected(EROFS);
      // Links need a target and come through `create_symbolic_link`.
      if (type != ItemType::file && type != ItemType::directory) return std::unexpected(ENOTSUP);
      MEMORY_NODE_OR(ENOENT, id_of(directory), dir);
      if (tree_->node(dir)->type != ItemType::directory) return std::unexpected(ENOTDIR);
      if (tree_->node(dir)->children.count(name.bytes())) return std::unexpected(EEXIST);
      uint32_t mode = attributes.is_valid(attribute_mode) ? attributes.mode
                                                          : (type == ItemType::directory ? 0755 : 0644);
      uint64_t id = tree_->make(type, mode, dir, name.bytes());
      // The folder's attributes are taken after the node was made, so they carry its new times.
      auto r = CreateItemResult::make(tree_->item(id), name, tree_->attributes(id), tree_->attributes(dir),
                                      std::nullopt);
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("create", reply, value);
  });
}

void MemoryVolume::create_symbolic_link(const FileName& name, ItemRef directory, SetAttributesRequest,
                                        const FileName& contents, const Context&,
                                        ResultReply<CreateItemResult> reply) {
  run([this, name, directory, contents, reply] {
    auto value = [&]() -> Answer<CreateItemResult> {
      std::lock_guard lock(tree_->mutex);
      if (read_only_) return std::unexpected(EROFS);
      MEMORY_NODE_OR(ENOENT, id_of(directory), dir);
      if (tree_->node(dir)->children.count(name.bytes())) return std::unexpected(EEXIST);
      uint64_t id = tree_->make(ItemType::symlink, 0777, dir, name.bytes());
      // The target lives in `data`, where `read_symbolic_link` finds it and from where the link
      // gets its size: the target "a/b" gives 3. The requested attributes are not used; a link's
      // mode is 0777.
      tree_->nodes.at(id).data = contents.bytes();
      auto r = CreateItemResult::make(tree_->item(id), name, tree_->attributes(id), tree_->attributes(dir),
                                      std::nullopt);
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("symlink", reply, value);
  });
}

// A node has a single parent and one linked flag, so it cannot carry a second name. A read-only
// volume says EROFS, as for its other changes.
void MemoryVolume::create_link(ItemRef, const FileName&, ItemRef, const Context&, ResultReply<FileName> reply) {
  reply(std::unexpected(read_only_ ? EROFS : ENOTSUP));
}

void MemoryVolume::read_symbolic_link(ItemRef item, const Context&, ResultReply<ReadSymlinkResult> reply) {
  run([this, item, reply] {
    auto value = [&]() -> Answer<ReadSymlinkResult> {
      std::lock_guard lock(tree_->mutex);
      MEMORY_NODE_OR(ENOENT, id_of(item), id);
      auto& n = *tree_->node(id);
      if (n.type != ItemType::symlink) return std::unexpected(EINVAL);
      auto r = ReadSymlinkResult::make(FileName(n.data), tree_->attributes(id));
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("readlink", reply, value);
  });
}

// Moves one name to another place, replacing what is there if the types allow. `over_item` is not
// consulted; the item to replace is found by the destination name as the tree stands when the work
// runs.
void MemoryVolume::rename(ItemRef item, ItemRef source_directory, const FileName& source_name,
                          const FileName& destination_name, ItemRef destination_directory, ItemRef over_item,
                          const Context&, ResultReply<RenameItemResult> reply) {
  // Capturing by value copies the names too, though they arrive as references, so they outlast the
  // caller.
  run([=, this] {
    auto value = [&]() -> Answer<RenameItemResult> {
      std::lock_guard lock(tree_->mutex);
      if (read_only_) return std::unexpected(EROFS);
      MEMORY_NODE_OR(ENOENT, id_of(item), id);
      MEMORY_NODE_OR(ENOENT, id_of(source_directory), sdir);
      MEMORY_NODE_OR(ENOENT, id_of(destination_directory), ddir);
      auto& s = *tree_->node(sdir);
      auto it = s.children.find(source_name.bytes());
      // The name may have moved on since the kernel looked it up. It must still lead to this very
      // item, or another file would be moved in its place.
      if (it == s.children.end() || it->second != id) return std::unexpected(ENOENT);
      // Not into its own subtree.
      for (uint64_t up = ddir;; up = tree_->nodes.at(up).parent) {
        // Climbs from the destination to the root. Moving "a" into "a/b" starts at b, reaches a
        // and is refused; otherwise the two would hang on each other and be cut off from the root.
        if (up == id) return std::unexpected(EINVAL);
        if (up == root_id) break;
      }
      auto& d = *tree_->node(ddir);
      std::optional<ItemAttributes> over;
      if (auto t = d.children.find(destination_name.bytes()); t != d.children.end()) {
        // The destination is already this item, so there is nothing to do. Going on would unlink
        // the very item being moved.
        if (t->second == id) return *RenameItemResult::make(destination_name, tree_->attributes(id),
                                                            tree_->attributes(sdir), tree_->attributes(ddir),
                                                            std::nullopt, std::nullopt);
        auto& target = tree_->nodes.at(t->second);
        bool dir = tree_->nodes.at(id).type == ItemType::directory;
        // A folder may replace only an empty folder, and anything else only something that is not
        // a folder.
        if (dir && target.type != ItemType::directory) return std::unexpected(ENOTDIR);
        if (!dir && target.type == ItemType::directory) return std::unexpected(EISDIR);
        if (target.type == ItemType::directory && !target.children.empty()) return std::unexpected(ENOTEMPTY);
        // Taken before the unlink, which may erase the node along with `target`.
        over = tree_->attributes(t->second);
        tree_->unlink(ddir, destination_name.bytes());
      }
      tree_->nodes.at(sdir).children.erase(source_name.bytes());
      tree_->nodes.at(ddir).children[destination_name.bytes()] = id;
      tree_->nodes.at(id).parent = ddir;
      auto r = RenameItemResult::make(destination_name, tree_->attributes(id), tree_->attributes(sdir),
                                      tree_->attributes(ddir), over, std::nullopt);
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("rename", reply, value);
  });
}

void MemoryVolume::remove(ItemRef item, const FileName& name, ItemRef directory, const Context&,
                          ResultReply<RemoveItemResult> reply) {
  run([=, this] {
    auto value = [&]() -> Answer<RemoveItemResult> {
      std::lock_guard lock(tree_->mutex);
      if (read_only_) return std::unexpected(EROFS);
      MEMORY_NODE_OR(ENOENT, id_of(item), id);
      MEMORY_NODE_OR(ENOENT, id_of(directory), dir);
      auto& d = *tree_->node(dir);
      auto it = d.children.find(name.bytes());
      if (it == d.children.end() || it->second != id) return std::unexpected(ENOENT);
      auto& n = tree_->nodes.at(id);
      if (n.type == ItemType::directory && !n.children.empty()) return std::unexpected(ENOTEMPTY);
      // Copied before the unlink, as the node may be gone after it. The link count is set to 0 by
      // hand because the copy still shows the name.
      auto before = tree_->attributes(id);
      before.link_count = 0;
      tree_->unlink(dir, name.bytes());
      auto r = RemoveItemResult::make(before, tree_->attributes(dir), std::nullopt);
      if (!r) return std::unexpected(EIO);
      return *r;
    }();
    answer("remove", reply, value);
  });
}

void MemoryVolume::get_xattr(const FileName& name, ItemRef item, const Context&, ResultReply<GetXattrResult> reply) {
  run([=, this] {
    auto value = [&]() -> Answer<GetXattrResult> {
      std::lock_guard lock(tree_->mutex);
      // A missing node answers the same as a missing attribute.
      MEMORY_NODE_OR(ENODATA, id_of(item), id);
      auto& x = tree_->nodes.at(id).xattrs;
      auto it = x.find(name.bytes());
      if (it == x.end()) return std::unexpected(ENODATA);
      return *GetXattrResult::make(it->second);
    }();
    answer("getxattr", reply, value);
  });
}

void MemoryVolume::set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item,
                             SetXattrPolicy policy, const Context&, ResultReply<SetXattrResult> reply) {
  run([=, this] {
    auto answer_value = [&]() -> Answer<SetXattrResult> {
      std::lock_guard lock(tree_->mutex);
      if (read_only_) return std::unexpected(EROFS);
      MEMORY_NODE_OR(EINVAL, id_of(item), id);
      auto& x = tree_->nodes.at(id).xattrs;
      bool present = x.count(name.bytes());
      // The policy decides what an existing or missing attribute means: creating needs it absent,
      // replacing and removing need it present. Any other policy sets it in both cases.
      switch (policy) {
        case SetXattrPolicy::must_create:
          if (present) return std::unexpected(EEXIST);
          break;
        case SetXattrPolicy::must_replace:
          if (!present) return std::unexpected(ENODATA);
          break;
        case SetXattrPolicy::remove:
          if (!present) return std::unexpected(ENODATA);
          x.erase(name.bytes());
          return *SetXattrResult::make(std::nullopt);
        default:
          break;
      }
      x[name.bytes()] = value.value_or("");
      return *SetXattrResult::make(std::nullopt);
    }();
    answer("setxattr", reply, answer_value);
  });
}

void MemoryVolume::list_xattrs(ItemRef item, const Context&, ResultReply<ListXattrsResult> reply) {
  run([=, this] {
    auto value = [&]() -> Answer<ListXattrsResult> {
      std::lock_guard lock(tree_->mutex);
      std::vector<FileName> names;
      // A missing node gives an empty list, not an error.
      if (auto* n = tree_->node(id_of(item)))
        for (auto& [k, v] : n->xattrs) names.emplace_back(k);
      return *ListXattrsResult::make(std::move(names));
    }();
    answer("listxattr", reply, value);
  });
}

ItemRef MemoryVolume::root() const {
  std::lock_guard lock(tree_->mutex);
  return tree_->item(root_id);
}

// Only looks. Null means that the path leads nowhere or that its node has no item now, whereas
// `root()` makes the item when there is none.
ItemRef MemoryVolume::item_at(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  uint64_t id = tree_->at(path);
  if (!id) return nullptr;
  auto it = tree_->items.find(id);
  return it == tree_->items.end() ? nullptr : it->second;
}

// Changes the contents at once, off the queue and without a cache-state call; only the version and
// the times show it. An unknown path changes nothing.
void MemoryVolume::replace_contents(const std::string& path, std::string contents) {
  std::lock_guard lock(tree_->mutex);
  if (auto* n = tree_->node(tree_->at(path))) {
    n->data = std::move(contents);
    ++n->version;
    n->modify = n->change = now();
  }
}

// Leaves the version and the times as they were, so whoever compares versions takes the old
// contents for current.
void MemoryVolume::replace_contents_unversioned(const std::string& path, std::string contents) {
  std::lock_guard lock(tree_->mutex);
  if (auto* n = tree_->node(tree_->at(path))) n->data = std::move(contents);
}

std::optional<std::string> MemoryVolume::contents_version(const ItemRef& item) {
  std::lock_guard lock(tree_->mutex);
  // Counts the question even when there is no version to give.
  ++tree_->counts.versions;
  auto* n = tree_->node(id_of(item));
  // Only files have a version; for folders, links and missing nodes there is none.
  if (!n || n->type != ItemType::file) return std::nullopt;
  return std::to_string(n->version);
}

namespace {

// A path's folder part and last name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  // "a/b/c" gives "a/b" and "c". "c" and "/c" both give an empty folder part, which `Tree::at`
  // takes as the root.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void MemoryVolume::rename_behind(const std::string& from, const std::string& to) {
  std::lock_guard lock(tree_->mutex);
  // All ids are looked up before anything changes, since the paths may mean something else once
  // the first name is gone.
  uint64_t id = tree_->at(from);
  auto [from_folder, from_name] = split_path(from);
  auto [to_folder, to_name] = split_path(to);
  uint64_t source = tree_->at(from_folder), destination = tree_->at(to_folder);
  // A missing item or folder makes the call do nothing. So does a rename onto itself, which leaves
  // the folder's modify time where it was.
  if (!id || !source || !destination || (source == destination && from_name == to_name)) return;
  auto& s = tree_->nodes.at(source);
  s.children.erase(from_name);
  // Moving the time of both folders also gives their next listings a new verifier, which is
  // derived from it.
  s.modify = now();
  // An item already at the destination is replaced.
  tree_->unlink(destination, to_name);
  auto& d = tree_->nodes.at(destination);
  d.children[to_name] = id;
  d.modify = now();
  tree_->nodes.at(id).parent = destination;
}

// The node itself stays while an item of it is held, so a file that is open can still be read by
// id.
void MemoryVolume::remove_behind(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  auto [folder, name] = split_path(path);
  if (uint64_t parent = tree_->at(folder)) tree_->unlink(parent, name);
}

// Gives a node a name in the root again under its old id. After an unlink this works only while
// the node is still held, that is before its item's reclaim. The name should be free, as an entry
// under it is overwritten. No times move.
void MemoryVolume::relink_behind(const std::string& name, uint64_t id) {
  std::lock_guard lock(tree_->mutex);
  auto* n = tree_->node(id);
  if (!n) return;
  n->linked = true;
  n->parent = root_id;
  tree_->nodes.at(root_id).children[name] = id;
}

std::string MemoryVolume::contents(const std::string& path) {
  std::lock_guard lock(tree_->mutex);
  auto* n = tree_->node(tree_->at(path));
  return n ? n->data : std::string();
}

bool MemoryVolume::has_item(uint64_t id) {
  std::lock_guard lock(tree_->mutex);
  return tree_->items.count(id) != 0;
}

// The name must be one that `answer` is called with, such as "lookup", "getattr", "readdir" or
// "symlink". Any other name, "open" included, stays armed without effect.
void MemoryVolume::lose_next(std::string operation) {
  std::lock_guard lock(tree_->mutex);
  tree_->lose.insert(std::move(operation));
}

void MemoryVolume::answer_twice_next(std::string operation) {
  std::lock_guard lock(tree_->mutex);
  tree_->twice.insert(std::move(operation));
}

// The error stands in for the result, but the operation has been carried out by then.
void MemoryVolume::fail_next(std::string operation, int error) {
  std::lock_guard lock(tree_->mutex);
  tree_->failures.emplace(std::move(operation), error);
}

void MemoryVolume::revoke_folder_during_next_lookup() {
  std::lock_guard lock(tree_->mutex);
  tree_->revoke_in_lookup = true;
}

int MemoryVolume::revocation_during_lookup() {
  std::lock_guard lock(tree_->mutex);
  return tree_->revoke_in_lookup_result;
}

// Answers on the caller's thread, and only for files while `hold_contents` is on. With none given,
// the contents are to be had through `read`.
std::optional<HeldBytes> MemoryVolume::held_bytes(const ItemRef& item, uint64_t offset, uint64_t length) {
  std::lock_guard lock(tree_->mutex);
  auto* n = tree_->node(id_of(item));
  if (!tree_->hold_contents || !n || n->type != ItemType::file) return std::nullopt;
  // A copy, owned by the answer, so a later write cannot change or free the bytes while they are
  // being sent. The span is taken from the shared string itself and lives as long as it. The
  // offset is tested because `substr` throws past the end; the length is cut to what is left.
  auto bytes = std::make_shared<const std::string>(offset < n->data.size() ? n->data.substr(offset, length) : "");
  return HeldBytes{{std::span<const char>(bytes->data(), bytes->size())}, bytes};
}

void MemoryVolume::hold_contents(bool hold) {
  std::lock_guard lock(tree_->mutex);
  tree_->hold_contents = hold;
}

// Turning it off runs the parked reclaims through `reclaim` again. The flag is cleared before
// that, or they would be parked once more, and they are swapped out first because `reclaim` takes
// the mutex itself.
void MemoryVolume::hold_reclaims(bool hold) {
  std::vector<std::pair<ItemRef, ErrorReply>> held;
  {
    std::lock_guard lock(tree_->mutex);
    tree_->hold = hold;
    if (!hold) held.swap(tree_->held);
  }
  for (auto& [item, reply] : held) reclaim(item, reply);
}

MemoryCounters MemoryVolume::counters() {
  std::lock_guard lock(tree_->mutex);
  return tree_->counts;
}

// Waits until the work queued before this call has run; work queued later is not waited for.
// Calling it from the queue would block forever, as its own block could not start.
void MemoryVolume::drain() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  run([&] {
    // Notifies with the lock held: the waiter cannot return, and destroy the condition variable on
    // its stack, before the block is through with it.
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void MemoryVolume::note_kept_modes(uint32_t kept) {
  std::lock_guard lock(tree_->mutex);
  tree_->counts.kept_modes.push_back(kept);
}

// --- the older form ------------------------------------------------------------------

PlainMemoryVolume::PlainMemoryVolume(bool read_only) : inner_(std::make_shared<MemoryVolume>(read_only)) {}

namespace {
// The older form is not told who is asking, so the inner volume gets this process's own ids.
Context plain_context() { return Context{getuid(), getgid(), getpid()}; }
}  // namespace

// The pattern of all the forwards below: a good answer becomes its value and 0, a failed one an
// empty value and the error number. The inner volume makes the call, so it comes on the thread
// that one replies on.
void PlainMemoryVolume::activate(ItemReply reply) {
  inner_->activate([reply](Answer<ActivateResult> a) { a ? reply(a->root, 0) : reply(nullptr, a.error()); });
}
void PlainMemoryVolume::deactivate(DeactivateOptions options, ErrorReply reply) { inner_->deactivate(options, reply); }
void PlainMemoryVolume::lookup(const FileName& name, ItemRef directory, NamedReply reply) {
  inner_->lookup(name, directory, plain_context(), [reply](Answer<LookupItemResult> a) {
    a ? reply(a->item, a->name, 0) : reply(nullptr, std::nullopt, a.error());
  });
}
void PlainMemoryVolume::get_attributes(const GetAttributesRequest& request, ItemRef item, AttributesReply reply) {
  inner_->get_attributes(request, item, plain_context(), [reply](Answer<GetAttributesResult> a) {
    a ? reply(a->attributes, 0) : reply(std::nullopt, a.error());
  });
}
// Only the attributes are passed on; the rest of the inner result has no place in this form.
void PlainMemoryVolume::set_attributes(SetAttributesRequest request, ItemRef item, AttributesReply reply) {
  inner_->set_attributes(request, item, plain_context(), [reply](Answer<SetAttributesResult> a) {
    a ? reply(a->attributes, 0) : reply(std::nullopt, a.error());
  });
}
void PlainMemoryVolume::enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                                  const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                                  std::function<void(DirectoryVerifier, int)> reply) {
  inner_->enumerate(directory, cookie, verifier, attributes, packer, plain_context(),
                    [reply](Answer<EnumerateDirectoryResult> a) { a ? reply(a->verifier, 0) : reply(0, a.error()); });
}
// The inner volume fills the caller's buffer directly, so only the count has to be handed on.
void PlainMemoryVolume::read(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                             CountReply reply) {
  inner_->read(item, offset, length, buffer,
               [reply](Answer<ReadFileResult> a) { a ? reply(a->bytes_read, 0) : reply(0, a.error()); });
}
void PlainMemoryVolume::write(std::string contents, ItemRef item, uint64_t offset, CountReply reply) {
  inner_->write(std::move(contents), item, offset,
                [reply](Answer<WriteFileResult> a) { a ? reply(a->bytes_written, 0) : reply(0, a.error()); });
}
// This form has no cache mode to pass, so the default one is given.
void PlainMemoryVolume::open(ItemRef item, uint32_t modes, ErrorReply reply) {
  inner_->open(item, modes, cache_mode_default, plain_context(),
               [reply](Answer<OpenItemResult> a) { reply(a ? 0 : a.error()); });
}
// Called with the modes that remain open. They are noted each time, but only a call that keeps
// none is a real close: reducing read and write to read replies 0 at once and leaves the count of
// closes alone.
void PlainMemoryVolume::close(ItemRef item, uint32_t kept_modes, ErrorReply reply) {
  inner_->note_kept_modes(kept_modes);
  if (kept_modes != 0) return reply(0);
  inner_->close(item, plain_context(), reply);
}
// Only the item and its name come back here. The attributes that the inner volume answers with
// them are dropped.
void PlainMemoryVolume::create(const FileName& name, ItemType type, ItemRef directory,
                               SetAttributesRequest attributes, NamedReply reply) {
  inner_->create(name, type, directory, attributes, plain_context(), [reply](Answer<CreateItemResult> a) {
    a ? reply(a->item, a->name, 0) : reply(nullptr, std::nullopt, a.error());
  });
}
void PlainMemoryVolume::create_symbolic_link(const FileName& name, ItemRef directory, SetAttributesRequest attributes,
                                             const FileName& contents, NamedReply reply) {
  inner_->create_symbolic_link(name, directory, attributes, contents, plain_context(),
                               [reply](Answer<CreateItemResult> a) {
                                 a ? reply(a->item, a->name, 0) : reply(nullptr, std::nullopt, a.error());
                               });
}
void PlainMemoryVolume::create_link(ItemRef item, const FileName& name, ItemRef directory,
                                    std::function<void(std::optional<FileName>, int)> reply) {
  inner_->create_link(item, name, directory, plain_context(),
                      [reply](Answer<FileName> a) { a ? reply(*a, 0) : reply(std::nullopt, a.error()); });
}
void PlainMemoryVolume::read_symbolic_link(ItemRef item, std::function<void(std::optional<FileName>, int)> reply) {
  inner_->read_symbolic_link(item, plain_context(), [reply](Answer<ReadSymlinkResult> a) {
    a ? reply(a->contents, 0) : reply(std::nullopt, a.error());
  });
}
// `over_item` is passed along, but the inner volume goes by the destination name. Of its answer
// only the new name is kept.
void PlainMemoryVolume::rename(ItemRef item, ItemRef source_directory, const FileName& source_name,
                               const FileName& destination_name, ItemRef destination_directory, ItemRef over_item,
                               std::function<void(std::optional<FileName>, int)> reply) {
  inner_->rename(item, source_directory, source_name, destination_name, destination_directory, over_item,
                 plain_context(),
                 [reply](Answer<RenameItemResult> a) { a ? reply(a->new_name, 0) : reply(std::nullopt, a.error()); });
}
void PlainMemoryVolume::remove(ItemRef item, const FileName& name, ItemRef directory, ErrorReply reply) {
  inner_->remove(item, name, directory, plain_context(),
                 [reply](Answer<RemoveItemResult> a) { reply(a ? 0 : a.error()); });
}
void PlainMemoryVolume::get_xattr(const FileName& name, ItemRef item,
                                  std::function<void(std::optional<std::string>, int)> reply) {
  inner_->get_xattr(name, item, plain_context(),
                    [reply](Answer<GetXattrResult> a) { a ? reply(a->value, 0) : reply(std::nullopt, a.error()); });
}
// The removal of an attribute comes this way too, as a policy, and a missing one then gives
// ENODATA.
void PlainMemoryVolume::set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item,
                                  SetXattrPolicy policy, ErrorReply reply) {
  inner_->set_xattr(name, std::move(value), item, policy, plain_context(),
                    [reply](Answer<SetXattrResult> a) { reply(a ? 0 : a.error()); });
}
void PlainMemoryVolume::list_xattrs(ItemRef item, std::function<void(std::optional<std::vector<FileName>>, int)> reply) {
  inner_->list_xattrs(item, plain_context(),
                      [reply](Answer<ListXattrsResult> a) { a ? reply(a->names, 0) : reply(std::nullopt, a.error()); });
}

}  // namespace kest::platform::fskit
