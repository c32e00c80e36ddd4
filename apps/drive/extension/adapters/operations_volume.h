// OperationsVolume: the drive volume in the older operation form (no context, loose
// values in each reply). It checks the host's arguments, runs the DriveVolume operation
// that does the work and replies, timing every reply. It never asks the kernel to drop
// what it caches; instead it remembers where each item was last shown (its place), which
// files are open and which changed remotely, asks for repair refreshes of places whose
// name or size may be stale, and takes the host tool's announced size refresh of a file
// ("com.kest.refresh" set on its folder, then a truncation to the announced size) as a
// refresh of the file rather than a change.
//
// The operations run on the host's threads; every reply is called once, from any thread.
// Its state is guarded by DriveVolume::lock (the truncate gate by its own), never held
// across an engine call, a wait or a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/encoding/uuid.h"
#include "drive_volume.h"
#include "platform/fskit/volume.h"
#include "truncate_gate.h"

namespace kest_drive {

// The name of the folder attribute through which the host announces a size refresh.
inline constexpr std::string_view refresh_attribute_name = "com.kest.refresh";

class OperationsVolume final : public DriveVolume, public fskit::PlainVolume {
 public:
  // A folder inode and a name in it. Names are equal when canonically equivalent (the
  // same characters composed or decomposed); no case folding.
  class Place {
   public:
    Place() = default;
    Place(uint64_t parent, std::string name);
    uint64_t parent = 0;
    // The name as the host gave it.
    std::string name;
    friend bool operator==(const Place& a, const Place& b) { return a.parent == b.parent && a.key_ == b.key_; }
    size_t hash() const noexcept;

   private:
    std::string key_;  // the name composed
  };
  struct PlaceHash {
    size_t operator()(const Place& p) const noexcept { return p.hash(); }
  };
  // An accepted size-refresh announcement of a file.
  struct Announcement {
    uint64_t size = 0;
    // The repair request it answers.
    kest::encoding::Uuid request;
    // Nothing has changed the file since.
    bool current = true;
  };

  explicit OperationsVolume(Setup setup);
  ~OperationsVolume() override;

