/*
 * Checks the hashes and Ed25519 functions against b3sum, sha256sum and openssl, which must be on
 * the PATH. Inputs are random on each run and pass to the tools as files in a temporary directory,
 * with run() giving back output or failure. Further tests compare streaming with one-shot hashing,
 * reuse a hasher after finish(), and pass keys, signatures and messages that must be refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto/blake3.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/temporary_directory.h"

namespace kest::crypto {
namespace {

using encoding::hex;

// Runs a shell command; returns its standard output, or nullopt when it exits non-zero.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A command the shell cannot find also ends non-zero, so a missing tool gives nullopt as well.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a command reads it.
void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Sizes at and around block, chunk and subtree edges, and several MiB.
const size_t kSizes[] = {0,        1,         63,        64,        65,        1023,          1024,
                         1025,     2048,      2049,      3072,      4096,      8191,          8192,
                         8193,     9215,      16384,     16385,     31 * 1024 + 7, 65536 + 1, (3 << 20) + 17,
                         5 << 20};

// Feeds `data` in pieces of random lengths (1 to 3000 bytes).
template <class Hasher>
auto hash_in_pieces(std::span<const uint8_t> data) {
  Hasher h;
  size_t at = 0;
  while (at < data.size()) {
    // The 1 + keeps n above zero, so the loop always advances. Pieces of at most 3000 bytes never
    // reach Blake3's eight-chunk path, so for large inputs the comparison with blake3(data) sets
    // the block path against the wide one.
    size_t n = std::min<size_t>(data.size() - at, 1 + random_u64() % 3000);
    h.update(data.subspan(at, n));
    at += n;
  }
  return h.finish();
}

TEST(Digests, MatchB3sumAndSha256sumOnRandomInputs) {
  auto dir = files::TemporaryDirectory::create().value();
  auto path = dir.path() / "input";
  for (size_t size : kSizes) {
    auto data = random_bytes(size);
    write_file(path, data);
    auto b3 = run("b3sum --no-names " + path.string());
    auto s2 = run("sha256sum " + path.string());
    // Has to stop the test here, since both optionals are dereferenced below.
    ASSERT_TRUE(b3 && s2);
    // The 64 hex digits are the 32 digest bytes; substr() drops the line end or file name that
    // follows them.
    EXPECT_EQ(hex(blake3(data)), b3->substr(0, 64)) << size;
    EXPECT_EQ(hex(sha256(data)), s2->substr(0, 64)) << size;
    EXPECT_EQ(hash_in_pieces<Blake3>(data), blake3(data)) << size;
    EXPECT_EQ(hash_in_pieces<Sha256>(data), sha256(data)) << size;
  }
}

TEST(Digests, HasherStartsAfreshAfterFinish) {
  Blake3 b;
  // 5000 bytes complete four chunks and leave 904 bytes in a fifth, so the stack, counter and
  // block all hold state that finish() must clear.
  b.update(std::string(5000, 'x'));
  (void)b.finish();
  EXPECT_EQ(b.update("abc").finish(), blake3("abc"));
  // The digest of empty input is a fixed value, so this check needs no outside tool.
  EXPECT_EQ(hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Ed25519, SignaturesVerifyWithOpenssl) {
  auto dir = files::TemporaryDirectory::create().value();
  auto pair = Ed25519KeyPair::generate().value();
  // (The openssl tool cannot read an empty message, so sizes start at 1.)
  for (size_t size : {size_t{1}, size_t{100}, size_t{70000}}) {
    auto message = random_bytes(size);
    auto signature = pair.sign(message).value();
    EXPECT_TRUE(ed25519_verify(pair.public_key(), message, signature));
    std::ofstream(dir.path() / "pub.pem") << ed25519_public_key_pem(pair.public_key()).value();
    write_file(dir.path() / "msg", message);
    write_file(dir.path() / "sig", signature);
    // The command changes into the directory first, so the file names in it can stay relative.
    std::string verify = "cd " + dir.path().string() +
                         " && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in msg -sigfile sig";
    EXPECT_TRUE(run(verify)) << size;
    // size % 64 is 1, 36 and 48 for the three sizes, so the flipped bit falls once in the first
    // half of the signature and twice in the second.
    signature[size % 64] ^= 1;
    write_file(dir.path() / "sig", signature);
    // openssl is expected to complain here, so its error output is dropped.
    EXPECT_FALSE(run(verify + " 2>/dev/null")) << size;
    EXPECT_FALSE(ed25519_verify(pair.public_key(), message, signature));
  }
}

// Goes the other way from the test above: openssl makes the key and the signature, and this
// library must derive the same public key, accept the signature and produce the same bytes.
TEST(Ed25519, AgreesWithAKeyAndSignatureMadeByOpenssl) {
  auto dir = files::TemporaryDirectory::create().value();
  std::string cd = "cd " + dir.path().string() + " && ";
  ASSERT_TRUE(run(cd + "openssl genpkey -algorithm ed25519 -out key.pem"));
  ASSERT_TRUE(run(cd + "openssl pkey -in key.pem -outform DER -out key.der"));
  ASSERT_TRUE(run(cd + "openssl pkey -in key.pem -pubout -outform DER -out pub.der"));
  auto message = random_bytes(333);
  write_file(dir.path() / "msg", message);
  ASSERT_TRUE(run(cd + "openssl pkeyutl -sign -inkey key.pem -rawin -in msg -out sig"));
  auto key_der = read_file(dir.path() / "key.der");
  auto pub_der = read_file(dir.path() / "pub.der");
  auto sig = read_file(dir.path() / "sig");
  // Without these checks a short file would make size() - 32 wrap round below.
  ASSERT_GE(key_der.size(), 32u);
  ASSERT_GE(pub_der.size(), 32u);
  // The raw keys are the last 32 bytes of their DER forms.
  std::span<const uint8_t> seed(key_der.data() + key_der.size() - 32, 32);
  std::span<const uint8_t> pub(pub_der.data() + pub_der.size() - 32, 32);
  auto pair = Ed25519KeyPair::from_seed(seed).value();
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), pair.public_key().begin()));
  EXPECT_TRUE(ed25519_verify(pub, message, sig));
  // Ed25519 signatures are deterministic.
  auto ours = pair.sign(message).value();
  // The form with four iterators compares the lengths too; sig came from a file and could be of
  // any size.
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), sig.begin(), sig.end()));
}

TEST(Ed25519, MalformedInputsAreRefused) {
  auto pair = Ed25519KeyPair::generate().value();
  auto empty = pair.sign(std::string_view()).value();
  EXPECT_TRUE(ed25519_verify(pair.public_key(), std::string_view(), empty));
  auto sig = pair.sign("m").value();
  // Each of these three calls differs from a valid one in a single respect: a key one byte short,
  // a signature one byte short, or another message.
  EXPECT_FALSE(ed25519_verify(std::span(pair.public_key()).first(31), "m", sig));
  EXPECT_FALSE(ed25519_verify(pair.public_key(), "m", std::span(sig).first(63)));
  EXPECT_FALSE(ed25519_verify(pair.public_key(), "n", sig));
  EXPECT_FALSE(Ed25519KeyPair::from_seed(std::vector<uint8_t>(31)));
}

}  // namespace
}  // namespace kest::crypto
