#include "processes/profiles/installation.h"

#include <sys/stat.h>

namespace ksd::processes::profiles {
namespace fs = std::filesystem;

std::string_view program_of(RuntimeKind kind) {
  for (const auto& row : kRuntimePrograms)
    if (row.kind == kind) return row.program;
  return "";
}

namespace {

bool inside(const fs::path& root, const fs::path& path) {
  const std::string r = root.string(), p = path.string();
  if (r == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace

bool agent_kind(RuntimeKind kind) { return kind == RuntimeKind::claude_code || kind == RuntimeKind::codex; }

kest::Result<RuntimeGrant> RuntimeInstallation::grant() const {
  if (id != runtime_id(kind)) return kest::fail(kest::Error::with_code("UNSUPPORTED_RUNTIME"));
  if (root.empty() || root.front() != '/') return kest::fail(kest::Error::with_code("INVALID_RUNTIME_ROOT"));
  std::error_code error;
  const fs::path resolved = fs::canonical(root, error);
  if (error) return kest::fail(kest::Error::from_errno("resolve runtime root", error.value()));
  fs::path program;
  if (agent_kind(kind) && !fs::is_directory(resolved, error)) {
    // An agent installation may name its program itself.
    program = resolved;
  } else {
    // The program must resolve inside the root: a link that leads out, or a missing
    // program, is an invalid root.
    program = fs::canonical(resolved / program_of(kind), error);
    if (error || !inside(resolved, program)) return kest::fail(kest::Error::with_code("INVALID_RUNTIME_ROOT"));
  }
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return kest::fail(kest::Error::with_code("INVALID_RUNTIME_ROOT"));
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return kest::fail(kest::Error::with_code("RUNTIME_NOT_EXECUTABLE"));
  // An agent's grant is its program, with the program's folder to run from.
  if (agent_kind(kind)) return RuntimeGrant{program.string(), program.parent_path().string(), kind};
  return RuntimeGrant{resolved.string(), (resolved / kRuntimeBin).string(), kind};
}

}  // namespace ksd::processes::profiles