  // Volume-wide answers and the lifecycle, as the drive volume gives them; this form never
  // asks for a read-only mount and refuses changes itself.
  bool kernel_read_only() const override { return false; }
  uint32_t maximum_name_length() const override { return DriveVolume::maximum_name_length(); }
  uint64_t maximum_xattr_size() const override { return DriveVolume::maximum_xattr_size(); }
  uint64_t maximum_file_size() const override { return DriveVolume::maximum_file_size(); }
  bool restricts_ownership_changes() const override { return DriveVolume::restricts_ownership_changes(); }
  fskit::Capabilities capabilities() const override { return supported_volume_capabilities(); }
  fskit::Statistics statistics() override { return volume_statistics(); }
  void mount(ErrorReply reply) override { DriveVolume::mount(std::move(reply)); }
  void unmount(std::function<void()> reply) override { DriveVolume::unmount(std::move(reply)); }
  void synchronize(uint32_t flags, ErrorReply reply) override { DriveVolume::synchronize(flags, std::move(reply)); }
  void deactivate(fskit::DeactivateOptions options, ErrorReply reply) override {
    DriveVolume::deactivate(options, std::move(reply));
  }
  void reclaim(fskit::ItemRef item, ErrorReply reply) override { DriveVolume::reclaim(std::move(item), std::move(reply)); }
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
  void activate(fskit::ItemReply reply) override;
  void lookup(const fskit::FileName& name, fskit::ItemRef directory, fskit::NamedReply reply) override;
  void get_attributes(const fskit::GetAttributesRequest& request, fskit::ItemRef item,
                      fskit::AttributesReply reply) override;
  void set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item, fskit::AttributesReply reply) override;
  void enumerate(fskit::ItemRef directory, fskit::DirectoryCookie cookie, fskit::DirectoryVerifier verifier,
                 const fskit::GetAttributesRequest* attributes, fskit::DirectoryEntryPacker& packer,
                 std::function<void(fskit::DirectoryVerifier verifier, int error)> reply) override;
  void read(fskit::ItemRef item, uint64_t offset, uint64_t length, std::span<char> buffer,
            fskit::CountReply reply) override;
  void write(std::string contents, fskit::ItemRef item, uint64_t offset, fskit::CountReply reply) override;
  void open(fskit::ItemRef item, uint32_t modes, ErrorReply reply) override;
  void close(fskit::ItemRef item, uint32_t kept_modes, ErrorReply reply) override;
  void create(const fskit::FileName& name, fskit::ItemType type, fskit::ItemRef directory,
              fskit::SetAttributesRequest attributes, fskit::NamedReply reply) override;
  void create_symbolic_link(const fskit::FileName& name, fskit::ItemRef directory,
                            fskit::SetAttributesRequest attributes, const fskit::FileName& contents,
                            fskit::NamedReply reply) override;
  void create_link(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory,
                   std::function<void(std::optional<fskit::FileName> name, int error)> reply) override;
  void read_symbolic_link(fskit::ItemRef item,
                          std::function<void(std::optional<fskit::FileName> contents, int error)> reply) override;
  void rename(fskit::ItemRef item, fskit::ItemRef source_directory, const fskit::FileName& source_name,
              const fskit::FileName& destination_name, fskit::ItemRef destination_directory,
              fskit::ItemRef over_item,
              std::function<void(std::optional<fskit::FileName> name, int error)> reply) override;
  void remove(fskit::ItemRef item, const fskit::FileName& name, fskit::ItemRef directory, ErrorReply reply) override;
  void get_xattr(const fskit::FileName& name, fskit::ItemRef item,
                 std::function<void(std::optional<std::string> value, int error)> reply) override;
  void set_xattr(const fskit::FileName& name, std::optional<std::string> value, fskit::ItemRef item,
                 fskit::SetXattrPolicy policy, ErrorReply reply) override;
  void list_xattrs(fskit::ItemRef item,
                   std::function<void(std::optional<std::vector<fskit::FileName>> names, int error)> reply) override;

  // Hooks of the drive volume.
  void naming(uint64_t ino, uint64_t parent, const std::string& name) override;
  Answer<void> forget(const DriveItemRef& item) override;
  void remote_changes(const std::vector<EngineMount::Change>& changes) override;

  // A size-refresh announcement set on folder `folder`: "<size>:<name>". 0 when accepted;
  // EINVAL for a bad text, ESTALE when no outstanding size refresh of that size names the
  // file, ENOENT when the kernel was not shown the file under that name, EBUSY when the
  // file is open. Runs on the metadata queue.
  int announce(const std::optional<std::string>& value, uint64_t folder);

  // The state, under `lock`.
  // Where each inode was last shown, and the reverse; exact inverses.
  std::unordered_map<uint64_t, Place> places;
  std::unordered_map<Place, uint64_t, PlaceHash> placed;
  // Files opened in the engine through this volume and not yet finally closed.
  std::unordered_set<uint64_t> opened;
  // Files that changed remotely (or were announced) while open: their final close asks
  // for a size refresh.
  std::unordered_set<uint64_t> changed_while_open;
  std::unordered_map<uint64_t, Announcement> announced;
  // Files that changed remotely and are owed a size refresh.
  std::unordered_set<uint64_t> owed;
  TruncateGate truncates;

 private:
  // Under `lock`: sets the inode's place, or drops it.
  void place_locked(uint64_t ino, std::optional<Place> place);
  // Under `lock`: drops the inode's place only while that place still names it.
  void displace_locked(uint64_t ino, const Place& place);
  // The refresh truncation of an announced file (the size is not changed).
  void refresh_truncation(uint64_t ino, fskit::AttributesReply reply);
  void ordinary_set_attributes(fskit::SetAttributesRequest request, fskit::ItemRef item, fskit::AttributesReply reply);
};

}  // namespace kest_drive
