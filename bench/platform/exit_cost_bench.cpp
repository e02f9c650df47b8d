// What loading the agent adds to a short program: Hello run plain and with the agent (through
// the VM layer, no client), one after the other in a rotating order in each round. Each run gives
// two times: the whole run (start to the end of the process) and the exit alone (the program's
// last clock reading at the end of main to the end of the process; System.nanoTime is the same
// monotonic clock). Ends with the medians and the agent/plain ratios.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Run {
  bool ok = false;
  double totalMs = 0, exitMs = 0;
  std::string output;
};

long long nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

Run runJava(const std::string& agent) {
  std::string cmd = std::string(QV_JAVA_HOME) + "/bin/java -Xshare:auto " + agent + " -cp " +
                    EXIT_BENCH_CLASSES + " ExitHello 2>&1";
  Run r;
  long long start = nowNs();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  long long end = nowNs();
  size_t at = r.output.find("main-end-ns=");
  long long mainEnd = at == std::string::npos ? 0 : std::atoll(r.output.c_str() + at + 12);
  r.ok = status == 0 && mainEnd > start && mainEnd < end &&
         r.output.find("Hello") != std::string::npos;
  r.totalMs = (end - start) / 1e6;
  r.exitMs = (end - mainEnd) / 1e6;
  return r;
}

enum { PLAIN, AGENT, KINDS };
const char* const kNames[KINDS] = {"plain", "with the agent"};
std::vector<double> total[KINDS], exits[KINDS];

void BM_HelloPlainAndWithAgent(benchmark::State& state) {
  const std::string agents[KINDS] = {
      "", std::string("-agentpath:") + QV_BIN_DIR + "/libqelvaragent.so=-qv_function=none"};
  int round = 0;
  for (auto _ : state) {
    Run runs[KINDS];
    for (int i = 0; i < KINDS; i++) {
      int k = (round + i) % KINDS;
      runs[k] = runJava(agents[k]);
      if (!runs[k].ok) {
        state.SkipWithError(("the run failed: " + runs[k].output.substr(0, 500)).c_str());
        return;
      }
    }
    round++;
    state.SetIterationTime(runs[AGENT].totalMs / 1e3);
    for (int k = 0; k < KINDS; k++) {
      total[k].push_back(runs[k].totalMs);
      exits[k].push_back(runs[k].exitMs);
    }
  }
}
BENCHMARK(BM_HelloPlainAndWithAgent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (total[AGENT].empty()) return 1;
  printf("\nHello, %zu rounds\n", total[AGENT].size());
  printf("  %-16s %14s %14s\n", "", "whole run ms", "exit ms");
  for (int k = 0; k < KINDS; k++)
    printf("  %-16s %14.1f %14.1f\n", kNames[k], median(total[k]), median(exits[k]));
  printf("  %-16s %13.2fx %13.2fx\n", "agent / plain", median(total[AGENT]) / median(total[PLAIN]),
         median(exits[AGENT]) / median(exits[PLAIN]));
  printf("  (medians; exit: from the end of main to the end of the process)\n");
  return 0;
}
