// The chosen bindings of a drive: which repository branch the mount shows where, read from
// the drive configuration's JSON text. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/expected.h"
#include "layout/error.h"

namespace ksfs_mount::layout {

struct Chosen {
  std::string path;        // the mount path
  std::string workspace;
  std::string repository;
  std::string branch;      // empty: none chosen
  std::vector<std::string> local_only;
  bool writable = true;

  // The records of a JSON array in order, or `Bindings` with the first refusal.
  static kest::expected<std::vector<Chosen>, Error> parse(std::string_view text);

  friend bool operator==(const Chosen&, const Chosen&) = default;
};

}  // namespace ksfs_mount::layout
