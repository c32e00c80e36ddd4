#include "virtual_packages.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <cctype>

namespace kest_conda {

std::string release_version(std::string_view release) {
  std::string out;
  for (char c : release) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      out.push_back(c);
    else if (c == '.' && !out.empty() && out.back() != '.')
      out.push_back(c);
    else
      break;
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out.empty() ? "0" : out;
}

kest::Result<std::string> platform_subdir() {
  struct utsname u;
  if (::uname(&u) != 0) return kest::fail_errno("uname");
  std::string machine = u.machine;
  if (machine == "x86_64") return std::string("linux-64");
  if (machine == "aarch64") return std::string("linux-aarch64");
  return kest::fail("no conda packages for the machine \"" + machine + "\"");
}

kest::Result<std::vector<Record>> detect_virtual_packages() {
  struct utsname u;
  if (::uname(&u) != 0) return kest::fail_errno("uname");
  std::string machine;
  for (char c : std::string(u.machine))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') machine.push_back(c);
  if (machine.empty()) return kest::fail("the machine has no name");
  std::vector<Record> out;
  out.push_back(Record::virtual_package("__linux", release_version(u.release), "0"));
  out.push_back(Record::virtual_package("__glibc", release_version(gnu_get_libc_version()), "0"));
  out.push_back(Record::virtual_package("__unix", "0", "0"));
  out.push_back(Record::virtual_package("__archspec", "1", machine));
  return out;
}

}  // namespace kest_conda
