#include "toolbox/texts.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "toolbox/runs.h"

namespace ksd::toolbox {

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::string digest(const Texts& texts) {
  kest::crypto::Sha256 hash;
  for (const std::string* text :
       {&texts.format, &texts.uv_lock, &texts.python, &texts.requirements, &texts.build_constraints}) {
    uint8_t length[8];
    uint64_t n = text->size();
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(n >> (8 * i));
    hash.update(std::span<const uint8_t>(length, 8));
    hash.update(*text);
  }
  auto sum = hash.finish();
  return kest::encoding::hex(std::span<const uint8_t>(sum.data(), 8));
}

kest::Result<std::vector<kest_conda::Record>> uv_records(std::string_view uv_lock) {
  auto json = TRY_CONTEXT("read the uv lock", kest::json::parse(uv_lock));
  if (!json.is_array()) return kest::fail("the uv lock is not a list of records");
  std::vector<kest_conda::Record> records;
  for (const auto& element : json)
    records.push_back(TRY_CONTEXT("read the uv lock", kest_conda::Record::from_json(element)));
  return records;
}

std::string bare_python(const Texts& texts) { return std::string(trim(texts.python)); }

}  // namespace ksd::toolbox
