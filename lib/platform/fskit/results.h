// The answers of the volume operations in their newer form: one result an operation,
// made only through `make`, which refuses (none) values the host cannot pass on: a
// missing item, or attributes without their type and file id. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/attributes.h"
#include "platform/fskit/item.h"
#include "platform/fskit/packer.h"

namespace kest::platform::fskit {

// Attributes the host can turn into a stat: type and file id present.
bool answerable(const ItemAttributes& attributes);

// ContextServed::activate passes `root` on without testing it for null, so it relies on `make`
// having refused a missing item.
struct ActivateResult {
  ItemRef root;
  static std::optional<ActivateResult> make(ItemRef root);
};

// Item and attributes travel together, so ContextServed can build an Entry from one reply, where
// the older form needs a second call for the attributes. `name` is not carried into the Entry.
struct LookupItemResult {
  ItemRef item;
  FileName name;
  ItemAttributes attributes;
  static std::optional<LookupItemResult> make(ItemRef item, FileName name, ItemAttributes attributes);
};

// An empty `value` is still a successful answer: failure travels as the error of the Answer around
// this result, not as an empty string.
struct GetXattrResult {
  std::string value;
  static std::optional<GetXattrResult> make(std::string value);
};

struct SetXattrResult {
  std::optional<FreeSpace> free_space;
  static std::optional<SetXattrResult> make(std::optional<FreeSpace> free_space);
};

struct ListXattrsResult {
  std::vector<FileName> names;
  static std::optional<ListXattrsResult> make(std::vector<FileName> names);
};

struct GetAttributesResult {
  ItemAttributes attributes;
  static std::optional<GetAttributesResult> make(ItemAttributes attributes);
};

// The verifier goes back to the caller of the enumeration; the entries themselves do not pass
// through here, as the packer has taken them by then.
struct EnumerateDirectoryResult {
  DirectoryVerifier verifier = 0;
  static std::optional<EnumerateDirectoryResult> make(DirectoryVerifier verifier);
};

// A caller that needs the count alone goes through ContextVolume::read_count, which by default
// takes `bytes_read` from this result and leaves the attributes.
struct ReadFileResult {
  uint64_t bytes_read = 0;
  ItemAttributes attributes;
  static std::optional<ReadFileResult> make(uint64_t bytes_read, ItemAttributes attributes);
};

struct OpenItemResult {
  uint32_t granted_coherency = 0;
  static std::optional<OpenItemResult> make(uint32_t granted_coherency);
};

// The same field as OpenItemResult, yet a type of its own, so the reply of an open cannot be
// passed where an upgrade's is expected.
struct UpgradeItemResult {
  uint32_t granted_coherency = 0;
  static std::optional<UpgradeItemResult> make(uint32_t granted_coherency);
};

struct WriteFileResult {
  uint64_t bytes_written = 0;
  ItemAttributes attributes;
  std::optional<FreeSpace> free_space;
  static std::optional<WriteFileResult> make(uint64_t bytes_written, ItemAttributes attributes,
                                             std::optional<FreeSpace> free_space);
};

struct SetAttributesResult {
  ItemAttributes attributes;
  std::optional<FreeSpace> free_space;
  static std::optional<SetAttributesResult> make(ItemAttributes attributes,
                                                 std::optional<FreeSpace> free_space);
};

// Create and create symbolic link.
struct CreateItemResult {
  ItemRef item;
  FileName name;
  ItemAttributes attributes;
  // Creating an entry changes the folder as well as adding the item, so the folder's attributes
  // are answered beside those of the new item.
  ItemAttributes directory_attributes;
  std::optional<FreeSpace> free_space;
  static std::optional<CreateItemResult> make(ItemRef item, FileName name, ItemAttributes attributes,
                                              ItemAttributes directory_attributes,
                                              std::optional<FreeSpace> free_space);
};

struct ReadSymlinkResult {
  // The link's target, held as a FileName although it may be a whole path; ContextServed hands on
  // its bytes().
  FileName contents;
  ItemAttributes attributes;
  static std::optional<ReadSymlinkResult> make(FileName contents, ItemAttributes attributes);
};

struct RenameItemResult {
  FileName new_name;
  ItemAttributes renamed;
  ItemAttributes source_directory;
  ItemAttributes destination_directory;
  // Optional because a rename need not replace anything; the other three sets of attributes are
  // part of each answer.
  std::optional<ItemAttributes> over_item;
  std::optional<FreeSpace> free_space;
  static std::optional<RenameItemResult> make(FileName new_name, ItemAttributes renamed,
                                              ItemAttributes source_directory,
                                              ItemAttributes destination_directory,
                                              std::optional<ItemAttributes> over_item,
                                              std::optional<FreeSpace> free_space);
};

// Neither the item nor its name is repeated, since the caller passed both to `remove`.
struct RemoveItemResult {
  ItemAttributes item;
  ItemAttributes directory;
  std::optional<FreeSpace> free_space;
  static std::optional<RemoveItemResult> make(ItemAttributes item, ItemAttributes directory,
                                              std::optional<FreeSpace> free_space);
};

}  // namespace kest::platform::fskit
