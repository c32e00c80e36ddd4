// The host tool's own rules without a mount: the failure line, the removal refusals and
// their retries against answers left in a mailbox, the follow commands and lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files/temporary_directory.h"
#include "drive_resource.h"
#include "follow.h"
#include "host_error.h"
#include "native_mount.h"

namespace kest_drive::host {
namespace {

using kest::encoding::Uuid;
using Record = DriveKeychain::Record;

// EINVAL is 22, and "the command line" must not appear in the output. The 125 expected below is
// Linux's number for ECANCELED.
TEST(HostError, APosixErrorIsItsDomainCodeAndPlatformText) {
  EXPECT_EQ(failure_line(posix(EINVAL, "the command line")),
            "Filesystem command failed: NSPOSIXErrorDomain:22 " + std::string(std::strerror(EINVAL)));
  // The refusal shows up twice: its text inside the removal error's description, and its own entry
  // after the arrow.
  auto refusal = unanswered(posix(ECANCELED));
  EXPECT_EQ(failure_line(refusal), "Filesystem command failed: KestDriveRemovalError:4 The Kest filesystem did not "
                                   "respond: Operation canceled \u2192 NSPOSIXErrorDomain:125 Operation canceled");
}

TEST(HostError, AChainTellsEightEntriesAtMost) {
  kest::Error error = posix(ENOENT);
  // The chain is full after level 6, with ENOENT as its eighth entry. Level 7 then pushes out
  // ENOENT, level 8 pushes out level 0 and level 9 pushes out level 1, which leaves levels 9 down
  // to 2.
  for (int i = 0; i < 10; ++i) error = own(kMailboxDomain, i, "level " + std::to_string(i), error);
  auto told = entries(error);
  ASSERT_EQ(told.size(), 8u);
  EXPECT_EQ(told[0], "KestDriveMailboxError:9 level 9");
  EXPECT_EQ(told[7], "KestDriveMailboxError:2 level 2");
  const std::string line = failure_line(error);
  size_t arrows = 0;
  for (size_t at = line.find("\u2192"); at != std::string::npos; at = line.find("\u2192", at + 1)) ++arrows;
  // Eight entries have seven joints.
  EXPECT_EQ(arrows, 7u);
}

// The rows fix the wording: singular and plural change the verb too, a size of 0 bytes leaves out
// the parentheses, and the mounted and changed texts have no count. Sizes use steps of 1000 and
// round, so 1500 bytes read "2 KB" and 1234567 read "1.2 MB".
TEST(Removal, TextsAndAdvice) {
  const Uuid id = *Uuid::parse("0b7e3c54-2f1a-4c9d-8e6f-123456789abc");
  struct Row {
    RemovalReason reason;
    uint64_t count, bytes;
    std::string text;
  } rows[] = {
      {RemovalReason::unpublished, 1, 0, "1 change on the drive has not uploaded yet."},
      {RemovalReason::unpublished, 3, 1500, "3 changes (2 KB) on the drive have not uploaded yet."},
      {RemovalReason::recovery, 1, 999, "The drive keeps 1 file (999 bytes) saved for recovery, which never uploaded."},
      {RemovalReason::kept, 0, 0,
       "The drive keeps 0 files on this Mac alone, as its rules ask, which removing it would delete."},
      {RemovalReason::kept, 2, 1234567,
       "The drive keeps 2 files (1.2 MB) on this Mac alone, as its rules ask, which removing it would delete."},
      {RemovalReason::mounted, 0, 0, "The drive is still in use by a mount."},
      {RemovalReason::changed, 0, 0, "The files the drive keeps on this Mac alone changed since they were confirmed."},
  };
  for (const auto& row : rows) {
    auto error = removal_error(row.reason, row.count, row.bytes);
    EXPECT_EQ(description(error), row.text);
    // The reason has to be recoverable from the error alone, because remove() and journal() hand
    // back nothing else on failure.
    EXPECT_EQ(removal_reason(error), row.reason);
  }
  // The id was parsed from lower case, yet the command to type shows it in upper case.
  EXPECT_EQ(advice(RemovalReason::mounted, id),
            "Eject it with --eject-network 0B7E3C54-2F1A-4C9D-8E6F-123456789ABC, then remove it.");
  EXPECT_EQ(advice(RemovalReason::unanswered, id),
            "If the filesystem is missing, install KestFileSystem beside KestHost, then retry.");
  EXPECT_EQ(byte_count(1), "1 byte");
  EXPECT_EQ(byte_count(1000), "1 KB");
  // Gigabytes get two decimals, where megabytes get one and kilobytes none.
  EXPECT_EQ(byte_count(3'456'000'000), "3.46 GB");
  // A count beyond the signed 64-bit range reads the same as the largest signed value.
  EXPECT_EQ(byte_count(UINT64_MAX), byte_count(INT64_MAX));
}

// A mailbox in a temporary folder and a stand-in for the drive file system that answers
// each request with the next status of a script.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<kest::files::TemporaryDirectory>(*kest::files::TemporaryDirectory::create("host-"));
    // The keychain lives in the temporary folder, so each test starts with empty slots; the folder
    // has to be created first because its path is used here.
    keychain_ = DriveKeychain(std::string(kKeychainGroup), dir_->path() / "keychain");
  }
  // Builds a mount whose requests are answered from the script in order. An empty optional stands
  // for a request that gets no answer. The sent URLs are reset here, but slept_ and stale_seen_
  // are not, so a test that counts pauses over several mounts clears slept_ itself. The hooks hold
  // a pointer to the fixture, which must outlive the mount.
  NativeMount mount(std::vector<std::optional<DriveRemoval>> answers) {
    answers_ = std::move(answers);
    urls_.clear();
    NativeMountOptions options;
    options.keychain = keychain_;
    options.lock_folder = dir_->path() / "locks";
    options.ask = [this](const std::string& url) -> std::optional<kest::Error> {
      urls_.push_back(url);
      // Whatever was left before the request must have been cleared.
      auto left = keychain_.read_text(Record::removal, id_);
      // A slot that cannot be read counts as stale too, and one bad request keeps the flag set for
      // the rest of the test.
      stale_seen_ = stale_seen_ || !left || *left;
      // The URL was pushed just above, so the first request has index 0.
      const size_t n = urls_.size() - 1;
      // Requests past the end of the script leave the slot empty, as an empty optional does.
      if (n < answers_.size() && answers_[n]) (void)keychain_.save(*answers_[n], Record::removal, id_);
      // The request is refused every time, even when the answer reports success: the outcome has
      // to come from the slot, not from this error.
      return posix(ECANCELED);
    };
    // Pauses are recorded instead of slept, which keeps the retries quick and lets a test count
    // them.
    options.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    return NativeMount(std::move(options));
  }
  // An answer with just its status set; the counts keep their defaults.
  static DriveRemoval status(int32_t s) {
    DriveRemoval r;
    r.status = s;
    return r;
  }

  std::unique_ptr<kest::files::TemporaryDirectory> dir_;
  DriveKeychain keychain_;
  Uuid id_ = Uuid::random();
  std::vector<std::optional<DriveRemoval>> answers_;
  std::vector<std::string> urls_;
  std::vector<std::chrono::milliseconds> slept_;
  bool stale_seen_ = false;
};

// EINPROGRESS and EBUSY are retried, and after the third try the first comes back as a POSIX error
// and the second as the mounted reason. Every other status ends the removal at once: ESTALE
// becomes the changed reason, EIO passes through, and a negative status such as -7, which is no
// errno, becomes EIO.
TEST_F(Requests, ARemovalIsAskedAgainWhileBusyOrInProgressThreeTimesAtMost) {
  struct Row {
    std::vector<int32_t> statuses;
    size_t sent;
    int domain_code;  // the removal reason, or the POSIX code with a minus sign; 0 success
  } rows[] = {
      {{EINPROGRESS, EINPROGRESS, EINPROGRESS}, 3, -EINPROGRESS},
      {{EBUSY, EBUSY, EBUSY}, 3, static_cast<int>(RemovalReason::mounted)},
      {{EINPROGRESS, 0}, 2, 0},
      {{ESTALE}, 1, static_cast<int>(RemovalReason::changed)},
      {{EIO}, 1, -EIO},
      {{-7}, 1, -EIO},
  };
  for (const auto& row : rows) {
    std::vector<std::optional<DriveRemoval>> answers;
    for (int32_t s : row.statuses) answers.push_back(status(s));
    urls_.clear();
    slept_.clear();
    auto done = mount(answers).remove(id_, DriveRemovalForce::none, std::nullopt);
    EXPECT_EQ(urls_.size(), row.sent);
    // Pauses fall between requests only: three requests have two pauses, a single one has none.
    EXPECT_EQ(slept_.size(), row.sent - 1);
    // A retry repeats the same URL.
    for (const auto& url : urls_) EXPECT_EQ(url, "kest-drive://remove/" + upper(id_));
    if (row.domain_code == 0) {
      // In the row {EINPROGRESS, 0} the second answer makes the whole removal succeed.
      EXPECT_TRUE(done);
    } else if (row.domain_code < 0) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(is(done.error(), kPosixDomain, -row.domain_code)) << failure_line(done.error());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(removal_reason(done.error()), static_cast<RemovalReason>(row.domain_code));
    }
    // The answer slot is empty afterwards.
    auto left = keychain_.read_text(Record::removal, id_);
    // The read itself must succeed before the inner optional can say that the slot is empty.
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
  }
}

// ENOTEMPTY alone does not name a reason; the counts beside it do. Pending changes give the
// unpublished text, recovery files the recovery text.
TEST_F(Requests, TheCountsOfANotEmptyJournalSayWhy) {
  DriveRemoval changes = status(ENOTEMPTY);
  changes.changes = 1;
  DriveRemoval recovery = status(ENOTEMPTY);
  recovery.recovery_files = 2;
  recovery.recovery_bytes = 10;
  // With no count set, the kept reason is what remains, told as 0 files.
  DriveRemoval kept = status(ENOTEMPTY);
  auto a = mount({changes}).remove(id_, DriveRemovalForce::none, std::nullopt);
  EXPECT_EQ(description(a.error()), "1 change on the drive has not uploaded yet.");
  auto b = mount({recovery}).remove(id_, DriveRemovalForce::none, std::nullopt);
  EXPECT_EQ(description(b.error()), "The drive keeps 2 files (10 bytes) saved for recovery, which never uploaded.");
  auto c = mount({kept}).remove(id_, DriveRemovalForce::none, std::nullopt);
  EXPECT_EQ(removal_reason(c.error()), RemovalReason::kept);
  EXPECT_EQ(description(c.error()),
            "The drive keeps 0 files on this Mac alone, as its rules ask, which removing it would delete.");
}

// The kept force needs an identity of 64 hexadecimal digits. The rows give none, one of 63 digits,
// and one of 64 characters ending in "g"; the last row gives a valid identity to a force that
// takes none.
TEST_F(Requests, InconsistentRemovalArgumentsSendNothing) {
  const std::string identity(64, 'a');
  struct Row {
    DriveRemovalForce force;
    std::optional<std::string> kept;
  } rows[] = {
      {DriveRemovalForce::kept, std::nullopt},
      {DriveRemovalForce::kept, std::string(63, 'a')},
      {DriveRemovalForce::kept, std::string(63, 'a') + "g"},
      {DriveRemovalForce::all, identity},
  };
  for (const auto& row : rows) {
    // The script would answer with success, so an EINVAL can only come from the check of the
    // arguments.
    auto done = mount({status(0)}).remove(id_, row.force, row.kept);
    ASSERT_FALSE(done);
    EXPECT_TRUE(is(done.error(), kPosixDomain, EINVAL));
  }
  EXPECT_TRUE(urls_.empty());
  // The same identity with the right force goes through, and becomes the last part of the URL.
  ASSERT_TRUE(mount({status(0)}).remove(id_, DriveRemovalForce::kept, identity));
  EXPECT_EQ(urls_.back(), "kest-drive://remove-kept/" + upper(id_) + "/" + identity);
}

TEST_F(Requests, AStaleAnswerIsClearedFirstAndNoAnswerIsUnanswered) {
  // A leftover success: were it not cleared, the unanswered request below would read it and report
  // that the job was done.
  ASSERT_TRUE(keychain_.save(status(0), Record::removal, id_));
  auto done = mount({std::nullopt}).journal("inspect", id_);
  EXPECT_FALSE(stale_seen_);
  ASSERT_FALSE(done);
  EXPECT_EQ(removal_reason(done.error()), RemovalReason::unanswered);
  // The refusal of the request stays at the bottom of the chain, so the failure line still tells
  // why nothing answered.
  EXPECT_EQ(entries(done.error()).back(), "NSPOSIXErrorDomain:125 Operation canceled");
  // A journal job refused with "in progress" is not asked again.
  urls_.clear();
  // The second answer is a success, so a retry would show both in the result and in the number of
  // URLs.
  auto busy = mount({status(EINPROGRESS), status(0)}).journal("trim", id_);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is(busy.error(), kPosixDomain, EINPROGRESS));
  EXPECT_EQ(urls_.size(), 1u);
}

