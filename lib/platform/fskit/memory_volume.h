// A small in-memory volume written against the model, for tests of the host and as the
// plain file system the mount benchmarks compare against. Work runs on a serial queue of
// its own, so replies come from another thread than the request. MemoryVolume is the
// newer form; PlainMemoryVolume the same tree in the older form. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/fskit/volume.h"

namespace kest::platform::fskit {

// One item of the tree.
class MemoryItem final : public Item {
 public:
  explicit MemoryItem(uint64_t id, ItemType type) : id(id), type(type) {}
  const uint64_t id;
  const ItemType type;
};

struct MemoryCounters {
  uint64_t reclaims = 0;          // items let go
  uint64_t refused_reclaims = 0;  // try_reclaim answered false
  uint64_t lookups = 0;
  uint64_t opens = 0;
  uint64_t closes = 0;
  // Contents versions asked.
  uint64_t versions = 0;
  uint64_t synchronizes = 0;
  uint64_t deactivations = 0;
  uint64_t unmounts = 0;
  // The kept modes of each close, in order (the older form hears every close).
  std::vector<uint32_t> kept_modes;
};

class MemoryVolume final : public ContextVolume {
 public:
  explicit MemoryVolume(bool read_only = false);
  ~MemoryVolume() override;

  bool kernel_read_only() const override { return read_only_; }
  Statistics statistics() override;
  void unmount(std::function<void()> reply) override;
  void synchronize(uint32_t flags, ErrorReply reply) override;
  void reclaim(ItemRef item, ErrorReply reply) override;
  // A counter of each file's contents, moved by every change to them.
  std::optional<std::string> contents_version(const ItemRef& item) override;
  // A file's bytes, while `hold_contents` is set.
  std::optional<HeldBytes> held_bytes(const ItemRef& item, uint64_t offset, uint64_t length) override;

  void activate(ResultReply<ActivateResult> reply) override;
  void deactivate(DeactivateOptions options, ErrorReply reply) override;
  void lookup(const FileName& name, ItemRef directory, const Context& context,
              ResultReply<LookupItemResult> reply) override;
  void get_attributes(const GetAttributesRequest& request, ItemRef item, const Context& context,
                      ResultReply<GetAttributesResult> reply) override;
  void set_attributes(SetAttributesRequest request, ItemRef item, const Context& context,
                      ResultReply<SetAttributesResult> reply) override;
  void enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                 const GetAttributesRequest* attributes, DirectoryEntryPacker& packer, const Context& context,
                 ResultReply<EnumerateDirectoryResult> reply) override;
  void read(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
            ResultReply<ReadFileResult> reply) override;
  void write(std::string contents, ItemRef item, uint64_t offset, ResultReply<WriteFileResult> reply) override;
  void open(ItemRef item, uint32_t modes, uint32_t cache_mode, const Context& context,
            ResultReply<OpenItemResult> reply) override;
  void upgrade(ItemRef item, uint32_t cache_mode, const Context& context,
               ResultReply<UpgradeItemResult> reply) override;
  void close(ItemRef item, const Context& context, ErrorReply reply) override;
  void create(const FileName& name, ItemType type, ItemRef directory, SetAttributesRequest attributes,
              const Context& context, ResultReply<CreateItemResult> reply) override;
  void create_symbolic_link(const FileName& name, ItemRef directory, SetAttributesRequest attributes,
                            const FileName& contents, const Context& context,
                            ResultReply<CreateItemResult> reply) override;
  void create_link(ItemRef item, const FileName& name, ItemRef directory, const Context& context,
                   ResultReply<FileName> reply) override;
  void read_symbolic_link(ItemRef item, const Context& context, ResultReply<ReadSymlinkResult> reply) override;
  void rename(ItemRef item, ItemRef source_directory, const FileName& source_name,
              const FileName& destination_name, ItemRef destination_directory, ItemRef over_item,
              const Context& context, ResultReply<RenameItemResult> reply) override;
  void remove(ItemRef item, const FileName& name, ItemRef directory, const Context& context,
              ResultReply<RemoveItemResult> reply) override;
  void get_xattr(const FileName& name, ItemRef item, const Context& context,
                 ResultReply<GetXattrResult> reply) override;
  void set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item, SetXattrPolicy policy,
                 const Context& context, ResultReply<SetXattrResult> reply) override;
  void list_xattrs(ItemRef item, const Context& context, ResultReply<ListXattrsResult> reply) override;

  // For tests: changes behind the kernel's back, and the faults a volume can make.
  ItemRef root() const;
  // The item at a slash-separated path from the root, none when absent or not yet made.
  ItemRef item_at(const std::string& path);
  void replace_contents(const std::string& path, std::string contents);
  // The same, keeping the file's version, as a volume that cannot tell the change would.
  void replace_contents_unversioned(const std::string& path, std::string contents);
  // Paths from the root; an item at `to` is replaced.
  void rename_behind(const std::string& from, const std::string& to);
  void remove_behind(const std::string& path);
  // Puts an item that was removed back into the root under `name`.
  void relink_behind(const std::string& name, uint64_t id);
  std::string contents(const std::string& path);
  bool has_item(uint64_t id);
  // Drops (never calls) or calls twice the reply of the next request of that operation
  // ("getattr", "lookup", "read").
  void lose_next(std::string operation);
  void answer_twice_next(std::string operation);
  // Answers the next request of that operation with the error.
  void fail_next(std::string operation, int error);
  // The next lookup revokes its folder before it answers; the result is kept.
  void revoke_folder_during_next_lookup();
  int revocation_during_lookup();
  // While held, reclaims wait; releasing runs them.
  void hold_reclaims(bool hold);
  // Whether reads are answered from bytes held ready (`held_bytes`), as a volume with a
  // cache in memory answers them.
  void hold_contents(bool hold);
  MemoryCounters counters();
  // Records the kept modes of a close of the older form.
  void note_kept_modes(uint32_t kept);
  // Runs on the volume's queue and waits, so all earlier work has been done.
  void drain();

  struct Tree;

 private:
  template <class T>
  void answer(const std::string& operation, ResultReply<T> reply, Answer<T> value);
  void run(std::function<void()> work);

  bool read_only_;
  std::shared_ptr<Tree> tree_;
  std::unique_ptr<dispatch::Queue> queue_;
};

