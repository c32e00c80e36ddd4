// Values of the store's pending work: captured generations, local byte sources, the
// open-file table's records, the written-inode sets of the group sync and the record
// of the last capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files/fd.h"
#include "store/shared_text.h"

namespace ksfs_mount::store {

// One captured generation of an inode.
struct Captured {
  uint64_t ino = 0;
  uint64_t generation = 0;
  uint64_t length = 0;
  friend bool operator==(const Captured&, const Captured&) = default;
};

// Where a file's local bytes are: its working copy (no generation) or a spool file.
struct Source {
  std::optional<uint64_t> generation;
  friend bool operator==(const Source&, const Source&) = default;
};

struct Located {
  Source source;
  uint64_t length = 0;
  friend bool operator==(const Located&, const Located&) = default;
};

// The newest capture of a file that is not reclaimable.
struct Capture {
  uint64_t generation = 0;
  uint64_t length = 0;
  std::optional<Bytes> manifest;
};

// A move into recovery/ that waits for the inode's last handle to close.
struct PendingMove {
  std::string source;  // relative to the state folder: "spool/12.3" or "work/12"
  int64_t incident = 0;
  std::string recovery_name;
  friend bool operator==(const PendingMove&, const PendingMove&) = default;
};

// A working copy kept open for writing, with its path.
struct WorkFile {
  kest::files::Fd fd;
  std::filesystem::path path;
};

struct OpenFile {
  int64_t handles = 0;
  std::vector<PendingMove> moves;
  // The working copy kept open for the handles' writes, until what work/<ino> names
  // changes or the last handle closes.
  std::shared_ptr<const WorkFile> work;
};

// Inodes written since the last group sync began, and those the running one syncs; and
// whether a working copy was given a name in work/ that no sync of the folder covers yet.
struct Written {
  std::set<uint64_t> written;
  std::set<uint64_t> syncing;
  bool named = false;
};

// The capture committed last, on the disk's monotonic clock.
struct LastCapture {
  uint64_t ino = 0;
  uint64_t generation = 0;
  int64_t time_ns = 0;
};

// A superseded earlier capture, as the capture's commit returns it.
struct Superseded {
  uint64_t generation = 0;
  uint64_t length = 0;
  uint64_t seq = 0;
  friend bool operator==(const Superseded&, const Superseded&) = default;
};

// A local file handed over to the store.
struct TakeOver {
  std::string path;
  uint64_t parent = 0;
  std::string name;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> xattrs;
  uint64_t host_ino = 0;
  uint32_t mode = 0;
  std::optional<uint64_t> replaces;
  bool needs_sync = false;
};

// Captures of one file within this long of the chain's first one may supersede it.
inline constexpr int64_t kSupersedeNs = 999'999'999;

}  // namespace ksfs_mount::store
