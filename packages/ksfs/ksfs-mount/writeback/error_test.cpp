// The write-back's recognisers of service refusals, walked as a table of statuses, and
// the texts of its error value.
#include <gtest/gtest.h>

#include "writeback/error.h"

namespace ksfs_mount::writeback {
namespace {

using Code = ::grpc::StatusCode;

// Metadata is empty unless a row passes it, so only the busy and paused rows and the one in
// capitals reach the header check of `parks`.
Status status(Code code, std::string message, remote::StatusMetadata metadata = {}) {
  return remote::make_status(code, std::move(message), std::move(metadata));
}

// One status with the answer expected from each recogniser.
struct Row {
  const char* name;
  Status status;
  // The rows fill these by position, so a new flag belongs at the end, or each row must be changed
  // with it.
  bool expired, quota, access, unanswered, parks, closed, inline_unstored, rejected;
};

// Each row goes through all eight recognisers, so it also proves which ones stay false. A change
// that widens one recogniser shows up in rows written for another.
TEST(Recognisers, EachStatusOfTheTable) {
  // Many rows are near misses that differ from a match in one thing: the colon, the case, a digit
  // in the word or the status code. For ": n1" under NOT_FOUND the word is empty but present, so
  // access is not lost, and as no rejection has an empty word it is not rejected either.
  const Row rows[] = {
      {"scope expired", status(Code::FAILED_PRECONDITION, "REQUEST_SCOPE_EXPIRED: old"), true, false, false, false,
       true, false, false, false},
      {"code word without its colon", status(Code::FAILED_PRECONDITION, "REQUEST_SCOPE_EXPIRED"), false, false, false,
       false, true, false, false, false},
      {"lower-case word", status(Code::FAILED_PRECONDITION, "request_scope_expired: old"), false, false, false, false,
       true, false, false, false},
      {"digit in the word", status(Code::FAILED_PRECONDITION, "UPLOAD_CLOSED2: x"), false, false, false, false, true,
       false, false, false},
      {"quota with numbers", status(Code::RESOURCE_EXHAUSTED, "QUOTA_EXHAUSTED: needed=5 available=3: full"), false,
       true, false, false, true, false, false, false},
      {"quota word alone", status(Code::RESOURCE_EXHAUSTED, "QUOTA_EXHAUSTED"), false, true, false, false, true,
       false, false, false},
      {"quota word, another code", status(Code::FAILED_PRECONDITION, "QUOTA_EXHAUSTED: x"), false, false, false,
       false, true, false, false, false},
      {"permission denied", status(Code::PERMISSION_DENIED, "NODE_NOT_FOUND: x"), false, false, true, false, true,
       false, false, false},
      {"not found in plain words", status(Code::NOT_FOUND, "no such repository"), false, false, true, false, true,
       false, false, false},
      {"not found, word with nothing after", status(Code::NOT_FOUND, "NODE_NOT_FOUND"), false, false, true, false,
       true, false, false, false},
      {"node not found", status(Code::NOT_FOUND, "NODE_NOT_FOUND: n1"), false, false, false, false, true, false, false,
       true},
      {"not found, empty word", status(Code::NOT_FOUND, ": n1"), false, false, false, false, true, false, false,
       false},
      {"word of the table, other code", status(Code::FAILED_PRECONDITION, "NODE_NOT_FOUND: n1"), false, false, false,
       false, true, false, false, false},
      {"unavailable", status(Code::UNAVAILABLE, "down"), false, false, false, true, false, false, false, false},
      {"storage refused", status(Code::UNAVAILABLE, "STORAGE_REFUSED: no"), false, false, false, false, true, false,
       false, false},
      {"inline unstored", status(Code::UNAVAILABLE, "INLINE_UNSTORED: later"), false, false, false, true, false,
       false, true, false},
      {"busy", status(Code::UNAVAILABLE, "busy", {{"x-kest-error-code", "busy"}}), false, false, false, true, true,
       false, false, false},
      {"paused, any code", status(Code::CANCELLED, "p", {{"x-kest-error-code", "paused"}}), false, false, false, true,
       true, false, false, false},
      {"busy in capitals is no header match", status(Code::UNAVAILABLE, "b", {{"x-kest-error-code", "BUSY"}}), false,
       false, false, true, false, false, false, false},
      {"upload closed", status(Code::FAILED_PRECONDITION, "UPLOAD_CLOSED: u"), false, false, false, false, true,
       true, false, false},
      {"invalid", status(Code::INVALID_ARGUMENT, "INVALID: name"), false, false, false, false, true, false, false,
       true},
      {"already exists", status(Code::ALREADY_EXISTS, "ALREADY_EXISTS: a"), false, false, false, false, true, false,
       false, true},
      {"deadline", status(Code::DEADLINE_EXCEEDED, "slow"), false, false, false, true, false, false, false, false},
      {"unauthenticated", status(Code::UNAUTHENTICATED, "who"), false, false, false, true, false, false, false,
       false},
      {"internal", status(Code::INTERNAL, "bug"), false, false, false, false, true, false, false, false},
  };
  for (const auto& row : rows) {
    // The checks below are the same lines for each row, so a failure needs the row's name to be
    // found.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(expired_scope(row.status), row.expired);
    EXPECT_EQ(quota_refused(row.status), row.quota);
    EXPECT_EQ(access_lost(row.status), row.access);
    EXPECT_EQ(unanswered(row.status), row.unanswered);
    // True for the busy and paused rows although `unanswered` is true there as well; the two
    // checks are independent.
    EXPECT_EQ(parks(row.status), row.parks);
    EXPECT_EQ(closed(row.status), row.closed);
    EXPECT_EQ(inline_unstored(row.status), row.inline_unstored);
    EXPECT_EQ(rejected(row.status), row.rejected);
  }
  // Every pair of the rejection table is a rejection, with no other code.
  for (const auto& pair : kRejections) {
    // The ": x" is needed, as a bare word without a colon and space is no code word.
    EXPECT_TRUE(rejected(status(pair.code, std::string(pair.word) + ": x"))) << pair.word;
    // ABORTED appears in no pair, so this shows that the word alone is not enough.
    EXPECT_FALSE(rejected(status(Code::ABORTED, std::string(pair.word) + ": x"))) << pair.word;
  }
}

// The two parsers, with numbers at the edge of their types and messages that break the form in one
// place.
TEST(Recognisers, ShortfallsAndIncompleteUploads) {
  struct Case {
    std::string message;
    std::optional<Shortfall> expected;
  };
  // 18446744073709551615 is the largest `uint64_t` and is read; one more overflows and gives none.
  // "needed=+" is empty once the plus is removed, "-1" and " 1" fail the digit check, and
  // "available=3" without a colon is incomplete.
  const Case shortfalls[] = {
      {"QUOTA_EXHAUSTED: needed=5000 available=3000: the workspace is full", Shortfall{5000, 3000}},
      {"QUOTA_EXHAUSTED: needed=+7 available=0:", Shortfall{7, 0}},
      {"QUOTA_EXHAUSTED: needed=18446744073709551615 available=1:", Shortfall{18446744073709551615u, 1}},
      {"QUOTA_EXHAUSTED: needed=18446744073709551616 available=1:", std::nullopt},
      {"QUOTA_EXHAUSTED: needed=5 available=3", std::nullopt},
      {"QUOTA_EXHAUSTED: needed=+ available=3:", std::nullopt},
      {"QUOTA_EXHAUSTED: needed=-1 available=3:", std::nullopt},
      {"QUOTA_EXHAUSTED: needed= 1 available=3:", std::nullopt},
      {"QUOTA_EXHAUSTED", std::nullopt},
  };
  // INTERNAL is used on purpose: `shortfall` reads the message and ignores the code, unlike
  // `quota_refused`.
  for (const auto& c : shortfalls)
    EXPECT_EQ(shortfall(status(Code::INTERNAL, c.message)), c.expected) << c.message;

  // Carries a code, unlike `Case`, because `incomplete` accepts only FAILED_PRECONDITION.
  struct Upload {
    Code code;
    std::string message;
    std::optional<Incomplete> expected;
  };
  // 4294967296 is one more than a `uint32_t` holds, so the whole message gives none, not just that
  // part. The same goes for the space in "1, 2", an empty list and a missing last colon. The
  // ABORTED row is well formed and fails by its code alone.
  const Upload uploads[] = {
      {Code::FAILED_PRECONDITION, "UPLOAD_INCOMPLETE: upload=a b parts=1,+2,30: missing",
       Incomplete{"a b", {1, 2, 30}}},
      {Code::FAILED_PRECONDITION, "UPLOAD_INCOMPLETE: upload=u parts=4294967296:", std::nullopt},
      {Code::FAILED_PRECONDITION, "UPLOAD_INCOMPLETE: upload=u parts=1, 2:", std::nullopt},
      {Code::FAILED_PRECONDITION, "UPLOAD_INCOMPLETE: upload=u parts=:", std::nullopt},
      {Code::FAILED_PRECONDITION, "UPLOAD_INCOMPLETE: upload=u parts=1", std::nullopt},
      {Code::ABORTED, "UPLOAD_INCOMPLETE: upload=u parts=1:", std::nullopt},
  };
  for (const auto& u : uploads) EXPECT_EQ(incomplete(status(u.code, u.message)), u.expected) << u.message;
}

// One error of each kind: unbound, service status and store error.
TEST(WritebackError, Texts) {
  EXPECT_EQ(Error::unbound(42).display(), "inode 42 is not bound to a remote file");
  EXPECT_EQ(Error::unbound(42).source(), "");
  EXPECT_EQ(Error(status(Code::UNAVAILABLE, "down")).display(), "the service: UNAVAILABLE: down");
  const Error stored(store::Error(store::IoError::unexpected_end()));
  // Compared with the store error's own text rather than a literal, so the store may change its
  // wording without breaking this test.
  EXPECT_EQ(stored.display(), store::Error(store::IoError::unexpected_end()).display());
  EXPECT_TRUE(access_denied(Error(status(Code::PERMISSION_DENIED, "no"))));
  // Only a service status can deny access, so an unbound inode does not.
  EXPECT_FALSE(access_denied(Error::unbound(1)));
}

}  // namespace
}  // namespace ksfs_mount::writeback

