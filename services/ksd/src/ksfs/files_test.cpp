/*
 * Runs file operations on a real temporary tree and checks the answers against the disk or an
 * outside program. Cases build a `WorkingTreeFileOperation`, many through the `read`, `list` and
 * `write` helpers, and `run` hands it to `apply_in_place` under one command id. Expected digests
 * come mostly from `b3sum`, and scaled pictures are measured with `djpeg`, so both programs must
 * be installed. `SetUp` builds the tree anew for each case, so a case may change it freely. The
 * last test needs no tree and checks the flattening arithmetic alone.
 */
#include "ksfs/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = kest::compute::v1;
using ksd::ksfs::files::apply_in_place;

constexpr const char* kId = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hashes with a separate program, so a fault in the tested hashing cannot hide by agreeing with
// itself. The path sits between single quotes in the shell command and must hold none.
std::string b3sum(const fs::path& path) {
  std::string out;
  FILE* pipe = ::popen(("b3sum --no-names '" + path.string() + "'").c_str(), "r");
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "b3:" + out;
}

// One fixture tree for every case.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = dir_.path() / "tree";
    fs::create_directories(tree_ / "src" / "deep");
    fs::create_directories(tree_ / ".git");
    fs::create_directories(tree_ / ".Kest" / "previews");
    fs::create_directories(tree_ / "links");
    fs::create_directories(tree_ / "colons");
    fs::create_directories(tree_ / "wide");
    fs::create_directories(tree_ / "full");
    std::ofstream(tree_ / "README.md") << "hello\n";
    std::ofstream(tree_ / "src" / "main.c") << "int main() {}\n";
    std::ofstream(tree_ / "src" / "Main.c") << "upper";
    std::ofstream(tree_ / "src" / "main") << "prefix";
    std::ofstream(tree_ / ".git" / "config") << "[core]";
    std::ofstream(tree_ / ".Kest" / "previews" / "p.txt") << "preview";
    // One byte over `kMaxFileBytes`, then exactly at it. The 70,000 bytes that follow lie between
    // the 65,536 allowed per file in a batch and the limit of a single read.
    std::ofstream(tree_ / "big.bin") << std::string(262145, 'b');
    std::ofstream(tree_ / "edge.bin") << std::string(262144, 'e');
    std::ofstream(tree_ / "medium.bin") << std::string(70000, 'm');
    std::ofstream(tree_ / "linked") << "two names";
    // Gives `linked` a link count of two. The second name lies outside `tree_`, so removing
    // `linked` later leaves no hard-linked file in the tree.
    fs::create_hard_link(tree_ / "linked", dir_.path() / "outside-link");
    fs::create_symlink("../README.md", tree_ / "links" / "readme");
    std::ofstream(tree_ / "colons" / "a:b") << "x";
    for (int i = 0; i < 257; ++i) std::ofstream(tree_ / "wide" / ("f" + std::to_string(i))) << "";
    for (int i = 0; i < 256; ++i) std::ofstream(tree_ / "full" / ("f" + std::to_string(i))) << "";
    fs::create_directory_symlink(tree_ / "src", tree_ / "srclink");
  }

  kest::expected<v1::WorkingTreeFileResult, std::string> run(const v1::WorkingTreeFileOperation& op) {
    return apply_in_place(tree_, kId, op);
  }
  kest::expected<v1::WorkingTreeFileResult, std::string> read(const std::string& path) {
    v1::WorkingTreeFileOperation op;
    op.set_read_file(path);
    return run(op);
  }
  kest::expected<v1::WorkingTreeFileResult, std::string> list(const std::string& path) {
    v1::WorkingTreeFileOperation op;
    op.set_list_directory(path);
    return run(op);
  }
  // An empty `expected` asks for a new file; otherwise it must be the digest of the content now on
  // disk.
  kest::expected<v1::WorkingTreeFileResult, std::string> write(const std::string& path, const std::string& content,
                                                               const std::string& expected) {
    v1::WorkingTreeFileOperation op;
    op.mutable_write_file()->set_path(path);
    op.mutable_write_file()->set_content(content);
    op.mutable_write_file()->set_expected_digest(expected);
    return run(op);
  }

  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksfs-files-"));
  fs::path tree_;
};

