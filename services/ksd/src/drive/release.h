// Volume release: when the drive file system serving a mounted volume stops, the follow
// stream starts one release task for the volume, which ejects it at once (`fusermount3
// -u`) and, when that is refused as busy or does not answer within 2 s, flushes it and
// forces it off (`fusermount3 -u -z`, then a fresh look at the mount table), all within
// 4 s. Its outcome goes to the log only. Tasks on the runtime; the flush runs on the
// blocking pool.
//
// The busy volume's flush lasts at most 1.5 s; busy refusals are read from one table of busy words
// and carry EBUSY.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/error/error.h"
#include "drive/drive.h"

namespace ksd::drive {

inline constexpr std::chrono::seconds kReleaseLimit{4};
inline constexpr std::chrono::seconds kEjectLimit{2};
inline constexpr std::chrono::milliseconds kReleaseFlushLimit{1500};

// Whether two paths name the same place, empty components and "." aside ("/a//b/" is
// "/a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The words of an unmount refused because the volume is in use.
inline constexpr std::string_view kBusyWords[] = {"Resource busy", "Device or resource busy", "target is busy"};
bool busy_words(std::string_view detail);

// The plain eject of the volume `resource` at `point`: nothing mounted there is success
// without a tool; the volume mounted elsewhere, or something else mounted there, is an
// error; else `fusermount3 -u POINT`. A refusal as busy is the error "the drive could not
// be ejected: <detail>" carrying EBUSY.
kest::async::Task<kest::Result<>> eject_volume(Tools tools, std::string resource, std::filesystem::path point);
// The forced eject: `fusermount3 -u -z POINT` unless the volume is gone already, then a
// fresh look at the mount table; fails with the run's detail when it stays mounted.
kest::async::Task<kest::Result<>> force_unmount(Tools tools, std::string resource, std::filesystem::path point);

// The release of the volume `id` (upper case) mounted at `point`, logged when it ends:
// "Kest drive at <point> ejected in <ms> ms as its file system stopped", or "Kest drive
// at <point> could not be ejected as its file system stopped: <error>". Returns its
// outcome as well.
kest::async::Task<kest::Result<>> release_volume(Tools tools, std::string id, std::filesystem::path point);
// release_volume for the follow stream.
kest::async::Task<void> release(Tools tools, std::string id, std::filesystem::path point);

}  // namespace ksd::drive
