// The one conda channel (the setting KSD_CONDA_CHANNEL, by default the conda-forge
// https address; plain http only on loopback; file:// folders) and its repodata: a
// file:// channel's index is read in place, an http(s) one is downloaded into the
// store's repodata cache and revalidated with its ETag and Last-Modified. Blocking.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace ksd::processes::packages {

inline constexpr const char* kChannelVariable = "KSD_CONDA_CHANNEL";
inline constexpr std::string_view kDefaultChannel = "https://conda.anaconda.org/conda-forge";

// The channel URL without a final "/", checked: https, http on a loopback host, or
// file:// with an absolute path.
kest::Result<std::string> channel_url(std::optional<std::string> setting);
// The channel of this process's setting.
kest::Result<std::string> configured_channel();

struct FetchLimits {
  std::chrono::seconds connect{10};
  std::chrono::seconds read{15};  // no byte for this long ends the transfer
};

// The error of a failed transfer (a libcurl code): a connection failure carries
// kHttpConnect, a time-out kHttpTimeout, a name that does not resolve says "dns error".
kest::Error transfer_error(int curl_code, const std::string& url);

// The local file holding `subdir`'s repodata.json; `stopped` is asked while a download
// runs and true abandons it.
kest::Result<std::filesystem::path> repodata(const std::string& channel, const std::string& subdir,
                                             const std::filesystem::path& cache,
                                             const std::function<bool()>& stopped,
                                             const FetchLimits& limits = {});

}  // namespace ksd::processes::packages
