/*
 * These tests pin down validate_release and the manifest's encode and decode functions. Nearly all
 * start from one acceptable payload, change a single thing, sign the result with a key made for
 * that test and compare the error code. Because the change comes before the signing, a refusal
 * stems from the rule under test and not from a broken signature; the signature tests instead
 * break the framing, the bytes or the key. The payload takes its platform from the running build,
 * so the same cases hold wherever they are compiled.
 */
#include "daemon_update/release.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "main/release.h"

namespace ksd::daemon_update {
namespace {

using kest::json::Json;

// The 32 digest bytes encode to 44 characters, the last a padding "=", which satisfies the
// canonical base64 rule. No file content is compared in these tests, so one digest serves for them
// all.
std::string digest64() { return kest::encoding::base64_encode(kest::crypto::sha256(std::string_view("x"))); }

// The default size of 1 keeps totals easy to count in the size-limit cases: each helper file adds
// exactly one byte unless a case says otherwise.
Json file(const std::string& path, bool executable = true, uint64_t size = 1) {
  return Json{{"path", path}, {"size", size}, {"sha256", digest64()}, {"executable", executable}};
}

// The baseline must itself pass validation, or the refusal cases would prove nothing. Its journal
// range is 1 to 4 with write 4, so raising the minimum to 4 still fits, while lowering the maximum
// to 3 leaves the write version outside.
Json good_payload() {
  Json payload = Json::object();
  payload["sequence"] = 7;
  payload["version"] = "0.2.0";
  payload["operating_system"] = std::string(kOperatingSystem);
  payload["architecture"] = std::string(kArchitecture);
  payload["protocol_min"] = 2;
  payload["protocol_max"] = 2;
  payload["journal_min"] = 1;
  payload["journal_max"] = 4;
  payload["journal_write"] = 4;
  payload["files"] = Json::array({file("ksd"), file("ksfs-fuse"), file("kest-sandbox"), file("ks-runtime/bin/ks")});
  payload["download"] = nullptr;
  return payload;
}

class KsdRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = kest::crypto::Ed25519KeyPair::generate();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use an
    // empty key_.
    ASSERT_TRUE(key);
    key_.emplace(*key);
    trust_.public_key.assign(key_->public_key().begin(), key_->public_key().end());
  }
  // The tag goes into the signed message but not into the returned payload, just as the validator
  // has to put it back itself. Passing another tag therefore gives a genuine signature over a
  // wrongly framed message.
  SignedRelease signed_text(const std::string& payload, std::string_view tag = kReleaseDomainTag) {
    std::string message(tag);
    message += payload;
    auto signature = key_->sign(std::string_view(message));
    SignedRelease out;
    out.payload.assign(payload.begin(), payload.end());
    out.signature.assign(signature->begin(), signature->end());
    return out;
  }
  SignedRelease signed_json(const Json& payload) { return signed_text(*kest::json::dump(payload)); }
  kest::Result<Release> validate(const SignedRelease& release) {
    return validate_release(release, trust_, kOperatingSystem, kArchitecture);
  }
  // Empty until SetUp fills it; signed_text dereferences it without a check.
  std::optional<kest::crypto::Ed25519KeyPair> key_;
  Trust trust_;
};

TEST_F(KsdRelease, AcceptsASignedReleaseAndRoundTripsTheManifest) {
  auto release = validate(signed_json(good_payload()));
  ASSERT_TRUE(release) << release.error().chain();
  EXPECT_EQ(release->sequence, 7u);
  EXPECT_FALSE(release->download);
  ASSERT_NE(release->file("ksd"), nullptr);

  const auto manifest = signed_json(good_payload());
  // Comparing the text written before and after a parse covers both byte fields at once, since a
  // change to either would show in the second text.
  const auto text = write_signed_release(manifest);
  EXPECT_EQ(text.substr(0, 12), "{\"payload\":\"");
  auto back = parse_signed_release(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_signed_release(*back), text);
  // The id is the payload's, whatever the signature.
  auto other = manifest;
  // One flipped bit makes a different signature while the payload stays equal, so two manifests
  // that differ only there share an id.
  other.signature[0] ^= 1;
  EXPECT_EQ(release_id(other.payload), release_id(manifest.payload));
  EXPECT_EQ(release_id(manifest.payload).size(), 64u);
}

