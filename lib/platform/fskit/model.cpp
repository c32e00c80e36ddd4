// The parts of the volume model that are code: name checks, reclaim gates, result
// makers and the cache-state call.
#include <cerrno>

#include "platform/fskit/attributes.h"
#include "platform/fskit/gather.h"
#include "platform/fskit/item.h"
#include "platform/fskit/results.h"
#include "platform/fskit/volume.h"

namespace kest::platform::fskit {

namespace {

// Walks the string one code point at a time: the lead byte gives the count of continuation bytes
// and the top bits of the value, and each continuation byte adds six more bits. A NUL byte is
// refused although UTF-8 allows it. The empty string passes.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    size_t more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + more and must lie inside the string, or the loop
    // below would read past the end. For "caf\xc3", i is 3 and more is 1, so 4 >= 4 refuses it.
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (n & 0x3F);
    }
    // Smallest value that needs each length, indexed by the number of continuation bytes. The
    // bytes C0 AF decode to 0x2F, below 0x80, so they are refused as a longer spelling of a
    // one-byte character. ED A0 80 decodes to 0xD800, a surrogate, and is refused by the range
    // test.
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

// Gives none when the bytes are not text, so callers must handle names that exist only as bytes.
// An empty name gives an empty string, not none.
std::optional<std::string> FileName::string() const {
  if (!valid_utf8(bytes_)) return std::nullopt;
  return bytes_;
}

// Returns whether the block was allowed to run. With no gate, or one already destroyed, the block
// runs here on the calling thread. Otherwise the gate decides, and may answer false without
// running it.
bool Item::try_reclaim(const std::function<void()>& block) {
  std::shared_ptr<ReclaimGate> gate;
  {
    // The lock covers only the copy of the pointer. Gate and block run after it is released, so
    // either may call set_gate on this item, and the strong reference keeps the gate alive
    // throughout the call.
    std::lock_guard lock(mutex_);
    gate = gate_.lock();
  }
  if (!gate) {
    block();
    return true;
  }
  return gate->try_reclaim(*this, block);
}

// Held weakly, so an item never prolongs its gate's life; once the gate is gone, try_reclaim acts
// as if none had been set.
void Item::set_gate(std::weak_ptr<ReclaimGate> gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

int Volume::set_cache_state(const ItemRef& item, uint32_t cache_mode, uint32_t coherency_type,
                            uint32_t action) {
  std::shared_ptr<KernelCache> cache;
  {
    std::lock_guard lock(cache_mutex_);
    cache = cache_.lock();
  }
  // Checked ahead of the cache, so a null item is an error whether or not the volume is served.
  if (!item) return EINVAL;
  // Not served: the kernel holds nothing of the item.
  if (!cache) return 0;
  return cache->set_cache_state(item, cache_mode, coherency_type, action);
}

// Narrows read to its byte count: the attributes are dropped and an error passes through
// unchanged. The buffer is handed on as a view, so its memory must outlive the read.
void ContextVolume::read_count(ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                               ResultReply<uint64_t> reply) {
  read(std::move(item), offset, length, buffer, [reply = std::move(reply)](Answer<ReadFileResult> a) {
    if (!a) return reply(std::unexpected(a.error()));
    reply(a->bytes_read);
  });
}

// Issues one lookup per name; answer i belongs to names[i], whatever order the lookups finish in.
// One failed lookup fills only its own place.
void ContextVolume::lookup_all(std::vector<FileName> names, ItemRef directory, const Context& context,
                               std::function<void(std::vector<Answer<LookupItemResult>>)> reply) {
  Gather<Answer<LookupItemResult>> gather(names.size(), std::move(reply));
  // The names vector dies when this function returns, which can be before the replies come, so a
  // lookup that finishes later must copy its name and not keep the reference.
  for (size_t i = 0; i < names.size(); ++i) lookup(names[i], directory, context, gather.reply(i));
  gather.started();
}

void ContextVolume::write_count(std::string contents, ItemRef item, uint64_t offset, ResultReply<uint64_t> reply) {
  write(std::move(contents), std::move(item), offset, [reply = std::move(reply)](Answer<WriteFileResult> a) {
    if (!a) return reply(std::unexpected(a.error()));
    reply(a->bytes_written);
  });
}

// A call already under way in set_cache_state keeps the cache it locked; the new one is seen from
// the next call on.
void Volume::set_kernel_cache(std::weak_ptr<KernelCache> cache) {
  std::lock_guard lock(cache_mutex_);
  cache_ = std::move(cache);
}

// The least an answer must carry: type and file id both marked valid, and a type other than
// unknown. The makers below return none when attributes fail this.
bool answerable(const ItemAttributes& a) {
  return a.is_valid(attribute_type | attribute_file_id) && a.type != ItemType::unknown;
}

std::optional<ActivateResult> ActivateResult::make(ItemRef root) {
  if (!root) return std::nullopt;
  return ActivateResult{std::move(root)};
}

std::optional<LookupItemResult> LookupItemResult::make(ItemRef item, FileName name,
                                                       ItemAttributes attributes) {
  if (!item || !answerable(attributes) || name.bytes().empty()) return std::nullopt;
  return LookupItemResult{std::move(item), std::move(name), attributes};
}

// Cannot fail: an empty value is a proper answer, distinct from an error.
std::optional<GetXattrResult> GetXattrResult::make(std::string value) {
  return GetXattrResult{std::move(value)};
}

std::optional<SetXattrResult> SetXattrResult::make(std::optional<FreeSpace> free_space) {
  return SetXattrResult{free_space};
}

// One empty name refuses the whole list, while a list with no names passes.
std::optional<ListXattrsResult> ListXattrsResult::make(std::vector<FileName> names) {
  for (const auto& n : names) {
    if (n.bytes().empty()) return std::nullopt;
  }
  return ListXattrsResult{std::move(names)};
}

std::optional<GetAttributesResult> GetAttributesResult::make(ItemAttributes attributes) {
  if (!answerable(attributes)) return std::nullopt;
  return GetAttributesResult{attributes};
}

std::optional<EnumerateDirectoryResult> EnumerateDirectoryResult::make(DirectoryVerifier verifier) {
  return EnumerateDirectoryResult{verifier};
}

// The count is not checked, so a read of 0 bytes still makes a result, provided the attributes are
// answerable.
std::optional<ReadFileResult> ReadFileResult::make(uint64_t bytes_read, ItemAttributes attributes) {
  if (!answerable(attributes)) return std::nullopt;
  return ReadFileResult{bytes_read, attributes};
}

std::optional<OpenItemResult> OpenItemResult::make(uint32_t granted_coherency) {
  return OpenItemResult{granted_coherency};
}

std::optional<UpgradeItemResult> UpgradeItemResult::make(uint32_t granted_coherency) {
  return UpgradeItemResult{granted_coherency};
}

std::optional<WriteFileResult> WriteFileResult::make(uint64_t bytes_written, ItemAttributes attributes,
                                                     std::optional<FreeSpace> free_space) {
  if (!answerable(attributes)) return std::nullopt;
  return WriteFileResult{bytes_written, attributes, free_space};
}

std::optional<SetAttributesResult> SetAttributesResult::make(ItemAttributes attributes,
                                                             std::optional<FreeSpace> free_space) {
  if (!answerable(attributes)) return std::nullopt;
  return SetAttributesResult{attributes, free_space};
}

std::optional<CreateItemResult> CreateItemResult::make(ItemRef item, FileName name,
                                                       ItemAttributes attributes,
                                                       ItemAttributes directory_attributes,
                                                       std::optional<FreeSpace> free_space) {
  // The new item and its directory must both be answerable; free space is optional and passed on
  // as given.
  if (!item || name.bytes().empty() || !answerable(attributes) || !answerable(directory_attributes))
    return std::nullopt;
  return CreateItemResult{std::move(item), std::move(name), attributes, directory_attributes,
                          free_space};
}

// Only the attributes are checked; the link's contents may be empty or not UTF-8.
std::optional<ReadSymlinkResult> ReadSymlinkResult::make(FileName contents, ItemAttributes attributes) {
  if (!answerable(attributes)) return std::nullopt;
  return ReadSymlinkResult{std::move(contents), attributes};
}

std::optional<RenameItemResult> RenameItemResult::make(FileName new_name, ItemAttributes renamed,
                                                       ItemAttributes source_directory,
                                                       ItemAttributes destination_directory,
                                                       std::optional<ItemAttributes> over_item,
                                                       std::optional<FreeSpace> free_space) {
  // A missing over_item passes, since a rename need not replace anything, but one that is given
  // must be answerable like the other three.
  if (new_name.bytes().empty() || !answerable(renamed) || !answerable(source_directory) ||
      !answerable(destination_directory) || (over_item && !answerable(*over_item)))
    return std::nullopt;
  return RenameItemResult{std::move(new_name), renamed,  source_directory,
                          destination_directory, over_item, free_space};
}

std::optional<RemoveItemResult> RemoveItemResult::make(ItemAttributes item, ItemAttributes directory,
                                                       std::optional<FreeSpace> free_space) {
  if (!answerable(item) || !answerable(directory)) return std::nullopt;
  return RemoveItemResult{item, directory, free_space};
}

}  // namespace kest::platform::fskit
