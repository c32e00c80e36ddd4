// The volume a host serves, in the two forms a volume may be written in: ContextVolume
// (operations take the caller's context and answer result objects) and PlainVolume (no
// context, loose values). Both share Volume: the volume-wide answers, the lifecycle and
// the cache-state call. Operations are called on the host's threads; each reply must be
// called exactly once, from any thread. Errors are POSIX error numbers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fskit/attributes.h"
#include "platform/fskit/item.h"
#include "platform/fskit/packer.h"
#include "platform/fskit/results.h"

namespace kest::platform::fskit {

// A value or a POSIX error number.
template <class T>
using Answer = std::expected<T, int>;

// Who asks.
struct Context {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// Open modes, as bits.
enum OpenMode : uint32_t { open_read = 1, open_write = 2 };

enum class SetXattrPolicy : uint32_t { always_set = 0, must_create = 1, must_replace = 2, remove = 3 };

struct DeactivateOptions {
  bool force = false;
};

// Arguments of the cache-state call.
enum CacheState : uint32_t {
  cache_mode_default = 0,
  coherency_default = 0,
  // Drops the kernel's attributes and names of a folder's entries.
  coherency_invalidate = 2,
  // Drops everything the kernel holds for the item: attributes, contents and, for a
  // folder, the names answered in it.
  coherency_revoke = 4,
};

// Bytes of a file that a volume holds in memory of its own: slices in order, valid while
// `keep` lives.
struct HeldBytes {
  std::vector<std::span<const char>> slices;
  std::shared_ptr<const void> keep;
};

// What the host offers a volume of the kernel's cache; installed by the host.
class KernelCache {
 public:
  virtual ~KernelCache() = default;
  virtual int set_cache_state(const ItemRef& item, uint32_t cache_mode, uint32_t coherency_type,
                              uint32_t action) = 0;
};

using ErrorReply = std::function<void(int error)>;  // 0 for success

class Volume {
 public:
  virtual ~Volume() = default;

  // Volume-wide answers.
  virtual uint32_t maximum_name_length() const { return 255; }
  virtual uint64_t maximum_xattr_size() const { return 65536; }
  virtual uint64_t maximum_file_size() const { return UINT64_MAX; }
  virtual bool restricts_ownership_changes() const { return true; }
  // Asks the kernel for a read-only mount.
  virtual bool kernel_read_only() const { return false; }
  virtual Capabilities capabilities() const { return {}; }
  virtual Statistics statistics() = 0;

  // Lifecycle, in the order a mount goes: mount, (activate), ..., unmount, (deactivate).
  virtual void mount(ErrorReply reply) { reply(0); }
  virtual void unmount(std::function<void()> reply) { reply(); }
  virtual void synchronize(uint32_t flags, ErrorReply reply) { reply(0); }
  // The kernel no longer holds the item.
  virtual void reclaim(ItemRef item, ErrorReply reply) = 0;

  // The version of the file's contents the volume shows now (an opaque token), asked
  // before and after each open of a file. An open keeps the kernel's pages of the file
  // only while both answers are the version the pages were read at and no write,
  // truncation or revocation came since; none (the default) drops them at every open. May
  // block briefly; never called under a lock of the host's.
  virtual std::optional<std::string> contents_version(const ItemRef& item) { return std::nullopt; }

  // A read the volume can answer at once from bytes it holds in memory, for a reply sent
  // straight from them with no copy on the way: `length` bytes at `offset` (fewer only at
  // the file's end). Asked on the host's thread before each read of a file, and at a file's
  // first open to read for its start, which goes into the kernel's pages before the open's
  // reply; so it must never wait. None (the default) sends the read to the volume's read
  // operation.
  virtual std::optional<HeldBytes> held_bytes(const ItemRef& item, uint64_t offset, uint64_t length) {
    return std::nullopt;
  }

  // Asks the kernel to drop what it caches for the item (see CacheState). Answers 0 or an
  // error number; 0 also when the kernel holds nothing of it. Never before the reply of
  // a request on the item: the host holds the call back until that reply is out.
  int set_cache_state(const ItemRef& item, uint32_t cache_mode, uint32_t coherency_type,
                      uint32_t action);

  // Used by the host only.
  void set_kernel_cache(std::weak_ptr<KernelCache> cache);

