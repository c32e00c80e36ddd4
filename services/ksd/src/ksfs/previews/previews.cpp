/*
 * Makes an MP4 and a JPEG poster of a media file and places them in its tree. `queue` checks a
 * request and hands it to one worker thread, which calls `Tools::make`; `make` repeats the check
 * and the look for finished files, since the tree may change while a job waits. The tools work on
 * a copy in a job folder, and the tree gets its first write after both results exist. The mutex of
 * `Queue` guards the job list and the stop flag and is not held while a job runs.
 */
#include "ksfs/previews/previews.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/files/atomic.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "guard/guard.h"
#include "jail/jail.h"
#include "ksfs/files.h"
#include "ksfs/path.h"
#include "log/line.h"
#include "media.h"

namespace ksd::ksfs::previews {

namespace {

namespace fs = std::filesystem;
using kest::files::Fd;

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

// 64 MiB (64 * 1024 * 1024), the most that is read of the tool's frame file before it is decoded.
constexpr uint64_t kMaxFrameBytes = 67108864;
constexpr uint32_t kPosterSide = 1280;
constexpr int kPosterQuality = 80;

// ".kest/previews/" and a name that is not empty before `suffix`, holds no "/" and does
// not begin with ".".
bool preview_name(std::string_view text, std::string_view suffix) {
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return false;
  const std::string_view rest = text.substr(kPrefix.size());
  // The size test refuses a bare suffix: ".kest/previews/.mp4" leaves ".mp4", and 4 > 4 is false.
  // It also means `rest` is not empty when `front()` is read. Refusing a leading dot keeps
  // requested names apart from the ".<name>.partial" files of `land`.
  return rest.size() > suffix.size() && rest.ends_with(suffix) && rest.find('/') == std::string_view::npos &&
         rest.front() != '.';
}

// The copy's extension: the source's own, else "mov".
std::string extension_of(std::string_view source) {
  // Without a slash `rfind` gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  // "clips/clip.mkv" gives "mkv"; "recording" and "clip." give "mov".
  const std::string_view name = source.substr(source.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "mov";
  return std::string(name.substr(dot + 1));
}

// Copies from the current offset to the end in pieces of 64 KiB, so memory use does not grow with
// the source. Both descriptors stay open and belong to the caller.
kest::Result<void> copy_into(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("read the media file");
    }
    if (n == 0) return {};
    TRY(kest::files::write_all(to, std::span(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n))));
  }
}

// Uses `lstat` so that a link left under an output's name does not count as a made file.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string substitute(std::string word, const fs::path& source, const fs::path& video, const fs::path& frame) {
  for (auto [key, value] : {std::pair{"{source}", source.string()}, std::pair{"{video}", video.string()},
                            std::pair{"{frame}", frame.string()}}) {
    // The search goes on behind the inserted value, so a path that itself contains the key cannot
    // make the loop endless.
    for (size_t at = word.find(key); at != std::string::npos; at = word.find(key, at + value.size()))
      word.replace(at, std::string_view(key).size(), value);
  }
  return word;
}

kest::Result<std::string> read_bounded(const fs::path& path, uint64_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return kest::fail_errno("open " + path.filename().string());
  std::string bytes;
  char buffer[1 << 16];
  // The loop may run past the limit by at most one buffer, which is how a too long file is
  // noticed. A file of exactly `limit` bytes goes round once more, reads 0 and is accepted.
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kest::fail_errno("read " + path.filename().string());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.size() > limit) return kest::fail("the frame is too large");
  return bytes;
}

