/*
 * Checks the status readers against tables of statuses, each row listing the expected answer of
 * every predicate so that a match by the wrong one fails too. The back-off and the commit result
 * have tests of their own.
 */
#include "remote/recognisers.h"

#include <gtest/gtest.h>

namespace ksfs_mount::remote {
namespace {

using ::grpc::StatusCode;
using std::chrono::seconds;

TEST(Recognisers, ErrorCodesAndMissingNodes) {
  struct Case {
    Status status;
    bool busy, missing_node, link_expired, direct_refused;
  };
  // The near misses matter most here: "Busy" differs only in case, "busy\x80" holds a byte that is
  // not printable ASCII, "not found: nodes" has the words but not at the end, and the last "not
  // found: node" comes with the wrong code.
  const Case cases[] = {
      {make_status(StatusCode::UNAVAILABLE, "x", {{"x-kest-error-code", "busy"}}), true, false, false, false},
      {make_status(StatusCode::UNAVAILABLE, "x", {{"x-kest-error-code", "paused"}}), true, false, false, false},
      {make_status(StatusCode::UNAVAILABLE, "x", {{"x-kest-error-code", "Busy"}}), false, false, false, false},
      {make_status(StatusCode::UNAVAILABLE, "x", {{"x-kest-error-code", "busy\x80"}}), false, false, false, false},
      {make_status(StatusCode::NOT_FOUND, "not found: node"), false, true, false, false},
      {make_status(StatusCode::NOT_FOUND, "repo r: not found: node"), false, true, false, false},
      {make_status(StatusCode::NOT_FOUND, "not found: nodes"), false, false, false, false},
      {make_status(StatusCode::UNAVAILABLE, "not found: node"), false, false, false, false},
      {expired_link(), false, false, true, false},
      {refused_direct(), false, false, false, true},
  };
  for (const auto& c : cases) {
    // Adds the status to any failure message, since the expectations below look the same for every
    // row.
    SCOPED_TRACE(c.status.describe());
    EXPECT_EQ(busy(c.status), c.busy);
    EXPECT_EQ(missing_node(c.status), c.missing_node);
    EXPECT_EQ(link_expired(c.status), c.link_expired);
    EXPECT_EQ(direct_refused(c.status), c.direct_refused);
  }
  EXPECT_EQ(expired_link().message, "This link has expired");
  EXPECT_EQ(refused_direct().message, "Storage refused this link");
  EXPECT_EQ(expired_link().code, StatusCode::UNAVAILABLE);
}

TEST(Recognisers, RetryAfterOnlyForUnavailableWithAsciiValue) {
  struct Case {
    StatusCode code;
    std::string value;
    std::optional<seconds> wait;
  };
  // "0" is raised to 1 s and "86400" cut to 600 s. "5\xc2\xa0" ends in a UTF-8 no-break space,
  // which makes the whole value unreadable instead of being trimmed, and the date form of the
  // header is not understood. The last row has a good value under a code that carries no back-off.
  const Case cases[] = {
      {StatusCode::UNAVAILABLE, "0", seconds(1)},          {StatusCode::UNAVAILABLE, "86400", seconds(600)},
      {StatusCode::UNAVAILABLE, "+5", seconds(5)},         {StatusCode::UNAVAILABLE, "-5", std::nullopt},
      {StatusCode::UNAVAILABLE, "5s", std::nullopt},       {StatusCode::UNAVAILABLE, "", std::nullopt},
      {StatusCode::UNAVAILABLE, "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {StatusCode::UNAVAILABLE, "5\xc2\xa0", std::nullopt}, {StatusCode::RESOURCE_EXHAUSTED, "5", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_after(make_status(c.code, "m", {{"retry-after", c.value}})), c.wait) << c.value;
}

TEST(Recognisers, CommittedTakesTheResult) {
  ksfs_proto::v1::ApplyEditsResponse reply;
  auto none = committed(reply);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, StatusCode::INTERNAL);
  EXPECT_EQ(none.error().message, "the reply has no commit result");
  // mutable_result() creates the field, which turns has_result() true for the same reply that
  // failed above.
  reply.mutable_result()->set_revision_id("r1");
  auto some = committed(reply);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->revision_id(), "r1");
}

}  // namespace
}  // namespace ksfs_mount::remote
