// The image-thumbnail mode through the real `ksd`: its result checked with protoc, the
// thumbnail with webpinfo and dwebp.
#include "media/thumbnail.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "fixtures.h"
#include "media.h"

namespace {

namespace fs = std::filesystem;
namespace fx = kest_media::fixtures;
namespace v1 = kest::compute::v1;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `out` holds the encoded message as raw bytes; decode() makes it readable.
struct Ran {
  int code;
  std::string out, err;
};

// Each test gets its own scratch directory. The mode works in the subfolder `d`, while captured
// output and tool files lie beside it, so names() lists just the source and what the mode left
// behind.
class ImageThumbnail : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(scratch_.path()) / "d";
    fs::create_directories(dir_);
  }
  // Truncates the file, so a second call replaces the source; the temporary stream is closed at
  // the end of the statement, before the mode runs.
  void source(const std::string& bytes) { std::ofstream(dir_ / "source", std::ios::binary) << bytes; }
  // Runs the mode; `shell_prefix` runs before it in the same shell (limits, traps).
  Ran ksd(const std::string& shell_prefix = "") {
    const fs::path out = scratch_.path() / "out", err = scratch_.path() / "err";
    // exec replaces the inner shell, so limits and ignored signals from the prefix carry over to
    // ksd and the exit code is its own. KEST_BINARY_DIR must be set.
    const std::string command = "sh -c \"" + shell_prefix + "exec '" + std::getenv("KEST_BINARY_DIR") +
                                "/bin/ksd' image-thumbnail --directory '" + dir_.string() + "'\" >'" +
                                out.string() + "' 2>'" + err.string() + "' </dev/null";
    const int status = std::system(command.c_str());
    return {WEXITSTATUS(status), slurp(out), slurp(err)};
  }
  // Has protoc print the message as text, one field per line. It needs protoc on the path and
  // KEST_SOURCE_DIR set.
  std::string decode(const std::string& bytes) {
    const fs::path in = scratch_.path() / "result.bin", out = scratch_.path() / "result.txt";
    std::ofstream(in, std::ios::binary) << bytes;
    const std::string command = "protoc -I'" + std::string(std::getenv("KEST_SOURCE_DIR")) +
                                "/proto' -I/usr/include --decode=kest.compute.v1.ImageThumbnailResult"
                                " kest/compute/v1/working_tree.proto <'" + in.string() + "' >'" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return slurp(out);
  }
  // The tool's exit code is dropped and its error output is mixed in, so a failing tool shows up
  // in the checks on the returned text.
  std::string run(const std::string& command) {
    const fs::path out = scratch_.path() / "tool.txt";
    std::system((command + " >'" + out.string() + "' 2>&1").c_str());
    return slurp(out);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  kest::files::TemporaryDirectory scratch_ = *kest::files::TemporaryDirectory::create();
  fs::path dir_;
};

