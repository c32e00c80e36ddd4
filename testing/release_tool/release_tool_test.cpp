// The kest-release program: its keys, manifests and packages as outside tools read them.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "daemon_update/release.h"
#include "main/release.h"

namespace {

namespace fs = std::filesystem;
namespace du = ksd::daemon_update;

// KEST_BINARY_DIR must be set in the environment, because a std::string cannot be made from
// getenv's null.
std::string tool() { return std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/kest-release"; }

// Output is thrown away, so the status alone decides: 0 means the command exited with 0, and other
// values are compared only against 0.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string read(const fs::path& path) { return *kest::files::read_bounded(path, 1 << 24); }

void write(const fs::path& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes the bytes before
  // the chmod and before another program reads the file.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

TEST(KestReleaseTool, SignsWhatTheDaemonAndOpensslAccept) {
  auto dir = *kest::files::TemporaryDirectory::create();
  const auto d = dir.path();
  ASSERT_EQ(run(tool() + " keygen " + d.string()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((d / "seed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  write(d / "src/ksd", "daemon", 0755);
  write(d / "src/ksfs-fuse", "client", 0755);
  write(d / "src/kest-sandbox", "launcher", 0755);
  write(d / "src/ks-runtime/bin/ks", "runtime", 0755);
  // The one file without an execute bit, so that the flag is checked both ways below.
  write(d / "src/KestHost", "host", 0644);
  // Packing comes first because the payload step reads p.tar.zst for its size and hash. The
  // package lies beside "src", not in it, so it never lists or packs itself.
  ASSERT_EQ(run(tool() + " pack --source " + (d / "src").string() + " --out " + (d / "p.tar.zst").string()), 0);
  ASSERT_EQ(run(tool() + " payload --source " + (d / "src").string() + " --sequence 3 --out " +
                (d / "payload.json").string() + " --package " + (d / "p.tar.zst").string() +
                " --url https://127.0.0.1/p.tar.zst"),
            0);
  ASSERT_EQ(run(tool() + " sign --seed " + (d / "seed").string() + " --payload " + (d / "payload.json").string() +
                " --out " + (d / "manifest.json").string()),
            0);

  auto manifest = du::parse_signed_release(read(d / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().chain();
  auto trust = du::parse_trust(read(d / "trust.json"));
  ASSERT_TRUE(trust);
  // The trust record comes from the same keygen run as the seed, so this passes only if the
  // written public key belongs to the key that signed.
  auto release = du::validate_release(*manifest, *trust, ksd::kOperatingSystem, ksd::kArchitecture);
  ASSERT_TRUE(release) << release.error().chain();
  EXPECT_EQ(release->sequence, 3u);
  ASSERT_TRUE(release->download);
  EXPECT_EQ(release->download->format, "tar.zst");
  EXPECT_FALSE(release->file("KestHost")->executable);
  EXPECT_TRUE(release->file("ks-runtime/bin/ks")->executable);

  // OpenSSL checks the same signature over the domain tag and the payload.
  std::string message(du::kReleaseDomainTag);
  // Rebuilds the message from the parsed manifest rather than from payload.json, so the bytes
  // checked are those that a reader of the manifest gets.
  message.append(manifest->payload.begin(), manifest->payload.end());
  write(d / "message", message, 0600);
  write(d / "signature", std::string(manifest->signature.begin(), manifest->signature.end()), 0600);
  // The raw public key wrapped as SubjectPublicKeyInfo DER: a fixed 12-byte prefix for Ed25519.
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(trust->public_key.begin(), trust->public_key.end());
  write(d / "public.der", der, 0600);
  // With -rawin openssl takes the message itself and not a digest of it. The command ends in "-in
  // " so that both checks below can add their file.
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + (d / "public.der").string() +
                             " -sigfile " + (d / "signature").string() + " -in ";
  EXPECT_EQ(run(verify + (d / "message").string()), 0);
  // Cuts the first byte of the domain tag. The failure expected here shows that the tag is covered
  // by the signature and that the success above was not a command that passes on anything.
  write(d / "message", message.substr(1), 0600);
  EXPECT_NE(run(verify + (d / "message").string()), 0);

  // The package is a tar.zst that the standard tools list, files at its root.
  ASSERT_EQ(std::system(("tar --zstd -tf " + (d / "p.tar.zst").string() + " > " + (d / "list").string()).c_str()), 0);
  const auto list = read(d / "list");
  EXPECT_NE(list.find("ks-runtime/bin/ks"), std::string::npos);
  EXPECT_NE(list.find("kest-sandbox"), std::string::npos);
}

}  // namespace
