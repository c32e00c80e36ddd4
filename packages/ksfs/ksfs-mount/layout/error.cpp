/*
 * Renders layout errors as text: display() and debug() pick the row of the error's kind from one
 * table, and quoted() escapes the text, for debug() in each case and for display() only where the
 * row asks for it.
 */
#include "layout/error.h"

#include <array>
#include <cstdio>

namespace ksfs_mount::layout {

namespace {

// Rows are found by the kind's numeric value, so they must stand in enum order; a swapped pair
// would print each other's name and prefix.
constexpr std::array<Error::Row, 6> kRows{{
    {Error::Pattern, "Pattern", "invalid local-only rule ", true},
    {Error::MountPath, "MountPath", "invalid mount path ", true},
    {Error::Overlap, "Overlap", "mount paths overlap: ", true},
    {Error::MachineRules, "MachineRules", "local-only.toml: ", false},
    {Error::Applied, "Applied", "kestignore.json: ", false},
    {Error::Bindings, "Bindings", "invalid bindings: ", false},
}};

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::span<const Error::Row> Error::table() { return kRows; }

std::string Error::display() const {
  const Row& row = kRows[static_cast<size_t>(kind_)];
  return std::string(row.prefix) + (row.quotes ? quoted(text_) : text_);
}

std::string Error::debug() const {
  return std::string(kRows[static_cast<size_t>(kind_)].name) + "(" + quoted(text_) + ")";
}

}  // namespace ksfs_mount::layout
