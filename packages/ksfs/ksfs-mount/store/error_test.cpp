/*
 * Pins down how store errors read and what they carry. The helper builds one sample error per
 * kind, and its payloads reappear literally in the expected strings, so the two must change
 * together. Two tests walk Error::kinds(): one compares both renderings with a table, the other
 * checks which kinds report a cause. The last test follows host errno values through IoError and
 * into the general error.
 */
#include "store/error.h"

#include <gtest/gtest.h>

namespace ksfs_mount::store {
namespace {

// One error of every kind, with a payload where the kind has one.
Error sample(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Io:
      return Error(IoError::other("disk gone"));
    case Error::Kind::Db:
      // Neither expected rendering of this sample contains the code 11; both show only the
      // message.
      return Error(DbError(11, "database disk image is malformed"));
    case Error::Kind::Corrupt:
      return Error::corrupt("bad");
    case Error::Kind::SchemaTooNew:
      // The found schema comes first and the supported one second, as the expected debug text
      // "found: 44, supported: 43" shows.
      return Error::schema_too_new(44, 43);
    case Error::Kind::NoGeneration:
      // The inode comes first here, but the display text names the generation first: "no
      // generation 2 of 7".
      return Error::no_generation(7, 2);
    case Error::Kind::InvalidName:
      return Error::invalid_name("slash");
    case Error::Kind::Unportable:
      return Error::unportable("trailing dot");
    case Error::Kind::OtherBranch:
      return Error::other_branch("r1", "b1");
    case Error::Kind::OtherRoot:
      return Error::other_root("r2", "b2");
    // Kinds without a payload need nothing but the kind. A new kind also lands here, so one that
    // carries a payload needs its own case above.
    default:
      return Error(kind);
  }
}

TEST(StoreError, EveryKindDisplaysItsText) {
  struct Case {
    Error::Kind kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {Error::Kind::Io, "local store: disk gone", "Io(disk gone)"},
      {Error::Kind::Db, "local database: database disk image is malformed",
       "Db(database disk image is malformed)"},
      {Error::Kind::Locked, "another engine owns this state directory", "Locked"},
      {Error::Kind::Corrupt, "the pending-work database is corrupt: bad", "Corrupt(bad)"},
      {Error::Kind::SchemaTooNew,
       "this Kest is older than the one that last used this computer's pending work (schema 44, this build "
       "reads up "
       "to 43): update Kest; the pending work was left as it was",
       "SchemaTooNew { found: 44, supported: 43 }"},
      {Error::Kind::NoGeneration, "no generation 2 of 7", "NoGeneration { ino: 7, generation: 2 }"},
      {Error::Kind::NotFound, "no such entry", "NotFound"},
      {Error::Kind::NoAttribute, "no such extended attribute", "NoAttribute"},
      {Error::Kind::AlreadyExists, "the name is taken", "AlreadyExists"},
      {Error::Kind::NotEmpty, "the directory is not empty", "NotEmpty"},
      {Error::Kind::NotDirectory, "not a directory", "NotDirectory"},
      {Error::Kind::IsDirectory, "is a directory", "IsDirectory"},
      {Error::Kind::InvalidName, "invalid name: slash", "InvalidName(slash)"},
      {Error::Kind::Cycle, "a directory cannot move into itself", "Cycle"},
      {Error::Kind::Unportable, "not in the portable profile: trailing dot", "Unportable(trailing dot)"},
      {Error::Kind::NeedsBase, "the file's bytes are not local", "NeedsBase"},
      {Error::Kind::OtherBranch, "repository r1 is already bound on branch b1",
       "OtherBranch { repo_id: r1, branch_id: b1 }"},
      {Error::Kind::OtherRoot, "the mount's root is repository r2 on branch b2",
       "OtherRoot { repo_id: r2, branch_id: b2 }"},
      {Error::Kind::Moved, "the file a rename saves into changed meanwhile", "Moved"},
  };
  // This has to stop the test on a mismatch, because the loop uses one index for both the table
  // and kinds().
  ASSERT_EQ(std::size(cases), Error::kinds().size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The table is in declaration order.
    EXPECT_EQ(static_cast<size_t>(Error::kinds()[i].kind), i);
    Error error = sample(cases[i].kind);
    EXPECT_EQ(error.kind(), cases[i].kind);
    EXPECT_EQ(error.display(), cases[i].display);
    EXPECT_EQ(error.debug(), cases[i].debug);
  }
}

TEST(StoreError, OnlyIoAndDbHaveACause) {
  for (const auto& row : Error::kinds()) {
    Error error = sample(row.kind);
    bool has_cause = row.kind == Error::Kind::Io || row.kind == Error::Kind::Db;
    // The comparison works both ways: it fails if Io or Db loses its cause and also if another
    // kind gains one.
    EXPECT_EQ(!error.source().empty(), has_cause) << row.name;
  }
}

TEST(StoreError, IoKeepsTheHostKind) {
  Error full(IoError::os(ENOSPC, "write x"));
  // A null pointer must end the test here, since the next lines dereference it.
  ASSERT_NE(full.io(), nullptr);
  EXPECT_TRUE(full.io()->storage_full());
  EXPECT_EQ(full.io()->os_error(), ENOSPC);
  EXPECT_EQ(full.to_error().sys_errno(), ENOSPC);
  EXPECT_TRUE(IoError::os(ENOENT).not_found());
  EXPECT_EQ(IoError::unsupported(EXDEV).kind(), IoError::Kind::Unsupported);
  EXPECT_EQ(Error::corrupt("state.db has schema 5, older than any release").display(),
            "the pending-work database is corrupt: state.db has schema 5, older than any release");
}

}  // namespace
}  // namespace ksfs_mount::store
