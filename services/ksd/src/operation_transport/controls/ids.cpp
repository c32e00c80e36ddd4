#include "operation_transport/controls/ids.h"

namespace ksd::operation_transport {

kest::Result<kest::encoding::Uuid> parse_id(std::string_view text, std::string_view nil_code) {
  auto id = kest::encoding::Uuid::parse(text);
  if (!id) {
    if (text.size() != 36) return kest::fail("invalid UUID: expected 36 characters, found " + std::to_string(text.size()));
    return kest::fail("invalid UUID: expected hexadecimal digits in groups of 8-4-4-4-12");
  }
  if (*id == kest::encoding::Uuid()) return kest::fail(kest::Error::with_code(std::string(nil_code)));
  return *id;
}

std::string fresh_id() { return kest::encoding::Uuid::random().to_string(); }

}  // namespace ksd::operation_transport
