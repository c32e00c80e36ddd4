// The private record store that stands in for a shared keychain: one small record per
// (group, service, account), kept in the file
// ${XDG_DATA_HOME:-~/.local/share}/kest/keychain/<group>/<service>/<account>. Every open
// walks the folders without following links and checks each one (0700, ours) and the
// file (regular, 0600, ours, at most kRecordLimit bytes) before a byte is read; a save
// replaces the file atomically. Blocking file calls; any thread. No lock and no cache: a
// record's single writer serializes its own read-change-save.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kest::platform::keychain {

// The largest record, read or written.
inline constexpr size_t kRecordLimit = 65536;

// ${XDG_DATA_HOME}/kest/keychain, or ~/.local/share/kest/keychain when XDG_DATA_HOME is
// unset or not absolute. Fails when neither it nor HOME gives an absolute path.
Result<std::filesystem::path> default_root();

class Store {
 public:
  // A store of one access group. An empty group or one that still holds an unexpanded
  // build variable ("$(") fails with EACCES; a group that is no plain file name, EINVAL.
  static Result<Store> open(std::string group, std::filesystem::path root);
  static Result<Store> open(std::string group);

  // The record, or nothing when it was never saved. A record that is not private, not
  // ours, a link or not a regular file fails with EACCES (ELOOP for a link); one over
  // kRecordLimit bytes with E2BIG.
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) const;
  // Stores `bytes` in place of the record (E2BIG over kRecordLimit, nothing written).
  Result<void> save(std::string_view service, std::string_view account, std::string_view bytes) const;
  // Deletes the record; a missing one counts as deleted.
  Result<void> remove(std::string_view service, std::string_view account) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;  // root/group
};

}  // namespace kest::platform::keychain
