// UUID texts in control payloads: parsed strictly, the nil UUID refused with the
// caller's code, and fresh pull ids. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding/uuid.h"
#include "base/error/error.h"

namespace ksd::operation_transport {

// The UUID of `text`; a text that is not a UUID gives the parser's error ("invalid
// UUID: ..."), the nil UUID an error whose text is `nil_code`.
kest::Result<kest::encoding::Uuid> parse_id(std::string_view text, std::string_view nil_code);

// A fresh random version-4 UUID in lower-case hyphenated text.
std::string fresh_id();

}  // namespace ksd::operation_transport
