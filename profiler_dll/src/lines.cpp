// Line execution and line timing.
//
// Every thread that runs a method shares its line table, so each entry's hits, times and open
// counts change with atomic adds (exact under any number of threads, no lock). An entry's time
// holds minus the start reading of every open interval, which the count says how many there are.
// A frame's lineTimerRunning says whether that activation holds one of them.
#include <stdlib.h>

#include "cct.h"
#include "cct_atomic.h"
#include "cct_clock.h"
#include "client.h"
#include "qv_controller.h"
#include "qvutil.h"

namespace {

const char kModule[] = "lines.cpp";

inline MethodInfo* info_of(QVAPI_Method* m) { return m ? static_cast<MethodInfo*>(m->clientData) : nullptr; }

inline void open_line(LineData_t* e, int64_t reading) {
  shared_add(e->timer.time, -reading);
  shared_add(e->timer.count, 1);
}
inline void close_line(LineData_t* e, int64_t reading) {
  shared_add(e->timer.time, reading);
  shared_add(e->timer.count, -1);
}

// The reading for a line's clock: the given one when it is of that clock (elapsed and the tick
// counter are one clock here), else the entry's own.
inline int64_t reading_for(const LineData_t* e, int64_t now, const thread_local_t* r) {
  int f = e->timer.flags;
  if ((f & (CLOCK_TICKS | CLOCK_ELAPSED)) || !(f & CLOCK_CPU)) return now;
  return cct_clock(f, r);
}

void clear_entry(LineData_t* e) {
  int open = ld(e->timer.count);
  // A running line keeps its open intervals: its time restarts from now, so the next stop adds
  // the right interval.
  int64_t time = open > 0 ? -static_cast<int64_t>(open) * cct_clock(e->timer.flags, nullptr) : 0;
  st(e->timer.time, time);
  st(e->calleeTime, int64_t{0});
  st(e->hits, int64_t{0});
  st(e->objects, int64_t{0});
  st(e->calleeObjects, int64_t{0});
}

}  // namespace

void createLineTable(QVAPI_Method* method) {
  MethodInfo* mi = info_of(method);
  if (!mi || method->lineSpan <= 0 || mi->lines) return;
  LineData_t* t = static_cast<LineData_t*>(calloc(static_cast<size_t>(method->lineSpan) + 1, sizeof(LineData_t)));
  if (t == nullptr) MallocFailed(kModule, __LINE__);
  for (int i = 0; i <= method->lineSpan; i++) t[i].timer.flags = howTime;
  __atomic_store_n(&mi->lines, t, __ATOMIC_RELEASE);
}

int64_t lineTimeNow(const LineData_t* e, const thread_local_t* r) {
  int64_t time = ld(e->timer.time);
  int open = ld(e->timer.count);
  if (open > 0) time += static_cast<int64_t>(open) * cct_clock(e->timer.flags, r);
  return time;
}

void ChangedLine(thread_local_t* r, unsigned line) {
  cct_frame* f = r->frame;
  if (!f || !f->method) return;
  QVAPI_Method* m = f->method;
  MethodInfo* mi = info_of(m);
  LineData_t* table = mi ? __atomic_load_n(&mi->lines, __ATOMIC_ACQUIRE) : nullptr;
  if (!table) return;
  int64_t index = static_cast<int64_t>(line) - m->firstLine;
  if (index < 0 || index >= m->lineSpan) return;
  LineData_t* e = &table[index];
  LineData_t* old = f->currentLine;
  if (old == e) return;
  f->currentLine = e;
  int state = CO_CheckState(-1);
  int timingPaused = state & CO_STATE_TIMING_PAUSED;
  int countingPaused = state & CO_STATE_COUNTING_PAUSED;
  // The old line's interval ends now, paused or not, so that its open count stays true.
  int64_t reading = 0;
  bool haveReading = false;
  if (old && f->lineTimerRunning == LINE_RUNNING) {
    reading = cct_clock(old->timer.flags, r);
    haveReading = true;
    close_line(old, reading);
  }
  f->lineTimerRunning = LINE_STOPPED;
  if (timingPaused && countingPaused) return;
  shared_add(e->hits, int64_t{1});
  if (!timingPaused) {
    if (!haveReading || e->timer.flags != old->timer.flags) reading = cct_clock(e->timer.flags, r);
    open_line(e, reading);
    f->lineTimerRunning = LINE_RUNNING;
  }
}

void stopLineTime(cct_frame* f, thread_local_t* r) {
  LineData_t* e = f->currentLine;
  if (e && f->lineTimerRunning == LINE_RUNNING) close_line(e, cct_clock(e->timer.flags, r));
  f->lineTimerRunning = LINE_STOPPED;
}

void restartLineTime(cct_frame* f, thread_local_t* r, int timingPaused) {
  LineData_t* e = f->currentLine;
  if (!e) return;
  if (timingPaused) {
    f->lineTimerRunning = LINE_STOPPED;
    return;
  }
  if (f->lineTimerRunning != LINE_RUNNING) open_line(e, cct_clock(e->timer.flags, r));
  f->lineTimerRunning = LINE_RUNNING;
}

void alter_line(thread_local_t* r, int how, int64_t now) {
  cct_frame* f = r->frame;
  if (!f || !f->method || !f->currentLine) return;
  MethodInfo* mi = info_of(f->method);
  if (!mi || !mi->lines) return;
  LineData_t* e = f->currentLine;
  if (how == 1 && f->lineTimerRunning == LINE_RUNNING) {
    close_line(e, reading_for(e, now, r));
    f->lineTimerRunning = LINE_HELD;
  } else if (how == 0 && f->lineTimerRunning == LINE_HELD) {
    open_line(e, reading_for(e, now, r));
    f->lineTimerRunning = LINE_RUNNING;
  }
}

void objectAdded(thread_local_t* r) {
  cct_frame* f = r->frame;
  if (f && f->currentLine) shared_add(f->currentLine->objects, int64_t{1});
}

void clearLine(QVAPI_Method* method, int index) {
  MethodInfo* mi = info_of(method);
  if (!mi || !mi->lines || index < 0 || index > method->lineSpan) return;
  clear_entry(&mi->lines[index]);
}

void clearAllLinesAndMethods() {
  for (QVAPI_ClassIteration* it = AG_GetClasses(nullptr); it; it = AG_GetClasses(it)) {
    QVAPI_Class* c = it->current;
    for (int i = 0; i < c->numMethods; i++) {
      QVAPI_Method* m = c->methods[i];
      MethodInfo* mi = info_of(m);
      if (!mi) continue;
      st(mi->calls, int64_t{0});
      if (mi->lines)
        for (int j = 0; j <= m->lineSpan; j++) clear_entry(&mi->lines[j]);
    }
  }
}
