// One unsettled namespace change as the write-back reads it, and its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/namespace/view.h"

namespace ksfs_mount::store {

enum class Op : uint8_t { Create, Delete, Move, Mode, Mtime };

// The op of its stored text; none for any other text.
std::optional<Op> parse_op(std::string_view text);
std::string_view op_text(Op op);

struct Intent {
  uint64_t seq = 0;
  Op op = Op::Create;
  uint64_t ino = 0;
  std::optional<uint64_t> parent;
  std::optional<std::string> name;
  std::optional<uint64_t> to_parent;
  std::optional<std::string> to_name;
  std::optional<uint64_t> replaced;
  uint32_t mode = 0;
  int64_t mtime_ns = 0;
  Kind kind;
  std::optional<int64_t> batch;
  bool solo = false;
  std::optional<std::string> shown;
  std::optional<int64_t> settle_ns;
  std::optional<uint64_t> hold;
  std::optional<uint64_t> unlinked;
  friend bool operator==(const Intent&, const Intent&) = default;
};

// The rename flag that refuses to replace an existing destination.
inline constexpr uint32_t kNoReplace = 1;

// Extended-attribute write modes.
enum class XattrMode : uint8_t { Set = 0, Create = 1, Replace = 2 };
// 0 set, 1 create only, anything else replace only.
inline XattrMode xattr_mode(uint8_t mode) {
  return mode == 0 ? XattrMode::Set : mode == 1 ? XattrMode::Create : XattrMode::Replace;
}

}  // namespace ksfs_mount::store
