/*
 * Wraps OpenSSL's EVP calls for Ed25519 behind raw byte arrays. A key pair holds just its seed and
 * public key; each operation builds the OpenSSL key it needs, and signing and verifying also make
 * a digest context, so calls share no OpenSSL object. The unique_ptr aliases free these on every
 * return path. generate() goes through from_seed(), which derives the public key from the seed.
 */
#include "base/crypto/ed25519.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/crypto/random.h"

namespace kest::crypto {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Key private_key(const Ed25519Seed& seed) {
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Null means a wrong length or a refusal by OpenSSL; callers test for it once and do not tell the
// two apart.
Key public_key(std::span<const uint8_t> raw) {
  if (raw.size() != 32) return nullptr;
  return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

}  // namespace

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
  Ed25519Seed seed;
  fill_random(seed);
  auto pair = from_seed(seed);
  // from_seed() has made its own copy by now. OPENSSL_cleanse is used because a plain memset on a
  // dying array may be optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return fail("Ed25519 private key must be 32 bytes");
  // From here on the destructor of pair wipes the seed on the failure returns too.
  Ed25519KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed_.begin());
  Key key = private_key(pair.seed_);
  if (!key) return fail("Ed25519 private key refused");
  size_t len = pair.public_key_.size();
  // len goes in as the buffer size and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key_.data(), &len) != 1 || len != 32) {
    return fail("Ed25519 public key could not be derived");
  }
  return pair;
}

// Runs for each copy of a pair, and each wipes its own array.
Ed25519KeyPair::~Ed25519KeyPair() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<Ed25519Signature> Ed25519KeyPair::sign(std::span<const uint8_t> message) const {
  Key key = private_key(seed_);
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("Ed25519 signing could not start");
  }
  Ed25519Signature signature{};
  size_t len = signature.size();
  static const uint8_t empty = 0;
  // An empty span may hold a null pointer, so OpenSSL gets the address of a real byte with length
  // 0.
  const uint8_t* data = message.empty() ? &empty : message.data();
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, data, message.size()) != 1 || len != signature.size()) {
    return fail("Ed25519 signing failed");
  }
  return signature;
}

Result<Ed25519Signature> Ed25519KeyPair::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

// The parameter is not called public_key, as that name would hide the helper called below.
bool ed25519_verify(std::span<const uint8_t> public_key_bytes, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  Key key = public_key(public_key_bytes);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  static const uint8_t empty = 0;
  const uint8_t* data = message.empty() ? &empty : message.data();
  // Only 1 means a match; a mismatch and an error both return something else.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

bool ed25519_verify(std::span<const uint8_t> public_key, std::string_view message,
                    std::span<const uint8_t> signature) {
  return ed25519_verify(public_key, std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                        signature);
}

Result<std::string> ed25519_public_key_pem(std::span<const uint8_t> public_key_bytes) {
  Key key = public_key(public_key_bytes);
  if (!key) return fail("Ed25519 public key must be 32 bytes");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return fail("cannot write the public key as PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns the bytes at data, so they are copied before it is freed.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kest::crypto
