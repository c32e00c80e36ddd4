// Previews of media files in a working tree: a request is checked and handed to one
// background worker (room for 4 waiting jobs, offers never wait), which copies the
// source into a private job folder, runs the video tool on the copy inside the command
// jail (a short MP4, then one frame), turns the frame into a JPEG poster with kest-media
// and places both files durably into the tree's ".kest/previews". Failures only reach
// the log. `queue` may be called from any thread; it does not block on the work.
//
// The tool table (`Tools`): `/usr/bin/ffmpeg` for the MP4 fit to 1280 x 720 with H.264, AAC and
// the index first, then one frame fit to 1280 px as PNG (tests swap in
// `testing/fake_preview_tool`). Each run has the job folder as its only workspace, `-nostdin` and
// no egress, under `guard::spawn` polled every 50 ms within 900 s on the injectable clock. Job
// folders are made by `mkdtemp` in "ksd-previews" of the per-user private temporary folder; the
// poster is made at quality 80; a dropped job still succeeds; the source is held to
// `files::safe_path` like every file read; `folder` and `land` place both files, or neither.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/process/child.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::ksfs::previews {

namespace v1 = kest::compute::v1;

inline constexpr std::string_view kPrefix = ".kest/previews/";
inline constexpr size_t kQueueRoom = 4;
inline constexpr std::chrono::milliseconds kPoll{50};

// One tool run of a preview: the program and its arguments, where "{source}",
// "{video}" and "{frame}" stand for the paths of the copy, "preview.mp4" and the frame.
struct ToolRun {
  std::string program;
  std::vector<std::string> args;
};

// The tool set: a table that tests replace.
struct Tools {
  ToolRun video;  // the copy into "preview.mp4", fit to 1280 x 720, H.264 and AAC, moov first
  ToolRun frame;  // one frame of the copy, fit to 1280 pixels, as PNG
  std::filesystem::path scratch;  // the job folders are made here
  std::chrono::seconds limit{900};
  uint64_t max_source_bytes = 17179869184ull;
  std::vector<std::filesystem::path> tool_folders;  // readable and executable in the jail besides the system's
  kest::async::Clock* clock = &kest::async::real_clock();

  // /usr/bin/ffmpeg; the scratch folder "ksd-previews" in the per-user private
  // temporary folder, made when a job needs it.
  static Tools standard();

  // Makes the preview of the request in the tree at `root`.
  kest::Result<void> make(const std::filesystem::path& root, const v1::MakePreview& request) const;
  // Runs one prepared command to its end under the helper guard within the time limit:
  // "PREVIEW_TOOL_FAILED", "PREVIEW_TIMED_OUT" or the start's error.
  kest::Result<void> run(kest::process::Command command) const;
};

// "PATH_NOT_REPRESENTABLE" unless the source is a safe tree path and the video and
// poster are ".kest/previews/<name>.mp4" and ".kest/previews/<name>.jpg".
kest::Result<void> check(const v1::MakePreview& request);

// True when both the video and the poster open as regular files below the root.
bool made(int root_fd, const v1::MakePreview& request);

// ".kest/previews" below the root, its two levels created (0700) when missing.
kest::Result<kest::files::Fd> folder(int root_fd);

// Places the made file under `name` in the previews folder: a ".<name>.partial"
// beside it, fully synced, renamed over the name, and the folder synced.
kest::Result<void> land(int folder_fd, const std::filesystem::path& made_file, const std::string& name);

// The per-user private temporary folder: $XDG_RUNTIME_DIR/kest when that is absolute,
// else /tmp/kest-<uid>.
std::filesystem::path private_temporary_folder();
// Creates a private folder (0700, with its missing parents) and checks that it is this
// user's and grants nothing to group or others.
kest::Result<void> ensure_own_private_folder(const std::filesystem::path& path);

// The worker and its queue of waiting jobs.
class Queue {
 public:
  using Log = std::function<void(const std::string&)>;
  Queue(Tools tools, Log log);
  // Stops taking jobs, lets the running one end and joins the worker.
  ~Queue();
  // Offers a job without waiting; false when it was dropped (the queue is full).
  bool offer(std::filesystem::path root, v1::MakePreview request);
  // Jobs waiting, the running one not counted.
  size_t waiting() const;

 private:
  void work();

  Tools tools_;
  Log log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::filesystem::path, v1::MakePreview>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

// The request checked, nothing done when the preview exists, else a job offered to the
// process-wide worker (started on first use, with the standard tools). A dropped job
// still succeeds.
kest::Result<void> queue(const std::filesystem::path& root, const v1::MakePreview& request);

}  // namespace ksd::ksfs::previews
