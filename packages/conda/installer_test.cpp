#include "installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/files/read.h"
#include "base/files/temporary_directory.h"
#include "channel.h"
#include "link.h"

namespace kest_conda {
namespace {

namespace fs = std::filesystem;
using conda_channel::File;
using conda_channel::Format;
using conda_channel::Package;
using kest::json::Json;

// An unreadable file reads as "<missing>", so a comparison fails with a telling text instead of
// ending the test early.
std::string read(const fs::path& p) { return kest::files::read_bounded(p, 1 << 24).value_or("<missing>"); }

// Returns standard output only; the exit status is dropped, so a caller has to judge by the text.
std::string shell(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  ::pclose(out);
  return text;
}

// Counts what the installer reports.
struct Counted : InstallEvents {
  // Holds the last byte count per download number. The inherited download_start returns its
  // argument, so the key is the package's index in the install list.
  std::map<uint64_t, uint64_t> bytes;
  int linked = 0;
  void download_progress(uint64_t number, uint64_t b, std::optional<uint64_t>) override { bytes[number] = b; }
  void link_complete(uint64_t) override { ++linked; }
};

// One temporary folder holds the channel, the cache and the environments of a test. Installs
// within a test share the cache, so a later one can reuse what an earlier one unpacked.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = conda_channel::Channel::create(dir_.path() / "forge", "linux-64");
    ASSERT_TRUE(channel);
    channel_ = std::make_unique<conda_channel::Channel>(std::move(*channel));
  }

  // The record is made from the channel's own index entry for the archive just added, so a test
  // that wants a mismatch has to alter the record afterwards.
  Record add(const Package& p) {
    auto fn = channel_->add(p);
    EXPECT_TRUE(fn) << fn.error().chain();
    auto r = Record::from_repodata(channel_->entry(p.subdir + "/" + *fn), *fn, channel_->url(), p.subdir);
    EXPECT_TRUE(r) << r.error().chain();
    return *r;
  }

  // Reads file:// URLs, counting downloads.
  InstallOptions options() {
    InstallOptions o;
    o.cache = dir_.path() / "cache";
    // The options point back into the fixture, so counts add up over all installs of one test.
    o.events = &events_;
    o.download = [this](const std::string& url, const Sink& sink) -> kest::Result<void> {
      ++downloads_;
      std::string bytes = TRY(kest::files::read_bounded(url.substr(7), 1 << 26));
      return sink(bytes);
    };
    return o;
  }

  fs::path env() const { return dir_.path() / "env"; }

  // Declared first so that it is destroyed last, after the channel that lives inside it.
  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("installer-");
  std::unique_ptr<conda_channel::Channel> channel_;
  Counted events_;
  int downloads_ = 0;
};

