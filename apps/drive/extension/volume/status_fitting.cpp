#include "status_fitting.h"

#include "base/json/json.h"

namespace kest_drive {
namespace {

kest::Result<size_t> encoded_size(const DriveMountStatus& status) {
  auto text = TRY(kest::json::dump(status.to_json()));
  return text.size();
}

// Drops the tail of `list` until the status fits or the list is empty; returns whether
// it fits. The compact form of a list is its elements joined by commas, so the size with
// the first k elements is known from each element's size: one encoding of each.
template <class T>
kest::Result<bool> trim(DriveMountStatus& status, std::optional<std::vector<T>>& list) {
  const size_t whole = TRY(encoded_size(status));
  if (whole <= kStatusLimit) return true;
  if (!list || list->empty()) return false;
  size_t elements = 0;
  std::vector<size_t> sizes;
  for (const T& item : *list) {
    sizes.push_back(TRY(kest::json::dump(item.to_json())).size());
    elements += sizes.back();
  }
  // The status with an empty list, then the longest head that fits.
  size_t size = whole - elements - (list->size() - 1);
  size_t keep = 0;
  for (; keep < sizes.size(); ++keep) {
    const size_t next = size + sizes[keep] + (keep > 0 ? 1 : 0);
    if (next > kStatusLimit) break;
    size = next;
  }
  list->resize(keep);
  return size <= kStatusLimit;
}

}  // namespace

kest::Result<DriveMountStatus> fitting(const DriveMountStatus& status) {
  DriveMountStatus out = status;
  if (TRY(trim(out, out.recovery_files))) return out;
  // Past the kept files, the holds go too (their counts stay), so that a status with
  // many held bursts is still saved.
  if (TRY(trim(out, out.holds))) return out;
  return out;
}

}  // namespace kest_drive
