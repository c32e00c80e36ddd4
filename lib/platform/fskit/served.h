// One set of calls for the host over either form of volume: the newer form's results
// and the older form's loose values both come back as plain answers here. Internal to
// the host; any thread.
#pragma once

#include <memory>

#include "platform/fskit/volume.h"

namespace kest::platform::fskit {

// An answered name: the item with its attributes.
struct Entry {
  ItemRef item;
  ItemAttributes attributes;
};

template <class T>
using Then = std::function<void(Answer<T>)>;

class Served {
 public:
  virtual ~Served() = default;
  virtual Volume& volume() = 0;
  virtual void activate(Then<ItemRef> then) = 0;
  virtual void deactivate(DeactivateOptions options, ErrorReply then) = 0;
  virtual void lookup(const FileName& name, ItemRef directory, const Context& context, Then<Entry> then) = 0;
  // Lookups of many names of one folder, answered together in the names' order.
  virtual void lookup_all(std::vector<FileName> names, ItemRef directory, const Context& context,
                          std::function<void(std::vector<Answer<Entry>>)> then) = 0;
  virtual void get_attributes(ItemRef item, const Context& context, Then<ItemAttributes> then) = 0;
  virtual void set_attributes(SetAttributesRequest request, ItemRef item, const Context& context,
                              Then<ItemAttributes> then) = 0;
  virtual void enumerate(ItemRef directory, DirectoryCookie cookie, DirectoryVerifier verifier,
                         DirectoryEntryPacker& packer, const Context& context,
                         Then<DirectoryVerifier> then) = 0;
  virtual void read(ItemRef item, uint64_t offset, std::span<char> buffer, Then<uint64_t> then) = 0;
  virtual void write(std::string contents, ItemRef item, uint64_t offset, Then<uint64_t> then) = 0;
  virtual void open(ItemRef item, uint32_t modes, const Context& context, ErrorReply then) = 0;
  // Every close, with the modes still open.
  virtual void close(ItemRef item, uint32_t kept_modes, const Context& context, ErrorReply then) = 0;
  virtual void create(const FileName& name, ItemType type, ItemRef directory, SetAttributesRequest attributes,
                      const Context& context, Then<Entry> then) = 0;
  virtual void create_symbolic_link(const FileName& name, ItemRef directory, const FileName& contents,
                                    const Context& context, Then<Entry> then) = 0;
  virtual void create_link(ItemRef item, const FileName& name, ItemRef directory, const Context& context,
                           ErrorReply then) = 0;
  virtual void read_symbolic_link(ItemRef item, const Context& context, Then<std::string> then) = 0;
  virtual void rename(ItemRef item, ItemRef source_directory, const FileName& source_name,
                      const FileName& destination_name, ItemRef destination_directory, ItemRef over_item,
                      const Context& context, ErrorReply then) = 0;
  virtual void remove(ItemRef item, const FileName& name, ItemRef directory, const Context& context,
                      ErrorReply then) = 0;
  virtual void get_xattr(const FileName& name, ItemRef item, const Context& context, Then<std::string> then) = 0;
  virtual void set_xattr(const FileName& name, std::optional<std::string> value, ItemRef item,
                         SetXattrPolicy policy, const Context& context, ErrorReply then) = 0;
  virtual void list_xattrs(ItemRef item, const Context& context, Then<std::vector<FileName>> then) = 0;
};

std::unique_ptr<Served> serve(std::shared_ptr<ContextVolume> volume);
std::unique_ptr<Served> serve(std::shared_ptr<PlainVolume> volume);

}  // namespace kest::platform::fskit
