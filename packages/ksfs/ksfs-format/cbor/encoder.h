// The canonical CBOR writer of the engine's own records: shortest heads, definite
// lengths, doubles only, no tags. Equal values always give identical bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ksfs_format::cbor {

class RecordWriter;

// Appends items to one growable buffer; appending never fails. One thread at a time.
class Encoder {
 public:
  // A head of `major` (0 to 7) with argument `n` in its shortest form.
  void head(uint8_t major, uint64_t n);
  void uint(uint64_t n) { head(0, n); }
  void int_(int64_t n);
  void bool_(bool b) { buffer_.push_back(b ? 0xf5 : 0xf4); }
  void null() { buffer_.push_back(0xf6); }
  // A double (0xfb); either zero is written as positive zero.
  void float_(double x);
  void bytes(std::span<const uint8_t> data);
  void text(std::string_view s);
  // Heads only: the caller then writes exactly n items (n key and value pairs for a map).
  void array(uint64_t n) { head(4, n); }
  void map(uint64_t n) { head(5, n); }
  // Bytes that the caller guarantees are whole canonical items.
  void raw(std::span<const uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
  // A record (an integer-keyed map): `fill` adds fields in any order; they are written
  // sorted by tag. Two fields with one tag stop the process with "duplicate record tag".
  template <class Fill>
  void record(Fill&& fill);

  const std::vector<uint8_t>& buffer() const { return buffer_; }
  std::vector<uint8_t> finish() && { return std::move(buffer_); }

 private:
  void write_record(RecordWriter& writer);

  std::vector<uint8_t> buffer_;
};

// The fields of one record while it is being written: each value is encoded into a
// buffer of its own, so fields may be added in any order.
class RecordWriter {
 public:
  struct Entry {
    uint64_t tag;
    std::vector<uint8_t> value;
  };

  void uint(uint64_t tag, uint64_t n);
  void bytes(uint64_t tag, std::span<const uint8_t> data);
  void text(uint64_t tag, std::string_view s);
  void bool_(uint64_t tag, bool b);
  // A field whose value the caller encodes itself: `write` receives an empty Encoder
  // and must append exactly one item.
  template <class Write>
  void field(uint64_t tag, Write&& write) {
    Encoder e;
    write(e);
    entries_.push_back({tag, std::move(e).finish()});
  }

  std::vector<Entry>& entries() { return entries_; }

 private:
  std::vector<Entry> entries_;
};


template <class Fill>
void Encoder::record(Fill&& fill) {
  RecordWriter writer;
  fill(writer);
  write_record(writer);
}

}  // namespace ksfs_format::cbor
