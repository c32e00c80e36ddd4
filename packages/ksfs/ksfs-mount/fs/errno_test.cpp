/*
 * Pins the error numbers, their host values and both conversions into the error kind, and then the
 * defaults and scaling of the engine options. The conversion tests run tables of cases and print
 * the failing input, so a new mapping is covered by adding a row.
 */
#include "fs/errno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <set>

#include "fs/options.h"

namespace ksfs_mount::fs {
namespace {

TEST(Errno, NumbersAndHostValuesAreFixed) {
  const auto& rows = Errno::table();
  // Lookups index the table by kind number, so two swapped rows would compile and still give the
  // wrong errno; this loop catches that.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(static_cast<size_t>(rows[i].kind), i);
  EXPECT_EQ(Errno(Errno::NoEntry).number(), 0);
  EXPECT_EQ(Errno(Errno::UpdateRequired).number(), 22);
  EXPECT_EQ(Errno(Errno::Busy).value(), EBUSY);
  EXPECT_EQ(Errno(Errno::NoAttribute).value(), ENODATA);
  EXPECT_EQ(Errno(Errno::NoAttribute).name(), "ENODATA");
  EXPECT_EQ(Errno(Errno::UpdateRequired).value(), EPROTO);
  EXPECT_EQ(Errno(Errno::TimedOut).name(), "ETIMEDOUT");
  std::set<int> values;
  for (const auto& row : rows) values.insert(row.value);
  // A set drops duplicates, so equal sizes prove that no two kinds become the same host errno.
  EXPECT_EQ(values.size(), rows.size());
}

TEST(Errno, FromStoreError) {
  using K = store::Error::Kind;
  struct Case {
    store::Error error;
    Errno expected;
  };
  // ENOSPC and EACCES arrive in the same kind of store error but differ in the result, as only a
  // full disk has its own answer. NeedsBase has no case in from() and so checks the default.
  const Case cases[] = {
      {store::Error(K::NotFound), Errno::NoEntry},
      {store::Error::no_generation(3, 1), Errno::NoEntry},
      {store::Error(K::NoAttribute), Errno::NoAttribute},
      {store::Error(K::AlreadyExists), Errno::Exists},
      {store::Error(K::NotEmpty), Errno::NotEmpty},
      {store::Error(K::NotDirectory), Errno::NotDirectory},
      {store::Error(K::IsDirectory), Errno::IsDirectory},
      {store::Error::invalid_name("x"), Errno::Invalid},
      {store::Error(K::Cycle), Errno::Invalid},
      {store::Error::unportable("x"), Errno::NotPermitted},
      {store::Error(K::Moved), Errno::Busy},
      {store::Error(store::IoError::os(ENOSPC)), Errno::NoSpace},
      {store::Error(store::IoError::os(EACCES)), Errno::Io},
      {store::Error(store::DbError(11, "bad")), Errno::Io},
      {store::Error::locked(), Errno::Io},
      {store::Error(K::NeedsBase), Errno::Io},
      {store::Error::other_branch("r", "b"), Errno::Io},
      {store::Error::schema_too_new(2, 1), Errno::Io},
  };
  for (const auto& c : cases) EXPECT_EQ(Errno::from(c.error), c.expected) << c.error.debug();
}

TEST(Errno, FromHostError) {
  struct Case {
    int err;
    Errno expected;
  };
  // EROFS, ENAMETOOLONG and EBUSY stand for codes without a mapping.
  const Case cases[] = {
      {EPERM, Errno::NotPermitted}, {ENOENT, Errno::NoEntry},    {EACCES, Errno::Access},
      {EEXIST, Errno::Exists},      {EXDEV, Errno::CrossDevice}, {ENOTDIR, Errno::NotDirectory},
      {EISDIR, Errno::IsDirectory}, {EINVAL, Errno::Invalid},    {ELOOP, Errno::Invalid},
      {ENOSPC, Errno::NoSpace},     {ENOTEMPTY, Errno::NotEmpty}, {ESTALE, Errno::Stale},
      {ENODATA, Errno::NoAttribute}, {EROFS, Errno::Io},         {ENAMETOOLONG, Errno::Io},
      {EBUSY, Errno::Io},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host(c.err), c.expected) << c.err;
    // The overload for store errors must agree with the bare number, and the message text must not
    // matter.
    EXPECT_EQ(host(store::IoError::os(c.err, "open x")), c.expected) << c.err;
  }
  EXPECT_EQ(host(store::IoError::other("custom")), Errno::Io);
  EXPECT_EQ(host(store::IoError::unexpected_end()), Errno::Io);
}

TEST(Options, DefaultsAndShareScaling) {
  Options d;
  EXPECT_EQ(d.wait_deadline, std::chrono::seconds(35));
  EXPECT_FALSE(d.delete_guard.has_value());
  EXPECT_TRUE(d.hand_over_on_rename);
  EXPECT_FALSE(d.sizes_through_reader);

  struct Case {
    double share;
    uint64_t cache, backlog, disk;
  };
  // A full share is 10 GiB of cache, 4 GiB of backlog and 500 per mille of disk, and half a share
  // halves all three. At 1e-12 the byte limits round down to 0, but the disk share stays at 1, the
  // lowest value set_limits() accepts.
  const Case cases[] = {
      {1.0, 10737418240ull, 4294967296ull, 500},
      {0.5, 5368709120ull, 2147483648ull, 250},
      {1e-12, 0, 0, 1},
  };
  for (const auto& c : cases) {
    Options o = options(c.share, false, false);
    EXPECT_EQ(o.cache_bytes, c.cache) << c.share;
    EXPECT_EQ(o.backlog_bytes, c.backlog) << c.share;
    EXPECT_EQ(o.disk_share, c.disk) << c.share;
    // These two switches are the reverse of a default-constructed Options, as checked at the start
    // of this test.
    EXPECT_TRUE(o.sizes_through_reader);
    EXPECT_FALSE(o.hand_over_on_rename);
    EXPECT_FALSE(o.durable_sync);
  }
  Options guarded = options(1.0, true, true);
  ASSERT_TRUE(guarded.delete_guard.has_value());
  EXPECT_EQ(guarded.delete_guard->hold_files, 500u);
  // 200 per mille is a fifth.
  EXPECT_EQ(guarded.delete_guard->min_per_mille, 200u);
  EXPECT_EQ(guarded.delete_guard->window, std::chrono::seconds(60));
  EXPECT_TRUE(guarded.plain_read_only_roots);

  EXPECT_FALSE(valid_share(0));
  EXPECT_FALSE(valid_share(1.5));
  // NaN needs its own case because comparisons such as `share <= 0` and `share > 1` are both false
  // for it.
  EXPECT_FALSE(valid_share(std::nan("")));
  EXPECT_TRUE(valid_share(1.0));
}

}  // namespace
}  // namespace ksfs_mount::fs