// Two host tools asking the same drive at once share one answer slot: the second one's
// clearing and answer must not fall inside the first one's exchange.
TEST_F(Requests, TwoRequestersOfOneDriveEachReadTheirOwnAnswer) {
  // Declared out here because the first requester's hook starts the thread while the test joins it
  // and reads its answer afterwards.
  std::thread second;
  std::optional<kest::Result<DriveRemoval>> second_answer;
  // A separate mount, as another process would have, on the same keychain and the same lock
  // folder; that shared folder is what the two have in common to keep them apart.
  auto second_mount = [this] {
    NativeMountOptions options;
    options.keychain = keychain_;
    options.lock_folder = dir_->path() / "locks";
    options.ask = [this](const std::string&) -> std::optional<kest::Error> {
      (void)keychain_.save(status(EIO), Record::removal, id_);
      return posix(ECANCELED);
    };
    return NativeMount(std::move(options));
  };
  NativeMountOptions options;
  options.keychain = keychain_;
  options.lock_folder = dir_->path() / "locks";
  options.ask = [&](const std::string&) -> std::optional<kest::Error> {
    (void)keychain_.save(status(0), Record::removal, id_);
    // The other requester starts while this answer waits to be read.
    second = std::thread([&] { second_answer = second_mount().journal("trim", id_); });
    // Gives the second requester time to clear or overwrite the slot if nothing holds it back. The
    // first would then read EIO or nothing instead of its own 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return posix(ECANCELED);
  };
  auto first = NativeMount(std::move(options)).journal("inspect", id_);
  // The answer is written on the other thread, so it may be read only after the join.
  second.join();
  // The two statuses differ, 0 here and EIO for the second, so each result shows whose answer was
  // read.
  EXPECT_TRUE(first) << failure_line(first.error());
  ASSERT_TRUE(second_answer);
  ASSERT_FALSE(*second_answer);
  EXPECT_TRUE(is(second_answer->error(), kPosixDomain, EIO)) << failure_line(second_answer->error());
}

