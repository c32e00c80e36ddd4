/*
 * Builds a candidate with the whole stem and, while validation refuses it, cuts one character off
 * the stem's end and tries again.
 */
#include "fs/labelled.h"

#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {

std::string labelled(std::string_view name, std::string_view label, uint64_t n) {
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".kestignore" is all stem.
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  const std::string tag = "(" + std::string(label) + " " + std::to_string(n) + ")";
  while (!stem.empty()) {
    std::string candidate = std::string(stem) + " " + tag + std::string(extension);
    if (ksfs_format::name::validate(candidate)) return candidate;
    // Steps back over UTF-8 continuation bytes to a character's first byte.
    size_t cut = stem.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  // No stem fitted, so the tag stands without extension.
  return tag;
}

}  // namespace ksfs_mount::fs
