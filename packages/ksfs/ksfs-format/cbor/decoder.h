// The strict reader of the canonical CBOR subset that Encoder writes: every other
// encoding of the same data is refused, so each accepted value has one encoding.
// Also the RecordReader that reads integer-keyed records field by field.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ksfs-format/error.h"

namespace ksfs_format::cbor {

// One head: major type (0 to 7), additional information (0 to 31) and argument. For
// major type 7 the argument is 0 and the information tells the kind.
struct Head {
  uint8_t major;
  uint8_t info;
  uint64_t arg;
};

class RecordReader;

// Reads one input it borrows; after an error it is not used again. One thread at a time.
class Decoder {
 public:
  static constexpr uint32_t max_depth = 32;
  static constexpr uint64_t max_items = 1u << 20;
  // Entries reserved up front, whatever a container's count claims.
  static constexpr size_t max_reserve = 1024;

  explicit Decoder(std::span<const uint8_t> input) : input_(input) {}

  size_t position() const { return position_; }
  size_t left() const { return input_.size() - position_; }
  bool at_end() const { return position_ == input_.size(); }
  // The next byte without consuming it.
  std::optional<uint8_t> peek() const {
    if (at_end()) return std::nullopt;
    return input_[position_];
  }

  Result<std::span<const uint8_t>> take(size_t n);
  Result<Head> head();
  Result<uint64_t> uint();
  Result<uint32_t> u32();
  Result<int64_t> int_();
  Result<bool> bool_();
  Result<void> null();
  // A finite double that is not negative zero.
  Result<double> float_();
  // Borrowed from the input.
  Result<std::span<const uint8_t>> bytes();
  Result<std::string_view> text();
  // A byte string of exactly N bytes.
  template <size_t N>
  Result<std::array<uint8_t, N>> fixed();

  // Reads the head of an array (4) or map (5), checks its count against the input and
  // the depth limit, and enters it; `leave` goes back out after its entries.
  Result<uint64_t> container(uint8_t major);
  void leave() { --depth_; }

  // An array of T, each entry read with `read(Decoder&) -> Result<T>`.
  template <class F>
  auto array(F&& read) -> Result<std::vector<typename std::invoke_result_t<F, Decoder&>::value_type>>;
  // A map with text keys in strictly ascending text_key_order; values read with `read`.
  template <class F>
  auto text_map(F&& read)
      -> Result<std::vector<std::pair<std::string_view, typename std::invoke_result_t<F, Decoder&>::value_type>>>;

  // A lenient record skips extension fields (tags 128 and up) that are not read.
  Result<RecordReader> record();
  Result<RecordReader> strict_record();

  // Reads any one permitted item, checked as fully as reading it, and discards it.
  Result<void> skip();

 private:
  Result<void> skip_map_key(std::span<const uint8_t>& previous, bool first);

  std::span<const uint8_t> input_;
  size_t position_ = 0;
  uint32_t depth_ = 0;
  uint64_t items_ = 0;
};

// Text keys: the shorter UTF-8 byte length first, equal lengths bytewise.
std::strong_ordering text_key_order(std::string_view a, std::string_view b);

// The fields of one open record, asked for in ascending tag order.
class RecordReader {
 public:
  RecordReader(Decoder& decoder, uint64_t count, bool lenient)
      : decoder_(&decoder), remaining_(count), lenient_(lenient) {}

  bool lenient() const { return lenient_; }
  // The tag of the next unread field (left pending), or none at the end of the record.
  Result<std::optional<uint64_t>> peek_tag();
  // The value of field `tag`, read with `read(Decoder&) -> Result<T>`.
  template <class F>
  auto required(uint64_t tag, F&& read) -> std::invoke_result_t<F, Decoder&>;
  Result<uint64_t> required_uint(uint64_t tag) {
    return required(tag, [](Decoder& d) { return d.uint(); });
  }
  // Passes over the pending field `tag`; only a lenient reader's extension fields pass.
  Result<void> pass(uint64_t tag);
  // Finishes the record: only skippable extension fields may remain.
  Result<void> end();
  // Skips every remaining field, still checking their keys.
  Result<void> skip_rest();

 private:
  Result<std::optional<uint64_t>> next_key();
  Error refusal(uint64_t tag) const;

  Decoder* decoder_;
  uint64_t remaining_;
  std::optional<uint64_t> last_;
  std::optional<uint64_t> pending_;
  std::optional<uint64_t> highest_;
  bool lenient_;
};

// Decodes a whole input as one value read with `read`; bytes after it are refused.
template <class F>
auto decode(std::span<const uint8_t> input, F&& read) -> std::invoke_result_t<F, Decoder&> {
  Decoder d(input);
  auto value = KSFS_TRY(read(d));
  if (!d.at_end()) return fail(Error::malformed("trailing bytes"));
  return value;
}

template <size_t N>
Result<std::array<uint8_t, N>> Decoder::fixed() {
  auto data = KSFS_TRY(bytes());
  if (data.size() != N) return fail(Error::malformed("wrong byte length"));
  std::array<uint8_t, N> out;
  std::copy(data.begin(), data.end(), out.begin());
  return out;
}

template <class F>
auto Decoder::array(F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F, Decoder&>::value_type>> {
  const uint64_t count = KSFS_TRY(container(4));
  std::vector<typename std::invoke_result_t<F, Decoder&>::value_type> out;
  out.reserve(std::min<uint64_t>(count, max_reserve));
  for (uint64_t i = 0; i < count; ++i) out.push_back(KSFS_TRY(read(*this)));
  leave();
  return out;
}

template <class F>
auto Decoder::text_map(F&& read)
    -> Result<std::vector<std::pair<std::string_view, typename std::invoke_result_t<F, Decoder&>::value_type>>> {
  const uint64_t count = KSFS_TRY(container(5));
  std::vector<std::pair<std::string_view, typename std::invoke_result_t<F, Decoder&>::value_type>> out;
  out.reserve(std::min<uint64_t>(count, max_reserve));
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view key = KSFS_TRY(text());
    if (!out.empty() && text_key_order(out.back().first, key) != std::strong_ordering::less)
      return fail(Error::malformed("map keys not in canonical order"));
    auto value = KSFS_TRY(read(*this));
    out.emplace_back(key, std::move(value));
  }
  leave();
  return out;
}

template <class F>
auto RecordReader::required(uint64_t tag, F&& read) -> std::invoke_result_t<F, Decoder&> {
  if (!highest_ || tag > *highest_) highest_ = tag;
  for (;;) {
    std::optional<uint64_t> key = pending_;
    if (!key) key = KSFS_TRY(next_key());
    if (!key) return fail(Error::missing_field(tag));
    if (*key == tag) {
      pending_.reset();
      return read(*decoder_);
    }
    if (*key > tag) return fail(Error::missing_field(tag));
    if (lenient_ && *key >= 128) {
      pending_.reset();
      KSFS_TRY(decoder_->skip());
      continue;
    }
    return fail(Error::unknown_field(*key));
  }
}

}  // namespace ksfs_format::cbor
