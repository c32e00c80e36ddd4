// Checks of the drive that fail today for a gap outside the mount tests, named so that
// the suite stays green while the gap is open and says so when it closes. A check that
// fails under its gap is noted in the test's output (and as the property "known_gap"); a
// check that passes says the gap no longer shows, so that its mark can be dropped.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

namespace kest::drive_mount {

// The gaps, each in one line.
inline constexpr const char* kCaseOnlyRename =
    "the kernel skips a rename whose two names look up to one inode, so a case-only rename changes nothing";

// Runs `check`; when `applies`, its failures are taken as the known `gap`.
inline void known_gap(bool applies, const char* gap, const std::function<void()>& check) {
  if (!applies) return check();
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    check();
  }
  int failed = 0;
  std::string first;
  for (int i = 0; i < results.size(); ++i) {
    if (!results.GetTestPartResult(i).failed()) continue;
    if (failed++ == 0) first = results.GetTestPartResult(i).summary();
  }
  if (failed > 0) {
    std::cout << "known gap (" << failed << " failed checks): " << gap << "\n  first: " << first << "\n";
    ::testing::Test::RecordProperty("known_gap", gap);
  } else {
    std::cout << "known gap no longer shows, drop its mark: " << gap << "\n";
    ::testing::Test::RecordProperty("known_gap_closed", gap);
  }
}

}  // namespace kest::drive_mount
