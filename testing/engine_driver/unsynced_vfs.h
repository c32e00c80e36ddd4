// A power cut for one process: SQLite's files keep the bytes written to them in memory
// until that file is synced (through SQLite, or by fsync or fdatasync of any descriptor
// of it), so a process killed before then loses exactly what a power cut would lose.
// Bytes of a file whose last handle closes reach the file, unsynced, as on a clean exit.
// Install before the first database opens; for the crash tests only.
#pragma once

namespace engine_driver::unsynced {

// Makes the holding file system SQLite's default; false when SQLite refused it.
bool install();

}  // namespace engine_driver::unsynced