TEST_F(ImageThumbnail, TurnsAJpegUprightIntoALosslessWebp) {
  fx::JpegSpec s;
  s.width = 4000;
  s.height = 3000;
  // Orientation 6 is a quarter turn: the 4000x3000 picture stands 3000x4000, and scaling its
  // height to 512 gives a width of 3000 * 512 / 4000 = 384.
  s.exif = fx::exif(6);
  source(fx::jpeg(s));
  const Ran ran = ksd();
  ASSERT_EQ(ran.code, 0) << ran.err;
  const std::string text = decode(ran.out);
  // The hash is cut out of the actual text and put into the expected one, so this compares the
  // other fields and their order; 12 is the length of `thumbhash: "`. The hash has its own check
  // below.
  EXPECT_EQ(text, "generator: \"" + kest_media::recipe() + "\"\n" +
                      "width: 384\nheight: 512\nthumbhash: \"" + text.substr(text.find("thumbhash: \"") + 12,
                                                                             text.find("\"\nsource_width") -
                                                                                 text.find("thumbhash: \"") - 12) +
                      "\"\nsource_width: 4000\nsource_height: 3000\norientation: 6\ncolor_space: \"srgb\"\n");

  const fs::path webp = dir_ / "thumbnail.webp";
  const std::string info = run("webpinfo '" + webp.string() + "'");
  EXPECT_NE(info.find("Width: 384"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 512"), std::string::npos) << info;
  EXPECT_NE(info.find("Format: Lossless"), std::string::npos) << info;

  // The hash is the ThumbHash of exactly the pixels in the thumbnail.
  const fs::path pam = scratch_.path() / "t.pam";
  run("dwebp -quiet -pam '" + webp.string() + "' -o '" + pam.string() + "'");
  const std::string decoded = slurp(pam);
  // The pixels start right after the PAM header, whose last line "ENDHDR\n" is 7 bytes long.
  const size_t header = decoded.find("ENDHDR\n") + 7;
  // Four bytes per pixel, 786432 in all; a different size would mean another format or a failed
  // decode.
  ASSERT_EQ(decoded.size() - header, size_t{384} * 512 * 4);
  kest_media::Preview p;
  // Rebuilt from the decoded file, so equal hashes also show that the WebP kept the pixels
  // unchanged.
  p.picture = {384, 512, 4, std::vector<uint8_t>(decoded.begin() + header, decoded.end())};
  v1::ImageThumbnailResult result;
  ASSERT_TRUE(result.ParseFromString(ran.out));
  const auto hash = kest_media::thumbhash(p);
  EXPECT_EQ(result.thumbhash(), std::string(hash.begin(), hash.end()));
  EXPECT_EQ(names(), (std::vector<std::string>{"source", "thumbnail.webp"}));
}

TEST_F(ImageThumbnail, NeverReplacesAThumbnail) {
  source(fx::png({}));
  ASSERT_EQ(ksd().code, 0);
  const std::string first = slurp(dir_ / "thumbnail.webp");
  const Ran again = ksd();
  // The second run gets as far as the rename, which refuses to replace the file, and so it ends as
  // a failure without a result.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("thumbnail.webp"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(dir_ / "thumbnail.webp"), first);
  // The second run's temporary file must be gone too.
  EXPECT_EQ(names(), (std::vector<std::string>{"source", "thumbnail.webp"}));
}

// A run that fails while writing leaves no partial thumbnail, so the next run works.
TEST_F(ImageThumbnail, AFailedWriteLeavesNothingBehind) {
  fx::PngSpec s;
  s.width = 300;
  s.height = 300;
  s.fill = [](uint32_t x, uint32_t y) {  // noise, so the WebP is far larger than the file size limit
    const uint32_t v = (x * 2654435761u) ^ (y * 2246822519u);
    return std::array<uint8_t, 4>{uint8_t(v >> 3), uint8_t(v >> 11), uint8_t(v >> 19), 255};
  };
  source(fx::png(s));
  // Ignoring XFSZ turns a write past the one-block limit into an error instead of a deadly signal,
  // so the mode lives on to remove its temporary file.
  const Ran failed = ksd("trap '' XFSZ; ulimit -f 1; ");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(names(), (std::vector<std::string>{"source"}));
  // The same folder without the limit.
  const Ran ran = ksd();
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(names(), (std::vector<std::string>{"source", "thumbnail.webp"}));
}

TEST_F(ImageThumbnail, RefusalsAreResults) {
  fx::JpegSpec huge;
  // 8000 * 7000 is 56,000,000 pixels. Even at one grey byte per pixel that is below the 67108864
  // bytes allowed for a source, so it is the pixel count that gets refused.
  huge.width = 8000;
  huge.height = 7000;
  huge.grey = true;
  huge.fill = fx::solid(5, 5, 5);
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"text", "just some words\n", "UNSUPPORTED_MEDIA_PROFILE"},
      {"gif", fx::gif(), "UNSUPPORTED_MEDIA_PROFILE"},
      {"56,000,000 pixels", fx::jpeg(huge), "MEDIA_LIMIT_EXCEEDED"},
  };
  for (const Case& c : cases) {
    source(c.bytes);
    const Ran ran = ksd();
    // A refused image is a normal outcome: exit code 0, and a message with only the generator and
    // the error code set.
    EXPECT_EQ(ran.code, 0) << c.name << ": " << ran.err;
    EXPECT_EQ(decode(ran.out), "generator: \"" + kest_media::recipe() + "\"\nerror_code: \"" + c.code + "\"\n")
        << c.name;
    EXPECT_EQ(names(), (std::vector<std::string>{"source"})) << c.name;
  }
}

// SetUp has made the folder but no source, so opening it fails with an errno and no result is
// printed.
TEST_F(ImageThumbnail, AMissingSourceFailsTheRun) {
  const Ran ran = ksd();
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("source"), std::string::npos) << ran.err;
}

}  // namespace
