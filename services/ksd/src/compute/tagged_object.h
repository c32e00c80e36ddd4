// Reading of JSON objects tagged inside themselves (the process manager's input action
// records): one key names the variant, the other keys are that variant's fields and
// may come before or after it. Pure; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::compute {

struct TaggedObject {
  std::string variant;
  // The other entries, in arrival order, as an object of their own.
  kest::json::Json fields;
};

// Reads `text` as an object tagged by `tag`. A second tag entry fails with "duplicate
// field `type`" before its value is read; a tag value that is not one of `variants`
// fails at once ("unknown variant `x`, expected `write` or `resize`"); an object
// without the tag fails with "missing field `type`" (with `tag` for "type").
kest::Result<TaggedObject> read_tagged_object(std::string_view text, std::string_view tag,
                                              std::initializer_list<std::string_view> variants);

}  // namespace ksd::compute
