// Fuzzes the strict CBOR reader: whatever the input, reading ends in a value or an
// error, and every accepted value has exactly one encoding, the one it was read from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ksfs-format/cbor/decoder.h"
#include "ksfs-format/manifest/manifest.h"
#include "ksfs-format/metadata/properties.h"
#include "ksfs-format/version/versions.h"

using namespace ksfs_format;

namespace {

// Works for any type with encode(Encoder&). The encoder is moved from because finish() is called
// on an rvalue.
template <class T>
std::vector<uint8_t> encoded(const T& value) {
  cbor::Encoder e;
  value.encode(e);
  return std::move(e).finish();
}

// Aborts instead of using assert, so the check also holds in builds that define NDEBUG and the
// fuzzer sees a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  // Records whether the generic skip accepts the input. Typed readers below are held against it:
  // what they accept, skip must accept too.
  auto skipped = cbor::decode(input, [](cbor::Decoder& d) -> Result<bool> {
    KSFS_TRY(d.skip());
    return true;
  });

  if (auto value = cbor::decode(input, metadata::Value::decode)) {
    require(skipped.has_value());
    // Comparing with the whole input catches a second accepted encoding of the same value as well
    // as bytes left unread.
    require(encoded(*value) == std::vector<uint8_t>(input.begin(), input.end()));
    (void)value->depth();
  }
  // Held only to the round trip; the outcome of skip is not consulted here.
  if (auto properties = cbor::decode(input, metadata::Properties::decode)) {
    require(properties->encoded() == std::vector<uint8_t>(input.begin(), input.end()));
    (void)properties->validate(false);
  }
  if (auto root = manifest::Root::from_canonical(input)) {
    require(skipped.has_value());
    require(root->canonical_bytes() == std::vector<uint8_t>(input.begin(), input.end()));
    (void)root->segment_chunks(root->segments.size() - 1);
    (void)root->chunk_length(root->total_length / manifest::CHUNK_LENGTH);
  }
  if (auto chunks = cbor::decode(input, manifest::decode_chunks)) {
    require(skipped.has_value());
    cbor::Encoder e;
    manifest::encode_chunks(e, *chunks);
    // The chunk list is re-encoded by a free function into a local encoder, then compared like the
    // others.
    require(e.buffer() == std::vector<uint8_t>(input.begin(), input.end()));
    (void)manifest::Manifest::create(*chunks);
  }
  (void)version::Versions{3}.declared(input);
  // Rejected input is a normal outcome; only a failed require aborts.
  return 0;
}