TEST_F(KsdRelease, RefusesForgedAndMisframedSignatures) {
  auto changed = signed_json(good_payload());
  changed.payload.back() = ' ';  // still valid JSON, but not what was signed
  EXPECT_EQ(validate(changed).error().code(), kInvalidSignature);

  const auto text = *kest::json::dump(good_payload());
  // The explicit lengths matter: a view built from the bare literal would stop at the first NUL.
  // With 22 bytes the separator is absent and with 24 it is doubled, so both messages differ from
  // the 23-byte framing although the key and payload are right.
  EXPECT_EQ(validate(signed_text(text, std::string_view("kest-release-manifest1", 22))).error().code(),
            kInvalidSignature);
  EXPECT_EQ(validate(signed_text(text, std::string_view("kest-release-manifest1\0\0", 24))).error().code(),
            kInvalidSignature);

  // A well-formed key that did not sign this message must fail just as the next one does, which at
  // 31 bytes is one short of an Ed25519 public key.
  auto other_key = kest::crypto::Ed25519KeyPair::generate();
  Trust foreign;
  foreign.public_key.assign(other_key->public_key().begin(), other_key->public_key().end());
  EXPECT_EQ(validate_release(signed_text(text), foreign, kOperatingSystem, kArchitecture).error().code(),
            kInvalidSignature);
  Trust short_key;
  short_key.public_key.assign(31, 0);
  EXPECT_EQ(validate_release(signed_text(text), short_key, kOperatingSystem, kArchitecture).error().code(),
            kInvalidSignature);
}

TEST_F(KsdRelease, PayloadSizeLimitComesBeforeTheSignature) {
  // Pad the payload with trailing spaces, which JSON allows, to exactly the limit.
  auto text = *kest::json::dump(good_payload());
  // The padding is part of what gets signed, so the payload of exactly 131072 bytes verifies. One
  // more space is also signed correctly, which leaves the size as the only ground for refusal,
  // even though the code is the signature one.
  text.append(kPayloadLimit - text.size(), ' ');
  EXPECT_TRUE(validate(signed_text(text)));
  auto over = signed_text(text + " ");
  EXPECT_EQ(validate(over).error().code(), kInvalidSignature);
}

TEST_F(KsdRelease, ReaderErrorsNameTheKey) {
  auto payload = good_payload();
  payload["extra"] = 1;
  auto result = validate(signed_json(payload));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().chain().find("extra"), std::string::npos);

  payload = good_payload();
  payload.erase("journal_write");
  result = validate(signed_json(payload));
  EXPECT_NE(result.error().chain().find("journal_write"), std::string::npos);

  EXPECT_FALSE(parse_signed_release(R"({"payload":"eA","signature":""})"));  // padding missing
  // In "eB==" the B carries the value 1 in bits that a single decoded byte leaves over. The
  // canonical spelling of the same byte is "eA==", so accepting both would give one value two
  // encodings.
  EXPECT_FALSE(parse_signed_release(R"({"payload":"eB==","signature":""})"));  // trailing bits
  EXPECT_FALSE(parse_trust(R"({"public_key":"","other":1})"));
}

