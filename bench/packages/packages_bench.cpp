// A synthetic channel of 5,000 names with 10 versions each (50,000 records) written as
// repodata.json, and a request of 20 names solved cold from that file: the streaming
// load, the pool, the providers and the search, each timed. The same problem as a
// testtags case is solved by libsolv's testsolv in the same run; the ratio of the two
// totals is printed (the target is at most 3).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "base/files/temporary_directory.h"
#include "repodata.h"
#include "solver.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  constexpr int kNames = 5000, kVersions = 10, kRequested = 20;
  auto dir = kest::files::TemporaryDirectory::create("conda-bench-");
  if (!dir) return 1;
  std::mt19937 random(7);
  std::string repodata = R"({"info":{"subdir":"noarch"},"packages":{},"packages.conda":{)";
  std::string tags =
      "repo system 0 testtags <inline>\n#>=Pkg: __unix 0 1 noarch\nrepo available 0 testtags <inline>\n";
  bool first = true;
  for (int n = 0; n < kNames; ++n) {
    std::string name = "p" + std::to_string(n);
    for (int v = 1; v <= kVersions; ++v) {
      std::string deps_json, deps_tags;
      // Dependencies on earlier names only, so every request has an answer.
      for (int d = 0; d < (n ? 3 : 0); ++d) {
        std::string dep = "p" + std::to_string(random() % n);
        int at_least = 1 + static_cast<int>(random() % kVersions);
        deps_json +=
            std::string(deps_json.empty() ? "" : ",") + "\"" + dep + " >=" + std::to_string(at_least) + "\"";
        deps_tags += "#>=Req: " + dep + " >= " + std::to_string(at_least) + "\n";
      }
      std::string fn = name + "-" + std::to_string(v) + "-0.conda";
      repodata += std::string(first ? "" : ",") + "\"" + fn + R"(":{"name":")" + name + R"(","version":")" +
                  std::to_string(v) + R"(","build":"0","build_number":0,"depends":[)" + deps_json +
                  R"(],"size":1000,"timestamp":1700000000000})";
      first = false;
      tags += "#>=Pkg: " + name + " " + std::to_string(v) + " 1 noarch\n" + deps_tags;
    }
  }
  repodata += "}}";
  tags += "system noarch rpm system\n";
  std::vector<std::string> request;
  for (int i = 0; i < kRequested; ++i) {
    request.push_back("p" + std::to_string(kNames - 1 - i * 7));
    tags += "job install provides " + request.back() + "\n";
  }
  auto file = dir->path() / "repodata.json";
  auto testcase = dir->path() / "problem.t";
  std::ofstream(file) << repodata;
  std::ofstream(testcase) << tags;

  auto t0 = Clock::now();
  kest_conda::Problem problem;
  auto loaded = kest_conda::load_records(file, {"file:///bench", "noarch", {}}, problem.available);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().chain().c_str());
    return 1;
  }
  for (const auto& s : request) problem.specs.push_back(*kest_conda::MatchSpec::parse(s));
  problem.installed.push_back(kest_conda::Record::virtual_package("__unix", "0", "0"));
  auto t1 = Clock::now();
  kest_conda::SolveTimings timings;
  auto solution = kest_conda::solve_here(problem, &timings);
  auto t2 = Clock::now();
  auto* chosen = std::get_if<std::vector<kest_conda::Record>>(&solution);

  auto s0 = Clock::now();
  std::string command = "testsolv " + testcase.string() + " > " + (dir->path() / "testsolv.out").string();
  int status = std::system(command.c_str());
  auto s1 = Clock::now();

  double ours = ms(t2 - t0), theirs = ms(s1 - s0);
  std::printf("records %zu, request %d names, chosen %zu\n", problem.available.size(), kRequested,
              chosen ? chosen->size() : 0);
  std::printf("load      %9.1f ms\n", ms(t1 - t0));
  std::printf("pool      %9.1f ms\n", ms(timings.pool));
  std::printf("providers %9.1f ms\n", ms(timings.providers));
  std::printf("sat       %9.1f ms\n", ms(timings.sat));
  std::printf("total     %9.1f ms\n", ours);
  std::printf("testsolv  %9.1f ms (exit %d)\n", theirs, status);
  std::printf("ratio     %9.2f (target <= 3)\n", ours / theirs);
  return chosen && status == 0 ? 0 : 1;
}
