// The HTTP client that downloads packages for the installer: libcurl with a 10 s
// connect and a 15 s read limit, http(s) and file:// addresses that pass the channel's
// own checks (https, http on loopback, absolute file:// folders, no credentials, no
// query), redirects only to https. Blocking; each call makes its own transfer.
#pragma once

#include <functional>

#include "fetch.h"
#include "installer.h"

namespace ksd::processes::packages {

// The client; `stopped` is asked while a transfer runs and true abandons it.
kest_conda::Download client(std::function<bool()> stopped, FetchLimits limits = {});

}  // namespace ksd::processes::packages
