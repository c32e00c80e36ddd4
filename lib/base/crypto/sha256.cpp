/*
 * Hashes bytes through OpenSSL's digest interface, whose types stay hidden behind State.
 * Construction leaves a context ready for input, update feeds it, and finish takes the digest and
 * readies the context for the next message. The one-shot functions send a temporary object down
 * the same path.
 */
#include "base/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kest::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
// Moving leaves the source with a null state_, so it must be assigned to before it takes bytes or
// is finished again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  // A finalised context takes no more input until it is initialised again.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> bytes) { return Sha256().update(bytes).finish(); }
Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

}  // namespace kest::crypto
