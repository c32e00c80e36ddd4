// Wanted changes and whereabouts: the pending record against the current one, as a change
// of form or of one volume, and the words for where a volume's files are.
#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "drive/drive.h"

namespace ksd::drive {
namespace {

namespace fs = std::filesystem;

const std::string kA = "0B7E3C54-2F1A-4C9D-8E6F-123456789ABC";
const std::string kB = "7D1C2B3A-0000-4000-8000-00000000BEEF";

struct Wanted : ::testing::Test {
  kest::files::TemporaryDirectory dir = *kest::files::TemporaryDirectory::create("drive-wanted-");
  Drive drive = *Drive::open(dir.path(), "/no/KestHost", dir.path() / "Kest");
};

VolumeRecord volume(const std::string& id, std::vector<Folder> folders, bool parked = false) {
  VolumeRecord v;
  v.id = id;
  v.folders = std::move(folders);
  v.parked = parked;
  return v;
}

Record record(bool per_space, std::vector<VolumeRecord> volumes, std::string workspace = "ws") {
  Record r;
  r.workspace = std::move(workspace);
  r.api = "https://files.example";
  r.per_space = per_space;
  r.volumes = std::move(volumes);
  return r;
}

TEST_F(Wanted, FormAndVolumeChangesOfThePendingRecord) {
  const Folder design{"R1", "Design"}, notes{"R2", "Notes"};
  struct Row {
    const char* name;
    std::optional<Record> current, pending;
    std::optional<bool> form;  // switch_wanted
    bool a, b;                 // change_wanted for kA and kB
  } rows[] = {
      {"no pending record", record(true, {volume(kA, {design})}), std::nullopt, std::nullopt, false, false},
      {"no current record", std::nullopt, record(true, {volume(kA, {design})}), std::nullopt, false, false},
      {"one drive, another workspace", record(false, {volume(kA, {design})}),
       record(false, {volume(kA, {design})}, "other"), std::nullopt, true, true},
      {"per-Space to one drive", record(true, {volume(kA, {design})}), record(false, {volume(kA, {design})}), false,
       false, false},
      {"one drive to per-Space", record(false, {volume(kA, {design})}), record(true, {volume(kA, {design})}), true,
       false, false},
      {"per-Space in another workspace", record(true, {volume(kA, {design})}),
       record(true, {volume(kA, {design})}, "other"), true, false, false},
      {"a Space added to a volume", record(true, {volume(kA, {design}), volume(kB, {notes})}),
       record(true, {volume(kA, {design, notes}), volume(kB, {notes})}), std::nullopt, true, false},
      {"a volume parked", record(true, {volume(kA, {design})}), record(true, {volume(kA, {design}, true)}),
       std::nullopt, true, false},
      {"a parked volume stays parked", record(true, {volume(kA, {design}, true)}),
       record(true, {volume(kA, {design, notes}, true)}), std::nullopt, false, false},
      {"a folder renamed", record(true, {volume(kA, {design})}), record(true, {volume(kA, {{"R1", "Design 2"}})}),
       std::nullopt, true, false},
      {"a new volume", record(true, {volume(kA, {design})}), record(true, {volume(kA, {design}), volume(kB, {notes})}),
       std::nullopt, false, false},
  };
  for (const Row& row : rows) {
    drive.record = row.current;
    drive.pending = row.pending;
    EXPECT_EQ(row.current ? drive.switch_wanted(*row.current) : std::nullopt, row.form) << row.name;
    EXPECT_EQ(drive.change_wanted(kA), row.a) << row.name;
    EXPECT_EQ(drive.change_wanted(kB), row.b) << row.name;
  }
}

TEST_F(Wanted, WhereaboutsOfAVolumesFiles) {
  const Folder design{"R1", "Design"};
  const Record per_space = record(true, {});
  const Record one = record(false, {});
  struct Row {
    const char* name;
    Record record;
    VolumeRecord volume;
    std::optional<std::string> example;
    std::vector<std::string> spaces;
    std::string answer;
  } rows[] = {
      {"parked, still a Space", per_space, volume(kA, {design}, true), std::nullopt, {"R1", "R2"},
       "Design, which mounts again once the Space is used"},
      {"parked, Spaces unknown", per_space, volume(kA, {design}, true), std::nullopt, {},
       "Design, which mounts again once the Space is used"},
      {"parked, the Space removed", per_space, volume(kA, {design}, true), std::nullopt, {"R2"},
       "Design, no longer one of your Spaces"},
      {"parked without folders", per_space, volume(kA, {}, true), std::nullopt, {"R2"},
       "Kest, which mounts again once the Space is used"},
      {"in the Trash", per_space, volume(kA, {design}), "R1/.Trashes/501/report.pdf", {},
       "files from ~/Kest/Design in the Trash (empty the Trash)"},
      {"in the Trash, other case", per_space, volume(kA, {design}), "R1/.TRASHES/x", {},
       "files from ~/Kest/Design in the Trash (empty the Trash)"},
      {"a file", per_space, volume(kA, {design}), "R1/Docs/a.txt", {}, "~/Kest/Design/Docs/a.txt"},
      {"a file of the one drive", one, volume(kA, {design}), "R1/Docs/a.txt", {}, "~/Kest/Design/Docs/a.txt"},
      {"another Space, one drive", one, volume(kA, {design}), "R9/Docs/a.txt", {}, "~/Kest"},
      {"another Space, per-Space", per_space, volume(kA, {design}), "R9/a", {}, "~/Kest/Design"},
      {"no slash", per_space, volume(kA, {design}), "R1", {}, "~/Kest/Design"},
      {"no example, per-Space without folders", per_space, volume(kA, {}), std::nullopt, {}, "~/Kest"},
  };
  for (const Row& row : rows) {
    drive.spaces = row.spaces;
    EXPECT_EQ(drive.whereabouts(row.record, row.volume, row.example), row.answer) << row.name;
  }
}

}  // namespace
}  // namespace ksd::drive
