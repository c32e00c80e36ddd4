// Where the drive shows: ~/Kest, and the names of the Space folders in it. Plain
// functions; any thread. The folders themselves are arranged by Drive (points.cpp).
//
// `folder_name` turns C0 controls into "-".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace ksd::drive {

// The home folder, canonical, joined with "Kest"; "the home directory is unknown"
// without HOME.
kest::Result<std::filesystem::path> point();

// The folder name of a Space called `name` that none of `taken` clashes with (names
// compared by their comparison key): NFC; line breaks, NUL and the other C0 controls,
// "/" and ":" made "-"; white space trimmed, then leading full stops dropped ("Space"
// when nothing is left); at most 255 bytes; " 2", " 3", ... added until it is free.
std::string folder_name(std::string_view name, const std::vector<std::string>& taken);

}  // namespace ksd::drive