// The unreadable lines are an empty one, a value that is not an object, keys holding the wrong
// type, a malformed id, a hold that is a fraction or a string, and words that are no known answer
// or action. The last number is one more than the largest int64_t.
TEST(Follow, CommandsAndWhatMakesThemUnreadable) {
  const std::string id = "0b7e3c54-2f1a-4c9d-8e6f-123456789abc";
  const char* unreadable[] = {
      "",
      "[]",
      "{\"follow\": 5}",
      "{\"follow\": \"not-a-uuid\", \"point\": \"/m\"}",
      "{\"decide\": \"0b7e3c54-2f1a-4c9d-8e6f-123456789abc\", \"hold\": 7.5}",
      "{\"decide\": \"0b7e3c54-2f1a-4c9d-8e6f-123456789abc\", \"hold\": \"7\"}",
      "{\"answer\": \"maybe\"}",
      "{\"action\": \"keep\"}",
      "{\"kept\": 9223372036854775808}",
  };
  for (const char* line : unreadable) EXPECT_FALSE(FollowCommand::parse(line)) << line;
  // Null counts as absent and an unknown key is passed over whatever it holds, so neither spoils
  // the line.
  auto c = FollowCommand::parse("{\"follow\": null, \"unfollow\": \"" + id + "\", \"other\": [1]}");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->follow);
  EXPECT_TRUE(c->unfollow);
  auto d = FollowCommand::parse("{\"decide\": \"" + id + "\", \"hold\": -3, \"repository\": \"r\", \"answer\": \"restore\"}");
  ASSERT_TRUE(d);
  // A negative hold is accepted: parsing checks the type, not the range.
  EXPECT_EQ(*d->hold, -3);
  EXPECT_EQ(*d->answer, DriveDeleteDecision::Answer::restore);
}

