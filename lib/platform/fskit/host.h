// The FUSE host: serves a volume of either form on a mount point through libfuse3's
// low-level interface, on threads of its own. It keeps node numbers of its own (the root
// is 1; a number is never used twice), counts the kernel's lookups of each item and
// reclaims an item once the kernel forgets it, replies to every request exactly once
// (a reply the volume never gives becomes EIO), and carries the volume's cache-state
// calls to the kernel. An open keeps the kernel's pages of a file while the volume shows
// the contents version they were read at (see Volume::contents_version). Start, wait and
// destruction from one thread; the rest is internal.
//
// Requests are served on threads of its own (`session_threads.h`, also used by
// `kest-passthrough`): one more whenever all are busy, up to `max_threads`, each ending by itself
// when the connection ends; one that has just served watches for the next request a moment
// before it sleeps. A listing with attributes looks the listed names of a page up together
// through the volume's `lookup_all`, each answered as the kernel's lookup of it would be (by
// default one `lookup` a name; the drive volume asks the engine once a page,
// `ksfs_lookup_entries`). Reads the volume answers from bytes it holds in memory
// (`Volume::held_bytes`) are sent as the reply with no copy, and at a file's first open its start
// held so goes into the kernel's pages, so that a small file's reads need no request; invalidations
// go out after the reply.
// `memory_volume.h` holds the in-memory test volume.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "platform/fskit/volume.h"

namespace kest::platform::fskit {

struct HostOptions {
  // The mount source shown in the mount table (fsname), for example the drive's URL.
  std::string source;
  // The FUSE subtype: the mount table shows the type "fuse." and this.
  std::string subtype = "kest";
  std::filesystem::path mount_point;
  // How long the kernel may keep names and attributes without asking again.
  std::chrono::milliseconds entry_timeout{1000};
  std::chrono::milliseconds attribute_timeout{1000};
  // Whether the kernel keeps a folder's listing from one open to the next. It lists anew
  // after a change to the folder through the mount, or once the volume's cache-state call
  // invalidated or revoked the folder.
  bool keep_listings = false;
  unsigned max_threads = 16;
  // Bounds each wait of the start and the end on the volume's lifecycle replies.
  std::chrono::milliseconds lifecycle_wait{30000};
  // Runs last, after the volume was deactivated.
  std::function<void()> unload;
};

struct HostCounters {
  uint64_t replies = 0;
  // Requests the volume dropped without a reply (answered EIO) or answered twice.
  uint64_t lost_replies = 0;
  uint64_t double_replies = 0;
  uint64_t reclaims = 0;
  // Reclaims refused because the kernel looked the item up again meanwhile.
  uint64_t refused_reclaims = 0;
  uint64_t revocations = 0;
  // Invalidations of names and attributes alone (no contents) sent to the kernel.
  uint64_t invalidations = 0;
  // Read requests handed to the volume: reads the kernel's pages did not answer.
  uint64_t reads = 0;
  // Nodes the kernel holds now, the root included.
  uint64_t nodes = 0;
};

class Host {
 public:
  // Activates the volume, mounts it and starts serving. The volume's options come from
  // its own answers (read-only when kernel_read_only()).
  static Result<std::unique_ptr<Host>> start(std::shared_ptr<ContextVolume> volume, HostOptions options);
  static Result<std::unique_ptr<Host>> start(std::shared_ptr<PlainVolume> volume, HostOptions options);
  // Unmounts (lazily) when still mounted and waits for the end.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Blocks until the kernel's unmount and the end that follows it: what the kernel still
  // held is reclaimed, the volume is unmounted and deactivated (forced when that fails),
  // then the unload runs.
  void wait();
  // Asks the kernel to unmount lazily, then waits.
  void unmount();
  bool ended() const;
  HostCounters counters() const;
  // The node number the kernel knows the item by, 0 when it holds none.
  uint64_t node_of(const ItemRef& item) const;
  // The kernel's lookups of the node.
  uint64_t lookups(uint64_t node) const;

  struct State;

 private:
  explicit Host(std::shared_ptr<State> state);
  static Result<std::unique_ptr<Host>> start_served(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kest::platform::fskit