TEST_F(Files, ReadFileCases) {
  struct Case {
    std::string path;
    std::string code;  // empty: success
  };
  // `.SSH/id` and `a:b` do not exist here, yet they answer PATH_NOT_REPRESENTABLE and not
  // FILE_NOT_FOUND: the text is judged before the entry is looked up. `src/../README.md` is
  // refused although it would resolve inside the tree.
  const Case cases[] = {
      {"README.md", ""},
      {"src/main.c", ""},
      {"edge.bin", ""},
      {".Kest/previews/p.txt", ""},
      {"big.bin", "FILE_OPERATION_LIMIT"},
      {"missing.txt", "FILE_NOT_FOUND"},
      {".git/config", "PATH_NOT_REPRESENTABLE"},
      {".SSH/id", "PATH_NOT_REPRESENTABLE"},
      {"links/readme", "UNSUPPORTED_FILE_TYPE"},
      {"srclink/main.c", "UNSUPPORTED_FILE_TYPE"},
      {"linked", "UNSUPPORTED_FILE_TYPE"},
      {"src", "UNSUPPORTED_FILE_TYPE"},
      {"src/../README.md", "PATH_NOT_REPRESENTABLE"},
      {"a:b", "PATH_NOT_REPRESENTABLE"},
  };
  for (const auto& c : cases) {
    auto got = read(c.path);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      EXPECT_EQ(got->content(), slurp(tree_ / c.path)) << c.path;
      EXPECT_EQ(got->content_digest(), b3sum(tree_ / c.path)) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), c.code) << c.path;
    }
  }
}

TEST_F(Files, ListingCases) {
  struct Case {
    std::string path;
    std::string code;
    size_t entries;
  };
  // One entry that cannot be represented fails the whole listing instead of being skipped: `links`
  // and `colons` each hold a single such entry. 256 entries pass and 257 do not.
  const Case cases[] = {
      {"full", "", 256},
      {"wide", "FILE_OPERATION_LIMIT", 0},
      {"links", "UNSUPPORTED_FILE_TYPE", 0},
      {"colons", "PATH_NOT_REPRESENTABLE", 0},
      {"", "UNSUPPORTED_FILE_TYPE", 0},  // the root holds a hard-linked file and a link
      {"README.md", "UNSUPPORTED_FILE_TYPE", 0},
      {"nothing", "FILE_NOT_FOUND", 0},
  };
  for (const auto& c : cases) {
    auto got = list(c.path);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      EXPECT_EQ(static_cast<size_t>(got->entries_size()), c.entries) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), c.code) << c.path;
    }
  }
  auto src = list("src");
  ASSERT_TRUE(src.has_value()) << src.error();
  std::vector<std::string> names;
  for (const auto& e : src->entries()) names.push_back(e.name());
  // Byte order, not dictionary order: `M` (0x4D) comes before `d` (0x64), and `main` before the
  // longer `main.c`. The indexes below rest on it: 1 is the folder, 3 is `main.c` with its 14
  // bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"Main.c", "deep", "main", "main.c"}));
  EXPECT_TRUE(src->entries(1).directory());
  EXPECT_EQ(src->entries(1).size_bytes(), 0);
  EXPECT_EQ(src->entries(3).size_bytes(), 14);
  struct stat st {};
  ::stat((tree_ / "src" / "main.c").c_str(), &st);
  EXPECT_EQ(src->entries(3).mtime_ns(), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  // Once the link and the hard link are gone the root lists.
  fs::remove(tree_ / "linked");
  // The folder `links` still holds a link, but a listing judges its own entries and does not look
  // below them.
  fs::remove(tree_ / "srclink");
  auto root = list("");
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->entries(0).name(), ".Kest");
}

