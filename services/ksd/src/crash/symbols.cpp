/*
 * Resolves each address in two steps: dladdr supplies the module, its base and a symbol, then
 * libdwfl, fed with this process's own mappings, may replace the symbol and adds file, line and
 * column. If the libdwfl session cannot start, the frames keep what dladdr found. The name left at
 * the end is demangled, and an address that resolves to nothing still yields a frame.
 */
#include "crash/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace ksd::crash {
namespace {

// __cxa_demangle allocates with malloc, hence free as the deleter. "_Z3foov" becomes "foo()"; a
// name that is not mangled comes back unchanged.
std::string demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct Session {
  // libdwfl keeps a pointer to callbacks, which in turn points at debuginfo_path, so a Session
  // must not be copied or moved.
  Dwfl_Callbacks callbacks{};
  Dwfl* dwfl = nullptr;
  char* debuginfo_path = nullptr;
  Session() {
    callbacks.find_elf = dwfl_linux_proc_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.debuginfo_path = &debuginfo_path;
    dwfl = dwfl_begin(&callbacks);
    if (!dwfl) return;
    if (dwfl_linux_proc_report(dwfl, ::getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
      dwfl_end(dwfl);
      dwfl = nullptr;
    }
  }
  ~Session() {
    if (dwfl) dwfl_end(dwfl);
  }
};

}  // namespace

std::vector<RawFrame> symbolise(const std::vector<uintptr_t>& addresses) {
  Session session;
  std::vector<RawFrame> out;
  out.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    RawFrame frame;
    frame.address = addresses[i];
    // Index 0 is looked up as it stands. A later 0x1005 is looked up at 0x1004, because a call
    // that ends its function returns into the next one; 0 stays 0 instead of wrapping around.
    const uintptr_t lookup = i == 0 || addresses[i] == 0 ? addresses[i] : addresses[i] - 1;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(lookup), &info) != 0) {
      if (info.dli_fname) frame.module_path = info.dli_fname;
      frame.image_address = reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_sname) {
        frame.symbol = info.dli_sname;
        frame.symbol_address = reinterpret_cast<uintptr_t>(info.dli_saddr);
      }
    }
    if (session.dwfl) {
      if (Dwfl_Module* module = dwfl_addrmodule(session.dwfl, lookup)) {
        if (frame.module_path.empty()) {
          const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
          if (name) frame.module_path = name;
        }
        // The symbol table also names what the dynamic loader cannot see.
        if (const char* name = dwfl_module_addrname(module, lookup)) {
          frame.symbol = name;
          // The address from dladdr may belong to another symbol, so it is not paired with this
          // name.
          frame.symbol_address = 0;
        }
        if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
          int lineno = 0, column = 0;
          if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, &column, nullptr, nullptr)) {
            frame.file = file;
            // A relative name is relative to its compilation's directory.
            if (!frame.file.empty() && frame.file.front() != '/') {
              Dwarf_Addr bias = 0;
              Dwarf_Attribute attribute;
              // With "/build/out" as directory, "../src/a.cpp" becomes "/build/src/a.cpp"; the
              // join is textual and does not consult the disk.
              if (Dwarf_Die* cu = dwfl_module_addrdie(module, lookup, &bias))
                if (const char* dir = dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attribute)); dir && *dir == '/')
                  frame.file = (std::filesystem::path(dir) / frame.file).lexically_normal().string();
            }
            frame.line = lineno > 0 ? static_cast<uint32_t>(lineno) : 0;
            frame.column = column > 0 ? static_cast<uint32_t>(column) : 0;
          }
        }
      }
    }
    frame.function = demangle(frame.symbol.empty() ? nullptr : frame.symbol.c_str());
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace ksd::crash
