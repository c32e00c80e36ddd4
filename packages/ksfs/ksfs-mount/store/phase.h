// The phase of a captured generation, as the generations.phase column writes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ksfs_mount::store {

class Phase {
 public:
  enum Value : uint8_t {
    local_ready,
    hashed,
    beginning,
    begun,
    stored,
    announced,
    ready,
    reclaimable,
    refused
  };

  struct Row {
    Value value;
    std::string_view text;
  };
  static constexpr std::array<Row, 9> kTexts{{
      {local_ready, "local_ready"},
      {hashed, "hashed"},
      {beginning, "beginning"},
      {begun, "begun"},
      {stored, "stored"},
      {announced, "announced"},
      {ready, "ready"},
      {reclaimable, "reclaimable"},
      {refused, "refused"},
  }};

  constexpr Phase(Value value) : value_(value) {}  // NOLINT

  // The phase a column text names, byte for byte; none for any other text.
  static std::optional<Phase> parse(std::string_view text) {
    for (const auto& row : kTexts)
      if (row.text == text) return Phase(row.value);
    return std::nullopt;
  }
  std::string_view text() const { return kTexts[value_].text; }
  Value value() const { return value_; }
  friend bool operator==(Phase, Phase) = default;

 private:
  Value value_;
};

}  // namespace ksfs_mount::store
