// HandlerVolume: the drive volume in the newer operation form (a context with each call,
// a result object with each answer). It checks the host's arguments, runs the DriveVolume
// operation that does the work and makes the result, with fresh attributes and free space
// after a change. It also keeps the kernel's cache coherent: it records which items the
// kernel holds open and which folder was last looked up under which name, and asks the
// host to revoke what the kernel holds of an item when remote changes, a missing-name
// purge or an invalidation racing a lookup show that it may be stale.
//
// The operations run on the host's threads; every reply is called once, from any thread.
// Its own state is guarded by DriveVolume::lock, never held across an engine call, a
// reply or a cache-state call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async/clock.h"
#include "drive_volume.h"
#include "platform/fskit/volume.h"

namespace kest_drive {

class HandlerVolume final : public DriveVolume, public fskit::ContextVolume {
 public:
  // A folder's place: its parent and the name it was looked up under (exact string).
  struct FolderName {
    uint64_t parent = 0;
    std::string name;
    friend bool operator==(const FolderName&, const FolderName&) = default;
  };
  struct FolderNameHash {
    size_t operator()(const FolderName& n) const noexcept;
  };

  // `clock` is the uptime source of the retry times.
  explicit HandlerVolume(Setup setup, kest::async::Clock& clock = kest::async::real_clock());
  ~HandlerVolume() override;

  // Volume-wide answers and the lifecycle, as the drive volume gives them.
  uint32_t maximum_name_length() const override { return DriveVolume::maximum_name_length(); }
  uint64_t maximum_xattr_size() const override { return DriveVolume::maximum_xattr_size(); }
  uint64_t maximum_file_size() const override { return DriveVolume::maximum_file_size(); }
  bool restricts_ownership_changes() const override { return DriveVolume::restricts_ownership_changes(); }
  bool kernel_read_only() const override { return DriveVolume::kernel_read_only(); }
  fskit::Capabilities capabilities() const override { return supported_volume_capabilities(); }
  fskit::Statistics statistics() override { return volume_statistics(); }
  void mount(ErrorReply reply) override { DriveVolume::mount(std::move(reply)); }
  void unmount(std::function<void()> reply) override { DriveVolume::unmount(std::move(reply)); }
  void synchronize(uint32_t flags, ErrorReply reply) override { DriveVolume::synchronize(flags, std::move(reply)); }
  void deactivate(fskit::DeactivateOptions options, ErrorReply reply) override {
    DriveVolume::deactivate(options, std::move(reply));
  }
  void reclaim(fskit::ItemRef item, ErrorReply reply) override;
  // The engine's shown size and modification time: the kernel keeps a file's pages
  // across opens while they stay the same.
  std::optional<std::string> contents_version(const fskit::ItemRef& item) override {
    return shown_contents_version(item);
  }
  // Slices of verified chunk files, sent as they are.
  std::optional<fskit::HeldBytes> held_bytes(const fskit::ItemRef& item, uint64_t offset, uint64_t length) override {
    return held_file_bytes(item, offset, length);
  }

