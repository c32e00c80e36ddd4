// File data: reads into the host's buffer, writes to the engine's working copy, and the
// final close that has the engine capture a file's writes.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drive_volume.h"

namespace kest_drive {

std::optional<std::string> DriveVolume::shown_contents_version(const fskit::ItemRef& item) const {
  auto d = drive_item(item);
  if (!d || d->ino == icon_ino || d->kind == KSFS_KIND_DIRECTORY || d->kind == KSFS_KIND_SYMLINK) return std::nullopt;
  // Only the shown size and time, turned into no attributes: no attribute_order, so that an
  // open does not wait for the lookups and attribute reads that hold it.
  auto shown = backend->shown_contents(d->ino);
  if (!shown) return std::nullopt;
  return std::to_string(shown->first) + ":" + std::to_string(shown->second);
}

void DriveVolume::read_bytes(fskit::ItemRef item, int64_t offset, int64_t length, std::span<char> buffer,
                             Reply<Transfer> reply) {
  auto d = drive_item(item);
  if (!d) return reply(kest::unexpected(ENOENT));
  if (offset < 0 || length < 0) return reply(kest::unexpected(EINVAL));
  // The count is what was copied: a short read (the end of the file) answers short, so
  // that a size the kernel holds from before never turns into zeros read as data.
  auto copy = [buffer](std::string_view bytes) -> Answer<uint64_t> {
    if (buffer.size() < bytes.size()) return kest::unexpected(EIO);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    return bytes.size();
  };
  if (d->ino == icon_ino) {
    size_t start = std::min<uint64_t>(static_cast<uint64_t>(offset), icon.size());
    size_t count = std::min<uint64_t>(icon.size() - start, static_cast<uint64_t>(length));
    auto copied = copy(std::string_view(icon).substr(start, count));
    if (!copied) return reply(kest::unexpected(copied.error()));
    return reply(Transfer{d->ino, *copied});
  }
  // Slices of chunks already verified are answered here, on the host's thread.
  if (static_cast<uint64_t>(length) <= buffer.size()) {
    size_t count = 0;
    if (ksfs_read_cached(backend->pointer(), d->ino, static_cast<uint64_t>(offset),
                         reinterpret_cast<uint8_t*>(buffer.data()), static_cast<size_t>(length), &count) == 0)
      return reply(Transfer{d->ino, std::min<uint64_t>(count, static_cast<uint64_t>(length))});
  }
  on_engine([this, ino = d->ino, offset, length, buffer, copy, reply = std::move(reply)] {
    if (static_cast<uint64_t>(length) <= buffer.size()) {
      // Straight into the host's buffer: no copy on the way.
      size_t count = 0;
      auto status = engine_status(ksfs_read(backend->pointer(), ino, static_cast<uint64_t>(offset),
                                            reinterpret_cast<uint8_t*>(buffer.data()), static_cast<size_t>(length),
                                            &count));
      if (!status) return reply(kest::unexpected(status.error()));
      return reply(Transfer{ino, std::min<uint64_t>(count, static_cast<uint64_t>(length))});
    }
    auto bytes = backend->read(ino, static_cast<uint64_t>(offset), static_cast<size_t>(length));
    if (!bytes) return reply(kest::unexpected(bytes.error()));
    auto copied = copy(*bytes);
    if (!copied) return reply(kest::unexpected(copied.error()));
    reply(Transfer{ino, *copied});
  });
}

std::optional<fskit::HeldBytes> DriveVolume::held_file_bytes(const fskit::ItemRef& item, uint64_t offset,
                                                             uint64_t length) const {
  const uint64_t since = uptime_ns();
  auto d = drive_item(item);
  if (!d || d->ino == icon_ino || offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  KsfsView* view = nullptr;
  if (ksfs_view_cached(backend->pointer(), d->ino, offset, static_cast<size_t>(length), &view) != 0) return std::nullopt;
  std::shared_ptr<KsfsView> keep(view, ksfs_view_release);
  size_t count = 0;
  const KsfsSlice* slices = ksfs_view_slices(view, &count);
  fskit::HeldBytes held;
  held.slices.reserve(count);
  for (size_t i = 0; i < count; ++i)
    held.slices.emplace_back(reinterpret_cast<const char*>(slices[i].data), slices[i].len);
  held.keep = std::move(keep);
  took("read", since);
  return held;
}

void DriveVolume::write_bytes(std::string data, fskit::ItemRef item, int64_t offset, Reply<Transfer> reply) {
  auto d = drive_item(item);
  if (!d) return reply(kest::unexpected(ENOENT));
  if (d->ino == icon_ino || read_only) return reply(kest::unexpected(EROFS));
  if (offset < 0) return reply(kest::unexpected(EINVAL));
  on_engine([this, ino = d->ino, offset, data = std::move(data), reply = std::move(reply)] {
    uint64_t start = uptime_ns();
    auto written = backend->write(ino, static_cast<uint64_t>(offset), data);
    if (!written) return reply(kest::unexpected(written.error()));
    {
      std::lock_guard g(lock);
      ++writes;
      written_bytes += *written;
      write_nanoseconds += uptime_ns() - start;
    }
    reply(Transfer{ino, static_cast<uint64_t>(*written)});
  });
}

void DriveVolume::close_handle(uint64_t ino, std::function<void()> done) {
  on_engine_here([this, ino, done = std::move(done)] {
    auto closed_now = backend->close(ino);
    if (!closed_now) {
      {
        std::lock_guard g(lock);
        if (!close_error) close_error = closed_now.error();
      }
      log(LogLevel::error, log_text("Local capture failed on final close: %s", std::strerror(closed_now.error())));
    }
    done();
  });
}

}  // namespace kest_drive
