// The snapshot self-check: compares a read view's snapshot with a fresh load of state.db
// and asks both sides the same read questions. A diagnostic; it changes nothing and the
// engine never acts on it. The caller holds the write lock for the whole check.
#pragma once

#include <string>
#include <vector>

#include "store/reading.h"
#include "store/store.h"

namespace ksfs_mount::store {

// The renderings the check compares, for each record that a part or an answer holds.
std::string show(const Item& x);
std::string show(const Pending& x);
std::string show(const IntentRow& x);
std::string show(const GenerationRow& x);
std::string show(const RepoRow& x);
std::string show(const PendingName& x);
std::string show(const Place& x);
std::string show(const WithinEntry& x);
std::string show(const AttributeIntent& x);
std::string show(const NewestGeneration& x);

// One line per disagreement, empty when the two agree; the first store error met on
// either side instead of the lines.
Result<std::vector<std::string>> differences(Store::Inner& inner, Reading& reading);

}  // namespace ksfs_mount::store
