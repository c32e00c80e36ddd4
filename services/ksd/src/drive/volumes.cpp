/*
 * Ends a volume's live mount, leaving the retry instant in the same variant, and reads from that
 * variant when the next mount is due and whether work remains.
 */
#include "drive/volumes.h"

#include "log/line.h"

namespace ksd::drive {

void Volume::set(std::string_view word, std::string text) {
  // Compared before the store, which would make both sides equal.
  if (word != state || text != message) log::line("Kest drive ", point.string(), " ", word, ": ", text);
  set_quietly(word, std::move(text));
}

void Volume::set_quietly(std::string_view word, std::string text) {
  state = word;
  message = std::move(text);
}

void Volume::unmounted(std::optional<Instant> retry) {
  if (Live* now = live()) {
    // Read before the assignment below destroys `now`; without a status the older `reported`
    // stays.
    if (auto value = now->follow.value(); value && value->second) reported = value->second;
  }
  mount = retry;  // drops the live mount and with it the subscription
}

bool Volume::idle(const MountedAt& mounted_at, std::string_view volume_id) const {
  if (const Live* now = live()) {
    auto [status, fresh] = now->follow.latest();
    return fresh && status && status->pending == 0 && status->refused == 0 && !status->failing;
  }
  auto where = mounted_at("kest-drive://network/" + std::string(volume_id));
  return where && !where->has_value();
}

std::optional<Instant> Volume::retry() const {
  // A live volume also yields nullopt, so `live()` must tell it from one due now.
  if (const auto* at = std::get_if<std::optional<Instant>>(&mount)) return *at;
  return std::nullopt;
}

}  // namespace ksd::drive
