#include "ksfs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/crypto/blake3.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/files/atomic.h"
#include "base/files/read.h"
#include "jail/jail.h"
#include "ksfs/codes.h"
#include "ksfs/path.h"
#include "media.h"

namespace ksd::ksfs::files {

namespace {

using kest::files::Fd;

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Reads up to `limit` bytes and one more from the descriptor's current offset.
kest::Result<std::string> read_capped(int fd, uint64_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const size_t want = std::min<uint64_t>(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("read");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

kest::Result<struct stat> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kest::fail_errno("stat");
  return st;
}

// A regular file with more than one link is refused like any other kind.
kest::Result<void> single_link(const struct stat& st) {
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) return code("UNSUPPORTED_FILE_TYPE");
  return {};
}

kest::Result<std::string> read_open_file(int fd, uint64_t limit) {
  auto st = TRY(status(fd));
  TRY(single_link(st));
  std::string bytes = TRY(read_capped(fd, limit));
  if (bytes.size() > limit) return code("FILE_OPERATION_LIMIT");
  return bytes;
}

kest::Result<void> sync_fd(int fd) { return kest::files::sync(fd); }

}  // namespace

kest_media::Picture flatten_onto_white(const kest_media::Picture& rgba) {
  kest_media::Picture rgb{rgba.width, rgba.height, 3, {}};
  const size_t n = size_t{rgba.width} * rgba.height;
  rgb.pixels.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = rgba.pixels[i * 4 + 3];
    for (size_t c = 0; c < 3; ++c)
      rgb.pixels[i * 3 + c] = static_cast<uint8_t>((a * rgba.pixels[i * 4 + c] + (255 - a) * 255 + 127) / 255);
  }
  return rgb;
}

kest::Result<std::string> fitting_jpeg(const kest_media::Picture& flat) {
  const double largest = std::max(flat.width, flat.height);
  kest_media::Picture tried = flat;
  for (;;) {
    for (int quality : {85, 70}) {
      std::string jpeg = TRY(kest_media::encode_jpeg(tried, quality));
      if (jpeg.size() <= kMaxFileBytes) return jpeg;
    }
    if (tried.width == 1 && tried.height == 1) return code("FILE_OPERATION_LIMIT");
    const double factor = std::max(tried.width, tried.height) * 0.75 / largest;
    const uint32_t w = std::max<uint32_t>(1, static_cast<uint32_t>(flat.width * factor));
    const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(flat.height * factor));
    tried = kest_media::resample(flat, w, h);
  }
}