 private:
  std::mutex cache_mutex_;
  std::weak_ptr<KernelCache> cache_;
};

template <class T>
using ResultReply = std::function<void(Answer<T>)>;

// The newer form.
class ContextVolume : public Volume {
 public:
  virtual void activate(ResultReply<ActivateResult> reply) = 0;
  virtual void deactivate(DeactivateOptions options, ErrorReply reply) = 0;
  virtual void lookup(const FileName& name, ItemRef directory, const Context& context,
                      ResultReply<LookupItemResult> reply) = 0;
  // Lookups of many names of one folder (a listing's), each answered as `lookup` answers
  // it, all in one reply in the names' order. By default one `lookup` a name.
  virtual void lookup_all(std::vector<FileName> names, ItemRef directory, const Context& context,
                          std::function<void(std::vector<Answer<LookupItemResult>>)> reply);
  virtual void get_attributes(const GetAttributesRequest& request, ItemRef item,
                              const Context& context, ResultReply<GetAttributesResult> reply) = 0;
  virtual void set_attributes(SetAttributesRequest request, ItemRef item, const Context& context,
                              ResultReply<SetAttributesResult> reply) = 0;
  virtual void enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                         const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                         const Context& context, ResultReply<EnumerateDirectoryResult> reply) = 0;
  // `buffer` stays valid until the reply.
  virtual void read(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                    ResultReply<ReadFileResult> reply) = 0;
  virtual void write(std::string contents, ItemRef item, uint64_t offset,
                     ResultReply<WriteFileResult> reply) = 0;
  // The same read and write for a caller that uses only the count (the FUSE host): a
  // volume whose result attributes cost a look-up answers these without them. By default
  // the full result's count.
  virtual void read_count(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                          ResultReply<uint64_t> reply);
  virtual void write_count(std::string contents, ItemRef item, uint64_t offset, ResultReply<uint64_t> reply);
  virtual void open(ItemRef item, uint32_t modes, uint32_t cache_mode, const Context& context,
                    ResultReply<OpenItemResult> reply) = 0;
  virtual void upgrade(ItemRef item, uint32_t cache_mode, const Context& context,
                       ResultReply<UpgradeItemResult> reply) = 0;
  // The last close of the item: the kernel holds it open no more.
  virtual void close(ItemRef item, const Context& context, ErrorReply reply) = 0;
  virtual void create(const FileName& name, ItemType type, ItemRef directory,
                      SetAttributesRequest attributes, const Context& context,
                      ResultReply<CreateItemResult> reply) = 0;
  virtual void create_symbolic_link(const FileName& name, ItemRef directory,
                                    SetAttributesRequest attributes, const FileName& contents,
                                    const Context& context, ResultReply<CreateItemResult> reply) = 0;
  virtual void create_link(ItemRef item, const FileName& name, ItemRef directory,
                           const Context& context, ResultReply<FileName> reply) = 0;
  virtual void read_symbolic_link(ItemRef item, const Context& context,
                                  ResultReply<ReadSymlinkResult> reply) = 0;
  virtual void rename(ItemRef item, ItemRef source_directory, const FileName& source_name,
                      const FileName& destination_name, ItemRef destination_directory,
                      ItemRef over_item, const Context& context,
                      ResultReply<RenameItemResult> reply) = 0;
  virtual void remove(ItemRef item, const FileName& name, ItemRef directory,
                      const Context& context, ResultReply<RemoveItemResult> reply) = 0;
  virtual void get_xattr(const FileName& name, ItemRef item, const Context& context,
                         ResultReply<GetXattrResult> reply) = 0;
  // A missing value comes with SetXattrPolicy::remove.
  virtual void set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item,
                         SetXattrPolicy policy, const Context& context,
                         ResultReply<SetXattrResult> reply) = 0;
  virtual void list_xattrs(ItemRef item, const Context& context,
                           ResultReply<ListXattrsResult> reply) = 0;
};

using ItemReply = std::function<void(ItemRef item, int error)>;
using NamedReply = std::function<void(ItemRef item, std::optional<FileName> name, int error)>;
using AttributesReply = std::function<void(std::optional<ItemAttributes> attributes, int error)>;
using CountReply = std::function<void(uint64_t count, int error)>;

// The older form: loose values, no context.
class PlainVolume : public Volume {
 public:
  virtual void activate(ItemReply reply) = 0;
  virtual void deactivate(DeactivateOptions options, ErrorReply reply) = 0;
  virtual void lookup(const FileName& name, ItemRef directory, NamedReply reply) = 0;
  virtual void get_attributes(const GetAttributesRequest& request, ItemRef item,
                              AttributesReply reply) = 0;
  virtual void set_attributes(SetAttributesRequest request, ItemRef item, AttributesReply reply) = 0;
  virtual void enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                         const GetAttributesRequest* attributes, DirectoryEntryPacker& packer,
                         std::function<void(DirectoryVerifier verifier, int error)> reply) = 0;
  virtual void read(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                    CountReply reply) = 0;
  virtual void write(std::string contents, ItemRef item, uint64_t offset, CountReply reply) = 0;
  virtual void open(ItemRef item, uint32_t modes, ErrorReply reply) = 0;
  // Every close, with the modes the kernel still holds open (none at the last close).
  virtual void close(ItemRef item, uint32_t kept_modes, ErrorReply reply) = 0;
  virtual void create(const FileName& name, ItemType type, ItemRef directory,
                      SetAttributesRequest attributes, NamedReply reply) = 0;
  virtual void create_symbolic_link(const FileName& name, ItemRef directory,
                                    SetAttributesRequest attributes, const FileName& contents,
                                    NamedReply reply) = 0;
  virtual void create_link(ItemRef item, const FileName& name, ItemRef directory,
                           std::function<void(std::optional<FileName> name, int error)> reply) = 0;
  virtual void read_symbolic_link(ItemRef item,
                                  std::function<void(std::optional<FileName> contents, int error)> reply) = 0;
  virtual void rename(ItemRef item, ItemRef source_directory, const FileName& source_name,
                      const FileName& destination_name, ItemRef destination_directory,
                      ItemRef over_item,
                      std::function<void(std::optional<FileName> name, int error)> reply) = 0;
  virtual void remove(ItemRef item, const FileName& name, ItemRef directory, ErrorReply reply) = 0;
  virtual void get_xattr(const FileName& name, ItemRef item,
                         std::function<void(std::optional<std::string> value, int error)> reply) = 0;
  virtual void set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item,
                         SetXattrPolicy policy, ErrorReply reply) = 0;
  virtual void list_xattrs(ItemRef item,
                           std::function<void(std::optional<std::vector<FileName>> names, int error)> reply) = 0;
};

}  // namespace kest::platform::fskit
