// Fuzzes the record reader: the first bytes choose lenient or strict reading and the
// tags asked for (with peeks and passes), the rest is the record. Reading must end in
// fields or an error, and an accepted record must be whole canonical CBOR.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ksfs-format/cbor/decoder.h"

using namespace ksfs_format;

namespace {

Result<void> read(std::span<const uint8_t> script, std::span<const uint8_t> record) {
  cbor::Decoder d(record);
  const bool lenient = script[0] & 1;
  auto reader = KSFS_TRY(lenient ? d.record() : d.strict_record());
  uint64_t tag = 0;
  for (size_t i = 1; i < script.size(); ++i) {
    const uint8_t step = script[i];
    tag += step & 0x3f;
    if (step & 0x80) tag += 120;
    switch (step >> 6) {
      case 0:
        KSFS_TRY(reader.required_uint(tag));
        break;
      case 1: {
        auto next = KSFS_TRY(reader.peek_tag());
        if (next && *next != tag) KSFS_TRY(reader.pass(*next));
        break;
      }
      case 2:
        KSFS_TRY(reader.required(tag, [](cbor::Decoder& f) -> Result<bool> {
          KSFS_TRY(f.skip());
          return true;
        }));
        break;
      default:
        KSFS_TRY(reader.skip_rest());
        if (!d.at_end()) return fail(Error::malformed("trailing bytes"));
        return {};
    }
  }
  KSFS_TRY(reader.end());
  if (!d.at_end()) return fail(Error::malformed("trailing bytes"));
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t script_length = 1 + data[0] % 8;
  if (size < script_length) return 0;
  const std::span<const uint8_t> script(data, script_length);
  const std::span<const uint8_t> record(data + script_length, size - script_length);
  if (read(script, record)) {
    // What the reader accepted is one whole, permitted item.
    auto whole = cbor::decode(record, [](cbor::Decoder& d) -> Result<bool> {
      KSFS_TRY(d.skip());
      return true;
    });
    if (!whole) std::abort();
  }
  return 0;
}
