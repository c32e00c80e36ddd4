/*
 * Checks digests and typed hashes against known values and against the system's sha256sum program.
 * The typed test builds the framed bytes by hand and hashes them outside the library, so an error
 * in the framing cannot cancel itself out. The tests need a writable /tmp and sha256sum on the
 * path.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>

#include "ksfs-format/hash/digest.h"
#include "ksfs-format/hash/typed.h"
#include "ksfs-format/testing/hex_bytes.h"

namespace ksfs_format::hash {
namespace {

// sha256sum of the bytes, through the independent tool.
std::string sha256sum(const std::vector<uint8_t>& data) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/ksfs-format-hash-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string command = std::string("sha256sum ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  // One byte more than the 64 digits read, so the zero fill ends the string. The file name that
  // sha256sum prints after them is not read.
  char out[65] = {};
  EXPECT_EQ(fread(out, 1, 64, pipe), 64u);
  // pclose waits for the command to end, so the file is removed only after it has been read.
  pclose(pipe);
  unlink(path);
  return out;
}

TEST(Digest, HexFormsAndDebug) {
  // The digest of no bytes is a well-known constant, which makes it a fixed point for the text
  // forms.
  const Digest empty = Digest::of_bytes(std::string_view());
  EXPECT_EQ(empty.to_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest::from_hex(empty.to_hex()).value(), empty);
  std::string upper = empty.to_hex();
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(Digest::from_hex(upper).value(), empty);
  EXPECT_EQ(empty.debug(), "Digest(e3b0c44298fc1c14)");
  // In order: empty, 63 digits, 64 characters ending in a non-digit, and 66 valid digits. Length
  // and digits are thus refused separately, with the same error.
  for (std::string_view bad : {std::string_view(), std::string_view(upper).substr(1),
                               std::string_view("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85x"),
                               std::string_view("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85500")}) {
    auto parsed = Digest::from_hex(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(), "invalid value: digest hex");
  }
}

TEST(Typed, HashesTagVersionLengthAndData) {
  // Nine bytes, matching the final 09 of the length field below; the tag has 21 characters, hence
  // 00 00 00 15 in front of it.
  const auto data = testing::bytes_of("a4 00 02 01 01 02 00 03 80");
  // The prefix of the table, built by hand: 4-byte tag length, tag, version, 8-byte length.
  std::vector<uint8_t> framed = testing::bytes_of("00 00 00 15");
  const std::string_view tag = "ksfs.content-manifest";
  framed.insert(framed.end(), tag.begin(), tag.end());
  for (auto b : testing::bytes_of("00 00 00 02 00 00 00 00 00 00 00 09")) framed.push_back(b);
  framed.insert(framed.end(), data.begin(), data.end());
  EXPECT_EQ(typed(HashDomain::ContentManifest, 2, data).to_hex(), sha256sum(framed));
  EXPECT_EQ(Digest::of_bytes(framed).to_hex(), sha256sum(framed));

  // First only the domain changes, then only the version, with the data kept equal.
  EXPECT_NE(typed(HashDomain::ContentManifest, 2, data), typed(HashDomain::ContentSegment, 2, data));
  EXPECT_NE(typed(HashDomain::ContentManifest, 2, data), typed(HashDomain::ContentManifest, 3, data));
}

TEST(Typed, DomainTagsAndTheirLengths) {
  const std::pair<HashDomain, size_t> lengths[] = {
      {HashDomain::ContentManifest, 21}, {HashDomain::ContentSegment, 20}, {HashDomain::TreePage, 14},
      {HashDomain::MetadataFrame, 19},   {HashDomain::Binding, 12},        {HashDomain::Derivation, 15},
      {HashDomain::Request, 12},
  };
  // Domain is the only input that varies, so a full set proves that no two domains share a hash.
  std::set<Digest> seen;
  for (const auto& [domain, length] : lengths) {
    EXPECT_EQ(domain_tag(domain).size(), length);
    seen.insert(typed(domain, 1, {}));
  }
  EXPECT_EQ(seen.size(), std::size(lengths));
}

}  // namespace
}  // namespace ksfs_format::hash
