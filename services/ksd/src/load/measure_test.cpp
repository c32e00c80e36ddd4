/*
 * Checks the verdict rules, the parsers of the /proc texts, a real measurement and the printed
 * line. The verdict cases start from a measurement that passes every rule and change only what the
 * case is about, so the reason returned points to one rule. The parsers get fixed texts, while the
 * real measurement needs a Linux machine and can only be checked for plausible ranges.
 */
#include "load/measure.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace ksd::load {
namespace {

// Far from every threshold even with h at 0.1. No GPU figures are set, so the GPU rules do not
// apply unless a case sets them.
Measurement roomy() {
  Measurement m;
  m.memory_total_bytes = 64 * kGiB;
  m.memory_available_bytes = 32 * kGiB;
  m.memory_pressure_level = 1;
  m.disk_total_bytes = 1000 * kGiB;
  m.disk_free_bytes = 500 * kGiB;
  m.cpu_busy_percent = 10;
  return m;
}

TEST(Verdict, TheRulesInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*change)(Measurement&);
    double h;
    uint32_t reserved;
    std::string reason;
  };
  // The memory cases sit on both sides of the limits: 2.1 GiB passes the 2 GiB limit but not the
  // 2.2 GiB one that applies after a full verdict, and 2.21 GiB passes both. Two holds leave 1.5
  // of 3.5 GiB. A hundred holds reserve more than the 32 GiB available, which must come out as
  // zero and not wrap.
  const Case cases[] = {
      {"roomy", [](Measurement&) {}, 0, 0, ""},
      {"2.1 GiB", [](Measurement& m) { m.memory_available_bytes = static_cast<uint64_t>(2.1 * kGiB); }, 0, 0, ""},
      {"2.1 GiB after full", [](Measurement& m) { m.memory_available_bytes = static_cast<uint64_t>(2.1 * kGiB); }, 0.1, 0, "memory"},
      {"2.21 GiB after full", [](Measurement& m) { m.memory_available_bytes = static_cast<uint64_t>(2.21 * kGiB); }, 0.1, 0, ""},
      {"3.5 GiB two holds", [](Measurement& m) { m.memory_available_bytes = static_cast<uint64_t>(3.5 * kGiB); }, 0, 2, "memory"},
      {"holds beyond memory", [](Measurement&) {}, 0, 100, "memory"},
      {"pressure level 2", [](Measurement& m) { m.memory_pressure_level = 2; }, 0, 0, "memory_pressure"},
      {"pressure percent 10", [](Measurement& m) { m.memory_pressure_percent = 10; }, 0, 0, "memory_pressure"},
      {"pressure percent 9.5 after full", [](Measurement& m) { m.memory_pressure_percent = 9.5; }, 0.1, 0, "memory_pressure"},
      {"1 TB disk below 20 GiB", [](Measurement& m) { m.disk_free_bytes = 19 * kGiB; }, 0, 0, "disk"},
      {"1 TB disk at 21 GiB", [](Measurement& m) { m.disk_free_bytes = 21 * kGiB; }, 0, 0, ""},
      {"50 GiB disk below 5 GiB",
       [](Measurement& m) {
         // Five percent of 50 GiB is only 2.5 GiB, so the lower bound of 5 GiB decides and 4 GiB
         // is too little.
         m.disk_total_bytes = 50 * kGiB;
         m.disk_free_bytes = 4 * kGiB;
       },
       0, 0, "disk"},
      {"50 GiB disk at 6 GiB",
       [](Measurement& m) {
         // Above the 5 GiB bound, so the same small disk passes.
         m.disk_total_bytes = 50 * kGiB;
         m.disk_free_bytes = 6 * kGiB;
       },
       0, 0, ""},
      {"200 GiB disk below 10 GiB",
       [](Measurement& m) {
         // Here the 5 percent itself decides: it is 10 GiB, between the two bounds, and 9 GiB
         // falls short.
         m.disk_total_bytes = 200 * kGiB;
         m.disk_free_bytes = 9 * kGiB;
       },
       0, 0, "disk"},
      {"no processor reading", [](Measurement& m) { m.cpu_busy_percent.reset(); }, 0, 0, "cpu_unknown"},
      {"busy 90", [](Measurement& m) { m.cpu_busy_percent = 90; }, 0, 0, "cpu"},
      {"busy 82 after full", [](Measurement& m) { m.cpu_busy_percent = 82; }, 0.1, 0, "cpu"},
      {"busy 80 after full", [](Measurement& m) { m.cpu_busy_percent = 80; }, 0.1, 0, ""},
      {"gpu unreadable", [](Measurement& m) { m.gpu_unreadable = true; }, 0, 0, "gpu_unknown"},
      {"gpu short",
       [](Measurement& m) {
         // The one hold reserves 4 of the 10 GiB free, and the remaining 6 are below the required
         // 8.
         m.gpu_memory_total_bytes = 24 * kGiB;
         m.gpu_memory_free_bytes = 10 * kGiB;
       },
       0, 1, "gpu_memory"},
      {"memory before processor",
       [](Measurement& m) {
         // Both the memory and the processor rule would fail; the earlier one must name the
         // reason.
         m.memory_available_bytes = kGiB;
         m.cpu_busy_percent.reset();
       },
       0, 0, "memory"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no change carries over to the next.
    Measurement m = roomy();
    c.change(m);
    const Verdict v = judge(m, c.h, c.reserved);
    EXPECT_EQ(v.reason, c.reason) << c.what;
    EXPECT_EQ(v.full, !c.reason.empty()) << c.what;
    if (!c.reason.empty()) {
      // Ties the strings written in judge() to the published list, which judge() itself does not
      // use.
      EXPECT_NE(std::find(std::begin(kReasons), std::end(kReasons), c.reason), std::end(kReasons)) << c.what;
    }
  }
}

