// Immutable texts and byte strings shared by reference count, so that copying a
// snapshot row or an index key copies a pointer, never the characters. Ordered by
// their bytes; equal when their bytes are equal.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ksfs_mount::store {

class Text {
 public:
  Text() = default;
  Text(std::string_view text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(text)) {}  // NOLINT
  Text(const char* text) : Text(std::string_view(text)) {}                            // NOLINT

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) { return a.view() <=> b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == std::string_view(b); }

 private:
  std::shared_ptr<const std::string> text_;
};

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::span<const uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end())) {}

  std::span<const uint8_t> view() const {
    return bytes_ ? std::span<const uint8_t>(*bytes_) : std::span<const uint8_t>();
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    auto x = a.view(), y = b.view();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace ksfs_mount::store