TEST_F(Files, WriteCases) {
  const std::string readme = b3sum(tree_ / "README.md");
  // A new file: mode 0600, no temporary left behind.
  auto fresh = write("src/new.txt", "new\n", "");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(slurp(tree_ / "src" / "new.txt"), "new\n");
  EXPECT_EQ(fresh->content_digest(), b3sum(tree_ / "src" / "new.txt"));
  struct stat st {};
  ::stat((tree_ / "src" / "new.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(tree_ / "src" / (std::string(".ksd-") + kId)));

  struct Case {
    std::string path, content, expected, code;
  };
  // `linked` and `links/readme` come with the right digest, so only the kind of file can refuse
  // them. `big.bin` has a wrong digest as well, and the size is what gets reported. `gone.txt`
  // names a digest, which asks for a replacement, so the missing file is an error and is not
  // created.
  const Case refused[] = {
      {"README.md", "x", "", "PATH_COLLISION"},
      {"README.md", "x", "b3:" + std::string(64, '0'), "FILE_CONTENT_CHANGED"},
      {"big.bin", "x", "b3:" + std::string(64, '0'), "FILE_OPERATION_LIMIT"},
      {"new.bin", std::string(262145, 'n'), "", "FILE_OPERATION_LIMIT"},
      {"nofolder/x.txt", "x", "", "FILE_NOT_FOUND"},
      {"gone.txt", "x", readme, "FILE_NOT_FOUND"},
      {"linked", "x", b3sum(tree_ / "linked"), "UNSUPPORTED_FILE_TYPE"},
      {"links/readme", "x", readme, "UNSUPPORTED_FILE_TYPE"},
      {".git/hooks", "x", "", "PATH_NOT_REPRESENTABLE"},
  };
  for (const auto& c : refused) {
    auto got = write(c.path, c.content, c.expected);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.code) << c.path;
  }
  EXPECT_EQ(slurp(tree_ / "README.md"), "hello\n");
  EXPECT_FALSE(fs::exists(tree_ / "new.bin"));

  // The right digest and the same content: nothing written, same digest back.
  ::chmod((tree_ / "README.md").c_str(), 0751);
  ::stat((tree_ / "README.md").c_str(), &st);
  // The inode number reveals a replacement: a new file renamed over the old one brings its own
  // inode, while an untouched file keeps the one it had.
  const ino_t before = st.st_ino;
  auto same = write("README.md", "hello\n", readme);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->content_digest(), readme);
  ::stat((tree_ / "README.md").c_str(), &st);
  EXPECT_EQ(st.st_ino, before);

  // A replacement keeps the permission bits and swaps the file whole.
  auto replaced = write("README.md", "bye\n", readme);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(slurp(tree_ / "README.md"), "bye\n");
  ::stat((tree_ / "README.md").c_str(), &st);
  // 0751 differs from the 0600 of a new file, so the bits must have come from the file replaced.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_NE(st.st_ino, before);
}

TEST_F(Files, ALeftoverTemporaryFailsOnceAndIsRemoved) {
  const fs::path leftover = tree_ / "src" / (std::string(".ksd-") + kId);
  // The state a write cut short under this command id would leave. The next write finds its
  // temporary name taken, answers PATH_COLLISION and clears the leftover, which lets the retry
  // with the same id succeed.
  std::ofstream(leftover) << "partial";
  auto first = write("src/fresh.txt", "content", "");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "PATH_COLLISION");
  EXPECT_FALSE(fs::exists(leftover));
  // A failed new file leaves nothing under its final name.
  EXPECT_FALSE(fs::exists(tree_ / "src" / "fresh.txt"));
  auto second = write("src/fresh.txt", "content", "");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(slurp(tree_ / "src" / "fresh.txt"), "content");
}

TEST_F(Files, CreateDirectoryAndReadSeveral) {
  v1::WorkingTreeFileOperation create;
  create.set_create_directory("src/made");
  ASSERT_TRUE(run(create).has_value());
  struct stat st {};
  ::stat((tree_ / "src" / "made").c_str(), &st);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask leaves out the set-group-ID bit, which a new folder can inherit from its parent.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = run(create);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "PATH_COLLISION");

  v1::WorkingTreeFileOperation several;
  // Answers keep the order of the paths, and a path that fails carries its own error code without
  // failing the others.
  for (const char* p : {"README.md", "missing", "medium.bin", "src/deep", "linked"})
    several.mutable_read_files()->add_paths(p);
  auto got = run(several);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->files_size(), 5);
  EXPECT_EQ(got->files(0).content(), "hello\n");
  EXPECT_EQ(got->files(0).size_bytes(), 6);
  EXPECT_EQ(got->files(0).content_digest(), b3sum(tree_ / "README.md"));
  EXPECT_EQ(got->files(1).error_code(), "FILE_NOT_FOUND");
  EXPECT_EQ(got->files(2).error_code(), "FILE_OPERATION_LIMIT");
  EXPECT_TRUE(got->files(3).directory());
  EXPECT_EQ(got->files(3).entries_size(), 0);
  EXPECT_EQ(got->files(4).error_code(), "UNSUPPORTED_FILE_TYPE");

  struct Case {
    std::vector<std::string> paths;
    std::string code;
  };
  std::vector<std::string> many(65);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "f" + std::to_string(i);
  // These refuse the whole batch, unlike a missing file, which fails just its own entry: no paths,
  // 65 paths against a limit of 64, a repeated path, and a protected name.
  const Case refused[] = {
      {{}, "FILE_OPERATION_LIMIT"},
      {many, "FILE_OPERATION_LIMIT"},
      {{"README.md", "README.md"}, "PATH_NOT_REPRESENTABLE"},
      {{"README.md", ".env"}, "PATH_NOT_REPRESENTABLE"},
  };
  for (const auto& c : refused) {
    v1::WorkingTreeFileOperation op;
    // Selects the operation even when there are no paths. Without it the empty case would have no
    // operation set, which answers FILESYSTEM_ERROR and not the limit.
    op.mutable_read_files();
    for (const auto& p : c.paths) op.mutable_read_files()->add_paths(p);
    auto r = run(op);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.code);
  }
}

