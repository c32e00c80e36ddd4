// Item attributes as a volume answers them and as a change asks for them: one record
// with a mask of the fields it carries, the request forms for reads and changes, and the
// volume-wide statistics. Plain values; any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fskit/item.h"

namespace kest::platform::fskit {

// The fields of ItemAttributes, as bits of `valid`, `wanted` and `consumed`.
enum Attribute : uint64_t {
  attribute_type = 1ull << 0,
  attribute_mode = 1ull << 1,
  attribute_link_count = 1ull << 2,
  attribute_uid = 1ull << 3,
  attribute_gid = 1ull << 4,
  attribute_flags = 1ull << 5,
  attribute_size = 1ull << 6,
  attribute_alloc_size = 1ull << 7,
  attribute_file_id = 1ull << 8,
  attribute_parent_id = 1ull << 9,
  attribute_access_time = 1ull << 10,
  attribute_modify_time = 1ull << 11,
  attribute_change_time = 1ull << 12,
  attribute_birth_time = 1ull << 13,
  attribute_inhibit_kernel_offloaded_io = 1ull << 17,
};

// Hidden from listings (the `flags` bit a volume sets on items it shows but keeps out of sight).
inline constexpr uint32_t flag_hidden = 0x8000;

struct ItemAttributes {
  uint64_t valid = 0;
  ItemType type = ItemType::unknown;
  uint32_t mode = 0;  // permission bits; type bits above 0o7777 are ignored
  uint32_t link_count = 1;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t flags = 0;
  uint64_t size = 0;
  uint64_t alloc_size = 0;
  uint64_t file_id = 0;
  uint64_t parent_id = 0;
  timespec access_time{};
  timespec modify_time{};
  timespec change_time{};
  timespec birth_time{};
  bool inhibit_kernel_offloaded_io = false;

  bool is_valid(uint64_t bits) const { return (valid & bits) == bits; }
};

// Which attributes a read asks for.
struct GetAttributesRequest {
  uint64_t wanted = ~0ull;
};

// A change: the fields in `valid` are to be set. The volume marks in `consumed` the
// fields it has answered without changing them.
struct SetAttributesRequest : ItemAttributes {
  uint64_t consumed = 0;
};

// Free space after a change.
struct FreeSpace {
  uint64_t bytes = 0;
};

// What `statfs` answers; unset counters read as 0.
struct Statistics {
  std::string type_name;
  uint64_t io_size = 4096;
  std::optional<uint64_t> total_bytes, free_bytes, available_bytes, used_bytes;
  std::optional<uint64_t> total_files, free_files;
};

enum class CaseFormat : uint32_t { sensitive = 0, insensitive = 1, insensitive_preserving = 2 };

struct Capabilities {
  CaseFormat case_format = CaseFormat::sensitive;
  bool supports_64bit_object_ids = false;
  bool supports_2tb_files = false;
  bool supports_fast_statfs = false;
  bool does_not_support_setting_file_permissions = false;
};

}  // namespace kest::platform::fskit
