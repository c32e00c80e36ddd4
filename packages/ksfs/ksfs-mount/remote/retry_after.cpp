// Reading a server's retry-after hint.
#include "remote/retry_after.h"

#include <cstdint>
#include <limits>

namespace ksfs_mount::remote {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Only one sign is dropped, so "++1" reaches the digit loop and fails there, and "+" alone is
  // left empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: with value 1844674407370955161 a digit 5 still
    // passes, as (max - 5) / 10 is that same number, but a digit 6 gives one less and fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // No accepted text yields a wait of zero, not even "000".
  if (value == 0) value = 1;
  // Capping first keeps the cast to a signed count below in range.
  if (value > static_cast<uint64_t>(kMaxRetryAfter.count())) return kMaxRetryAfter;
  return std::chrono::seconds(static_cast<int64_t>(value));
}

std::optional<std::chrono::seconds> retry_after(grpc::StatusCode code,
                                                const std::multimap<std::string, std::string>& metadata) {
  if (code != grpc::StatusCode::UNAVAILABLE) return std::nullopt;
  auto it = metadata.find("retry-after");
  if (it == metadata.end()) return std::nullopt;
  // As unsigned char, bytes from 0x80 up compare as large numbers and not as negative ones.
  for (unsigned char c : it->second)
    if (c > 127) return std::nullopt;
  return parse_retry_after(it->second);
}

}  // namespace ksfs_mount::remote