// The same tree in the older form.
class PlainMemoryVolume final : public PlainVolume {
 public:
  explicit PlainMemoryVolume(bool read_only = false);
  MemoryVolume& tree() { return *inner_; }

  bool kernel_read_only() const override { return inner_->kernel_read_only(); }
  Statistics statistics() override { return inner_->statistics(); }
  void unmount(std::function<void()> reply) override { inner_->unmount(std::move(reply)); }
  void synchronize(uint32_t flags, ErrorReply reply) override { inner_->synchronize(flags, std::move(reply)); }
  void reclaim(ItemRef item, ErrorReply reply) override { inner_->reclaim(std::move(item), std::move(reply)); }
  std::optional<std::string> contents_version(const ItemRef& item) override { return inner_->contents_version(item); }

  void activate(ItemReply reply) override;
  void deactivate(DeactivateOptions options, ErrorReply reply) override;
  void lookup(const FileName& name, ItemRef directory, NamedReply reply) override;
  void get_attributes(const GetAttributesRequest& request, ItemRef item, AttributesReply reply) override;
  void set_attributes(SetAttributesRequest request, ItemRef item, AttributesReply reply) override;
  void enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                 const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                 std::function<void(DirectoryVerifier verifier, int error)> reply) override;
  void read(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer, CountReply reply) override;
  void write(std::string contents, ItemRef item, uint64_t offset, CountReply reply) override;
  void open(ItemRef item, uint32_t modes, ErrorReply reply) override;
  void close(ItemRef item, uint32_t kept_modes, ErrorReply reply) override;
  void create(const FileName& name, ItemType type, ItemRef directory, SetAttributesRequest attributes,
              NamedReply reply) override;
  void create_symbolic_link(const FileName& name, ItemRef directory, SetAttributesRequest attributes,
                            const FileName& contents, NamedReply reply) override;
  void create_link(ItemRef item, const FileName& name, ItemRef directory,
                   std::function<void(std::optional<FileName> name, int error)> reply) override;
  void read_symbolic_link(ItemRef item,
                          std::function<void(std::optional<FileName> contents, int error)> reply) override;
  void rename(ItemRef item, ItemRef source_directory, const FileName& source_name,
              const FileName& destination_name, ItemRef destination_directory, ItemRef over_item,
              std::function<void(std::optional<FileName> name, int error)> reply) override;
  void remove(ItemRef item, const FileName& name, ItemRef directory, ErrorReply reply) override;
  void get_xattr(const FileName& name, ItemRef item,
                 std::function<void(std::optional<std::string> value, int error)> reply) override;
  void set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item, SetXattrPolicy policy,
                 ErrorReply reply) override;
  void list_xattrs(ItemRef item,
                   std::function<void(std::optional<std::vector<FileName>> names, int error)> reply) override;

 private:
  std::shared_ptr<MemoryVolume> inner_;
};

}  // namespace kest::platform::fskit
