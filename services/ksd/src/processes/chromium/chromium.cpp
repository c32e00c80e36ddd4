/*
 * Finds the host's chromium, copies it into a staging folder, checks and runs the copy, and moves
 * the folder into place. The marker file alone decides whether the runtime counts as installed, so
 * it is written after everything else is on disk. A file lock keeps installs apart, and the
 * staging folder is removed when a step fails. The small helpers each do one stage and return an
 * error that ends the install.
 */
#include "processes/chromium/chromium.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/encoding/utf8.h"
#include "base/files/atomic.h"
#include "base/files/fd.h"
#include "base/files/file_lock.h"
#include "base/files/private.h"
#include "log/line.h"
#include "processes/tools/jailed.h"

namespace ksd::processes::chromium {
namespace fs = std::filesystem;
namespace {

#if defined(__x86_64__)
// Only these two architectures define the value, so check_elf does not compile for another one.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#endif

// The name is fixed, so a folder left by an interrupted install is found and removed by the next
// one. It sits beside the final folder, which lets a rename put it in place.
constexpr std::string_view kPartial = "chromium.partial";
constexpr std::string_view kLock = "chromium.lock";

// The first "chromium" of the PATH that is an executable regular file.
kest::Result<fs::path> find_browser() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative entries depend on the current directory and are skipped: in
    // "/opt/bin::bin:/usr/bin" only the first and last entries are searched.
    if (item.empty() || item.front() != '/') continue;
    const fs::path candidate = fs::path(item) / "chromium";
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file is accepted.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return kest::fail("no chromium browser on the PATH");
}

// Copies the program through one open descriptor into `target` (mode 0700), synced.
kest::Result<> copy_program(const fs::path& source, const fs::path& target) {
  kest::files::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return kest::fail_errno("open the chromium program");
  struct stat st {};
  // The type is checked on the open descriptor, so it describes the very file that is copied even
  // if the path changes meanwhile.
  if (::fstat(in.get(), &st) != 0) return kest::fail_errno("stat the chromium program");
  if (!S_ISREG(st.st_mode)) return kest::fail("the chromium program is not a regular file");
  // O_EXCL makes the open fail if anything, even a symbolic link, already has this name.
  kest::files::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!out) return kest::fail_errno("create the runtime's chromium");
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kest::fail_errno("read the chromium program");
    if (n == 0) break;
    TRY(kest::files::write_all(out.get(), std::span(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n))));
  }
  return kest::files::sync(out.get());
}

kest::Result<std::string> read_header(const fs::path& program) {
  kest::files::Fd in(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return kest::fail_errno("open the runtime's chromium");
  std::string header(sizeof(Elf64_Ehdr), '\0');
  size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(in.get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error both stop the loop; the header is then cut to what
    // arrived, and check_elf refuses it if it is short.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  header.resize(got);
  return header;
}

// The first line of the browser's version output, checked as text.
kest::Result<std::string> version_line(const std::string& output) {
  // Without a newline, find gives npos and substr takes the whole output. "Chromium 1.2 \r\nmore"
  // becomes "Chromium 1.2" after the trailing characters are dropped.
  std::string line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  if (line.empty() || line.size() > 200 || !kest::encoding::is_utf8(line))
    return kest::fail("the chromium program did not tell its version");
  return line;
}

// A path that does not exist is not an error for remove_all, so callers need not look first.
kest::Result<> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return kest::fail_errno("remove " + path.filename().string(), ec.value());
  return {};
}

}  // namespace

fs::path root(const fs::path& processes) { return processes / kFolder; }

profiles::RuntimeInstallation installation(const fs::path& processes) {
  return {"chromium.v1", profiles::RuntimeKind::chromium, root(processes).string()};
}