// The poster: the frame through kest-media, flattened onto white, as a JPEG of quality 80.
kest::Result<void> write_poster(const fs::path& frame, const fs::path& poster) {
  const std::string bytes = TRY(read_bounded(frame, kMaxFrameBytes));
  auto picture = TRY_CONTEXT("read the frame", kest_media::preview(
                                                   std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                                   kPosterSide));
  // JPEG has no transparency, so the picture is flattened before it is encoded.
  const std::string jpeg = TRY(kest_media::encode_jpeg(files::flatten_onto_white(picture.picture), kPosterQuality));
  // The tools could write to this folder, so O_EXCL makes a file or link already under the
  // poster's name an error instead of writing into it.
  Fd out(::open(poster.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return kest::fail_errno("create poster.jpg");
  return kest::files::write_all(out.get(), std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
}

}  // namespace

fs::path private_temporary_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to /tmp, where the user id keeps users apart:
  // id 1000 gets "/tmp/kest-1000".
  if (runtime && *runtime == '/') return fs::path(runtime) / "kest";
  return fs::path("/tmp") / ("kest-" + std::to_string(::getuid()));
}

kest::Result<void> ensure_own_private_folder(const fs::path& path) {
  TRY(kest::files::ensure_private_directory(path, kest::files::Parents::create));
  struct stat st {};
  // Another user may have made a folder under the predictable /tmp name first, so the owner is
  // compared. `lstat` looks at the entry itself, not at a link's target.
  if (::lstat(path.c_str(), &st) != 0) return kest::fail_errno("stat " + path.string());
  if (st.st_uid != ::getuid()) return kest::fail(path.string() + " belongs to another user");
  return {};
}

// The video's box is the smaller of 1280 x 720 and the picture, and the aspect ratio is kept: 1920
// x 1080 becomes 1280 x 720, and 640 x 480 stays. H.264 in yuv420p needs even sides, hence the
// divisor: 1080 x 1920 would give 405 x 720 and becomes 404 x 720.
Tools Tools::standard() {
  Tools tools;
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  // Both runs read only the copy (no standard input) and write into the job folder; a
  // picture is made smaller to fit, never larger.
  tools.video = {ffmpeg,
                 {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", "{source}", "-vf",
                  "scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4", "{video}"}};
  tools.frame = {ffmpeg,
                 {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", "{source}", "-frames:v", "1", "-vf",
                  "scale=w='min(1280,iw)':h='min(1280,ih)':force_original_aspect_ratio=decrease", "-c:v", "png", "-f", "image2",
                  "{frame}"}};
  tools.scratch = private_temporary_folder() / "ksd-previews";
  return tools;
}

kest::Result<void> check(const v1::MakePreview& request) {
  const auto refused = [] { return code("PATH_NOT_REPRESENTABLE"); };
  // The source is held to the file operations' rules, so a preview never publishes a
  // protected file's content.
  if (!files::safe_path(request.source())) return refused();
  // `relative` covers the characters and lengths, `preview_name` the folder and the suffix. `make`
  // relies on this when it cuts `kPrefix` off both names without looking again.
  if (!path::relative(request.video()) || !preview_name(request.video(), ".mp4")) return refused();
  if (!path::relative(request.poster()) || !preview_name(request.poster(), ".jpg")) return refused();
  return {};
}

// Existence is the whole test; the source's age and content are not compared. An open that fails
// for another reason also counts as not made.
bool made(int root_fd, const v1::MakePreview& request) {
  return path::open_entry(root_fd, request.video(), false).has_value() &&
         path::open_entry(root_fd, request.poster(), false).has_value();
}

kest::Result<Fd> folder(int root_fd) {
  // A duplicate is taken because `current` closes what it holds when it moves one level down, and
  // the caller's root must stay open.
  Fd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return kest::fail_errno("duplicate the working root");
  for (const char* part : {".kest", "previews"}) {
    // EEXIST says only that something has the name. The open below then decides, and a link or a
    // plain file there ends the call.
    if (::mkdirat(current.get(), part, 0700) != 0 && errno != EEXIST)
      return kest::fail_errno(std::string("create ") + part);
    current = TRY(path::open_entry(current.get(), part, true));
  }
  return current;
}

kest::Result<void> land(int folder_fd, const fs::path& made_file, const std::string& name) {
  // The temporary name lies in the same folder, as a rename cannot cross file systems: "a.mp4" is
  // written as ".a.mp4.partial". A leftover of an interrupted run is removed first, or O_EXCL
  // would fail on it.
  const std::string temporary = "." + name + ".partial";
  ::unlinkat(folder_fd, temporary.c_str(), 0);
  Fd out(::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return kest::fail_errno("create " + temporary);
  // The steps run in a lambda so that a failure in any of them reaches the one cleanup below.
  auto placed = [&]() -> kest::Result<void> {
    Fd in(::open(made_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return kest::fail_errno("open " + made_file.filename().string());
    TRY(copy_into(in.get(), out.get()));
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    TRY(kest::files::sync(out.get()));
    // `release` gives up ownership first, so the descriptor is not closed a second time by `out`,
    // and an error of the close is still seen.
    if (::close(out.release()) != 0) return kest::fail_errno("close " + temporary);
    if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0)
      return kest::fail_errno("rename " + temporary);
    return kest::files::sync(folder_fd);
  }();
  if (!placed) ::unlinkat(folder_fd, temporary.c_str(), 0);
  return placed;
}

kest::Result<void> Tools::run(kest::process::Command command) const {
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return kest::fail_errno("open /dev/null");
  command.fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}};
  auto guard = TRY(guard::spawn(std::move(command)));
  // Each run gets its own deadline, so with 900 seconds a job's two runs may take up to 1800 in
  // total.
  const auto deadline = clock->now() + limit;
  for (;;) {
    // A wait of zero only polls, which lets the loop compare the injected clock in between. The
    // end is looked at before the deadline, so a tool that has just finished in time is not
    // reported as timed out.
    auto ended = TRY(guard.helper().wait_for(std::chrono::nanoseconds(0)));
    if (ended) {
      if (ended->success()) return {};
      return code("PREVIEW_TOOL_FAILED");
    }
    if (clock->now() >= deadline) {
      TRY(guard.helper().kill(SIGKILL));
      // The wait after the kill reaps the process, so the tool has ended before the job folder is
      // removed.
      TRY(guard.helper().wait());
      return code("PREVIEW_TIMED_OUT");
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The guard's release ends whatever is left of the tool's process group.
}

kest::Result<void> Tools::make(const fs::path& root, const v1::MakePreview& request) const {
  TRY(check(request));
  Fd root_fd = TRY(path::open_root(root));
  // The same preview may have been queued twice; the later job ends here.
  if (made(root_fd.get(), request)) return {};
  Fd source = TRY(path::open_entry(root_fd.get(), request.source(), false));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return kest::fail_errno("stat the media file");
  // A second hard link could be another name of a protected file, which the check of the path text
  // cannot see, so just one link is accepted.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return code("UNSUPPORTED_FILE_TYPE");
  if (static_cast<uint64_t>(st.st_size) > max_source_bytes) return code("PREVIEW_TOO_LARGE");

  TRY(ensure_own_private_folder(scratch));
  // `job` removes its folder with the copy and the results on each return from here on.
  auto job = TRY(kest::files::TemporaryDirectory::create("preview-", scratch));
  std::error_code ec;
  const fs::path job_folder = fs::canonical(job.path(), ec);
  if (ec) return kest::fail_errno("resolve the preview folder", ec.value());
  // The tools see only `work`, the jail's workspace; `jail` becomes the run's own scratch.
  const fs::path work = job_folder / "work", jail = job_folder / "jail";
  for (const fs::path& p : {work, jail, jail / "home"})
    if (::mkdir(p.c_str(), 0700) != 0) return kest::fail_errno("create " + p.string());
  const fs::path copy = work / ("source." + extension_of(request.source()));
  const fs::path video_file = work / "preview.mp4";
  // The suffix is added to the full name of the copy, so "source.png" gives "source.png.png" and
  // the frame cannot overwrite its own input.
  const fs::path frame_file = fs::path(copy.string() + ".png");
  const fs::path poster = work / "poster.jpg";
  {
    Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return kest::fail_errno("create the copy");
    TRY(copy_into(source.get(), out.get()));
  }
  // The tree's file is not kept open through the tool runs, and later changes to it do not reach
  // them.
  source = Fd();

  shell::jail::RunProfile profile;
  profile.name = "preview";
  profile.readable = tool_folders;
  profile.executable = tool_folders;
  for (const ToolRun* step : {&video, &frame}) {
    std::vector<std::string> words = {step->program};
    for (const std::string& a : step->args) words.push_back(substitute(a, copy, video_file, frame_file));
    auto command = TRY(shell::jail::command_with_profile(work, work, jail, words, {}, profile));
    TRY(run(std::move(command)));
  }
  // An exit status of success does not prove that a tool wrote its file.
  if (!regular_file(video_file) || !regular_file(frame_file)) return code("PREVIEW_NOT_MADE");
  TRY(write_poster(frame_file, poster));
  if (!regular_file(poster)) return code("PREVIEW_NOT_MADE");

  // The folder is created this late so that a job that failed earlier leaves no ".kest" behind.
  Fd previews = TRY(folder(root_fd.get()));
  const std::string video_name = request.video().substr(kPrefix.size());
  const std::string poster_name = request.poster().substr(kPrefix.size());
  TRY(land(previews.get(), video_file, video_name));
  if (auto placed = land(previews.get(), poster, poster_name); !placed) {
    // Both files or neither: the video placed a moment ago goes again.
    ::unlinkat(previews.get(), video_name.c_str(), 0);
    // Makes the removal durable as well. Its result is dropped because the poster's error is the
    // one to report.
    kest::files::sync(previews.get());
    return placed;
  }
  return {};
}

Queue::Queue(Tools tools, Log log) : tools_(std::move(tools)), log_(std::move(log)) {
  // Started in the body, when the mutex, the list and the flag that `work` uses are already built.
  worker_ = std::thread([this] { work(); });
}

Queue::~Queue() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot miss the wake-up between testing its condition and
    // going to sleep. Jobs still waiting are dropped.
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

bool Queue::offer(fs::path root, v1::MakePreview request) {
  {
    std::lock_guard lock(mutex_);
    // The running job has already left the list, so five can be pending: one running and four
    // waiting.
    if (stopping_ || jobs_.size() >= kQueueRoom) return false;
    jobs_.emplace_back(std::move(root), std::move(request));
  }
  changed_.notify_one();
  return true;
}

size_t Queue::waiting() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void Queue::work() {
  for (;;) {
    std::pair<fs::path, v1::MakePreview> job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    changed_.notify_all();
    // Runs without the lock, so offers and `waiting` are not held up by a long job.
    if (auto done = tools_.make(job.first, job.second); !done)
      log_("Preview of " + job.second.source() + " not made: " + done.error().message());
  }
}

kest::Result<void> queue(const fs::path& root, const v1::MakePreview& request) {
  TRY(check(request));
  {
    // The root is opened here so that the caller learns at once of a bad one. The descriptor
    // closes with the block, and the worker opens the root again by its path.
    Fd root_fd = TRY(path::open_root(root));
    if (made(root_fd.get(), request)) return {};
  }
  // One worker for the life of the process; never destroyed.
  static Queue* const process_queue =
      new Queue(Tools::standard(), [](const std::string& line) { ksd::log::line(line); });
  // The result is ignored on purpose: a dropped job leaves no files, so a later request for the
  // same names is offered again.
  process_queue->offer(root, request);
  return {};
}

}  // namespace ksd::ksfs::previews