TEST_F(InstallerTest, BothArchiveKindsAreCheckedUnpackedAndLinkedWithTheirPrefixReplaced) {
  // "/opt/placeholder_" has 17 characters, so the placeholder has 97. It must be at least as long
  // as the environment's path, or replace_binary() refuses the library.
  std::string placeholder = "/opt/placeholder_" + std::string(80, 'p');
  // The literal is split because the E of ELF is a hex digit and would otherwise be read as part
  // of \x7f.
  std::string binary = std::string("\x7f" "ELF") + placeholder + "/lib\0tail" + std::string("\0", 1);
  binary.push_back('\0');
  Record tool = add(Package{.name = "tool", .version = "1.0", .subdir = "linux-64",
                            .files = {{"bin/tool", "#!/bin/sh\necho " + placeholder + "/share\n", true},
                                      {"bin/alias", "tool", false, true},
                                      {"etc/tool.conf", "root=" + placeholder + "\n", false, false, false, placeholder},
                                      {"lib/libtool.so", binary, false, false, false, placeholder, true}}});
  Record data = add(Package{.name = "data", .version = "2", .files = {{"share/data.txt", "hello\n"}},
                            .format = Format::TarBz2});
  auto done = install({tool, data}, env(), options());
  ASSERT_TRUE(done) << done.error().chain();

  EXPECT_EQ(read(env() / "share/data.txt"), "hello\n");
  EXPECT_EQ(read(env() / "bin/tool"), "#!/bin/sh\necho " + placeholder + "/share\n");  // no placeholder listed
  EXPECT_EQ(read(env() / "etc/tool.conf"), "root=" + env().string() + "\n");
  // The binary string keeps its length, padded with NUL bytes; what follows is untouched.
  std::string lib = read(env() / "lib/libtool.so");
  ASSERT_EQ(lib.size(), binary.size());
  std::string expected = std::string("\x7f" "ELF") + env().string() + "/lib";
  EXPECT_EQ(lib.substr(0, expected.size()), expected);
  EXPECT_EQ(lib.find("tail"), binary.find("tail"));
  EXPECT_EQ(lib[expected.size()], '\0');
  struct stat st {};
  ASSERT_EQ(::stat((env() / "bin/tool").c_str(), &st), 0);
  // The mask drops the file type bits. 0755 and 0644 are the two modes copy_file() chooses
  // between.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((env() / "etc/tool.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::read_symlink(env() / "bin/alias"), "tool");
  // The cache keeps each package under its label with the record it came from.
  auto record = kest::json::parse(read(dir_.path() / "cache/tool-1.0-0/info/repodata_record.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["sha256"], tool.field("sha256").value());
  // The digest is computed again by the sha256sum tool, whose output starts with the 64 hex
  // digits, so this check does not lean on the project's own hashing.
  EXPECT_EQ(shell("sha256sum " + (channel_->root() / "linux-64" / tool.fn()).string()).substr(0, 64),
            tool.field("sha256").value());
  EXPECT_EQ(events_.linked, 2);
  EXPECT_EQ(events_.bytes[0], tool.json()["size"].get<uint64_t>());
  EXPECT_EQ(downloads_, 2);

  // A second environment links from the cache without downloading.
  auto again = install({tool, data}, dir_.path() / "env2", options());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(downloads_, 2);
  // Replacement happens while copying out of the cache, so the cached file still holds the
  // placeholder and can serve a second prefix.
  EXPECT_EQ(read(dir_.path() / "env2/etc/tool.conf"), "root=" + (dir_.path() / "env2").string() + "\n");
}

TEST_F(InstallerTest, ADownloadThatDoesNotMatchItsDigestIsNeverUnpacked) {
  Record tool = add(Package{.name = "tool", .version = "1.0", .files = {{"bin/tool", "x"}}});
  Json changed = tool.json();
  // Sixty-four times 'a' is well-formed, so the record passes lower_hex() and the install gets as
  // far as comparing digests.
  changed["sha256"] = std::string(64, 'a');
  auto bad = Record::from_json(changed);
  ASSERT_TRUE(bad);
  auto done = install({*bad}, env(), options());
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().chain().find("hash mismatch"), std::string::npos) << done.error().chain();
  EXPECT_TRUE(fs::is_empty(dir_.path() / "cache"));  // no entry, no temporary left

  // A download longer than its listed size is cut off as soon as it passes it.
  Json shorter = tool.json();
  // For an archive of N bytes the record now lists N - 1. The single chunk brings the count to N,
  // so the sink fails before writing it.
  shorter["size"] = shorter["size"].get<uint64_t>() - 1;
  auto overlong = install({*Record::from_json(shorter)}, dir_.path() / "env3", options());
  ASSERT_FALSE(overlong);
  EXPECT_NE(overlong.error().chain().find("larger than the"), std::string::npos) << overlong.error().chain();
  EXPECT_TRUE(fs::is_empty(dir_.path() / "cache"));

  changed.erase("sha256");
  auto unsigned_record = Record::from_json(changed);
  ASSERT_TRUE(unsigned_record);
  auto refused = install({*unsigned_record}, dir_.path() / "env2", options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("no SHA-256"), std::string::npos) << refused.error().chain();
  // Two and not three: the record without a SHA-256 is refused before its download starts.
  EXPECT_EQ(downloads_, 2);
}

// Each case gets its own environment folder while the cache is shared, so a leftover of any case
// would show in the checks below.
TEST_F(InstallerTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* name;
    File file;
    Format format;
    const char* error;
  };
  const Case cases[] = {
      {"climbs", {"../outside", "x"}, Format::Conda, "unsafe path in the package: \"../outside\""},
      {"climbs-bz2", {"lib/../../outside", "x"}, Format::TarBz2, "unsafe path in the package"},
      {"absolute", {"/tmp/kest-installer-outside", "x"}, Format::TarBz2, "unsafe path in the package"},
      {"pipe", {"bin/pipe", "", false, false, true}, Format::Conda, "bin/pipe, which is not a file, folder or link"},
      {"through-link", {"lib/x", "x"}, Format::TarBz2, "open folder lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters for "through-link": the link lib comes first in the archive and lib/x
    // after it, so unpacking meets the link when it wants to write beneath lib.
    std::vector<File> files = {c.file};
    // A folder that is a link out of the entry: writing beneath it must not follow it.
    if (std::string(c.name) == "through-link") files.insert(files.begin(), File{"lib", dir_.path().string(), false, true});
    Record r = add(Package{.name = c.name, .version = "1", .files = files, .format = c.format});
    auto done = install({r}, dir_.path() / (std::string("env-") + c.name), options());
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().chain().find(c.error), std::string::npos) << done.error().chain();
    // Unpacking happens in cache/.tmp plus a suffix, so both "../outside" and "lib/../../outside"
    // would land at cache/outside. The folder one level higher is checked too.
    EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
    EXPECT_FALSE(fs::exists(dir_.path() / "cache" / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/kest-installer-outside"));
    EXPECT_FALSE(fs::exists(dir_.path() / "cache" / r.label()));
    // lib pointed at this folder, so x would appear here if the link had been followed.
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  }
}

TEST_F(InstallerTest, NoarchPythonGoesToSitePackagesWithItsEntryPoints) {
  // The version has three parts on purpose: the paths below must use only "3.11".
  Record python = add(Package{.name = "python", .version = "3.11.4", .subdir = "linux-64",
                              .files = {{"bin/python3.11", "#!/bin/sh\n", true}}});
  Package pure{.name = "pure", .version = "0.1",
               .files = {{"site-packages/pure/__init__.py", "def main():\n    return 0\n"},
                         {"python-scripts/pure-tool", "#!/usr/bin/env python\nprint(1)\n", true}},
               .entry_points = {"pure = pure:main"},
               .extra = {{"noarch", "python"}}};
  Record p = add(pure);
  auto done = install({python, p}, env(), options());
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(read(env() / "lib/python3.11/site-packages/pure/__init__.py"), "def main():\n    return 0\n");
  // The package lists no placeholder for this script; the first line changes because files from
  // python-scripts/ go through with_python_shebang().
  EXPECT_EQ(read(env() / "bin/pure-tool"), "#!" + env().string() + "/bin/python\nprint(1)\n");
  std::string script = read(env() / "bin/pure");
  EXPECT_TRUE(script.starts_with("#!" + env().string() + "/bin/python\n")) << script;
  EXPECT_NE(script.find("from pure import main\n"), std::string::npos) << script;
  EXPECT_NE(script.find("sys.exit(main())"), std::string::npos) << script;

  // Without a python in the environment it cannot be placed; an entry point that would
  // write code of its own is refused.
  EXPECT_FALSE(install({p}, dir_.path() / "env2", options()));
  pure.name = "sly";
  // Split at the first '=' and the first ':', this gives the name sly, the module os and the
  // function "system('id') #:main", whose brackets and quotes plain_word() refuses.
  pure.entry_points = {"sly = os:system('id') #:main"};
  Record sly = add(pure);
  auto refused = install({python, sly}, dir_.path() / "env3", options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("malformed entry point"), std::string::npos) << refused.error().chain();
}

TEST(PrefixReplacementTest, Cases) {
  struct Case {
    std::string data, placeholder, prefix;
    bool binary;
    std::string expected;  // "" with binary: fails
  };
  // Lengths are given because the strings contain NULs. In the second row the 16 bytes of
  // "/placeholder/lib" become the 8 of "/env/lib" and 8 NULs, which makes nine with the old
  // terminator. In the third row two hits share one string, so all 20 freed bytes gather at its
  // end. The last row fails because 7 bytes do not fit into 3.
  const Case cases[] = {
      {"a/ph/b /ph", "/ph", "/env", false, "a/env/b /env"},
      {std::string("x/placeholder/lib\0y", 19), "/placeholder", "/env", true, std::string("x/env/lib\0\0\0\0\0\0\0\0\0y", 19)},
      {std::string("/placeholder:/placeholder\0", 26), "/placeholder", "/e", true,
       std::string("/e:/e\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 26)},
      {"/ph", "/ph", "/longer", true, ""},
  };
  for (const Case& c : cases) {
    if (!c.binary) {
      EXPECT_EQ(replace_text(c.data, c.placeholder, c.prefix), c.expected);
      continue;
    }
    auto out = replace_binary(c.data, c.placeholder, c.prefix);
    if (c.expected.empty()) {
      EXPECT_FALSE(out);
    } else {
      ASSERT_TRUE(out) << out.error().chain();
      EXPECT_EQ(*out, c.expected);
    }
  }
}

}  // namespace
}  // namespace kest_conda
