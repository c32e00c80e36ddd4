// Ed25519 key pairs, signatures and verification (OpenSSL 3). Keys are raw 32-byte
// values; the private seed is wiped when its KeyPair goes. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kest::crypto {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

class Ed25519KeyPair {
 public:
  // A new key pair from kernel randomness.
  static Result<Ed25519KeyPair> generate();
  // The key pair of a stored 32-byte private seed.
  static Result<Ed25519KeyPair> from_seed(std::span<const uint8_t> seed);

  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair();

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The private seed: store it only in a private file, never log it.
  const Ed25519Seed& seed() const { return seed_; }

  Result<Ed25519Signature> sign(std::span<const uint8_t> message) const;
  Result<Ed25519Signature> sign(std::string_view message) const;

 private:
  Ed25519KeyPair() = default;
  Ed25519Seed seed_{};
  Ed25519PublicKey public_key_{};
};

// True iff `signature` is a valid signature of `message` by `public_key`. Malformed keys and
// signatures of the wrong length verify false.
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);
bool ed25519_verify(std::span<const uint8_t> public_key, std::string_view message,
                    std::span<const uint8_t> signature);

// The public key as PEM text (SubjectPublicKeyInfo), for tools that want it.
Result<std::string> ed25519_public_key_pem(std::span<const uint8_t> public_key);

}  // namespace kest::crypto
