/*
 * Builds two small packages in a temporary channel, one per archive format, and has outside
 * programs (python3, zstd, sha256sum) confirm what was written. It then loads the published
 * repodata into the solver and asks for the first package, whose dependency must bring in the
 * second. Both packages are added before publish, and the later checks read what those calls left
 * on disk.
 */
#include "channel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/files/temporary_directory.h"
#include "repodata.h"
#include "solver.h"

namespace conda_channel {
namespace {

std::string run(const std::string& command) {
  // Standard error is folded into the captured text, so a Python traceback appears in the failure
  // message below.
  FILE* out = ::popen((command + " 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  int status = ::pclose(out);
  // An EXPECT, because gtest's ASSERT macros return void and cannot be used in a function that
  // returns a string; after a failed command the caller still gets the text.
  EXPECT_EQ(status, 0) << command << "\n" << text;
  return text;
}

// Lists each archive member as "path mode size content" with python3, reading the
// .conda's inner members through the zstd program.
constexpr const char* kLister = R"PY(
import io, subprocess, sys, tarfile, zipfile
def show(t):
    for m in sorted(t.getmembers(), key=lambda m: m.name):
        if m.issym():
            print(m.name, "link", m.linkname)
        else:
            print(m.name, oct(m.mode & 0o777), m.size, t.extractfile(m).read().decode())
path = sys.argv[1]
if path.endswith(".conda"):
    z = zipfile.ZipFile(path)
    print(" ".join(sorted(z.namelist())))
    for name in sorted(z.namelist()):
        if name.endswith(".tar.zst"):
            raw = subprocess.run(["zstd", "-dc"], input=z.read(name), capture_output=True, check=True).stdout
            show(tarfile.open(fileobj=io.BytesIO(raw)))
else:
    show(tarfile.open(path, "r:bz2"))
)PY";

TEST(CondaChannelTest, BuildsArchivesOtherToolsReadAndRepodataTheLibraryLoads) {
  auto dir = *kest::files::TemporaryDirectory::create("conda-channel-");
  auto channel = Channel::create(dir.path() / "forge", "linux-64");
  ASSERT_TRUE(channel) << channel.error().chain();
  Package tool{.name = "tool",
               .version = "1.2",
               .build = "h0",
               .subdir = "linux-64",
               .depends = {"libz >=1"},
               .files = {{"bin/tool", "#!/bin/sh\necho tool\n", true}, {"bin/t", "tool", false, true}}};
  // Build and subdir are left out here, so the checks below also pin their defaults: build "0" in
  // the file name and the "noarch" folder.
  Package libz{.name = "libz", .version = "1.3", .files = {{"lib/libz.txt", "z"}}, .format = Format::TarBz2};
  auto tool_fn = channel->add(tool);
  auto libz_fn = channel->add(libz);
  ASSERT_TRUE(tool_fn && libz_fn);
  ASSERT_TRUE(channel->publish());
  EXPECT_EQ(*tool_fn, "tool-1.2-h0.conda");
  EXPECT_EQ(*libz_fn, "libz-1.3-0.tar.bz2");

  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(dir.path() / "list.py") << kLister;
  auto conda_file = channel->root() / "linux-64" / *tool_fn;
  std::string conda = run("python3 " + (dir.path() / "list.py").string() + " " + conda_file.string());
  // The lister sorts the member names and joins them with spaces, so this one string checks all
  // three names.
  EXPECT_NE(conda.find("info-tool-1.2-h0.tar.zst metadata.json pkg-tool-1.2-h0.tar.zst"), std::string::npos)
      << conda;
  // The script's two lines are 10 bytes each, newline included, hence size 20; 0o755 comes from
  // the executable flag.
  EXPECT_NE(conda.find("bin/tool 0o755 20 #!/bin/sh\necho tool\n"), std::string::npos) << conda;
  EXPECT_NE(conda.find("bin/t link tool"), std::string::npos) << conda;
  EXPECT_NE(conda.find(R"("_path":"bin/tool","path_type":"hardlink")"), std::string::npos) << conda;
  std::string bz2 = run("python3 " + (dir.path() / "list.py").string() + " " +
                        (channel->root() / "noarch" / *libz_fn).string());
  EXPECT_NE(bz2.find("lib/libz.txt 0o644 1 z"), std::string::npos) << bz2;
  EXPECT_NE(bz2.find(R"("name":"libz")"), std::string::npos) << bz2;

  // The repodata's digest is the file's.
  std::string sum = run("sha256sum " + conda_file.string());
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(sum.substr(0, 64), channel->entry("linux-64/" + *tool_fn)["sha256"].get<std::string>());

  std::vector<kest_conda::Record> records;
  // Both subdirs load into the same vector, because tool and the libz it depends on are in
  // different ones.
  for (std::string subdir : {"linux-64", "noarch"}) {
    auto r = kest_conda::load_records(channel->root() / subdir / "repodata.json",
                                      {channel->url(), subdir, {}}, records);
    ASSERT_TRUE(r) << r.error().chain();
  }
  // Only tool is requested; libz 1.3 can enter the solution just through "libz >=1".
  kest_conda::Problem problem{records, {}, {*kest_conda::MatchSpec::parse("tool")}};
  auto solution = kest_conda::solve_here(problem);
  auto* chosen = std::get_if<std::vector<kest_conda::Record>>(&solution);
  ASSERT_NE(chosen, nullptr);
  ASSERT_EQ(chosen->size(), 2u);
  // A set makes the comparison independent of the order in which the solver lists its choices.
  std::set<std::string> urls;
  for (const auto& r : *chosen) urls.insert(r.url());
  EXPECT_EQ(urls, (std::set<std::string>{channel->url() + "/linux-64/tool-1.2-h0.conda",
                                         channel->url() + "/noarch/libz-1.3-0.tar.bz2"}));
}

}  // namespace
}  // namespace conda_channel
