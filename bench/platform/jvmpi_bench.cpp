// What the VM layer adds to method events: a call-heavy Java program run plain, under a bare
// JVMTI agent whose method entry and exit callbacks only count, and under the layer delivering
// METHOD_ENTRY and METHOD_EXIT to a consumer that only counts, once from JVMTI's method events
// and once from the layer's probes. Times are the program's own measure of its work (the VM's
// start-up left out), wall-clock and the working thread's CPU time. Each iteration runs the four
// VMs one after the other, in a rotating order, so that changing load on the machine falls on
// all alike. Ends with the times and ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* kRounds = "400";

struct Run {
  bool ok = false;
  double ms = 0, cpuMs = 0;
  long entries = -1, exits = -1;
  std::string output;
};

long numberAfter(const std::string& text, const std::string& key) {
  size_t p = text.find(key);
  return p == std::string::npos ? -1 : std::atol(text.c_str() + p + key.size());
}

// env: assignments for the environment of the VM (the form the layer runs).
Run runJava(const std::string& env, const std::string& agent) {
  std::string cmd = "env " + env + " " + std::string(QV_JAVA_HOME) + "/bin/java -Xshare:auto " +
                    agent + " -cp " +
                    JP_BENCH_CLASSES + " JpBench " + kRounds + " 2>&1";
  Run r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  long ns = numberAfter(r.output, "JpBench ns=");
  long cpu = numberAfter(r.output, " cpu=");
  r.entries = numberAfter(r.output, "COUNTS entries=");
  r.exits = numberAfter(r.output, " exits=");
  r.ok = status == 0 && ns > 0 && cpu > 0;
  r.ms = ns / 1e6;
  r.cpuMs = cpu / 1e6;
  return r;
}

enum { PLAIN, JVMTI, LAYER, PROBES, KINDS };
const char* const kNames[KINDS] = {"plain", "bare JVMTI, counting", "layer, JVMTI form",
                                   "layer, probe form"};

std::vector<double> wall[KINDS], cpu[KINDS], wallRatio, cpuRatio;
long methodEvents[KINDS] = {0, -1, -1, -1};

void BM_CallHeavyProgram(benchmark::State& state) {
  const std::string agents[KINDS] = {"", std::string("-agentpath:") + JP_BARE_AGENT,
                                     std::string("-agentpath:") + JP_COUNTING_CONSUMER,
                                     std::string("-agentpath:") + JP_COUNTING_CONSUMER};
  const std::string envs[KINDS] = {"", "", "QV_JVMPI_METHOD_EVENTS=jvmti",
                                   "QV_JVMPI_METHOD_EVENTS=probes"};
  int round = 0;
  for (auto _ : state) {
    Run runs[KINDS];
    for (int i = 0; i < KINDS; i++) {
      int k = (round + i) % KINDS;
      runs[k] = runJava(envs[k], agents[k]);
      bool counted = k == PLAIN || (runs[k].entries > 0 && runs[k].entries == runs[k].exits);
      if (!runs[k].ok || !counted) {
        state.SkipWithError(("the run failed: " + runs[k].output.substr(0, 500)).c_str());
        return;
      }
      if (k != PLAIN) methodEvents[k] = runs[k].entries;
    }
    round++;
    state.SetIterationTime(runs[LAYER].ms / 1e3);
    for (int k = 0; k < KINDS; k++) {
      wall[k].push_back(runs[k].ms);
      cpu[k].push_back(runs[k].cpuMs);
    }
    wallRatio.push_back(runs[LAYER].ms / runs[JVMTI].ms);
    cpuRatio.push_back(runs[LAYER].cpuMs / runs[JVMTI].cpuMs);
    state.counters["plain_ms"] += runs[PLAIN].ms;
    state.counters["jvmti_ms"] += runs[JVMTI].ms;
    state.counters["layer_ms"] += runs[LAYER].ms;
    state.counters["probes_ms"] += runs[PROBES].ms;
  }
  for (const char* c : {"plain_ms", "jvmti_ms", "layer_ms", "probes_ms"})
    state.counters[c] = benchmark::Counter(state.counters[c], benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CallHeavyProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double least(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (wall[LAYER].empty()) return 1;
  printf("\nJpBench %s: %ld method entries, each with its exit; %zu rounds\n", kRounds,
         methodEvents[JVMTI], wall[LAYER].size());
  printf("  %-30s %10s %10s %10s\n", "", "median ms", "least ms", "CPU ms");
  for (int k = 0; k < KINDS; k++)
    printf("  %-30s %10.1f %10.1f %10.1f\n", kNames[k], median(wall[k]), least(wall[k]),
           median(cpu[k]));
  printf("  %-30s %9.1fx %9.1fx %9.1fx\n", "bare JVMTI / plain",
         median(wall[JVMTI]) / median(wall[PLAIN]), least(wall[JVMTI]) / least(wall[PLAIN]),
         median(cpu[JVMTI]) / median(cpu[PLAIN]));
  printf("  %-30s %9.1fx %9.1fx %9.1fx\n", "JVMTI form / plain",
         median(wall[LAYER]) / median(wall[PLAIN]), least(wall[LAYER]) / least(wall[PLAIN]),
         median(cpu[LAYER]) / median(cpu[PLAIN]));
  printf("  %-30s %9.1fx %9.1fx %9.1fx\n", "probe form / plain",
         median(wall[PROBES]) / median(wall[PLAIN]), least(wall[PROBES]) / least(wall[PLAIN]),
         median(cpu[PROBES]) / median(cpu[PLAIN]));
  printf("  %-30s %9.1fx %9.1fx %9.1fx\n", "JVMTI form / probe form",
         median(wall[LAYER]) / median(wall[PROBES]), least(wall[LAYER]) / least(wall[PROBES]),
         median(cpu[LAYER]) / median(cpu[PROBES]));
  if (methodEvents[PROBES] > 0)
    printf("  %-30s %10.1f ns per entry and exit pair above plain\n", "probe form",
           (median(wall[PROBES]) - median(wall[PLAIN])) * 1e6 / double(methodEvents[PROBES]));
  printf("  %-30s %9.3fx %9.3fx %9.3fx   (goal: below 1.100)\n", "JVMTI form / bare JVMTI",
         median(wallRatio), least(wall[LAYER]) / least(wall[JVMTI]), median(cpuRatio));
  printf("  (median ms: of each kind; least ms: the fastest run of each kind; the median ratios\n"
         "   are medians of the ratios within one round)\n");
  if (methodEvents[PROBES] != methodEvents[JVMTI])
    printf("  the probe form delivered %ld entries: no events of native methods and of classes"
           " without probes\n",
           methodEvents[PROBES]);
  if (methodEvents[LAYER] != methodEvents[JVMTI])
    printf("  the layer delivered %ld entries: it delivers method events from VM initialisation"
           " on\n",
           methodEvents[LAYER]);
  return 0;
}