  // The operations.
  void activate(fskit::ResultReply<fskit::ActivateResult> reply) override;
  void lookup(const fskit::FileName& name, fskit::ItemRef directory, const fskit::Context& context,
              fskit::ResultReply<fskit::LookupItemResult> reply) override;
  void lookup_all(std::vector<fskit::FileName> names, fskit::ItemRef directory, const fskit::Context& context,
                  std::function<void(std::vector<fskit::Answer<fskit::LookupItemResult>>)> reply) override;
  void get_xattr(const fskit::FileName& name, fskit::ItemRef item, const fskit::Context& context,
                 fskit::ResultReply<fskit::GetXattrResult> reply) override;
  void set_xattr(const fskit::FileName& name, std::optional<std::string> value, fskit::ItemRef item,
                 fskit::SetXattrPolicy policy, const fskit::Context& context,
                 fskit::ResultReply<fskit::SetXattrResult> reply) override;
  void list_xattrs(fskit::ItemRef item, const fskit::Context& context,
                   fskit::ResultReply<fskit::ListXattrsResult> reply) override;
  void get_attributes(const fskit::GetAttributesRequest& request, fskit::ItemRef item,
                      const fskit::Context& context, fskit::ResultReply<fskit::GetAttributesResult> reply) override;
  void enumerate(fskit::ItemRef directory, fskit::DirectoryCookie cookie, fskit::DirectoryVerifier verifier,
                 const fskit::GetAttributesRequest* attributes, fskit::DirectoryEntryPacker& packer,
                 const fskit::Context& context, fskit::ResultReply<fskit::EnumerateDirectoryResult> reply) override;
  void read(fskit::ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
            fskit::ResultReply<fskit::ReadFileResult> reply) override;
  void open(fskit::ItemRef item, uint32_t modes, uint32_t cache_mode, const fskit::Context& context,
            fskit::ResultReply<fskit::OpenItemResult> reply) override;
  void close(fskit::ItemRef item, const fskit::Context& context, ErrorReply reply) override;
  void upgrade(fskit::ItemRef item, uint32_t cache_mode, const fskit::Context& context,
               fskit::ResultReply<fskit::UpgradeItemResult> reply) override;
  void write(std::string contents, fskit::ItemRef item, uint64_t offset,
             fskit::ResultReply<fskit::WriteFileResult> reply) override;
  // Without the attributes and free space, which only the full results carry.
  void read_count(fskit::ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
                  fskit::ResultReply<uint64_t> reply) override;
  void write_count(std::string contents, fskit::ItemRef item, uint64_t offset,
                   fskit::ResultReply<uint64_t> reply) override;
  void set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item, const fskit::Context& context,
                      fskit::ResultReply<fskit::SetAttributesResult> reply) override;
  void create(const fskit::FileName& name, fskit::ItemType type, fskit::ItemRef directory,
              fskit::SetAttributesRequest attributes, const fskit::Context& context,
              fskit::ResultReply<fskit::CreateItemResult> reply) override;
  void create_symbolic_link(const fskit::FileName& name, fskit::ItemRef directory,
                            fskit::SetAttributesRequest attributes, const fskit::FileName& contents,
                            const fskit::Context& context, fskit::ResultReply<fskit::CreateItemResult> reply) override;
  void create_link(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory,
                   const fskit::Context& context, fskit::ResultReply<fskit::FileName> reply) override;
  void read_symbolic_link(fskit::ItemRef item, const fskit::Context& context,
                          fskit::ResultReply<fskit::ReadSymlinkResult> reply) override;
  void rename(fskit::ItemRef item, fskit::ItemRef source_directory, const fskit::FileName& source_name,
              const fskit::FileName& destination_name, fskit::ItemRef destination_directory,
              fskit::ItemRef over_item, const fskit::Context& context,
              fskit::ResultReply<fskit::RenameItemResult> reply) override;
  void remove(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory,
              const fskit::Context& context, fskit::ResultReply<fskit::RemoveItemResult> reply) override;

  // Coherency hooks of the drive volume.
  void remote_changes(const std::vector<EngineMount::Change>& changes) override;
  void purge_missing_names(const std::set<uint64_t>& folders) override;
  std::optional<uint64_t> lookup_mark() override;
  void looked_up(uint64_t ino, uint64_t parent, const std::string& name, std::optional<uint64_t> mark) override;

  // The coherency state, under `lock`.
  // Inodes the kernel holds open (a set, not a count).
  std::unordered_set<uint64_t> accessing;
  // Held-open inodes whose names and attributes were invalidated while their revocation waits.
  std::unordered_set<uint64_t> invalidated_open;
  // Inodes waiting for a revocation, and the earliest uptime (ns) each may be revoked at.
  std::unordered_set<uint64_t> pending_invalidations;
  std::unordered_map<uint64_t, uint64_t> invalidation_retry_after;
  // The folder last looked up under each (parent, name), and the reverse.
  std::unordered_map<FolderName, uint64_t, FolderNameHash> folder_names;
  std::unordered_map<uint64_t, FolderName> named_folders;

 private:
  uint64_t now_ns() const;
  // Free space after a change; none when the engine's statistics cannot be read.
  std::optional<fskit::FreeSpace> free_space();
  // The item's attributes, read and converted under attribute_order; the engine's error.
  Answer<fskit::ItemAttributes> current_attributes(uint64_t ino);

  // Revokes what the kernel holds of the item; a refusal makes it pending again in 1 s.
  void revoke(const DriveItemRef& item);
  // Revokes every due pending item that is not open, then each folder of `then` directly;
  // an open one has its names and attributes invalidated once instead.
  void revoke_pending(const std::vector<uint64_t>& then);
  // The inode is no longer open: the item when its revocation waited for that and is due.
  DriveItemRef take_closed(uint64_t ino);
  // Under `lock`: the inode is pending no earlier than 100 ms from now.
  void defer_revocation_locked(uint64_t ino);
  // Under `lock`: the item when its revocation is due, taken out of the pending set.
  DriveItemRef take_due_locked(uint64_t ino);
  // Under `lock`: every inode of the item table becomes pending.
  void mark_all_locked();
  // Under `lock`: forgets the folder's recorded name.
  void drop_folder_name_locked(uint64_t ino);

  kest::async::Clock& clock_;
};

}  // namespace kest_drive