namespace {

// Creates `name` exclusively in the folder, fills it and syncs it.
kest::Result<void> create_filled(int folder, const std::string& name, std::string_view content, mode_t mode) {
  Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return kest::fail_errno("create " + name);
  if (::fchmod(file.get(), mode) != 0) return kest::fail_errno("set the mode of " + name);
  TRY(kest::files::write_all(
      file.get(), std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
  TRY(sync_fd(file.get()));
  return {};
}

// Writes `content` under the command's temporary name, then moves it into place:
// without replacing anything for a new file, over the old one for a replacement. The
// temporary name is removed on any failure.
kest::Result<void> write_in_place(int folder, const std::string& name, std::string_view command_id,
                                  std::string_view content, mode_t mode, bool replace) {
  const std::string temporary = ".ksd-" + std::string(command_id);
  auto written = [&]() -> kest::Result<void> {
    TRY(create_filled(folder, temporary, content, mode));
    if (replace) {
      if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        return kest::fail_errno("move " + temporary + " to " + name);
      return {};
    }
    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return kest::fail_errno("move " + temporary + " to " + name);
    // A file system without the no-replace rename: a new link fails on an existing
    // name just the same; the temporary name then goes.
    if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0)
      return kest::fail_errno("move " + temporary + " to " + name);
    if (::unlinkat(folder, temporary.c_str(), 0) != 0) return kest::fail_errno("remove " + temporary);
    return {};
  }();
  if (!written) (void)::unlinkat(folder, temporary.c_str(), 0);
  return written;
}

kest::Result<v1::WorkingTreeFileResult> write_file(int root_fd, std::string_view command_id,
                                                   const v1::WriteWorkingTreeFile& write) {
  if (write.content().size() > kMaxFileBytes) return code("FILE_OPERATION_LIMIT");
  auto [folder, name] = TRY(parent(root_fd, write.path()));
  if (write.expected_digest().empty()) {
    TRY(write_in_place(folder.get(), name, command_id, write.content(), 0600, false));
  } else {
    Fd current(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!current) return kest::fail_errno("open " + write.path());
    auto st = TRY(status(current.get()));
    if (!S_ISREG(st.st_mode)) return code("UNSUPPORTED_FILE_TYPE");
    const std::string old = TRY(read_open_file(current.get(), kMaxFileBytes));
    if (digest(old) != write.expected_digest()) return code("FILE_CONTENT_CHANGED");
    if (old != write.content())
      TRY(write_in_place(folder.get(), name, command_id, write.content(), st.st_mode & 07777, true));
  }
  TRY(sync_fd(folder.get()));
  v1::WorkingTreeFileResult result;
  result.set_content_digest(digest(write.content()));
  return result;
}

kest::Result<v1::WorkingTreeReadFile> read_one(int root_fd, const std::string& text) {
  v1::WorkingTreeReadFile answer;
  answer.set_path(text);
  auto [folder, name] = TRY(parent(root_fd, text));
  Fd entry(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!entry) return kest::fail_errno("open " + text);
  auto before = TRY(status(entry.get()));
  if (S_ISDIR(before.st_mode)) {
    auto entries = TRY(list_directory(entry.get()));
    answer.set_directory(true);
    for (auto& e : entries) *answer.add_entries() = std::move(e);
    return answer;
  }
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1) return code("UNSUPPORTED_FILE_TYPE");
  if (static_cast<uint64_t>(before.st_size) > kMaxBatchFileBytes) return code("FILE_OPERATION_LIMIT");
  std::string bytes = TRY(read_capped(entry.get(), kMaxBatchFileBytes));
  if (bytes.size() > kMaxBatchFileBytes) return code("FILE_OPERATION_LIMIT");
  auto after = TRY(status(entry.get()));
  if (after.st_size != before.st_size || nanoseconds(after.st_mtim) != nanoseconds(before.st_mtim) ||
      nanoseconds(after.st_ctim) != nanoseconds(before.st_ctim) ||
      bytes.size() != static_cast<uint64_t>(before.st_size))
    return code("FILE_CONTENT_CHANGED");
  answer.set_content_digest(digest(bytes));
  answer.set_size_bytes(bytes.size());
  answer.set_content(std::move(bytes));
  return answer;
}

kest::Result<v1::WorkingTreeFileResult> read_files(int root_fd, const v1::ReadWorkingTreeFiles& request) {
  if (request.paths_size() < 1 || static_cast<size_t>(request.paths_size()) > kMaxPaths)
    return code("FILE_OPERATION_LIMIT");
  std::set<std::string_view> seen;
  for (const auto& text : request.paths()) {
    TRY(safe_path(text));
    if (!seen.insert(text).second) return code("PATH_NOT_REPRESENTABLE");
  }
  v1::WorkingTreeFileResult result;
  for (const auto& text : request.paths()) {
    auto answer = read_one(root_fd, text);
    if (!answer) {
      std::string failure = file_error(answer.error());
      if (failure != "FILE_NOT_FOUND" && failure != "UNSUPPORTED_FILE_TYPE" && failure != "FILE_OPERATION_LIMIT" &&
          failure != "FILE_CONTENT_CHANGED")
        return kest::fail(std::move(answer).error());
      v1::WorkingTreeReadFile failed;
      failed.set_path(text);
      failed.set_error_code(std::move(failure));
      answer = std::move(failed);
    }
    *result.add_files() = std::move(*answer);
    if (result.ByteSizeLong() > kMaxBatchResultBytes) return code("FILE_OPERATION_LIMIT");
  }
  return result;
}

// Images are answered unscaled up to 262,144 bytes; larger ones are scaled down to a
// JPEG that fits 262,144 bytes, one at a time in the whole process.
kest::Result<v1::WorkingTreeFileResult> read_image(int root_fd, const std::string& text) {
  TRY(safe_path(text));
  Fd file = TRY(path::open_entry(root_fd, text, false));
  auto st = TRY(status(file.get()));
  TRY(single_link(st));
  if (static_cast<uint64_t>(st.st_size) > kMaxImageBytes) return code("FILE_OPERATION_LIMIT");
  std::string bytes = TRY(read_capped(file.get(), kMaxFileBytes));
  v1::WorkingTreeFileResult result;
  if (bytes.size() <= kMaxFileBytes) {
    result.set_content_digest(digest(bytes));
    result.set_content(std::move(bytes));
    return result;
  }
  const auto span = [](const std::string& b) {
    return std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };
  const char* media_type = nullptr;
  switch (kest_media::detect(span(bytes))) {
    case kest_media::Format::png: media_type = "image/png"; break;
    case kest_media::Format::jpeg: media_type = "image/jpeg"; break;
    case kest_media::Format::webp: media_type = "image/webp"; break;
    default: return code("UNSUPPORTED_IMAGE");
  }
  std::string rest = TRY(read_capped(file.get(), kMaxImageBytes - bytes.size()));
  if (bytes.size() + rest.size() > kMaxImageBytes) return code("FILE_OPERATION_LIMIT");
  bytes += rest;
  rest = std::string();

  std::lock_guard scaling(read_image_lock::SCALING);
  auto preview = kest_media::preview(span(bytes), kScaledImageSide);
  if (!preview) return code(kest_media::is_limit(preview.error()) ? "FILE_OPERATION_LIMIT" : "UNSUPPORTED_IMAGE");
  const kest_media::Picture flat = flatten_onto_white(preview->picture);
  std::string jpeg = TRY(fitting_jpeg(flat));

  result.set_content_digest(digest(jpeg));
  result.set_content(std::move(jpeg));
  v1::SourceImage& from = *result.mutable_scaled_from();
  from.set_media_type(media_type);
  from.set_size_bytes(static_cast<int64_t>(bytes.size()));
  const bool turned = preview->orientation > 4;
  from.set_width(static_cast<int32_t>(turned ? preview->source_height : preview->source_width));
  from.set_height(static_cast<int32_t>(turned ? preview->source_width : preview->source_height));
  return result;
}

}  // namespace

