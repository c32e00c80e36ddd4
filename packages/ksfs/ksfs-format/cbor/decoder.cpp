/*
 * Reads a strict, canonical form of CBOR from a byte span, moving a single position forward. The
 * typed reads all pass through head(), which counts items against a limit and rejects non-shortest
 * lengths, tags and indefinite lengths. Byte and text results are views into the input, so it must
 * outlive them. Opening a container raises the nesting depth, and leave() has to balance it. A
 * RecordReader shares its decoder's position: after each key the caller must consume the value
 * before asking for the next, and close with end() or skip_rest().
 */
#include "ksfs-format/cbor/decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ksfs-format/utf8.h"

namespace ksfs_format::cbor {

namespace {

constexpr uint64_t kI64Limit = uint64_t{1} << 63;

kest::unexpected<Error> malformed(std::string_view message) { return fail(Error::malformed(message)); }

}  // namespace

// Shorter keys sort first, so "b" comes before "aa". This matches comparing the encoded bytes,
// since the length is encoded ahead of the text.
std::strong_ordering text_key_order(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

Result<std::span<const uint8_t>> Decoder::take(size_t n) {
  // Compared with what is left, not as position plus n, so a huge n cannot overflow. On failure
  // the position does not move.
  if (n > left()) return malformed("truncated");
  auto out = input_.subspan(position_, n);
  position_ += n;
  return out;
}

Result<Head> Decoder::head() {
  // Counted before anything is read, so hitting the item limit is reported even at the end of
  // input.
  if (++items_ > max_items) return fail(Error::limit("item count"));
  if (at_end()) return malformed("truncated");
  const uint8_t first = input_[position_++];
  const uint8_t major = first >> 5;
  const uint8_t info = first & 0x1f;
  // Returned without reading any argument: for a float the eight bytes still follow, and float_()
  // takes them itself.
  if (major == 7) return Head{7, info, 0};
  uint64_t arg;
  if (info <= 23) {
    arg = info;
  } else if (info <= 27) {
    static constexpr size_t kWidths[] = {1, 2, 4, 8};
    static constexpr uint64_t kMinimum[] = {24, 256, 65536, uint64_t{1} << 32};
    const size_t width = kWidths[info - 24];
    auto data = KSFS_TRY(take(width));
    arg = 0;
    for (uint8_t b : data) arg = (arg << 8) | b;
    // A value must use the smallest width that holds it: 0x18 0x17 is refused because 23 fits in
    // the first byte, while 0x18 0x18 is accepted as 24.
    if (arg < kMinimum[info - 24]) return malformed("non-shortest integer");
  } else if (info <= 30) {
    return malformed("reserved additional information");
  } else {
    return malformed("indefinite length");
  }
  if (major == 6) return malformed("tags are not permitted");
  return Head{major, info, arg};
}

Result<uint64_t> Decoder::uint() {
  const Head h = KSFS_TRY(head());
  if (h.major != 0) return malformed("unexpected item type");
  return h.arg;
}

Result<uint32_t> Decoder::u32() {
  const uint64_t n = KSFS_TRY(uint());
  if (n > UINT32_MAX) return fail(Error::limit("u32 range"));
  return static_cast<uint32_t>(n);
}

Result<int64_t> Decoder::int_() {
  const Head h = KSFS_TRY(head());
  if (h.major != 0 && h.major != 1) return malformed("unexpected item type");
  if (h.arg >= kI64Limit) return fail(Error::limit("i64 range"));
  const auto n = static_cast<int64_t>(h.arg);
  // CBOR stores a negative number as -1 - arg: arg 0 is -1, and the largest arg allowed, 2^63 - 1,
  // gives exactly the smallest int64, so nothing overflows.
  return h.major == 0 ? n : -1 - n;
}

Result<bool> Decoder::bool_() {
  const Head h = KSFS_TRY(head());
  if (h.major != 7 || (h.info != 20 && h.info != 21)) return malformed("expected bool");
  return h.info == 21;
}

Result<void> Decoder::null() {
  const Head h = KSFS_TRY(head());
  if (h.major != 7 || h.info != 22) return malformed("expected null");
  return {};
}

Result<double> Decoder::float_() {
  const Head h = KSFS_TRY(head());
  if (h.major != 7 || h.info != 27) return malformed("expected float");
  auto data = KSFS_TRY(take(8));
  uint64_t bits = 0;
  for (uint8_t b : data) bits = (bits << 8) | b;
  const double x = std::bit_cast<double>(bits);
  if (!std::isfinite(x)) return malformed("non-finite float");
  // Only one encoding of zero is accepted.
  if (bits == 0x8000000000000000ULL) return malformed("negative zero");
  return x;
}

Result<std::span<const uint8_t>> Decoder::bytes() {
  const Head h = KSFS_TRY(head());
  if (h.major != 2) return malformed("unexpected item type");
  // Checked in 64 bits before the cast, which could drop high bits where size_t is narrower.
  if (h.arg > left()) return malformed("truncated");
  return take(static_cast<size_t>(h.arg));
}

Result<std::string_view> Decoder::text() {
  const Head h = KSFS_TRY(head());
  if (h.major != 3) return malformed("unexpected item type");
  if (h.arg > left()) return malformed("truncated");
  auto data = KSFS_TRY(take(static_cast<size_t>(h.arg)));
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  if (!utf8::valid(s)) return malformed("invalid UTF-8");
  return s;
}

Result<uint64_t> Decoder::container(uint8_t major) {
  const Head h = KSFS_TRY(head());
  if (h.major != major) return malformed("unexpected item type");
  // Each element takes at least one byte, so a larger count cannot be satisfied. This also bounds
  // the loops over the count, which for a map is the number of pairs.
  if (h.arg > left()) return malformed("container longer than input");
  if (depth_ >= max_depth) return fail(Error::limit("nesting depth"));
  ++depth_;
  return h.arg;
}

Result<RecordReader> Decoder::record() {
  const uint64_t count = KSFS_TRY(container(5));
  return RecordReader(*this, count, true);
}

Result<RecordReader> Decoder::strict_record() {
  const uint64_t count = KSFS_TRY(container(5));
  return RecordReader(*this, count, false);
}

// Skipping validates as strictly as reading: nested lengths, UTF-8, key order and depth are all
// checked.
Result<void> Decoder::skip() {
  const auto first = peek();
  if (!first) {
    // Counted like any other head, so the item limit stays exact.
    KSFS_TRY(head());
    return malformed("truncated");
  }
  const uint8_t major = *first >> 5;
  switch (major) {
    case 0:
      KSFS_TRY(head());
      return {};
    case 1:
      // Uses int_() so that a negative number below the int64 range is refused even when skipped;
      // unsigned values may use all 64 bits.
      KSFS_TRY(int_());
      return {};
    case 2:
      KSFS_TRY(bytes());
      return {};
    case 3:
      KSFS_TRY(text());
      return {};
    case 4: {
      const uint64_t count = KSFS_TRY(container(4));
      for (uint64_t i = 0; i < count; ++i) KSFS_TRY(skip());
      leave();
      return {};
    }
    case 5: {
      const uint64_t count = KSFS_TRY(container(5));
      std::span<const uint8_t> previous;
      for (uint64_t i = 0; i < count; ++i) {
        KSFS_TRY(skip_map_key(previous, i == 0));
        KSFS_TRY(skip());
      }
      leave();
      return {};
    }
    case 6:
      return malformed("unsupported item");
    default:
      break;
  }
  // The first byte is matched whole: false, true, null and the 64-bit float are the accepted
  // forms, so shorter floats and other simple values are refused.
  switch (*first) {
    case 0xf4:
    case 0xf5:
      KSFS_TRY(bool_());
      return {};
    case 0xf6:
      return null();
    case 0xfb:
      KSFS_TRY(float_());
      return {};
    default:
      return malformed("unsupported item");
  }
}

Result<void> Decoder::skip_map_key(std::span<const uint8_t>& previous, bool first) {
  const auto byte = peek();
  if (!byte) {
    KSFS_TRY(head());
    return malformed("truncated");
  }
  const uint8_t major = *byte >> 5;
  if (major == 6) return malformed("unsupported item");
  if (major == 7) {
    if (*byte == 0xf4 || *byte == 0xf5 || *byte == 0xf6 || *byte == 0xfb)
      return malformed("map keys must be integers or text");
    return malformed("unsupported item");
  }
  if (major != 0 && major != 3) return malformed("map keys must be integers or text");
  const size_t start = position_;
  KSFS_TRY(skip());
  auto key = input_.subspan(start, position_ - start);
  // Encoded keys must be strictly increasing, so a duplicate is refused as well. Key 10 (0x0a),
  // then 24 (0x18 0x18), then "a" (0x61 0x61) is in order.
  if (!first && !std::lexicographical_compare(previous.begin(), previous.end(), key.begin(), key.end()))
    return malformed("map keys not in canonical order");
  previous = key;
  return {};
}

// Reads a key and leaves the decoder at its value. An empty result means that all pairs have been
// read; tag 0 is a valid key.
Result<std::optional<uint64_t>> RecordReader::next_key() {
  if (remaining_ == 0) return std::optional<uint64_t>{};
  const Head h = KSFS_TRY(decoder_->head());
  if (h.major != 0) return malformed("unexpected item type");
  if (last_ && h.arg <= *last_) return malformed("record tags not strictly ascending");
  --remaining_;
  last_ = h.arg;
  pending_ = h.arg;
  return pending_;
}

Result<std::optional<uint64_t>> RecordReader::peek_tag() {
  // Peeking again returns the same tag without reading further.
  if (pending_) return pending_;
  return next_key();
}

// With a highest known tag of 5, tag 7 is "too new" and tag 3 is "unknown".
Error RecordReader::refusal(uint64_t tag) const {
  if (highest_ && tag > *highest_) return Error::field_too_new(tag, *highest_);
  return Error::unknown_field(tag);
}

Result<void> RecordReader::pass(uint64_t tag) {
  // Tags from 128 up may be ignored by a lenient reader; lower ones, and all tags in a strict one,
  // are refused.
  if (lenient_ && tag >= 128) {
    pending_.reset();
    return decoder_->skip();
  }
  return fail(refusal(tag));
}

Result<void> RecordReader::end() {
  for (;;) {
    // A key already peeked still has its value unread, so it is dealt with before another is
    // fetched.
    std::optional<uint64_t> key = pending_;
    if (!key) key = KSFS_TRY(next_key());
    if (!key) {
      decoder_->leave();
      return {};
    }
    if (lenient_ && *key >= 128) {
      pending_.reset();
      KSFS_TRY(decoder_->skip());
      continue;
    }
    return fail(refusal(*key));
  }
}

// Drops all remaining fields whatever their tags, unlike end(), though their order and contents
// are still checked.
Result<void> RecordReader::skip_rest() {
  if (pending_) {
    pending_.reset();
    KSFS_TRY(decoder_->skip());
  }
  while (KSFS_TRY(next_key())) {
    pending_.reset();
    KSFS_TRY(decoder_->skip());
  }
  decoder_->leave();
  return {};
}

}  // namespace ksfs_format::cbor
