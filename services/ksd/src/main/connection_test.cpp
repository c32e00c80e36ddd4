#include "main/connection.h"

#include <gtest/gtest.h>

namespace ksd {
namespace {

std::vector<std::string> names(const v1::NodeCapabilities& c) {
  return {c.offered_capabilities().begin(), c.offered_capabilities().end()};
}

TEST(Capabilities, WithoutTheJailOnlyTheAlwaysNames) {
  Offer offer;
  offer.runtimes.push_back({"node.v1", identity::RuntimeKind::node, "/opt/node"});
  offer.egress_running = true;
  offer.tools.add_commands("python3");
  const auto caps = capabilities(offer);
  EXPECT_EQ(caps.protocol(), 2);
  EXPECT_EQ(caps.compatibility(), 1);
  EXPECT_EQ(names(caps), std::vector<std::string>(std::begin(kAlwaysOffered), std::end(kAlwaysOffered)));
  EXPECT_EQ(caps.runtimes_size(), 0);
  EXPECT_FALSE(caps.has_tools());
  EXPECT_EQ(caps.computer_form(), v1::COMPUTER_FORM_OTHER);
  offer.drive_offered = true;
  EXPECT_EQ(names(capabilities(offer)).back(), "ksfs.drive.v1");
}

TEST(Capabilities, WithTheJailInTheTablesOrder) {
  Offer offer;
  offer.jail_available = true;
  offer.runtimes.push_back({"claude-code.v1", identity::RuntimeKind::claude_code, "/opt/claude"});
  offer.runtimes.push_back({"chromium.v1", identity::RuntimeKind::chromium, "/opt/chromium"});
  offer.chromium_installable = true;
  offer.egress_running = true;
  offer.form = v1::COMPUTER_FORM_LAPTOP;
  const auto caps = capabilities(offer);
  std::vector<std::string> expected(std::begin(kAlwaysOffered), std::end(kAlwaysOffered));
  expected.insert(expected.end(), std::begin(kJailOffered), std::end(kJailOffered));
  for (const char* extra : {"compute.runtime.claude-code.v1", "compute.runtime.chromium.v1",
                            "compute.profile.runtime-setup.chromium.v1", "compute.network.v1",
                            "compute.profile.agent.claude-code.v1"})
    expected.emplace_back(extra);
  EXPECT_EQ(names(caps), expected);
  ASSERT_EQ(caps.runtimes_size(), 2);
  EXPECT_EQ(caps.runtimes(0).kind(), v1::RUNTIME_KIND_CLAUDE_CODE);
  EXPECT_EQ(caps.runtimes(1).kind(), v1::RUNTIME_KIND_CHROMIUM);
  EXPECT_TRUE(caps.has_tools());
  offer.egress_running = false;
  const auto without_proxy = names(capabilities(offer));
  EXPECT_EQ(std::count(without_proxy.begin(), without_proxy.end(), "compute.network.v1"), 0);
  EXPECT_EQ(std::count(without_proxy.begin(), without_proxy.end(), "compute.profile.agent.claude-code.v1"), 0);
}

TEST(ComputerForm, ChassisTypes) {
  struct Case {
    const char* text;
    v1::ComputerForm form;
  };
  const Case cases[] = {{"8\n", v1::COMPUTER_FORM_LAPTOP},   {"9\n", v1::COMPUTER_FORM_LAPTOP},
                        {"10\n", v1::COMPUTER_FORM_LAPTOP},  {"14", v1::COMPUTER_FORM_LAPTOP},
                        {"31\n", v1::COMPUTER_FORM_LAPTOP},  {"32\n", v1::COMPUTER_FORM_LAPTOP},
                        {"35\n", v1::COMPUTER_FORM_COMPACT_DESKTOP}, {"36", v1::COMPUTER_FORM_COMPACT_DESKTOP},
                        {"3\n", v1::COMPUTER_FORM_OTHER},    {"1\n", v1::COMPUTER_FORM_OTHER},
                        {"", v1::COMPUTER_FORM_OTHER},       {"MacBook Pro", v1::COMPUTER_FORM_OTHER},
                        {"-8", v1::COMPUTER_FORM_OTHER},     {"99999", v1::COMPUTER_FORM_OTHER}};
  for (const auto& c : cases) EXPECT_EQ(computer_form::of_chassis_type(c.text), c.form) << c.text;
  EXPECT_EQ(computer_form::FORM(), computer_form::FORM());
}

}  // namespace
}  // namespace ksd