std::string digest(std::string_view bytes) { return "b3:" + kest::encoding::hex(kest::crypto::blake3(bytes)); }

kest::Result<void> safe_path(std::string_view text) {
  TRY(path::relative(text));
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (shell::jail::is_protected(part) && shell::jail::name_key(part) != ".kest")
      return code("PATH_NOT_REPRESENTABLE");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

kest::Result<std::pair<Fd, std::string>> parent(int root_fd, std::string_view text) {
  TRY(safe_path(text));
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    Fd copy(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return kest::fail_errno("duplicate the working root");
    return std::pair(std::move(copy), std::string(text));
  }
  Fd folder = TRY(path::open_entry(root_fd, text.substr(0, slash), true));
  return std::pair(std::move(folder), std::string(text.substr(slash + 1)));
}

kest::Result<std::string> read_file(int root_fd, std::string_view text) {
  Fd file = TRY(path::open_entry(root_fd, text, false));
  return read_open_file(file.get(), kMaxFileBytes);
}

kest::Result<std::vector<v1::WorkingTreeDirectoryEntry>> list_directory(int folder_fd) {
  // A stream of its own, so the caller's descriptor and offset stay as they were.
  Fd own(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return kest::fail_errno("open the folder");
  DIR* stream = ::fdopendir(own.get());
  if (!stream) return kest::fail_errno("read the folder");
  own.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};
  const int dir_fd = ::dirfd(stream);
  std::vector<v1::WorkingTreeDirectoryEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(stream);
    if (!e) {
      if (errno != 0) return kest::fail_errno("read the folder");
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!kest::encoding::is_utf8(name)) return kest::fail("a name in the folder is not UTF-8");
    TRY(path::relative(name));
    if (entries.size() >= kMaxEntries) return code("FILE_OPERATION_LIMIT");
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing; ask the entry itself.
      struct stat st {};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return kest::fail_errno("stat an entry");
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) return code("UNSUPPORTED_FILE_TYPE");
    Fd entry = TRY(path::open_entry(dir_fd, name, type == DT_DIR));
    auto st = TRY(status(entry.get()));
    TRY(single_link(st));
    v1::WorkingTreeDirectoryEntry& out = entries.emplace_back();
    out.set_name(std::string(name));
    out.set_directory(type == DT_DIR);
    out.set_size_bytes(type == DT_DIR ? 0 : st.st_size);
    out.set_mtime_ns(nanoseconds(st.st_mtim));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return entries;
}