TEST_F(KsdRelease, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string_view code;  // empty: accepted
  };
  // Starts from the three files whose absence has its own error code, so the extra entry alone
  // decides the outcome. The runtime file is left out, and the accepted host case shows that it is
  // optional.
  auto files_of = [](std::vector<Json> extra) {
    Json files = Json::array({file("ksd"), file("ksfs-fuse"), file("kest-sandbox")});
    for (auto& f : extra) files.push_back(f);
    return files;
  };
  // Limits are tested from both sides: a version of 64 bytes passes and 65 fails. The protocol
  // range has to contain 2, so 1 to 65535 passes while 3 to 3 and 1 to 1 do not. The bytes C2 85
  // are the UTF-8 form of U+0085, a control character that a check of single ASCII bytes would
  // miss.
  const std::vector<Case> cases = {
      {"sequence 0", [](Json& p) { p["sequence"] = 0; }, kInvalidVersion},
      {"empty version", [](Json& p) { p["version"] = ""; }, kInvalidVersion},
      {"long version", [](Json& p) { p["version"] = std::string(65, 'v'); }, kInvalidVersion},
      {"64-byte version", [](Json& p) { p["version"] = std::string(64, 'v'); }, ""},
      {"tab in version", [](Json& p) { p["version"] = "0.1\t"; }, kInvalidVersion},
      {"C1 control in version", [](Json& p) { p["version"] = "0.1\xc2\x85"; }, kInvalidVersion},
      {"other system", [](Json& p) { p["operating_system"] = "macos"; }, kPlatformMismatch},
      {"other architecture", [](Json& p) { p["architecture"] = "riscv64"; }, kPlatformMismatch},
      {"protocol 3", [](Json& p) { p["protocol_min"] = 3; p["protocol_max"] = 3; }, kProtocolUnsupported},
      {"protocol max 1", [](Json& p) { p["protocol_min"] = 1; p["protocol_max"] = 1; }, kProtocolUnsupported},
      {"protocol max 65536", [](Json& p) { p["protocol_max"] = 65536; }, kProtocolUnsupported},
      {"protocol 1 to 65535", [](Json& p) { p["protocol_min"] = 1; p["protocol_max"] = 65535; }, ""},
      {"journal 4 4 4", [](Json& p) { p["journal_min"] = 4; }, ""},
      {"journal min 0", [](Json& p) { p["journal_min"] = 0; }, kJournalUnsupported},
      {"journal write above max", [](Json& p) { p["journal_max"] = 3; }, kJournalUnsupported},
      {"no files", [](Json& p) { p["files"] = Json::array(); }, kReleaseFileLimitCode},
      {"257 files",
       [](Json& p) {
         // Each path has one more slash than the last, so no two are equal. Together with the
         // baseline's four files they exceed the limit of 256, and the expected code shows that
         // the count is judged before the unfamiliar names are.
         for (int i = 0; i < 254; ++i) p["files"].push_back(file("ksd/" + std::string(i + 1, '/')));
       },
       kReleaseFileLimitCode},
      {"doubled slash is not a duplicate", [&](Json& p) { p["files"] = files_of({file("ks-runtime//bin/ks")}); },
       kUnexpectedReleaseFile},
      {"two-dot path", [&](Json& p) { p["files"] = files_of({file("ks-runtime/../ksd")}); }, kPathEscape},
      {"leading dot", [&](Json& p) { p["files"] = files_of({file("./KestHost")}); }, kPathEscape},
      {"absolute path", [&](Json& p) { p["files"] = files_of({file("/ksd")}); }, kPathEscape},
      {"backslash", [&](Json& p) { p["files"] = files_of({file("ks\\d")}); }, kPathEscape},
      {"long path", [&](Json& p) { p["files"] = files_of({file(std::string(241, 'a'))}); }, kPathEscape},
      {"duplicate", [&](Json& p) { p["files"] = files_of({file("ksd")}); }, kInvalidReleaseFile},
      {"short digest",
       [&](Json& p) {
         auto f = file("KestHost");
         // Well-formed base64, but only 3 bytes long where a SHA-256 digest has 32, so it is the
         // length that is refused.
         f["sha256"] = "AAAA";
         p["files"] = files_of({f});
       },
       kInvalidReleaseFile},
      {"unknown file", [&](Json& p) { p["files"] = files_of({file("other")}); }, kUnexpectedReleaseFile},
      {"host and file system allowed",
       [&](Json& p) { p["files"] = files_of({file("KestHost"), file("KestFileSystem", false)}); }, ""},
      {"total at the limit",
       [&](Json& p) {
         // The two other files add one byte each, so the sum is exactly kReleaseSizeLimit, which
         // is still allowed.
         p["files"] = Json::array({file("ksd", true, kReleaseSizeLimit - 2), file("ksfs-fuse"), file("kest-sandbox")});
       },
       ""},
      {"total over the limit",
       [&](Json& p) {
         // One byte more than the case above: limit - 1 + 1 + 1 is limit + 1.
         p["files"] = Json::array({file("ksd", true, kReleaseSizeLimit - 1), file("ksfs-fuse"), file("kest-sandbox")});
       },
       kReleaseFileLimitCode},
      {"size overflow",
       [&](Json& p) {
         // The three files before it sum to 3, and adding UINT64_MAX in 64 bits would wrap to 2,
         // well below the limit. The sum has to be guarded against overflow for this to be
         // refused.
         p["files"] = files_of({file("KestHost", false, UINT64_MAX)});
       },
       kReleaseFileLimitCode},
      {"daemon not executable",
       [&](Json& p) { p["files"] = Json::array({file("ksd", false), file("ksfs-fuse"), file("kest-sandbox")}); },
       kExecutableMissing},
      {"no file-system client", [&](Json& p) { p["files"] = Json::array({file("ksd"), file("kest-sandbox")}); },
       kKsfsClientMissing},
      {"no sandbox launcher", [&](Json& p) { p["files"] = Json::array({file("ksd"), file("ksfs-fuse")}); },
       kSandboxMissing},
      {"null download", [](Json& p) { p["download"] = nullptr; }, ""},
      {"download read",
       [](Json& p) {
         p["download"] = Json{{"url", "https://x/p"}, {"size", 3}, {"sha256", digest64()}, {"format", "tar.zst"}};
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh payload for each case keeps one change from leaking into the next.
    auto payload = good_payload();
    c.change(payload);
    auto result = validate(signed_json(payload));
    if (c.code.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().chain();
    } else {
      // This has to be fatal, because the next line reads error(), which a successful result does
      // not have. It ends the whole test, so later cases do not run after such a failure.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().code(), c.code) << c.name << ": " << result.error().chain();
    }
  }
}

}  // namespace
}  // namespace ksd::daemon_update