bool installed(const fs::path& processes) {
  // lstat does not follow links, so a symbolic link named like the marker does not count as
  // installed.
  struct stat st {};
  return ::lstat((root(processes) / kMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool installable(const fs::path& processes, const std::vector<profiles::RuntimeInstallation>& offered) {
  // The variable's presence is enough; an empty value also turns the offer off.
  if (std::getenv("KSD_SKIP_CHROMIUM") != nullptr) return false;
  for (const auto& runtime : offered)
    if (runtime.kind == profiles::RuntimeKind::chromium) return false;
  return !installed(processes);
}

kest::Result<> check_elf(std::string_view header) {
  // The length is tested first, which keeps the comparison and the copy below within the header's
  // bytes.
  if (header.size() < sizeof(Elf64_Ehdr) || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0)
    return kest::fail("the chromium program is not an ELF file");
  Elf64_Ehdr ehdr;
  // The bytes of a string_view need not be aligned for Elf64_Ehdr, so they are copied instead of
  // being read through a cast pointer.
  std::memcpy(&ehdr, header.data(), sizeof ehdr);
  // Class and byte order are single bytes and are tested first; e_machine and e_type mean
  // something only once the layout and order are known to match. ET_DYN admits
  // position-independent executables.
  if (ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_ident[EI_DATA] != ELFDATA2LSB ||
      ehdr.e_machine != kMachine || (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN))
    return kest::fail("the chromium program is not an executable for this machine");
  return {};
}

kest::Result<> install(const fs::path& state_dir) {
  TRY(kest::files::check_private_directory(state_dir));
  const fs::path processes = state_dir / "processes";
  if (installed(processes)) return {};
  const fs::path browser = TRY(find_browser());
  TRY(kest::files::ensure_private_directory(processes));
  // One install at a time: another one would take this one's folder away midway.
  auto lock = TRY(kest::files::FileLock::try_acquire(processes / kLock));
  if (!lock) return kest::fail("another install of the chromium runtime is running");
  // Asked again under the lock, because another install may have finished between the first check
  // and the acquisition.
  if (installed(processes)) return {};

  // What is checked and run is the copy, so that nothing changes after the check; a
  // failed install takes its copy away again.
  const fs::path partial = processes / kPartial;
  TRY(remove_tree(partial));
  // Removes the staging folder on every return until its path is cleared. It is declared after the
  // lock and so destroyed before it, which means the removal still happens while other installs
  // are kept out.
  struct Leftover {
    fs::path path;
    ~Leftover() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } leftover{partial};
  TRY(kest::files::ensure_private_directory(partial));
  TRY(kest::files::ensure_private_directory(partial / profiles::kRuntimeBin));
  const fs::path program = partial / profiles::program_of(profiles::RuntimeKind::chromium);
  TRY(copy_program(browser, program));
  // The header is checked before the copy is run for the first time.
  TRY(check_elf(TRY(read_header(program))));

  tools::JailedRun run;
  run.name = "runtime-setup-chromium";
  run.words = {program.string(), "--version"};
  // The jailed program can read the staging folder, but only its program folder is listed as
  // executable.
  run.readable = {partial};
  run.executable = {partial / profiles::kRuntimeBin};
  run.limit = std::chrono::seconds(20);
  const std::string output = TRY_CONTEXT("run the chromium program", tools::run_jailed(run));
  const std::string version = TRY(version_line(output));

  TRY(kest::files::atomic_write(partial / "version", version + "\n"));
  // The inner folder is synchronised before the outer one, and both before the rename, so the
  // final name does not appear ahead of the contents.
  TRY(kest::files::sync_directory(partial / profiles::kRuntimeBin));
  TRY(kest::files::sync_directory(partial));
  const fs::path target = root(processes);
  // A folder here has no marker, for instance after a stop between the rename and the marker, so
  // it is incomplete and is replaced. A rename onto a folder that is not empty would fail.
  TRY(remove_tree(target));
  if (::rename(partial.c_str(), target.c_str()) != 0) return kest::fail_errno("place the chromium runtime");
  // The staging path is gone after the rename, so the cleanup has nothing left to do; a later
  // failure leaves the new folder without its marker.
  leftover.path.clear();
  TRY(kest::files::sync_directory(processes));
  // The marker last: until it is there, the runtime is not installed.
  TRY(kest::files::atomic_write(target / kMarker, version + "\n"));
  log::line("Installed the Chromium runtime: ", version);
  return {};
}

}  // namespace ksd::processes::chromium