kest::Result<v1::WorkingTreeFileResult> apply(int root_fd, std::string_view command_id,
                                              const v1::WorkingTreeFileOperation& operation) {
  using Op = v1::WorkingTreeFileOperation;
  switch (operation.action_case()) {
    case Op::kReadFile: {
      TRY(safe_path(operation.read_file()));
      std::string bytes = TRY(read_file(root_fd, operation.read_file()));
      v1::WorkingTreeFileResult result;
      result.set_content_digest(digest(bytes));
      result.set_content(std::move(bytes));
      return result;
    }
    case Op::kWriteFile:
      // The command id names a temporary file beside the target: one component only.
      if (command_id.empty() || command_id.find('/') != std::string_view::npos) return code("INVALID_COMMAND");
      return write_file(root_fd, command_id, operation.write_file());
    case Op::kListDirectory: {
      Fd folder;
      if (operation.list_directory().empty()) {
        folder.reset(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
        if (!folder) return kest::fail_errno("duplicate the working root");
      } else {
        TRY(safe_path(operation.list_directory()));
        folder = TRY(path::open_entry(root_fd, operation.list_directory(), true));
      }
      auto entries = TRY(list_directory(folder.get()));
      v1::WorkingTreeFileResult result;
      for (auto& e : entries) *result.add_entries() = std::move(e);
      return result;
    }
    case Op::kCreateDirectory: {
      auto [folder, name] = TRY(parent(root_fd, operation.create_directory()));
      if (::mkdirat(folder.get(), name.c_str(), 0700) != 0) return kest::fail_errno("create " + name);
      TRY(sync_fd(folder.get()));
      return v1::WorkingTreeFileResult();
    }
    case Op::kReadFiles:
      return read_files(root_fd, operation.read_files());
    case Op::kReadImage:
      return read_image(root_fd, operation.read_image());
    case Op::kMakePreview:
      return code("INVALID_COMMAND");
    default:
      return kest::fail("MISSING_ACTION");
  }
}

std::string file_error(const kest::Error& error) {
  switch (error.sys_errno()) {
    case ENOENT:
      return "FILE_NOT_FOUND";
    case EEXIST:
      return "PATH_COLLISION";
    case ENOTDIR:
    case ELOOP:
      return "UNSUPPORTED_FILE_TYPE";
    default:
      return error_code(error);
  }
}

kest::expected<v1::WorkingTreeFileResult, std::string> apply_in_place(const std::filesystem::path& root,
                                                                      std::string_view command_id,
                                                                      const v1::WorkingTreeFileOperation& operation) {
  auto root_fd = path::open_root(root);
  if (!root_fd) return kest::unexpected<std::string>(file_error(root_fd.error()));
  auto result = apply(root_fd->get(), command_id, operation);
  if (!result) return kest::unexpected<std::string>(file_error(result.error()));
  return std::move(*result);
}

}  // namespace ksd::ksfs::files