TEST_F(Files, ActionsThatAreNotFileOperations) {
  EXPECT_EQ(run(v1::WorkingTreeFileOperation()).error(), "FILESYSTEM_ERROR");
  v1::WorkingTreeFileOperation preview;
  preview.mutable_make_preview()->set_source("a.png");
  EXPECT_EQ(run(preview).error(), "INVALID_COMMAND");
  // The same preview on a root that is a regular file: the root is opened first, so its failure is
  // reported and INVALID_COMMAND is not reached.
  EXPECT_EQ(apply_in_place(tree_ / "README.md", kId, preview).error(), "FILESYSTEM_ERROR");
  v1::WorkingTreeFileOperation image;
  // Six bytes of text come back as they are: a file this small is not required to be an image.
  image.set_read_image("README.md");
  auto small = run(image);
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(small->content(), "hello\n");
}

// The width and height djpeg reads from a JPEG answer.
std::pair<int, int> jpeg_size(const fs::path& scratch, const std::string& jpeg) {
  std::ofstream(scratch / "answer.jpg", std::ios::binary) << jpeg;
  FILE* pipe = ::popen(("djpeg -pnm '" + (scratch / "answer.jpg").string() + "' | head -c 20").c_str(), "r");
  // Zero-filled and longer than the 20 bytes read, so `sscanf` gets a terminated string. `P6`
  // marks a colour picture; any other start leaves both sizes 0.
  char header[32] = {};
  std::fread(header, 1, 20, pipe);
  ::pclose(pipe);
  int w = 0, h = 0;
  std::sscanf(header, "P6 %d %d", &w, &h);
  return {w, h};
}

std::array<uint8_t, 4> noise(uint32_t x, uint32_t y) {
  const uint32_t v = (x * 2654435761u) ^ (y * 2246822519u);
  return {uint8_t(v >> 3), uint8_t(v >> 11), uint8_t(v >> 19), 255};
}

