/*
 * Unpacks a conda package into the folder behind a descriptor. A .tar.bz2 is read as one tar,
 * while a .conda is a zip whose info and pkg members are zstd tars, decompressed straight from the
 * zip without temporary files. Both routes meet in extract_all, which hands each entry to
 * extract_entry for writing through the beneath_write functions. The first failure ends the work
 * and leaves in place what was already written.
 */
#include "extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "base/files/atomic.h"
#include "base/files/beneath.h"
#include "beneath_write.h"

namespace kest_conda {
namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// The reason belongs to the archive and may be null; it is copied into the message here, so
// callers can return this while their ArchivePtr frees the archive.
kest::unexpected<kest::Error> archive_failure(archive* a, const std::string& what) {
  const char* why = archive_error_string(a);
  return kest::fail(what + ": " + (why ? why : "archive error"));
}

// A tar reader with only the filters a conda package uses.
ArchivePtr tar_reader(bool zstd) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(a.get());
  if (zstd)
    archive_read_support_filter_zstd(a.get());
  else
    archive_read_support_filter_bzip2(a.get());
  return a;
}

// Copies the data of the current entry, which must happen before the next header is read. Blocks
// carry their own offsets, so a sparse file can have gaps between them.
kest::Result<void> write_data(archive* a, int fd, const std::string& path) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  off_t end = 0;
  while (true) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return archive_failure(a, "read " + path);
    // With one block ending at 4096 and the next at offset 8192, the seek leaves a hole of 4096
    // bytes that reads as zeros.
    if (offset != end && ::lseek(fd, offset, SEEK_SET) < 0) return kest::fail_errno("seek in " + path);
    TRY(kest::files::write_all(fd, {static_cast<const uint8_t*>(block), size}));
    end = static_cast<off_t>(offset + static_cast<la_int64_t>(size));
  }
  return {};
}

kest::Result<void> extract_entry(archive* a, archive_entry* e, int into) {
  const char* raw = archive_entry_pathname(e);
  std::string name = TRY(package_path(raw ? raw : ""));
  // A hard link is recognised by having a target name, so it is handled before the file type is
  // looked at.
  if (const char* hard = archive_entry_hardlink(e)) {
    // The target is a path from the package root, not from the link's own folder, and gets the
    // same check as the entry's name. It must already be unpacked, or linkat fails.
    std::string target = TRY(package_path(hard));
    auto [from_dir, from_name] = TRY(parent_beneath(into, target));
    auto [to_dir, to_name] = TRY(parent_beneath(into, name));
    ::unlinkat(to_dir.get(), to_name.c_str(), 0);
    // The result of the unlink above is not needed: a missing entry is fine, and one that could
    // not be removed makes this call fail with EEXIST. Without AT_SYMLINK_FOLLOW, a target that is
    // itself a symbolic link is linked as it is.
    if (::linkat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), 0) != 0)
      return kest::fail_errno("link " + name + " to " + target);
    return {};
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      return make_directory_beneath(into, name);
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      // A missing target becomes an empty one, which symlink_beneath refuses.
      return symlink_beneath(into, name, target ? target : "");
    }
    case AE_IFREG: {
      // Only two modes are ever set: 0700 becomes 0755 and 0640 becomes 0644. Set-user-ID bits and
      // group write are dropped.
      mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
      auto fd = TRY(create_file_beneath(into, name, mode));
      TRY(write_data(a, fd.get(), name));
      // A file ending in a hole keeps its length.
      if (archive_entry_size_is_set(e) && ::ftruncate(fd.get(), archive_entry_size(e)) != 0)
        return kest::fail_errno("size " + name);
      return {};
    }
    default:
      // Devices, pipes and sockets fail the whole extraction; they are not skipped.
      return kest::fail("the package holds " + name + ", which is not a file, folder or link");
  }
}

// Every entry of an opened tar reader.
kest::Result<void> extract_all(archive* a, int into, const std::string& what) {
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    // A warning still leaves a usable entry, so it is accepted here, whereas write_data takes
    // anything but ARCHIVE_OK as a failure.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_failure(a, "read " + what);
    TRY(extract_entry(a, e, into));
  }
}

// Feeds an inner tar from the current member of the outer zip.
struct Inner {
  // Borrowed: the zip reader must outlive this and stay on the same member while the inner tar is
  // being read.
  archive* outer;
  char buffer[64 * 1024];
  static la_ssize_t read(archive*, void* self, const void** out) {
    auto* in = static_cast<Inner*>(self);
    *out = in->buffer;
    // The count goes straight back to the inner reader: 0 at the end of the member ends its input,
    // and a negative value reports a failure of the outer read.
    return archive_read_data(in->outer, in->buffer, sizeof in->buffer);
  }
};

kest::Result<void> extract_conda(const std::filesystem::path& file, int into) {
  ArchivePtr zip(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(zip.get());
  if (archive_read_open_filename(zip.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
    return archive_failure(zip.get(), "open " + file.filename().string());
  bool info = false, pkg = false;
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(zip.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_failure(zip.get(), "read " + file.filename().string());
    std::string member = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    bool is_info = member.starts_with("info-"), is_pkg = member.starts_with("pkg-");
    // Only top-level members such as "info-x.tar.zst" or "pkg-x.tar.zst" are unpacked; others are
    // passed over without an error.
    if (!member.ends_with(".tar.zst") || (!is_info && !is_pkg) || member.find('/') != std::string::npos) continue;
    // Declared before the tar reader, so it is destroyed after it: the reader holds a pointer to
    // this object and its buffer.
    auto inner = std::make_unique<Inner>();
    inner->outer = zip.get();
    ArchivePtr tar = tar_reader(true);
    if (archive_read_open(tar.get(), inner.get(), nullptr, &Inner::read, nullptr) != ARCHIVE_OK)
      return archive_failure(tar.get(), "open " + member);
    // Runs the inner tar to its end before the loop asks the zip for its next header, which would
    // move the shared reader off this member.
    TRY(extract_all(tar.get(), into, member));
    (is_info ? info : pkg) = true;
  }
  // Known only once the whole zip has been read, as the two members may come in either order; by
  // then the other one may already be unpacked.
  if (!info) return kest::fail(file.filename().string() + " holds no info member");
  if (!pkg) return kest::fail(file.filename().string() + " holds no package member");
  return {};
}

}  // namespace

// The format is chosen by the file name alone, and the suffix is case-sensitive.
kest::Result<void> extract(const std::filesystem::path& archive_file, int into) {
  std::string fn = archive_file.filename().string();
  if (fn.ends_with(".conda")) return extract_conda(archive_file, into);
  if (!fn.ends_with(".tar.bz2")) return kest::fail("unknown package format: " + fn);
  ArchivePtr tar = tar_reader(false);
  if (archive_read_open_filename(tar.get(), archive_file.c_str(), 64 * 1024) != ARCHIVE_OK)
    return archive_failure(tar.get(), "open " + fn);
  return extract_all(tar.get(), into, fn);
}

}  // namespace kest_conda
