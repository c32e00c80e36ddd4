// Previews through the real jail: the real ffmpeg end to end, and fake tools for a
// failure, a hang on the fake clock, a missing output and the queue's room. This test
// program is also the helper guard when run as "helper-guard".
#include "ksfs/previews/previews.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"
#include "fixtures.h"
#include "guard/guard.h"
#include "ksfs/path.h"

namespace {

namespace fs = std::filesystem;
namespace fx = kest_media::fixtures;
namespace previews = ksd::ksfs::previews;
namespace v1 = kest::compute::v1;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The defaults pass `check`, so a case spells out just the field it is about.
v1::MakePreview request(const std::string& source, const std::string& video = ".kest/previews/a.mp4",
                        const std::string& poster = ".kest/previews/a.jpg") {
  v1::MakePreview r;
  r.set_source(source);
  r.set_video(video);
  r.set_poster(poster);
  return r;
}

// Gives each test its own tree and its own scratch folder under one temporary directory. The tests
// compare what a job leaves in the two: the previews in the tree, and no job folder in the
// scratch.
class Previews : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = dir_.path() / "tree";
    fs::create_directories(tree_);
    fs::create_directories(dir_.path() / "scratch");
    ::chmod((dir_.path() / "scratch").c_str(), 0700);
  }
  // Starts from the standard table, so the time and size limits stay the real ones and just the
  // programs and folders change. The first argument picks the fake tool's behaviour, such as
  // "fail", "hang", "nothing" or "copy".
  previews::Tools fake(std::vector<std::string> video, std::vector<std::string> frame = {"nothing"}) {
    previews::Tools t = previews::Tools::standard();
    t.video = {FAKE_PREVIEW_TOOL, std::move(video)};
    t.frame = {FAKE_PREVIEW_TOOL, std::move(frame)};
    t.scratch = dir_.path() / "scratch" / "ksd-previews";
    // The fake tool lies in a build folder, which the jail has to be told to let it read and
    // execute.
    t.tool_folders = {fs::path(FAKE_PREVIEW_TOOL).parent_path()};
    return t;
  }
  std::vector<fs::path> job_folders() {
    std::vector<fs::path> out;
    // The folder does not exist before the first job, and iterating over a missing folder would
    // throw.
    if (!fs::exists(dir_.path() / "scratch" / "ksd-previews")) return out;
    for (const auto& e : fs::directory_iterator(dir_.path() / "scratch" / "ksd-previews")) out.push_back(e.path());
    return out;
  }
  // Waits (at most a minute of real time) for a job folder with the hang tool's marker.
  std::optional<fs::path> started() {
    for (int i = 0; i < 3000; ++i) {
      // Returns the `work` folder rather than the job's, so a test can look at the copy beside the
      // marker.
      for (const fs::path& job : job_folders())
        if (fs::exists(job / "work" / "started")) return job / "work";
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // The command goes through the shell, so callers quote their paths. The exit status is dropped;
  // tests judge the returned text or the file that was made. "tool.txt" is overwritten by each
  // call.
  std::string run(const std::string& command) {
    const fs::path out = dir_.path() / "tool.txt";
    std::system((command + " >'" + out.string() + "' 2>&1").c_str());
    return slurp(out);
  }

  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("previews-");
  fs::path tree_;
};

// Needs no tree, as the requests are judged by their text. The cases show that a source may lie
// inside ".kest", and that protected names are refused at any depth and in other letter case, as
// with "home/.SSH/id.mov".
TEST(PreviewCheck, NamesInThePreviewsFolderOnly) {
  struct Case {
    v1::MakePreview r;
    bool ok;
  } cases[] = {
      {request("clip.mov"), true},
      {request(".kest/clip.mov"), true},
      {request("clip.mov", ".kest/previews/x/a.mp4"), false},
      {request("clip.mov", ".kest/previews/.a.mp4"), false},
      {request("clip.mov", ".kest/previews/.mp4"), false},
      {request("clip.mov", ".kest/previews/a.mov"), false},
      {request("clip.mov", "previews/a.mp4"), false},
      {request("clip.mov", ".kest/previews/a.mp4", ".kest/previews/a.png"), false},
      {request("clip.mov", ".kest/previews/a.mp4", ".kest/previews/b/a.jpg"), false},
      {request("../clip.mov"), false},
      {request("a:b.mov"), false},
      {request(".git/config"), false},     // protected names stay unreadable through a preview
      {request("home/.SSH/id.mov"), false},
  };
  for (const Case& c : cases) {
    auto checked = previews::check(c.r);
    EXPECT_EQ(checked.has_value(), c.ok) << c.r.source() << " " << c.r.video() << " " << c.r.poster();
    // Testing `checked` again keeps `error()` from being called when a case that should be refused
    // was accepted.
    if (!c.ok && !checked) {
      EXPECT_EQ(checked.error().message(), "PATH_NOT_REPRESENTABLE");
    }
  }
}

TEST_F(Previews, RealFfmpegMakesBothFiles) {
  ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg")) << "ffmpeg is missing: run scripts/install-deps";
  const fs::path clip = tree_ / "clips" / "clip.mkv";
  fs::create_directories(clip.parent_path());
  // The clip is larger than the box, so the result must be scaled: 1920 / 1.5 = 1280 and 1080 /
  // 1.5 = 720. It has sound so that the AAC stream can be checked too.
  run("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=1920x1080:rate=10 -f lavfi -i "
      "sine=frequency=440 -t 1 -c:v libx264 -c:a aac '" + clip.string() + "'");
  ASSERT_TRUE(fs::exists(clip));
  previews::Tools tools = previews::Tools::standard();
  tools.scratch = dir_.path() / "scratch" / "ksd-previews";
  auto made = tools.make(tree_, request("clips/clip.mkv"));
  ASSERT_TRUE(made) << made.error().chain();

  const fs::path video = tree_ / ".kest" / "previews" / "a.mp4", poster = tree_ / ".kest" / "previews" / "a.jpg";
  const std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height -of compact '" +
                                video.string() + "'");
  EXPECT_NE(probe.find("codec_name=h264|width=1280|height=720"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  const std::string mp4 = slurp(video);
  EXPECT_LT(mp4.find("moov"), mp4.find("mdat"));  // the index comes first
  // The decoded picture starts with "P6\n" (3 bytes) and "1280 720\n" (9 bytes), so the first 12
  // of the 15 bytes hold the size.
  const std::string ppm = run("djpeg -pnm '" + poster.string() + "' | head -c 15");
  EXPECT_EQ(ppm.substr(0, 12), "P6\n1280 720\n") << ppm;
  struct stat st {};
  ASSERT_EQ(::stat((tree_ / ".kest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(job_folders().empty());
  EXPECT_FALSE(fs::exists(tree_ / ".kest" / "previews" / ".a.mp4.partial"));

  // A second request finds both files and starts no tool.
  EXPECT_TRUE(fake({"fail"}).make(tree_, request("clips/clip.mkv")));
  // The finished files make `queue` return before it builds the process-wide worker, so no thread
  // is left behind by this test.
  EXPECT_TRUE(previews::queue(tree_, request("clips/clip.mkv")));
}

// A playlist that names a file outside the job folder: plain ffmpeg follows it, the
// jailed run cannot read it, so no preview is made of it.
TEST_F(Previews, TheToolReadsNothingButTheCopy) {
  ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg")) << "ffmpeg is missing: run scripts/install-deps";
  const fs::path secret = dir_.path() / "secret" / "clip.ts";
  fs::create_directories(secret.parent_path());
  run("/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -c:v libx264 "
      "-f mpegts '" + secret.string() + "'");
  std::ofstream(tree_ / "list.m3u8") << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                                     << secret.string() << "\n#EXT-X-ENDLIST\n";
  const fs::path plain = dir_.path() / "plain.png";
  run("/usr/bin/ffmpeg -nostdin -loglevel error -i '" + (tree_ / "list.m3u8").string() + "' -frames:v 1 '" +
      plain.string() + "'");
  // The control of the test: it proves that the playlist works and its target can be read, so the
  // failure below comes from the jail and not from a bad list.
  ASSERT_TRUE(fs::exists(plain));  // the playlist does reach the file outside

  previews::Tools tools = previews::Tools::standard();
  tools.scratch = dir_.path() / "scratch" / "ksd-previews";
  auto made = tools.make(tree_, request("list.m3u8"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "PREVIEW_TOOL_FAILED");
  // The previews folder is created after the tool runs, so a failed run must leave the tree as it
  // was.
  EXPECT_FALSE(fs::exists(tree_ / ".kest"));
  EXPECT_TRUE(job_folders().empty());
}

TEST_F(Previews, ToolFailuresAreNamed) {
  std::ofstream(tree_ / "clip.mov") << "not really a film";
  struct Case {
    const char* name;
    previews::Tools tools;
    std::string error;
  } cases[] = {
      {"failing tool", fake({"fail"}), "PREVIEW_TOOL_FAILED"},
      {"no output", fake({"nothing"}), "PREVIEW_NOT_MADE"},
      {"a missing program", fake({"nothing"}), ""},
  };
  // The error for a missing program comes from the jail or the guard, so this case leaves its text
  // open and requires just the failure.
  cases[2].tools.video.program = "/no/such/tool";
  for (auto& c : cases) {
    auto made = c.tools.make(tree_, request("clip.mov"));
    ASSERT_FALSE(made) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(made.error().message(), c.error) << c.name;
    }
    // Holds for the different ways out of `make`: a failed tool, a missing output and a program
    // that cannot run.
    EXPECT_TRUE(job_folders().empty()) << c.name;
    EXPECT_FALSE(fs::exists(tree_ / ".kest")) << c.name;
  }
}

TEST_F(Previews, SourceRefusals) {
  std::ofstream(tree_ / "clip.mov") << "0123456789";
  // Both names now have a link count of 2, so the size cases use the separate "one.mov".
  fs::create_hard_link(tree_ / "clip.mov", tree_ / "twice.mov");
  std::ofstream(tree_ / "one.mov") << "0123456789";
  previews::Tools small = fake({"nothing"});
  // The file has 10 bytes: 10 > 9 is refused, while a limit of 10 lets it through. The idle tool
  // then leads to "PREVIEW_NOT_MADE", which shows that the size check was passed.
  small.max_source_bytes = 9;
  EXPECT_EQ(small.make(tree_, request("one.mov")).error().message(), "PREVIEW_TOO_LARGE");
  small.max_source_bytes = 10;
  EXPECT_EQ(small.make(tree_, request("one.mov")).error().message(), "PREVIEW_NOT_MADE");
  EXPECT_EQ(small.make(tree_, request("twice.mov")).error().message(), "UNSUPPORTED_FILE_TYPE");
  // The bad video name is refused by `check`, before any job is offered.
  EXPECT_FALSE(previews::queue(tree_, request("clip.mov", ".kest/previews/a/b.mp4")));
}

// A hang is killed once 900 seconds pass on the clock; the copy of a source without an
// extension is named "source.mov".
TEST_F(Previews, AHangingToolIsKilledAtTheLimit) {
  std::ofstream(tree_ / "recording") << "bytes";
  kest::async::FakeClock clock;
  previews::Tools tools = fake({"hang"});
  tools.clock = &clock;
  std::optional<kest::Result<void>> outcome;
  // `make` blocks until the tool ends, so it runs on a second thread while this one moves the
  // clock.
  std::thread maker([&] { outcome = tools.make(tree_, request("recording")); });
  const auto work = started();
  ASSERT_TRUE(work);
  EXPECT_TRUE(fs::exists(*work / "source.mov"));
  clock.advance(899s);
  // The tool loop sleeps in real time even with a fake clock. 200 ms cover about four polls of 50
  // ms, enough to show that 899 seconds do not end the run.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(outcome.has_value());
  // Brings the clock to 901 seconds, past the limit of 900; the next poll kills the tool.
  clock.advance(2s);
  // The join comes before `outcome` is read, so the other thread's write is complete and visible.
  maker.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(), "PREVIEW_TIMED_OUT");
  EXPECT_TRUE(job_folders().empty());
}

TEST_F(Previews, BothFilesOrNeither) {
  std::ofstream(tree_ / "frame.png", std::ios::binary) << fx::png({});
  // The fake tool copies the PNG to both outputs. The "video" is therefore the source byte for
  // byte, and the frame is a real picture that the poster step can decode.
  previews::Tools tools = fake({"copy", "{source}", "{video}"}, {"copy", "{source}", "{frame}"});
  // A folder under the poster's name does not count as a made poster, and a file cannot be renamed
  // over it. The job thus gets as far as placing the video and has to take it back.
  fs::create_directories(tree_ / ".kest" / "previews" / "a.jpg");  // the poster cannot be placed
  EXPECT_FALSE(tools.make(tree_, request("frame.png")));
  EXPECT_FALSE(fs::exists(tree_ / ".kest" / "previews" / "a.mp4"));
  EXPECT_FALSE(fs::exists(tree_ / ".kest" / "previews" / ".a.jpg.partial"));
  fs::remove(tree_ / ".kest" / "previews" / "a.jpg");
  ASSERT_TRUE(tools.make(tree_, request("frame.png")));
  EXPECT_EQ(slurp(tree_ / ".kest" / "previews" / "a.mp4"), slurp(tree_ / "frame.png"));
  // The 16 x 16 picture must keep its size, as a poster is not enlarged. "P6\n16 16\n" is 9 bytes
  // long.
  EXPECT_EQ(run("djpeg -pnm '" + (tree_ / ".kest" / "previews" / "a.jpg").string() + "' | head -c 9"),
            "P6\n16 16\n");
}

TEST_F(Previews, ALinkedKestFolderFailsThePlacing) {
  std::ofstream(tree_ / "frame.png", std::ios::binary) << fx::png({});
  fs::create_directories(dir_.path() / "elsewhere");
  // `mkdirat` finds the name taken by the link, and the open that follows refuses to go through
  // it, so nothing may appear in "elsewhere".
  fs::create_directory_symlink(dir_.path() / "elsewhere", tree_ / ".kest");
  previews::Tools tools = fake({"copy", "{source}", "{video}"}, {"copy", "{source}", "{frame}"});
  EXPECT_FALSE(tools.make(tree_, request("frame.png")));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(Previews, TheQueueHoldsFourAndDropsTheFifth) {
  std::ofstream(tree_ / "clip.mov") << "bytes";
  kest::async::FakeClock clock;
  previews::Tools tools = fake({"hang"});
  tools.clock = &clock;
  // The mutex and the lines are declared before the queue, as the worker may still log until the
  // queue's destructor has joined it.
  std::mutex mutex;
  std::vector<std::string> lines;
  {
    previews::Queue queue(tools, [&](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
    ASSERT_TRUE(queue.offer(tree_, request("clip.mov")));
    // The marker shows that the first job has left the list. Without this wait it might still take
    // one of the four places, and the fourth offer below would fail.
    ASSERT_TRUE(started());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.offer(tree_, request("clip.mov")));
    EXPECT_FALSE(queue.offer(tree_, request("clip.mov")));
    EXPECT_EQ(queue.waiting(), 4u);
    // Each job hangs in its turn until its 900 seconds pass.
    for (int i = 0; i < 6000; ++i) {
      {
        // The worker adds lines from its own thread, so the count is read under the mutex.
        std::lock_guard lock(mutex);
        if (lines.size() == 5) break;
      }
      // Each run sets its deadline from the clock at its start, so time passed earlier does not
      // count for it. The loop keeps advancing by more than the limit until five jobs have ended,
      // for at most 6000 * 20 ms, about two minutes.
      clock.advance(901s);
      std::this_thread::sleep_for(20ms);
    }
  }
  // The queue is gone and its worker joined, so the lines can be read without the lock.
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_EQ(line, "Preview of clip.mov not made: PREVIEW_TIMED_OUT");
  EXPECT_TRUE(job_folders().empty());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before gtest sees the arguments, so a process started as the guard runs no tests and
  // returns the guard's result as its exit status.
  if (argc == 2 && std::string(argv[1]) == "helper-guard") {
    auto ran = ksd::guard::run();
    return ran ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
