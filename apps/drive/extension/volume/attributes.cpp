// Attributes as the kernel is shown them, and extended attributes: the root's two made
// by the volume, every other name carried to the engine.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drive_resource.h"
#include "drive_volume.h"

namespace kest_drive {

namespace {

// 32 bytes of Finder information: only the has-custom-icon flag (0x0400, big-endian at 8).
std::string finder_info() {
  // Every byte but the flag stays zero, so bytes 8 and 9 read 04 00.
  std::string bytes(32, '\0');
  bytes[8] = 0x04;
  return bytes;
}

}  // namespace

// Pure conversion from the engine's record. It takes no lock itself; the callers below hold
// attribute_order around both the read and this call.
fskit::ItemAttributes DriveVolume::attributes(const KsfsAttr& a) const {
  fskit::ItemAttributes out;
  out.valid = fskit::attribute_type | fskit::attribute_mode | fskit::attribute_link_count | fskit::attribute_uid |
              fskit::attribute_gid | fskit::attribute_flags | fskit::attribute_size | fskit::attribute_alloc_size |
              fskit::attribute_file_id | fskit::attribute_parent_id | fskit::attribute_access_time |
              fskit::attribute_modify_time | fskit::attribute_change_time | fskit::attribute_birth_time |
              fskit::attribute_inhibit_kernel_offloaded_io;
  out.type = a.kind == KSFS_KIND_DIRECTORY ? fskit::ItemType::directory
             : a.kind == KSFS_KIND_SYMLINK ? fskit::ItemType::symlink
                                           : fskit::ItemType::file;
  out.mode = a.mode;
  // Only the root loses its write bits: 0755 is shown as 0555. Other items keep the engine's mode.
  if (kernel_read_only() && a.ino == root->ino) out.mode = a.mode & 0555;
  out.file_id = a.file_id;
  out.parent_id = a.parent_id;
  out.size = a.size;
  // The allocated size simply repeats the logical size, and the link count is 1 for folders too.
  out.alloc_size = a.size;
  out.link_count = 1;
  out.flags = a.ino == icon_ino ? fskit::flag_hidden : 0;
  out.inhibit_kernel_offloaded_io = true;
  out.uid = getuid();
  out.gid = getgid();
  // Nanoseconds are split into seconds and remainder: 1'500'000'000 becomes 1 s and 500'000'000
  // ns. The other three times copy this one.
  out.modify_time.tv_sec = static_cast<time_t>(a.mtime_ns / 1'000'000'000);
  out.modify_time.tv_nsec = static_cast<long>(a.mtime_ns % 1'000'000'000);
  out.change_time = out.access_time = out.birth_time = out.modify_time;
  return out;
}

DriveVolume::Answer<KsfsAttr> DriveVolume::item_attributes(uint64_t ino) const {
  // The icon's attributes are derived from the root's, so the engine is never asked for icon_ino
  // here, and a failure to read the root fails the icon as well.
  if (ino == icon_ino) {
    auto root_attributes = backend->attributes(root->ino);
    if (!root_attributes) return kest::unexpected(root_attributes.error());
    return icon_attributes(*root_attributes);
  }
  auto a = backend->attributes(ino);
  if (!a) return kest::unexpected(a.error());
  return *a;
}

DriveVolume::Answer<fskit::ItemAttributes> DriveVolume::mutation_attributes(uint64_t ino) {
  std::unique_lock g(attribute_order);
  auto a = item_attributes(ino);
  if (!a) {
    // Released before logging, so that a slow log sink does not hold up other attribute reads.
    g.unlock();
    log(LogLevel::error, log_text("Drive completed mutation metadata failed ino=%llu error=%s",
                                  static_cast<unsigned long long>(ino), std::strerror(a.error())));
    // The engine's own error goes to the log only. The caller gets EIO, since passing on something
    // like ENOENT could read as if the change itself had failed.
    return kest::unexpected(EIO);
  }
  return attributes(*a);
}

void DriveVolume::attributes(fskit::ItemRef item, Reply<fskit::ItemAttributes> reply) {
  auto d = drive_item(item);
  if (!d) return reply(kest::unexpected(ENOENT));
  on_metadata_here([this, d, reply = std::move(reply)] {
    Answer<fskit::ItemAttributes> answer;
    {
      // Covers the read and the conversion but ends before the reply, so the reply's code runs
      // without this lock.
      std::lock_guard g(attribute_order);
      auto a = item_attributes(d->ino);
      if (a) answer = attributes(*a);
      else answer = kest::unexpected(a.error());
    }
    reply(std::move(answer));
  });
}

void DriveVolume::xattr(const fskit::FileName& name, fskit::ItemRef item, Reply<std::string> reply) {
  auto d = drive_item(item);
  auto text = name.string();
  // The icon has no extended attributes: reading one gives ENODATA, listing gives an empty list
  // and setting gives EPERM.
  if (!d || d->ino == icon_ino || !text) return reply(kest::unexpected(ENODATA));
  if (d == root && *text == repair_epoch_name) {
    kest::encoding::Uuid epoch;
    {
      std::lock_guard g(lock);
      // Copied under the lock and formatted outside it, so the reply never runs with the lock
      // held.
      epoch = repair_epoch;
    }
    return reply(upper(epoch));
  }
  if (d == root && *text == finder_info_name) return reply(finder_info());
  // The engine's read of an extended attribute never waits: on the host's thread.
  on_engine_here([this, ino = d->ino, text = std::move(*text), reply = std::move(reply)] {
    auto value = backend->xattr(ino, text);
    if (!value) return reply(kest::unexpected(value.error()));
    reply(std::move(*value));
  });
}

void DriveVolume::set_xattr(const fskit::FileName& name, std::optional<std::string> value, fskit::ItemRef item,
                            fskit::SetXattrPolicy policy, ErrorReply reply) {
  // Tested first, so a read-only volume answers EROFS even for an unknown item or a bad name.
  if (read_only) return reply(EROFS);
  auto d = drive_item(item);
  auto text = name.string();
  if (!d || !text) return reply(EINVAL);
  if (d->ino == icon_ino) return reply(EPERM);
  // Both names are made up by xattr() and never read from the engine for the root, so a stored
  // value would not be seen.
  if (d == root && (*text == finder_info_name || *text == repair_epoch_name)) return reply(EPERM);
  auto raw = static_cast<uint32_t>(policy);
  // Policies 1 to 3 pass through unchanged and any other value becomes 0: 2 stays 2, 7 turns into
  // 0.
  int32_t how = raw >= 1 && raw <= 3 ? static_cast<int32_t>(raw) : 0;
  // A missing value travels as an empty string, so the engine can tell the two apart only by
  // `how`.
  on_engine([this, ino = d->ino, text = std::move(*text), value = std::move(value).value_or(std::string()), how,
             reply = std::move(reply)] {
    auto set = backend->set_xattr(ino, text, value, how);
    reply(set ? 0 : set.error());
  });
}

void DriveVolume::xattr_names(fskit::ItemRef item, Reply<std::vector<fskit::FileName>> reply) {
  auto d = drive_item(item);
  if (!d || d->ino == icon_ino) return reply(std::vector<fskit::FileName>());
  on_engine_here([this, d, reply = std::move(reply)] {
    auto names = backend->xattr_names(d->ino);
    if (!names) return reply(kest::unexpected(names.error()));
    std::vector<fskit::FileName> out;
    for (auto& n : *names) out.emplace_back(std::move(n));
    // These two must match the names xattr() answers for the root. They are added only after the
    // engine's list has succeeded.
    if (d == root) {
      out.emplace_back(std::string(finder_info_name));
      out.emplace_back(std::string(repair_epoch_name));
    }
    reply(std::move(out));
  });
}

}  // namespace kest_drive