#include "writeback/writeback.h"

namespace ksfs_mount::writeback {
namespace {

// Checks that links are replaced by a marker while the text around them stays as it was.
TEST(Reason, LinksInRefusalsAreRedacted) {
  struct Row {
    const char* message;
    const char* shown;
  };
  // A link runs from its scheme to the next white space, so its query goes with it. The tab
  // between the two links of the last row is kept, and a message without a link comes through
  // unchanged.
  const Row rows[] = {
      {"QUOTA_EXHAUSTED: needed=5 available=3: full", "QUOTA_EXHAUSTED: needed=5 available=3: full"},
      {"PUT https://store.example/u/1?sig=abc failed", "PUT [redacted] failed"},
      {"link http://127.0.0.1:9/upload/a/0?ticket=t", "link [redacted]"},
      {"two https://a/x?y=1 and\thttp://b/z", "two [redacted] and\t[redacted]"},
  };
  // For a service status the expected text is the message alone, without the "the service:
  // UNAVAILABLE: " that `display` puts before it.
  for (const auto& row : rows)
    EXPECT_EQ(reason(Error(remote::make_status(::grpc::StatusCode::UNAVAILABLE, row.message))), row.shown);
  // Other errors show their display text, redacted the same way.
  EXPECT_EQ(reason(Error::unbound(3)), "inode 3 is not bound to a remote file");
}

}  // namespace
}  // namespace ksfs_mount::writeback
