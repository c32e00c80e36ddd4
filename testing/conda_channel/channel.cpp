/*
 * Builds conda packages in memory and lays them out on disk as a channel. A Package becomes a list
 * of Members, a Writer packs these through libarchive into a string, and `build_archive` picks the
 * layout for the format. `Channel::add` writes that string to its subdir and keeps an entry with
 * its hashes; `Channel::publish` turns the kept entries into index files. A package is therefore
 * missing from the index until `publish` runs after its `add`.
 */
#include "channel.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/atomic.h"

namespace conda_channel {
namespace {

using kest::json::Json;

// One archive entry. `content` is the target when `link` is set and is ignored for a fifo; `mode`
// applies to regular files alone, and `fifo` wins if both flags are set.
struct Member {
  std::string path;
  std::string content;
  unsigned mode;
  bool link;
  bool fifo = false;
};

// An archive written into a string.
class Writer {
 public:
  enum class Kind { TarBz2, TarZstd, ZipStored };
  explicit Writer(Kind kind) : a_(archive_write_new()) {
    switch (kind) {
      case Kind::TarBz2:
        archive_write_set_format_pax_restricted(a_);
        archive_write_add_filter_bzip2(a_);
        break;
      case Kind::TarZstd:
        archive_write_set_format_pax_restricted(a_);
        archive_write_add_filter_zstd(a_);
        break;
      case Kind::ZipStored:
        archive_write_set_format_zip(a_);
        // The tars placed inside a .conda are already zstd-compressed, so the zip stores its
        // members as they are.
        archive_write_set_options(a_, "zip:compression=store");
        break;
    }
    // No padding to a full block: the compressed stream ends where it ends.
    archive_write_set_bytes_in_last_block(a_, 1);
    // libarchive keeps `this` for the callback, so a Writer must stay where it was built and must
    // not be copied; the code here holds it as a local.
    archive_write_open(a_, this, nullptr, &Writer::write_cb, nullptr);
  }
  // Freeing an archive that was not closed closes it first, which may still call `write_cb`;
  // `out_` is alive until this body ends.
  ~Writer() { archive_write_free(a_); }

  kest::Result<void> add(const Member& m) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), m.path.c_str());
    // A fixed time keeps the archive's bytes, and so its hashes, from depending on when it was
    // built.
    archive_entry_set_mtime(e.get(), 1'700'000'000, 0);
    if (m.fifo) {
      archive_entry_set_filetype(e.get(), AE_IFIFO);
      archive_entry_set_perm(e.get(), 0644);
      archive_entry_set_size(e.get(), 0);
    } else if (m.link) {
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_perm(e.get(), 0777);
      archive_entry_set_symlink(e.get(), m.content.c_str());
      archive_entry_set_size(e.get(), 0);
    } else {
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_perm(e.get(), m.mode);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size()));
    }
    // Warnings count as failures too, since anything but ARCHIVE_OK is refused.
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return fail("write header " + m.path);
    // Links and pipes were declared with size 0 and an empty file has nothing to write. A short
    // write is an error, because the header already promised the full size.
    if (!m.link && !m.fifo && !m.content.empty() &&
        archive_write_data(a_, m.content.data(), m.content.size()) !=
            static_cast<la_ssize_t>(m.content.size()))
      return fail("write " + m.path);
    return {};
  }
  // Closing flushes what the filter still holds into `out_`, so the string is complete only
  // afterwards. Call it once, after the last `add`.
  kest::Result<std::string> finish() {
    if (archive_write_close(a_) != ARCHIVE_OK) return fail("close archive");
    return std::move(out_);
  }

 private:
  kest::unexpected<kest::Error> fail(const std::string& what) {
    const char* why = archive_error_string(a_);
    return kest::fail(what + ": " + (why ? why : "archive error"));
  }
  static la_ssize_t write_cb(archive*, void* self, const void* buf, size_t n) {
    static_cast<Writer*>(self)->out_.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  archive* a_;
  std::string out_;
};

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Receives the length actually used: 16 bytes for MD5, which gives 32 hex digits from the larger
  // buffer.
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  return kest::encoding::hex(std::span<const uint8_t>(digest, len));
}

std::string sha256_hex(std::string_view bytes) {
  auto d = kest::crypto::sha256(bytes);
  return kest::encoding::hex(std::span<const uint8_t>(d.data(), d.size()));
}

// Name "tool", version "1.0" and build "0" give "tool-1.0-0". The file name and the tars inside a
// .conda share this stem.
std::string stem(const Package& p) { return p.name + "-" + p.version + "-" + p.build; }

// Feeds both info/index.json in the archive and the channel's repodata entry, so the two agree on
// these fields.
Json index_json(const Package& p) {
  Json index = Json::object();
  index["build"] = p.build;
  index["build_number"] = p.build_number;
  index["constrains"] = p.constrains;
  index["depends"] = p.depends;
  index["name"] = p.name;
  index["subdir"] = p.subdir;
  index["timestamp"] = p.timestamp_ms;
  index["version"] = p.version;
  // Copied last, so an extra field replaces a standard one of the same name.
  for (auto it = p.extra.begin(); it != p.extra.end(); ++it) index[it.key()] = it.value();
  return index;
}

