// The one error of the mount layout and its local-only rules: a kind and one text, shown
// the way a user reads it. Pure values; any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace ksfs_mount::layout {

// `text` between double quotes, with a backslash before a quote or backslash and control
// characters written as backslash escapes.
std::string quoted(std::string_view text);

class Error {
 public:
  enum class Kind : uint8_t { Pattern, MountPath, Overlap, MachineRules, Applied, Bindings };
  using enum Kind;

  struct Row {
    Kind kind;
    std::string_view name;    // the variant's name, for the debug form
    std::string_view prefix;  // what the display puts before the text
    bool quotes;              // whether the display quotes the text
  };
  // One row per kind, in kind order.
  static std::span<const Row> table();

  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "invalid local-only rule \"x\"", "local-only.toml: message", ...
  std::string display() const;
  // The variant name and the quoted text: Pattern("x").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.debug(); }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace ksfs_mount::layout