// Seventeen answers numbered 0 to 16 go in; the oldest, 0, falls out, which leaves 1 at the front
// and 16 at the back.
TEST(Follow, TheNewestSixteenAnswersOfEachListAreKept) {
  DriveDeleteDecisions decisions;
  // One entry in the other list, to show that the limit counts each list by itself and that
  // answers about holds leave this one alone.
  decisions.kept = std::vector<DriveKeptDecision>{{1, 2, DriveKeptDecision::Action::remove}};
  for (int64_t i = 0; i < 17; ++i) {
    FollowCommand c;
    c.hold = i;
    c.repository = "repo";
    c.answer = DriveDeleteDecision::Answer::delete_files;
    add_decision(decisions, c);
  }
  ASSERT_EQ(decisions.decisions.size(), 16u);
  EXPECT_EQ(decisions.decisions.front().hold, 1);
  EXPECT_EQ(decisions.decisions.back().hold, 16);
  EXPECT_EQ(decisions.kept->size(), 1u);
}

// The dates in memory count from 2001 and the line counts from 1970, so second 0 becomes
// 978307200: the 11323 days between the two, times 86400.
TEST(Follow, AStatusLineDatesFrom1970AndEscapesSlashes) {
  DriveMountStatus status;
  status.updated = date_from_seconds(0);  // 2001-01-01
  status.pending = 2;
  status.refusal = "a/b";
  const Uuid id = *Uuid::parse("0b7e3c54-2f1a-4c9d-8e6f-123456789abc");
  auto line = status_line(id, status, false);
  ASSERT_TRUE(line);
  // The id is written in upper case and the slash in "a/b" gets a backslash; the doubled backslash
  // here is C++ escaping.
  EXPECT_EQ(*line, "{\"id\":\"0B7E3C54-2F1A-4C9D-8E6F-123456789ABC\",\"status\":{\"updated\":978307200.0,"
                   "\"pending\":2,\"failing\":false,\"refusal\":\"a\\/b\"},\"repairBlocked\":false}");
  // Without a status the key is left out altogether, not written as null.
  auto bare = status_line(id, std::nullopt, true);
  EXPECT_EQ(*bare, "{\"id\":\"0B7E3C54-2F1A-4C9D-8E6F-123456789ABC\",\"repairBlocked\":true}");
}

}  // namespace
}  // namespace kest_drive::host
