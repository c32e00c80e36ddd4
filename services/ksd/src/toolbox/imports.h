// The import check's record: which modules of the toolbox's Python import on this
// machine, with their versions, and why the optional ones that fail do not; and
// `Unloadable`, the error of a version whose NumPy cannot be imported, which is never
// retried. Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::toolbox {

// The optional modules after NumPy: import name and display name, in check order.
struct Module {
  std::string_view import;
  std::string_view display;
};
inline constexpr Module kModules[] = {
    {"PIL", "Pillow"},  {"pillow_heif", "pillow-heif"}, {"scipy", "SciPy"},
    {"skimage", "scikit-image"}, {"cv2", "OpenCV"},     {"pyvips", "pyvips"},
};

struct Imports {
  std::string python;                          // the interpreter's version ("3.11.17")
  std::map<std::string, std::string> modules;  // import name -> distribution version
  std::map<std::string, std::string> missing;  // import name -> shortened reason
  friend bool operator==(const Imports&, const Imports&) = default;
};

kest::json::Json to_json(const Imports& imports);
// All three keys are required; other keys are ignored.
kest::Result<Imports> imports_from_json(const kest::json::Json& value);
kest::Result<Imports> parse_imports(std::string_view text);

// The error code of `Unloadable`: the error's message is the shortened reason.
inline constexpr std::string_view kUnloadable = "TOOLBOX_UNLOADABLE";
kest::Error unloadable_error(std::string reason);
bool is_unloadable(const kest::Error& error);

// The probe program run with "-I -c" and the module's import name.
inline constexpr std::string_view kProbe =
    "import importlib, importlib.metadata as m, sys\n"
    "name = sys.argv[1]\n"
    "importlib.import_module(name)\n"
    "print(sys.version.split()[0], next((m.version(d) for d in m.packages_distributions().get(name, [])), ''))";

// The imports of the started toolbox's current version: nothing before `start`, without
// an installation or when its record cannot be read.
std::optional<Imports> imports();

}  // namespace ksd::toolbox