TEST(Readings, ParsesTheProcTexts) {
  // System is 50 + 1 + 2 + 3 = 56 and idle is 800 + 20 = 820. The two trailing zeros and the cpu0
  // line must be ignored.
  auto ticks = parse_proc_stat("cpu  100 5 50 800 20 1 2 3 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->user, 100u);
  EXPECT_EQ(ticks->nice, 5u);
  EXPECT_EQ(ticks->system, 56u);
  EXPECT_EQ(ticks->idle, 820u);
  EXPECT_FALSE(parse_proc_stat("intr 1 2 3\n"));

  EXPECT_EQ(parse_pressure("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"), 1u);
  EXPECT_EQ(parse_pressure("some avg10=12.50 avg60=1.00 avg300=0.00 total=9\nfull avg10=3.00 avg60=0 avg300=0 total=1\n"), 2u);
  // Both averages are over 10 here, and the "full" line takes precedence.
  EXPECT_EQ(parse_pressure("some avg10=40.00 avg60=1 avg300=0 total=9\nfull avg10=15.00 avg60=0 avg300=0 total=1\n"), 4u);
  EXPECT_FALSE(parse_pressure("garbage"));

  // The MemFree line in between must be passed over without disturbing the lines after it.
  auto memory = parse_meminfo("MemTotal:       16384 kB\nMemFree:  100 kB\nMemAvailable:    8192 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->first, 16384u * 1024);
  EXPECT_EQ(memory->second, 8192u * 1024);
  // A total without MemAvailable gives nothing, not a partial result.
  EXPECT_FALSE(parse_meminfo("MemTotal: 1 kB\n"));
}

TEST(Readings, MeasuresThisMachine) {
  // May take a second, when there is no earlier processor sample to compare with.
  auto m = measure("/");
  ASSERT_TRUE(m);
  EXPECT_GT(m->memory_total_bytes, 0u);
  EXPECT_LE(m->memory_available_bytes, m->memory_total_bytes);
  EXPECT_GT(m->disk_total_bytes, 0u);
  EXPECT_FALSE(m->memory_pressure_percent);
  ASSERT_TRUE(m->cpu_busy_percent);
  EXPECT_GE(*m->cpu_busy_percent, 0);
  EXPECT_LE(*m->cpu_busy_percent, 100);
  // The memory readings succeed here; it is statvfs that fails on the missing path and voids the
  // whole measurement.
  EXPECT_FALSE(measure("/no/such/path"));
}

TEST(Readings, TheLoadLineHasTheKeysInOrder) {
  Measurement m = roomy();
  m.cpu_busy_percent = 50;
  m.memory_pressure_level.reset();
  // The verdict is passed in and printed as given: this measurement would not be judged full, so
  // the line shows that load_line does not judge for itself.
  const std::string line = load_line(m, Verdict{true, "disk"});
  // Absent readings appear as null, and the processor value prints as 50.0 because it is a double.
  EXPECT_EQ(line,
            "{\"full\":true,\"reason\":\"disk\",\"memory_total_bytes\":68719476736,\"memory_available_bytes\":"
            "34359738368,\"memory_pressure_percent\":null,\"memory_pressure_level\":null,\"disk_total_bytes\":"
            "1073741824000,\"disk_free_bytes\":536870912000,\"cpu_busy_percent\":50.0,\"gpu_memory_total_bytes\":0,"
            "\"gpu_memory_free_bytes\":0,\"gpu_unreadable\":false}");
}

}  // namespace
}  // namespace ksd::load