kest::Result<std::vector<Member>> info_members(const Package& p) {
  Json paths = Json::array();
  for (const File& f : p.files) {
    Json row = {{"_path", f.path}, {"path_type", f.link ? "softlink" : "hardlink"}};
    // A link's row has no hash or size, as its content is just the target path. A fifo is listed
    // like a regular file.
    if (!f.link) {
      row["sha256"] = sha256_hex(f.content);
      row["size_in_bytes"] = f.content.size();
    }
    if (!f.placeholder.empty()) {
      row["prefix_placeholder"] = f.placeholder;
      row["file_mode"] = f.binary ? "binary" : "text";
    }
    paths.push_back(std::move(row));
  }
  Json paths_json = {{"paths", paths}, {"paths_version", 1}};
  std::vector<Member> out{
      {"info/index.json", TRY(kest::json::dump(index_json(p))), 0644, false},
      {"info/paths.json", TRY(kest::json::dump(paths_json)), 0644, false},
  };
  // Written for whichever package has entry points; the subdir is not consulted.
  if (!p.entry_points.empty()) {
    Json link = {{"noarch", {{"type", "python"}, {"entry_points", p.entry_points}}}, {"package_metadata_version", 1}};
    out.push_back({"info/link.json", TRY(kest::json::dump(link)), 0644, false});
  }
  return out;
}

std::vector<Member> file_members(const Package& p) {
  std::vector<Member> out;
  for (const File& f : p.files) out.push_back({f.path, f.content, f.executable ? 0755u : 0644u, f.link, f.fifo});
  return out;
}

kest::Result<std::string> tar(Writer::Kind kind, const std::vector<Member>& members) {
  Writer w(kind);
  for (const Member& m : members) TRY(w.add(m));
  return w.finish();
}

}  // namespace

// Two layouts come from the same members. A .tar.bz2 is one tar with the info entries ahead of the
// files; a .conda is a zip of metadata.json and two separate zstd tars, one for the files and one
// for the info entries.
kest::Result<std::string> build_archive(const Package& p) {
  auto info = TRY(info_members(p));
  auto files = file_members(p);
  if (p.format == Format::TarBz2) {
    info.insert(info.end(), files.begin(), files.end());
    return tar(Writer::Kind::TarBz2, info);
  }
  std::string info_tar = TRY(tar(Writer::Kind::TarZstd, info));
  std::string pkg_tar = TRY(tar(Writer::Kind::TarZstd, files));
  Writer zip(Writer::Kind::ZipStored);
  TRY(zip.add({"metadata.json", R"({"conda_pkg_format_version": 2})", 0644, false}));
  // For the stem "tool-1.0-0" the member is "pkg-tool-1.0-0.tar.zst".
  TRY(zip.add({"pkg-" + stem(p) + ".tar.zst", pkg_tar, 0644, false}));
  TRY(zip.add({"info-" + stem(p) + ".tar.zst", info_tar, 0644, false}));
  return zip.finish();
}

kest::Result<Channel> Channel::create(std::filesystem::path root, std::string platform) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return kest::fail("create " + root.string() + ": " + ec.message());
  return Channel(std::filesystem::canonical(root), std::move(platform));
}

kest::Result<std::string> Channel::add(const Package& p) {
  std::string bytes = TRY(build_archive(p));
  std::string fn = stem(p) + (p.format == Format::Conda ? ".conda" : ".tar.bz2");
  std::filesystem::path dir = root_ / p.subdir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return kest::fail("create " + dir.string() + ": " + ec.message());
  // The entry is recorded after the write, so a failed write leaves nothing for `publish` to list.
  TRY(kest::files::atomic_write(dir / fn, bytes, 0644));
  Json entry = index_json(p);
  // Computed over the finished archive and set after `index_json`, so they override extra fields
  // of the same names.
  entry["md5"] = md5_hex(bytes);
  entry["sha256"] = sha256_hex(bytes);
  entry["size"] = bytes.size();
  // Keyed like "noarch/tool-1.0-0.conda"; adding the same package again replaces its entry.
  entries_[p.subdir + "/" + fn] = std::move(entry);
  return fn;
}

kest::Result<void> Channel::publish() const {
  // Entries in a subdir other than these two are kept but not indexed.
  for (const std::string& subdir : {std::string("noarch"), platform_}) {
    Json tars = Json::object(), condas = Json::object();
    for (const auto& [key, entry] : entries_) {
      // Splits the key at its first slash: "noarch/tool-1.0-0.conda" gives the subdir "noarch" and
      // the file name after it.
      size_t slash = key.find('/');
      if (key.substr(0, slash) != subdir) continue;
      std::string fn = key.substr(slash + 1);
      (fn.ends_with(".conda") ? condas : tars)[fn] = entry;
    }
    Json doc = {{"info", {{"subdir", subdir}}},
                {"packages", tars},
                {"packages.conda", condas},
                {"removed", Json::array()},
                {"repodata_version", 1}};
    // A subdir that received no package may not exist yet, and it still gets its empty index.
    std::filesystem::path dir = root_ / subdir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return kest::fail("create " + dir.string() + ": " + ec.message());
    // The index is rebuilt from all kept entries each time, so `publish` can be repeated after
    // further adds.
    TRY(kest::files::atomic_write(dir / "repodata.json", TRY(kest::json::dump(doc)), 0644));
  }
  return {};
}

}  // namespace conda_channel
