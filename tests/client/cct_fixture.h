// Drives the client's tree, line and snapshot code by direct calls: classes and methods made as
// the agent makes them, threads announced as the dispatcher announces them, and a clock the test
// sets, so that every time is exact.
#ifndef QV_TEST_CCT_FIXTURE_H
#define QV_TEST_CCT_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cct.h"
#include "client.h"
#include "filters.h"
#include "qv_controller.h"
#include "qvapi.h"
#include "qvutil.h"
#include "snapshot.h"

namespace cct_test {

// The clock the tree reads: one value for the elapsed and tick clocks, another for thread CPU
// time, so that a reading handed to the wrong clock shows.
inline std::atomic<int64_t> elapsed_now{1000000000000};
inline std::atomic<int64_t> cpu_now{5000};
inline int64_t fake_clock(int flags, const thread_local_t*) {
  if (!(flags & CLOCK_TICKS) && (flags & CLOCK_CPU)) return cpu_now.load();
  return elapsed_now.load();
}
inline void advance(int64_t ticks) {
  elapsed_now += ticks;
  cpu_now += ticks;
}

// Method flags as the default filter gives them: V, own time, charged to the caller, recursion
// collapsed, timed, the tick clock.
constexpr int kDefaultFlags = 0x800 | 0x100 | 0x80 | 0x40 | 0x2 | 0x1000;
constexpr int kExpandFlags = kDefaultFlags & ~0x800;

// Records handed to the agent's tables live for the process, as the agent's own do.
struct Program {
  std::deque<AG_HashedClass>& classes = *new std::deque<AG_HashedClass>;
  std::deque<AG_HashedMethod>& methods = *new std::deque<AG_HashedMethod>;
  std::deque<std::vector<QVAPI_Method*>>& tables = *new std::deque<std::vector<QVAPI_Method*>>;
  Program() { kept().push_back(this->classes_holder()); }
  struct Holder {
    std::deque<AG_HashedClass>* c;
    std::deque<AG_HashedMethod>* m;
    std::deque<std::vector<QVAPI_Method*>>* t;
  };
  Holder classes_holder() { return {&classes, &methods, &tables}; }
  static std::vector<Holder>& kept() {
    static auto* all = new std::vector<Holder>;
    return *all;
  }

  // A class with the given methods; each gets a MethodInfo with flags and, when lines > 0, a line
  // span of that many lines from firstLine.
  QVAPI_Class* addClass(const char* name, std::vector<const char*> names, int flags = kDefaultFlags,
                        int lines = 0, int firstLine = 10) {
    classes.emplace_back(static_cast<AG_VmId>(0x100000 + classes.size()));
    AG_HashedClass& hc = classes.back();
    QVAPI_Class* c = &hc.qvapi;
    c->name = name;
    c->sourceName = "Test.java";
    c->classId = static_cast<uint16_t>(AG_CreateClassID());
    ClassInfo* ci = newClassInfo();
    ci->reported = 1;
    c->clientData = ci;
    tables.emplace_back();
    for (const char* n : names) {
      methods.emplace_back(static_cast<AG_VmId>(0x200000 + methods.size()));
      QVAPI_Method* m = &methods.back().qvapi;
      m->name = n;
      m->signature = "()V";
      m->methodClass = c;
      m->methodId = AG_CreateMethodID();
      m->lineSpan = lines;
      m->firstLine = firstLine;
      MethodInfo* mi = newMethodInfo();
      mi->flags = flags;
      m->clientData = mi;
      tables.back().push_back(m);
    }
    c->numMethods = static_cast<int32_t>(tables.back().size());
    c->methods = tables.back().data();
    AG_AddHashedClass(&hc);
    return c;
  }
};

// A thread announced to the tree; its record is what the dispatcher would keep.
// The thread record lives for the process, as the agent's do.
struct Thread {
  QVAPI_Thread& thread = *new QVAPI_Thread{};
  thread_local_t* record = nullptr;
  explicit Thread(const char* name) {
    static std::mutex m;
    static auto* all = new std::vector<QVAPI_Thread*>;
    {
      std::lock_guard<std::mutex> hold(m);
      all->push_back(&thread);
    }
    thread.name = const_cast<char*>(name);
    thread.threadId = static_cast<int32_t>(syscall(SYS_gettid));
    thread.nativeHandle = thread.threadId;
    newThread(&thread, nullptr);
    record = static_cast<thread_local_t*>(*static_cast<void**>(thread.clientData));
  }
  void enter(QVAPI_Method* m) { enteringMethod(record, m); }
  void exit() { leftMethod(record); }
  void line(unsigned n) { ChangedLine(record, n); }
};

inline CctEdge_t* child(CctNode_t* n, QVAPI_Method* m) {
  for (CctEdge_t* e = n->children; e; e = e->next)
    if (e->target->methodId == m->methodId && !e->recursion) return e;
  return nullptr;
}
inline CctEdge_t* recursion_edge(CctNode_t* n) {
  for (CctEdge_t* e = n->children; e; e = e->next)
    if (e->recursion) return e;
  return nullptr;
}
inline int count_children(CctNode_t* n) {
  int k = 0;
  for (CctEdge_t* e = n->children; e; e = e->next) k++;
  return k;
}

inline void resume_all() { CO_RecordDataReqHandler(); }
inline void pause_timing_only() {
  CO_RecordDataReqHandler();
  CO_SetStatus(CO_STATE_TIMING_PAUSED, 0);
}

// The process as the performance function sets it up.
inline void start_performance() {
  static bool done = false;
  cct_test_clock = fake_clock;
  functionality = CLIENT_PROFILER;
  howInstrumenting = INSTR_PERFORMANCE | INSTR_JVMPI_METHODS;
  howTime = CLOCK_TICKS;
  if (!done) {
    done = true;
    initdump();
    DumpRun();
    initCCT();
    DumpMagicNode(0, -1, "Root node");
  }
  resume_all();
}

inline std::string temp_dir() {
  char pattern[] = "/tmp/qv_cct_XXXXXX";
  const char* d = mkdtemp(pattern);
  return d ? d : "/tmp";
}

}  // namespace cct_test

#endif