TEST_F(Files, ReadImageScalesLargeImages) {
  namespace fx = kest_media::fixtures;
  fx::PngSpec wide;
  wide.width = 5000;
  wide.height = 4000;
  wide.colour_type = 2;
  // Noise on every fiftieth row makes the PNG too big to return unscaled, while the flat rows
  // between let the JPEG fit at the full 1568 pixels.
  wide.fill = [](uint32_t x, uint32_t y) { return y % 50 == 0 ? noise(x, y) : std::array<uint8_t, 4>{9, 9, 9, 255}; };
  std::ofstream(tree_ / "wide.png", std::ios::binary) << fx::png(wide);
  fx::JpegSpec turned;
  turned.width = 4000;
  turned.height = 3000;
  // Orientation 6 is a quarter turn, so 4000 x 3000 as stored is reported as 3000 x 4000. The
  // height is then the longer side, and the width becomes 3000 * 1568 / 4000 = 1176.
  turned.exif = fx::exif(6);
  turned.fill = [](uint32_t x, uint32_t y) { return y % 64 == 0 ? noise(x, y) : std::array<uint8_t, 4>{90, 9, 9, 255}; };
  std::ofstream(tree_ / "turned.jpg", std::ios::binary) << fx::jpeg(turned);
  fx::WebpSpec loud;  // noise that no quality alone brings under 256 KiB at 1568 pixels
  loud.width = 1800;
  loud.height = 1200;
  loud.fill = noise;
  std::ofstream(tree_ / "loud.webp", std::ios::binary) << fx::webp(loud);
  std::ofstream(tree_ / "text.txt") << std::string(200000, 't');
  // The padding lifts this file and the next over 256 KiB, so they cannot be returned unscaled.
  // The next keeps just the eight signature bytes of a PNG: a right signature alone earns no
  // answer.
  std::ofstream(tree_ / "big.gif", std::ios::binary) << fx::gif() << std::string(300000, '\0');
  std::ofstream(tree_ / "fake.png", std::ios::binary) << fx::png({}).substr(0, 8) << std::string(300000, 'x');

  struct Case {
    std::string path;
    std::string code;        // empty: an answer
    std::string media_type;  // empty: unscaled
    // Source size, then answer size, with the longer side brought to 1568: 4000 * 1568 / 5000 =
    // 1254.4 gives 1254. A zero `w` means the size depends on how often the picture was shrunk.
    int source_w = 0, source_h = 0, w = 0, h = 0;
  } cases[] = {
      {"text.txt", "", ""},
      {"big.gif", "UNSUPPORTED_IMAGE"},
      {"fake.png", "UNSUPPORTED_IMAGE"},
      {"wide.png", "", "image/png", 5000, 4000, 1568, 1254},
      {"turned.jpg", "", "image/jpeg", 3000, 4000, 1176, 1568},
      {"loud.webp", "", "image/webp", 1800, 1200, 0, 0},
  };
  for (const Case& c : cases) {
    v1::WorkingTreeFileOperation op;
    op.set_read_image(c.path);
    auto r = run(op);
    if (!c.code.empty()) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), c.code) << c.path;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    // The digest covers the bytes handed back, which for a scaled picture are the JPEG and not the
    // file on disk.
    EXPECT_EQ(r->content_digest(), ksd::ksfs::files::digest(r->content())) << c.path;
    if (c.media_type.empty()) {
      EXPECT_FALSE(r->has_scaled_from()) << c.path;
      EXPECT_EQ(r->content(), slurp(tree_ / c.path)) << c.path;
      continue;
    }
    ASSERT_TRUE(r->has_scaled_from()) << c.path;
    EXPECT_EQ(r->scaled_from().media_type(), c.media_type) << c.path;
    EXPECT_EQ(r->scaled_from().size_bytes(), static_cast<int64_t>(fs::file_size(tree_ / c.path))) << c.path;
    EXPECT_EQ(r->scaled_from().width(), c.source_w) << c.path;
    EXPECT_EQ(r->scaled_from().height(), c.source_h) << c.path;
    EXPECT_LE(r->content().size(), 262144u) << c.path;
    const auto [w, h] = jpeg_size(dir_.path(), r->content());
    if (c.w) {
      EXPECT_EQ(w, c.w) << c.path;
      EXPECT_EQ(h, c.h) << c.path;
    } else {
      // Shrunk by the 0.75 rule from 1568 x 1045, at least once.
      EXPECT_LE(w, 1176) << c.path;
      // The height follows from the width with the fraction dropped: one step gives 1568 * 0.75 =
      // 1176 and 1045 * 0.75 = 783.75, so 783.
      EXPECT_EQ(h, static_cast<int>(1045 * (w / 1568.0))) << c.path;
    }
  }
}

TEST(FlattenOntoWhite, IsExactInIntegers) {
  // Four pixels: opaque, fully clear, about half clear and almost clear. In the third, 200 at
  // alpha 128 gives (200 * 128 + 255 * 127) / 255 = 227.4, so 227. The clear pixel turns white
  // whatever colour it carries.
  kest_media::Picture rgba{4, 1, 4, {10, 20, 30, 255, 0, 128, 255, 0, 200, 0, 100, 128, 0, 0, 0, 1}};
  const kest_media::Picture rgb = ksd::ksfs::files::flatten_onto_white(rgba);
  EXPECT_EQ(rgb.channels, 3u);
  EXPECT_EQ(rgb.pixels, (std::vector<uint8_t>{10, 20, 30, 255, 255, 255, 227, 127, 177, 254, 254, 254}));
}

}  // namespace
