/*
 * Checks the welcome rules and the journal format guard. The welcome cases start from one valid
 * message and apply a small change, so the code that comes back can be tied to the rule that was
 * broken. The guard runs on real SQLite files, and the version it leaves behind is read by the
 * sqlite3 command line tool, which therefore has to be installed where the test runs.
 */
#include "daemon_lifecycle/welcome.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "daemon_lifecycle/journal_guard.h"

namespace ksd::daemon_lifecycle {
namespace {

using kest::compute::v1::NodeWelcome;

// The baseline passes every rule: heartbeat 10 lies within 1 to 30, recovery poll 60 within 20 to
// 300, and no capability is enabled. If it broke a rule itself, the cases below would no longer
// isolate their change.
NodeWelcome good() {
  NodeWelcome w;
  w.set_connection_generation(1);
  w.set_heartbeat_interval_seconds(10);
  w.set_recovery_poll_interval_seconds(60);
  w.set_compatibility(1);
  w.set_selected_protocol(2);
  return w;
}

TEST(WelcomeCheck, EachRuleWithItsCode) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(NodeWelcome&);
    std::string_view code;  // empty: passes
  };
  const Case cases[] = {
      {"good", [](NodeWelcome&) {}, ""},
      {"generation 0", [](NodeWelcome& w) { w.set_connection_generation(0); }, kInvalidWelcome},
      {"generation -1", [](NodeWelcome& w) { w.set_connection_generation(-1); }, kInvalidWelcome},
      {"heartbeat 0", [](NodeWelcome& w) { w.set_heartbeat_interval_seconds(0); }, kInvalidWelcome},
      {"heartbeat 31", [](NodeWelcome& w) { w.set_heartbeat_interval_seconds(31); }, kInvalidWelcome},
      {"heartbeat 1", [](NodeWelcome& w) { w.set_heartbeat_interval_seconds(1); }, ""},
      {"heartbeat 30", [](NodeWelcome& w) { w.set_heartbeat_interval_seconds(30); }, ""},
      {"recovery 19", [](NodeWelcome& w) { w.set_recovery_poll_interval_seconds(19); }, kInvalidWelcome},
      {"recovery 301", [](NodeWelcome& w) { w.set_recovery_poll_interval_seconds(301); }, kInvalidWelcome},
      {"recovery 20", [](NodeWelcome& w) { w.set_recovery_poll_interval_seconds(20); }, ""},
      {"recovery 300", [](NodeWelcome& w) { w.set_recovery_poll_interval_seconds(300); }, ""},
      {"invalid before compatibility",
       [](NodeWelcome& w) {
         // Two rules are broken at once. Expecting the range code instead of
         // kCompatibilityRequired pins the order of the checks.
         w.set_connection_generation(0);
         w.set_compatibility(3);
       },
       kInvalidWelcome},
      {"compatibility 2 bare",
       [](NodeWelcome& w) {
         w.set_compatibility(2);
         // The baseline selects protocol 2, which has to be cleared for this welcome to pass; the
         // next case leaves it set and is refused.
         w.set_selected_protocol(0);
       },
       ""},
      {"compatibility 2 with protocol", [](NodeWelcome& w) { w.set_compatibility(2); }, kIncompatibleCapabilities},
      {"compatibility 2 with a capability",
       [](NodeWelcome& w) {
         w.set_compatibility(2);
         w.set_selected_protocol(0);
         w.add_enabled_capabilities("compute.load.v1");
       },
       kIncompatibleCapabilities},
      {"compatibility 3", [](NodeWelcome& w) { w.set_compatibility(3); }, kCompatibilityRequired},
      {"compatibility 0", [](NodeWelcome& w) { w.set_compatibility(0); }, kCompatibilityRequired},
      {"protocol 1", [](NodeWelcome& w) { w.set_selected_protocol(1); }, kProtocolNotOffered},
      {"offered capability", [](NodeWelcome& w) { w.add_enabled_capabilities("compute.load.v1"); }, ""},
      {"capability not offered",
       [](NodeWelcome& w) {
         // The first name is offered and the second is not, so the check has to go on after a
         // match.
         w.add_enabled_capabilities("compute.load.v1");
         w.add_enabled_capabilities("compute.other.v1");
       },
       kCapabilityNotOffered},
      {"disabled and leases are not checked",
       [](NodeWelcome& w) {
         // validate_welcome reads none of these three fields, so values that make no sense still
         // pass.
         w.add_disabled_capabilities("anything");
         w.add_leases()->set_lease_id("not-a-uuid");
         w.set_inference_api_url("nonsense");
       },
       ""},
  };
  const std::vector<std::string> offered{"compute.load.v1", "compute.lease-lanes.v2"};
  for (const auto& c : cases) {
    NodeWelcome w = good();
    c.change(w);
    auto result = validate_welcome(w, offered);
    if (c.code.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result) << c.what << ": " << result.error().message();
    } else {
      // An ASSERT, because the lines after it call error(), which needs a failed result.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.code) << c.what;
      EXPECT_EQ(result.error().code(), c.code) << c.what;
    }
  }
}

TEST(WelcomeCheck, AnEmptyOfferRefusesEveryEnabledName) {
  NodeWelcome w = good();
  // The baseline enables nothing, so there is no name to look up in the empty offer.
  EXPECT_TRUE(validate_welcome(w, {}));
  w.add_enabled_capabilities("compute.load.v1");
  EXPECT_EQ(validate_welcome(w, {}).error().message(), kCapabilityNotOffered);
}

TEST(JournalGuard, SetsOlderVersionsAndRefusesNewerOnesUntouched) {
  auto dir = std::move(*kest::files::TemporaryDirectory::create("ksd-journal-"));
  struct Case {
    int64_t before;
    int64_t after;
    std::string error;
  };
  // 0 is what SQLite reports for a database that never had a version set. 4 is the border that
  // stays as it is, and 5 is the first version refused.
  const Case cases[] = {{0, 4, ""}, {3, 4, ""}, {4, 4, ""}, {5, 5, "JOURNAL_FORMAT_UNSUPPORTED: 5"},
                        {41, 41, "JOURNAL_FORMAT_UNSUPPORTED: 41"}};
  // Numbering the files gives each case its own database, so no version carries over from the case
  // before.
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir.path() / ("journal" + std::to_string(n++) + ".sqlite");
    {
      // The inner block destroys the connection before the external tool opens the same file.
      auto journal = std::move(*kest::sqlite::Connection::open(path));
      ASSERT_TRUE(journal.set_user_version(c.before));
      auto result = guard_journal(journal);
      EXPECT_EQ(result ? "" : result.error().message(), c.error) << c.before;
    }
    // Read back by the independent tool.
    const std::string command = "sqlite3 '" + path.string() + "' 'PRAGMA user_version' > '" + path.string() + ".out'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(path.string() + ".out");
    // Stays -1 when the output file is missing or empty, a value that no case expects.
    int64_t version = -1;
    out >> version;
    EXPECT_EQ(version, c.after) << c.before;
  }
}

}  // namespace
}  // namespace ksd::daemon_lifecycle
