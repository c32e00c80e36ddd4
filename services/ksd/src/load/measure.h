// One measurement of the machine (memory, memory pressure, the disk of a path, processor
// busy time) and the verdict whether it is too full for more work. Linux readings:
// /proc/meminfo, /proc/pressure/memory, /proc/stat and statvfs. Blocking; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::load {

struct Measurement {
  std::optional<double> memory_pressure_percent;  // not measured here: always absent
  std::optional<double> cpu_busy_percent;
  std::optional<uint32_t> memory_pressure_level;  // 1 normal, 2 warning, 4 critical
  uint64_t memory_total_bytes = 0;
  uint64_t memory_available_bytes = 0;
  uint64_t disk_total_bytes = 0;
  uint64_t disk_free_bytes = 0;
  uint64_t gpu_memory_total_bytes = 0;
  uint64_t gpu_memory_free_bytes = 0;
  uint32_t recent_leases = 0;
  bool gpu_unreadable = false;
};

// The reasons of a full verdict, in the order of the rules.
inline constexpr std::string_view kReasons[] = {"memory",      "memory_pressure", "disk",      "cpu_unknown",
                                                "cpu",         "gpu_unknown",     "gpu_memory"};

struct Verdict {
  bool full = false;
  std::string reason;  // empty when not full
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

inline constexpr uint64_t kGiB = 1073741824;

// The verdict with hysteresis `h` (0.1 after a full verdict, else 0) and `reserved`
// recent holds, each reserving memory.
Verdict judge(const Measurement& m, double h, uint32_t reserved);

// The process's last verdict of a reporting task, for its hysteresis.
bool last_full();
void set_last_full(bool full);

// The processor's counters: user, system, idle, nice (low 32 bits, wrapping).
struct CpuTicks {
  uint32_t user = 0, system = 0, idle = 0, nice = 0;
};
// Reads the counters from a /proc/stat text.
std::optional<CpuTicks> parse_proc_stat(std::string_view text);
// The pressure level of a /proc/pressure/memory text.
std::optional<uint32_t> parse_pressure(std::string_view text);
// MemTotal and MemAvailable of a /proc/meminfo text, in bytes.
std::optional<std::pair<uint64_t, uint64_t>> parse_meminfo(std::string_view text);

// The process-wide window of processor samples (up to 60 s): samples one now and gives
// the busy percent since the oldest sample, or nothing when there was none before.
std::optional<double> busy();

// Measures the machine and the disk holding `path`; nothing when a reading fails. May
// sleep one second to get a processor sample.
std::optional<Measurement> measure(const std::filesystem::path& path);

// The --load line of a measurement and its verdict.
std::string load_line(const Measurement& m, const Verdict& v);

// The --load mode: measures twice 5 s apart and prints the line; "NO_RELIABLE_MEASUREMENT"
// when no measurement can be taken.
kest::Result<> print(const std::filesystem::path& path);

// The measurement as the load report carries it.
kest::compute::v1::NodeMeasurements to_message(const Measurement& m);

}  // namespace ksd::load
