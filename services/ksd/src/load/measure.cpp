// Measuring the machine on Linux and judging whether it is full.
#include "load/measure.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files/read.h"
#include "base/json/json.h"

namespace ksd::load {
namespace {

using Clock = std::chrono::steady_clock;

// The last verdict, shared by the whole process. It is a lone flag that guards no other data, so
// an atomic is enough.
std::atomic<bool> FULL{false};

struct Sample {
  Clock::time_point at;
  CpuTicks ticks;
};

// Processor samples, oldest at the front. The mutex covers trimming, adding and reading the front
// as one step in busy().
struct Window {
  std::mutex mutex;
  std::deque<Sample> samples;
};

Window& window() {
  static Window w;
  return w;
}

// Multiplies without wrapping: a product too large for 64 bits becomes the maximum. A wrapped
// reserve in judge() would look small and let a full machine pass. The test for zero keeps the
// division defined.
uint64_t saturating_product(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

std::optional<std::string> read_text(const char* path) {
  auto text = kest::files::read_bounded(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The value after `key` on the line that begins with it.
std::optional<double> field(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // strtod needs terminated text, which a string_view does not promise, hence the copy.
  const std::string rest(line.substr(at + key.size()));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  // An end pointer that has not moved means no number followed the key.
  if (end == rest.c_str()) return std::nullopt;
  return value;
}

}  // namespace

// The first rule that fails gives the reason, so the order matters when several fail at once. A
// positive h tightens every numeric threshold except the pressure level: at 0.1 the machine needs
// 2.2 GiB of memory instead of 2 and must be below 81 percent busy instead of 90 before it stops
// being full.
Verdict judge(const Measurement& m, double h, uint32_t reserved) {
  const double gib = static_cast<double>(kGiB);
  const uint64_t memory_reserve = saturating_product(reserved, kGiB);
  // Each recent hold sets aside 1 GiB. The subtraction stops at zero, because an unsigned
  // difference would otherwise wrap to a huge amount of free memory.
  const uint64_t memory = m.memory_available_bytes > memory_reserve ? m.memory_available_bytes - memory_reserve : 0;
  if (static_cast<double>(memory) < (1 + h) * 2 * gib) return {true, "memory"};
  if ((m.memory_pressure_percent && *m.memory_pressure_percent >= (1 - h) * 10) ||
      (m.memory_pressure_level && *m.memory_pressure_level > 1))
    return {true, "memory_pressure"};
  // The threshold is 5 percent of the disk, kept between 5 and 20 GiB: a 200 GiB disk needs 10 GiB
  // free, a 50 GiB disk 5 and a 1000 GiB disk 20.
  const double disk_threshold =
      std::clamp(static_cast<double>(m.disk_total_bytes) * 0.05, 5 * gib, 20 * gib);
  if (static_cast<double>(m.disk_free_bytes) < (1 + h) * disk_threshold) return {true, "disk"};
  // A missing reading counts as full, so the value may be dereferenced in the next rule.
  if (!m.cpu_busy_percent) return {true, "cpu_unknown"};
  if (*m.cpu_busy_percent >= (1 - h) * 90) return {true, "cpu"};
  if (m.gpu_unreadable) return {true, "gpu_unknown"};
  // A total of zero skips the GPU memory rule. Otherwise each recent hold sets aside 4 GiB, and 8
  // GiB must remain.
  if (m.gpu_memory_total_bytes != 0) {
    const uint64_t gpu_reserve = saturating_product(reserved, 4 * kGiB);
    const uint64_t gpu = m.gpu_memory_free_bytes > gpu_reserve ? m.gpu_memory_free_bytes - gpu_reserve : 0;
    if (static_cast<double>(gpu) < (1 + h) * 8 * gib) return {true, "gpu_memory"};
  }
  return {};
}

bool last_full() { return FULL.load(); }
void set_last_full(bool full) { FULL.store(full); }

std::optional<CpuTicks> parse_proc_stat(std::string_view text) {
  // Only the first line is read, the sum over all processors. Without a newline, end is npos and
  // the whole text is taken.
  const size_t end = text.find('\n');
  std::istringstream line(std::string(text.substr(0, end)));
  std::string label;
  uint64_t user, nice, system, idle, iowait = 0, irq = 0, softirq = 0, steal = 0;
  // The first four counters are required. The label must be exactly "cpu", so a line for a single
  // processor such as "cpu0" is refused.
  if (!(line >> label >> user >> nice >> system >> idle) || label != "cpu") return std::nullopt;
  // Counters missing from a shorter line keep their zeros.
  line >> iowait >> irq >> softirq >> steal;
  CpuTicks t;
  t.user = static_cast<uint32_t>(user);
  t.nice = static_cast<uint32_t>(nice);
  // Interrupt and stolen time count as system, and waiting for I/O counts as idle below. The casts
  // keep the low 32 bits, which is all that the differences in busy() need.
  t.system = static_cast<uint32_t>(system + irq + softirq + steal);
  t.idle = static_cast<uint32_t>(idle + iowait);
  return t;
}

std::optional<uint32_t> parse_pressure(std::string_view text) {
  std::optional<double> some, full;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with("some ")) some = field(line, "avg10=");
    if (line.starts_with("full ")) full = field(line, "avg10=");
    start = end + 1;
  }
  // The "some" line is required, the "full" line is not. A 10 second average of 10 or more gives
  // level 4 on "full" and level 2 on "some"; judge() treats both levels as full.
  if (!some) return std::nullopt;
  if (full && *full >= 10) return 4;
  if (*some >= 10) return 2;
  return 1;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_meminfo(std::string_view text) {
  std::optional<uint64_t> total, available;
  std::istringstream in{std::string(text)};
  std::string key, unit;
  uint64_t value;
  // Stops at the first line that is not a key followed by a number. The getline drops the rest of
  // the line, so a unit is never taken for the next key. Values are in units of 1024 bytes.
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = saturating_product(value, 1024);
    if (key == "MemAvailable:") available = saturating_product(value, 1024);
  }
  if (!total || !available) return std::nullopt;
  return std::make_pair(*total, *available);
}

std::optional<double> busy() {
  auto text = read_text("/proc/stat");
  if (!text) return std::nullopt;
  auto ticks = parse_proc_stat(*text);
  if (!ticks) return std::nullopt;
  Window& w = window();
  std::lock_guard lock(w.mutex);
  const auto now = Clock::now();
  while (!w.samples.empty() && now - w.samples.front().at > std::chrono::seconds(60)) w.samples.pop_front();
  // Must be noted after the old samples are dropped and before the new one is added; otherwise the
  // new sample would be compared with itself.
  const bool had = !w.samples.empty();
  w.samples.push_back(Sample{now, *ticks});
  if (!had) return std::nullopt;
  const CpuTicks& old = w.samples.front().ticks;
  // Unsigned subtraction stays right across a wrap of the 32-bit counters: from 4294967290 to 10
  // gives 16.
  const uint32_t du = ticks->user - old.user, ds = ticks->system - old.system, di = ticks->idle - old.idle,
                 dn = ticks->nice - old.nice;
  // Summed as double, since four 32-bit differences can exceed 32 bits.
  const double total = static_cast<double>(du) + ds + di + dn;
  // Two calls close together can see the same counters; that gives no reading rather than a
  // division by zero.
  if (total == 0) return std::nullopt;
  // With 100 ticks in total, 80 of them idle, the result is 20 percent.
  return (total - di) * 100.0 / total;
}

std::optional<Measurement> measure(const std::filesystem::path& path) {
  Measurement m;
  auto meminfo = read_text("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  auto memory = parse_meminfo(*meminfo);
  if (!memory) return std::nullopt;
  m.memory_total_bytes = memory->first;
  m.memory_available_bytes = memory->second;
  // Kernels without pressure accounting leave the level unknown rather than failing.
  if (auto pressure = read_text("/proc/pressure/memory")) m.memory_pressure_level = parse_pressure(*pressure);
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  m.disk_total_bytes = saturating_product(st.f_blocks, st.f_frsize);
  // f_bavail counts the blocks open to unprivileged users, leaving out those reserved for root.
  // Both block counts are in units of f_frsize.
  m.disk_free_bytes = saturating_product(st.f_bavail, st.f_frsize);
  m.cpu_busy_percent = busy();
  // The first call, or one after a gap of more than 60 s, has nothing to compare with, but it
  // leaves a sample behind. One second later a second call can use it. If that fails too, the
  // value stays absent and judge() answers "cpu_unknown".
  if (!m.cpu_busy_percent) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    m.cpu_busy_percent = busy();
  }
  return m;
}

std::string load_line(const Measurement& m, const Verdict& v) {
  using kest::json::Json;
  // An absent reading is written as null, so the line has the same keys every time.
  auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json line = Json::object();
  line["full"] = v.full;
  line["reason"] = v.reason;
  line["memory_total_bytes"] = m.memory_total_bytes;
  line["memory_available_bytes"] = m.memory_available_bytes;
  line["memory_pressure_percent"] = optional(m.memory_pressure_percent);
  line["memory_pressure_level"] = optional(m.memory_pressure_level);
  line["disk_total_bytes"] = m.disk_total_bytes;
  line["disk_free_bytes"] = m.disk_free_bytes;
  line["cpu_busy_percent"] = optional(m.cpu_busy_percent);
  line["gpu_memory_total_bytes"] = m.gpu_memory_total_bytes;
  line["gpu_memory_free_bytes"] = m.gpu_memory_free_bytes;
  line["gpu_unreadable"] = m.gpu_unreadable;
  return line.dump();
}

kest::Result<> print(const std::filesystem::path& path) {
  (void)measure(path);
  // The measurement before this leaves a processor sample, so the next one covers about 5 s of
  // activity.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto m = measure(path);
  if (!m) return kest::fail(kest::Error::with_code("NO_RELIABLE_MEASUREMENT"));
  // A single run has no earlier verdict and no leases to account for, hence zero for both.
  const std::string line = load_line(*m, judge(*m, 0, 0)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

kest::compute::v1::NodeMeasurements to_message(const Measurement& m) {
  kest::compute::v1::NodeMeasurements out;
  out.set_memory_total_bytes(m.memory_total_bytes);
  out.set_memory_available_bytes(m.memory_available_bytes);
  if (m.memory_pressure_percent) out.set_memory_pressure_percent(*m.memory_pressure_percent);
  if (m.memory_pressure_level) out.set_memory_pressure_level(*m.memory_pressure_level);
  out.set_disk_total_bytes(m.disk_total_bytes);
  out.set_disk_free_bytes(m.disk_free_bytes);
  if (m.cpu_busy_percent) out.set_cpu_busy_percent(*m.cpu_busy_percent);
  out.set_gpu_memory_total_bytes(m.gpu_memory_total_bytes);
  out.set_gpu_memory_free_bytes(m.gpu_memory_free_bytes);
  // measure() leaves this count at zero; the reporter fills it in from the lease table before
  // converting.
  out.set_recent_leases(m.recent_leases);
  out.set_gpu_unreadable(m.gpu_unreadable);
  return out;
}

}  // namespace ksd::load
