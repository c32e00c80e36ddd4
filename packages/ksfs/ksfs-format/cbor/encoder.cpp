/*
 * Writes each item as a head followed by its content, with the argument in the fewest bytes the
 * format allows. Record fields are first encoded separately by RecordWriter; `write_record` then
 * sorts them by tag and copies the finished values behind their keys.
 */
#include "ksfs-format/cbor/encoder.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ksfs_format::cbor {

void Encoder::head(uint8_t major, uint64_t n) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  auto put_be = [&](uint8_t info, int width) {
    buffer_.push_back(m | info);
    // Most significant byte first: 256 with width 2 gives 01 00.
    for (int i = width - 1; i >= 0; --i) buffer_.push_back(static_cast<uint8_t>(n >> (8 * i)));
  };
  if (n <= 23) {
    buffer_.push_back(static_cast<uint8_t>(m | n));
  } else if (n <= 0xff) {
    put_be(24, 1);
  } else if (n <= 0xffff) {
    put_be(25, 2);
  } else if (n <= 0xffffffffULL) {
    put_be(26, 4);
  } else {
    put_be(27, 8);
  }
}

void Encoder::int_(int64_t n) {
  if (n >= 0) {
    head(0, static_cast<uint64_t>(n));
  } else {
    // CBOR stores a negative n as -1 - n, which equals ~n: -25 gives 24. Nothing is negated, so
    // INT64_MIN cannot overflow.
    head(1, ~static_cast<uint64_t>(n));
  }
}

void Encoder::float_(double x) {
  // -0.0 == 0.0 is true, so this one comparison catches both zeros.
  uint64_t bits = x == 0.0 ? 0 : std::bit_cast<uint64_t>(x);
  buffer_.push_back(0xfb);
  for (int i = 7; i >= 0; --i) buffer_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void Encoder::bytes(std::span<const uint8_t> data) {
  head(2, data.size());
  raw(data);
}

void Encoder::text(std::string_view s) {
  head(3, s.size());
  buffer_.insert(buffer_.end(), s.begin(), s.end());
}

void Encoder::write_record(RecordWriter& writer) {
  auto& entries = writer.entries();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.tag < b.tag; });
  // Sorting has made equal tags neighbours, so comparing adjacent entries finds any duplicate.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].tag == entries[i - 1].tag) {
      std::fputs("duplicate record tag\n", stderr);
      std::abort();
    }
  }
  map(entries.size());
  for (const auto& entry : entries) {
    uint(entry.tag);
    raw(entry.value);
  }
}

void RecordWriter::uint(uint64_t tag, uint64_t n) {
  field(tag, [&](Encoder& e) { e.uint(n); });
}

void RecordWriter::bytes(uint64_t tag, std::span<const uint8_t> data) {
  field(tag, [&](Encoder& e) { e.bytes(data); });
}

void RecordWriter::text(uint64_t tag, std::string_view s) {
  field(tag, [&](Encoder& e) { e.text(s); });
}

void RecordWriter::bool_(uint64_t tag, bool b) {
  field(tag, [&](Encoder& e) { e.bool_(b); });
}

}  // namespace ksfs_format::cbor
