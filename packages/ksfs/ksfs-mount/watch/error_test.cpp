/*
 * Checks the two status tests, the display texts and the repository reference on plain values,
 * with no store or service running. Expected texts are built from the status's or store error's
 * own description, so only the prefix added by the watch is fixed here.
 */
#include "watch/error.h"

#include <gtest/gtest.h>

namespace ksfs_mount::watch {
namespace {

using ::grpc::StatusCode;

// Both tests run on each row, so a row for one demand also shows that the other test rejects it.
// The near misses cover a cut-off word, lower case, a leading space and the right word under
// another code.
TEST(WatchStatuses, TheTwoDemandsAreRecognisedByCodeAndLeadingWord) {
  struct Case {
    StatusCode code;
    const char* message;
    bool expired, resync;
  } cases[] = {
      {StatusCode::FAILED_PRECONDITION, "EXPIRED", true, false},
      {StatusCode::FAILED_PRECONDITION, "EXPIRED: revision r1 is no longer kept", true, false},
      {StatusCode::FAILED_PRECONDITION, "EXPIRE", false, false},
      {StatusCode::FAILED_PRECONDITION, "expired", false, false},
      {StatusCode::FAILED_PRECONDITION, " EXPIRED", false, false},
      {StatusCode::NOT_FOUND, "EXPIRED", false, false},
      {StatusCode::FAILED_PRECONDITION, "RESYNC_REQUIRED", false, true},
      {StatusCode::FAILED_PRECONDITION, "RESYNC_REQUIRED: behind the kept log", false, true},
      {StatusCode::FAILED_PRECONDITION, "RESYNC_REQUIRE", false, false},
      {StatusCode::UNAVAILABLE, "RESYNC_REQUIRED", false, false},
      {StatusCode::FAILED_PRECONDITION, "", false, false},
  };
  for (const Case& c : cases) {
    const Status status = remote::make_status(c.code, c.message);
    EXPECT_EQ(expired(status), c.expired) << c.message;
    EXPECT_EQ(resync_required(status), c.resync) << c.message;
  }
}

TEST(WatchErrors, DisplayTextsNameTheirSource) {
  // One status goes into both kinds of error, so the prefix alone tells the texts apart.
  const Status silent = remote::make_status(StatusCode::UNAVAILABLE, "the watch went silent");
  EXPECT_EQ(Error::service(silent).display(), "the service: " + silent.describe());
  EXPECT_TRUE(Error::service(silent).display().starts_with("the service: "));
  EXPECT_EQ(Error::refused(silent).display(), "the service refused the watch: " + silent.describe());
  const store::Error locked = store::Error::locked();
  EXPECT_EQ(Error::store(locked).display(), locked.display());
  // A store error carries no service status, so callers must allow for null.
  EXPECT_EQ(Error::store(locked).status(), nullptr);
  EXPECT_TRUE(Error::refused(silent).is_refused());
  EXPECT_FALSE(Error::service(silent).is_refused());
}

TEST(WatchReferences, TheBranchIsNotPartOfTheReference) {
  const auto main = reference({"ws", "repo", "main"});
  const auto other = reference({"ws", "repo", "other"});
  EXPECT_EQ(main.SerializeAsString(), other.SerializeAsString());
  EXPECT_EQ(main.workspace_id(), "ws");
  EXPECT_EQ(main.repo_id(), "repo");
}

}  // namespace
}  // namespace ksfs_mount::watch
