// The texts that define a toolbox: the digest format, the uv lock (the conda records of
// uv and its libraries), the Python version, requirements.txt and build-constraints.txt,
// and beside them installed-size.json. The daemon carries the shipped ones, embedded at
// build time; tests make their own. Pure; any thread.
//
// The shipped texts pin names, versions and the Python version but carry no SHA-256, addresses or
// wheel hashes (they can only be learnt from the channel and the package index), so a real attempt
// stops with "uv didn't install" before anything is fetched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "record.h"

namespace ksd::toolbox {

struct Texts {
  std::string format;             // the digest format version, "1"
  std::string uv_lock;            // a JSON array of conda records
  std::string python;             // "3.11.17\n"
  std::string requirements;       // requirements.txt
  std::string build_constraints;  // build-constraints.txt
  std::string installed_size;     // installed-size.json (not part of the version)
};

// The texts this build ships (generated from the files in toolbox/texts/).
const Texts& shipped();

// The key of installed-size.json for this build's architecture: "linux-x86_64" or
// "linux-aarch64".
std::string_view platform_key();

// The version: SHA-256 over the five texts, each as its length (8 bytes, little-endian)
// and its bytes, the first 8 bytes of the digest in lower-case hex.
std::string digest(const Texts& texts);

// The uv lock read as conda records, in lock order.
kest::Result<std::vector<kest_conda::Record>> uv_records(std::string_view uv_lock);

// The Python version text without surrounding white space ("3.11.17").
std::string bare_python(const Texts& texts);

}  // namespace ksd::toolbox
