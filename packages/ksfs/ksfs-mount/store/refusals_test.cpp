// Refusals, incidents and kept files on a real store, read back with sqlite3 and
// sha256sum.
#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;
using testing::sha256_file;
using namespace std::chrono_literals;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string n(uint64_t value) { return std::to_string(value); }

TEST(Incidents, EveryKindReadsBackAsItsText) {
  const std::vector<std::string_view> texts{"unreferenced_capture", "unsaved_writes",  "missing_spool",
                                            "damaged_spool",        "rejected_write",  "conflicted_edit",
                                            "restore_refused"};
  ASSERT_EQ(incident_texts().size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(incident_text(static_cast<IncidentKind>(i)), texts[i]);
    EXPECT_EQ(parse_incident_kind(texts[i]), static_cast<IncidentKind>(i));
  }
  for (std::string_view other : {"", "Rejected_write", "rejected_write ", "rejected"})
    EXPECT_EQ(parse_incident_kind(other), std::nullopt) << other;
}

TEST(KeptFiles, SettingAWorkingCopyAsideKeepsItsBytesUnderTheIncidentsName) {
  Drive d;
  auto file = d.store->create(d.root, "a.txt", Kind::file(), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(d.store->write(*file, 0, bytes_of("unsaved\n")));
  const std::string digest = sha256_file(d.folders.state / "work" / n(*file));
  ASSERT_TRUE(d.store->set_aside(*file));
  const std::string name = "1-" + n(*file);
  EXPECT_EQ(d.state("SELECT kind, ino, source, recovery_name, moved, kept_ns IS NOT NULL FROM incidents;"),
            "unsaved_writes|" + n(*file) + "|work/" + n(*file) + "|" + name + "|1|1\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM dirty;"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "work" / n(*file)));
  EXPECT_EQ(sha256_file(d.folders.state / "recovery" / name), digest);
  EXPECT_FALSE(*d.store->is_dirty(*file));
}

TEST(KeptFiles, ASourceOfAnotherShapeIsNeverMoved) {
  Drive d;
  for (std::string source : {"work/../../outside", "spool/1", "work/1.base", "recovery/1", "work/01", "/etc"}) {
    SCOPED_TRACE(source);
    auto locked = d.store->lock();
    EXPECT_FALSE(d.store->to_recovery(locked, source, false, std::nullopt));
  }
  EXPECT_EQ(d.state("SELECT count(*) FROM incidents;"), "0\n");
}

TEST(KeptFiles, ListingIsOldestFirstAndDismissingNeedsTheListedTime) {
  Drive d;
  // Three unreferenced captures kept at two times; the tie goes by id.
  std::vector<std::string> digests;
  for (int i = 1; i <= 3; ++i) {
    const auto path = d.folders.state / "spool" / (n(40 + i) + ".1");
    { std::ofstream(path) << "bytes " << i << "\n"; }
    digests.push_back(sha256_file(path));
    if (i == 3) d.clock.advance(1s);
    auto locked = d.store->lock();
    ASSERT_TRUE(d.store->to_recovery(locked, "spool/" + n(40 + i) + ".1", false, std::nullopt));
  }
  ASSERT_EQ(d.state("UPDATE incidents SET kept_ns = kept_ns + 5 WHERE id = 1;"), "");
  EXPECT_EQ(*d.store->kept_count(), 3);
  auto two = d.store->kept_files(2);
  ASSERT_TRUE(two) << two.error().display();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, 2);
  EXPECT_EQ((*two)[1].id, 1);
  EXPECT_EQ((*two)[0].kind, IncidentKind::UnreferencedCapture);
  EXPECT_EQ((*two)[0].length, 8u);
  EXPECT_EQ(sha256_file(d.folders.state / "recovery" / "2-42.1"), digests[1]);

  // A wrong time answers false and removes nothing; the listed one removes the file.
  EXPECT_FALSE(*d.store->dismiss_kept(2, (*two)[0].kept_ns + 1));
  EXPECT_TRUE(std::filesystem::exists(d.folders.state / "recovery" / "2-42.1"));
  EXPECT_TRUE(*d.store->dismiss_kept(2, (*two)[0].kept_ns));
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "recovery" / "2-42.1"));
  EXPECT_EQ(d.state("SELECT recovery_name IS NULL, acknowledged FROM incidents WHERE id = 2;"), "1|1\n");
  EXPECT_FALSE(*d.store->dismiss_kept(2, (*two)[0].kept_ns));  // already dismissed
  EXPECT_EQ(*d.store->kept_count(), 2);

  // A file gone from recovery/ is left out of the list; a row naming no plain file too.
  std::filesystem::remove(d.folders.state / "recovery" / "1-41.1");
  ASSERT_EQ(d.state("UPDATE incidents SET recovery_name = '../state.db' WHERE id = 3;"), "");
  EXPECT_TRUE(d.store->kept_files(10)->empty());
  const int64_t kept_3 = std::stoll(d.state("SELECT kept_ns FROM incidents WHERE id = 3;"));
  EXPECT_FALSE(*d.store->dismiss_kept(3, kept_3));
  EXPECT_TRUE(std::filesystem::exists(d.folders.state_db()));
}

TEST(KeptFiles, AnUnknownKindFailsTheListingAsADatabaseError) {
  Drive d;
  ASSERT_EQ(d.state("INSERT INTO incidents (kind, recovery_name, moved, kept_ns) VALUES ('odd', '1-2', 1, 5);"),
            "");
  auto listed = d.store->kept_files(10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Error::Kind::Db);
  EXPECT_NE(listed.error().display().find("column 1"), std::string::npos) << listed.error().display();
}

}  // namespace
}  // namespace ksfs_mount::store
