// Calling-context tree, per-thread frame stacks, method timing and line data.
#ifndef QV_CCT_H
#define QV_CCT_H

#include <stdint.h>

#include "qvapi.h"

// Flag bits of nodes, method records and timers (the filter letters set them).
enum {
  FLAG_LINES = 0x1,
  FLAG_OWN_TIME = 0x80,
  FLAG_CHARGE_CALLER = 0x100,
  FLAG_VISIBLE = 0x200,
  FLAG_TOOL = 0x400,
  FLAG_COLLAPSE_RECURSION = 0x800,
  FLAG_TIMED = 0x1000
};

// MethodInfo.state bits.
enum { MSTATE_RECORD_WRITTEN = 2, MSTATE_FIRST_CALL_DONE = 4 };

struct ActiveTimer_t {
  int flags;      // clock bits
  int count;      // open intervals
  int64_t time;   // ticks; minus the start reading while open
};

struct CctNode_t;
struct CctEdge_t;

struct LineData_t {
  ActiveTimer_t timer;
  int64_t calleeTime;
  int lock;
  int64_t hits;
  int64_t objects;
  int64_t calleeObjects;
};

struct cct_frame {
  cct_frame* prev;
  QVAPI_Method* method;
  int64_t calleeTime;
  int64_t ownTime;
  int64_t calleeObjects;
  int64_t ownObjects;
  CctNode_t* node;
  CctEdge_t* edge;
  int lineTimerRunning;  // LINE_ values: whether this activation holds an interval on its line
  LineData_t* currentLine;
  int savedFilterDepth;
};

// cct_frame.lineTimerRunning.
enum { LINE_STOPPED = 0, LINE_RUNNING = 1, LINE_HELD = 2 /* stopped with the program */ };

enum { FRAMES_PER_CHUNK = 1000 };

struct FrameChunk {
  int count;  // index of the top frame, -1 when empty
  cct_frame frames[FRAMES_PER_CHUNK];
  cct_frame* top;
  FrameChunk* next;
  FrameChunk* prev;
};

struct CctNode_t {
  int64_t ownTime;
  int64_t calleeTime;
  CctNode_t* parent;
  CctEdge_t* primaryEdge;
  CctEdge_t* children;
  CctEdge_t* visible;
  int64_t objects;
  int64_t calleeObjects;
  int methodId;
  int nodeNumber;
  int callNumber;
  int flags;      // read and marked with atomics: the snapshot pass marks nodes other threads use
  int treeLock;   // thread roots only: held by the owner while it reorders a child list, and by
                  // the snapshot pass and clear while they walk that thread's subtree
};

struct CctEdge_t {
  int64_t time;
  int64_t objects;
  int64_t calls;
  int recursion;  // a back edge to an ancestor
  CctNode_t* target;
  CctEdge_t* next;
};

struct MethodInfo {
  uint16_t state;  // MSTATE_ bits, set atomically
  int flags;
  LineData_t* lines;
  void* triggers;
  int64_t calls;
};

struct ClassInfo {
  uint16_t flags;
  int reported;
};

struct thread_local_t {
  cct_frame* stopMark;
  cct_frame* frame;
  int threadHandle;
  FrameChunk* chunk;
  CctNode_t* node;
  CctEdge_t* edge;
  ActiveTimer_t* timer;
  int64_t objects;
  QVAPI_Thread_Local* agentRecord;
  CctNode_t* root;       // the thread's root node (performance)
  int restartTimer;      // the timer was open when the program stopped
  char* slabNext;        // the thread's own nodes and edges come from here, so that no cache
  char* slabEnd;         // line the tree step writes is shared with another thread
  ActiveTimer_t ownTimer;  // what timer points to
};

extern CctNode_t* topvertex;
extern int callnum;

// Reads the clock a flag word chooses for the thread. Tests install a clock of their own.
typedef int64_t (*cct_clock_t)(int flags, const thread_local_t* record);
extern cct_clock_t cct_test_clock;
int64_t cct_read_clock(int flags, const thread_local_t* record);

void initCCT();
thread_local_t* allocThreadLocal();
void newThread(QVAPI_Thread* thread, thread_local_t* record);
void CCT_thread_dead(QVAPI_Thread* thread);
void enteringMethod(thread_local_t* record, QVAPI_Method* method);
void leftMethod(thread_local_t* record);
void CCT_new_thread(QVAPI_Thread* thread, const char* name, int tool, thread_local_t* record);
cct_frame* popFrame(thread_local_t* record);
void update_caller(CctEdge_t* edge, cct_frame* caller, CctNode_t* node, int64_t own, int64_t callee,
                   int64_t ownObjects, int64_t calleeObjects, LineData_t* callerLine);
void update_active(thread_local_t* record, CctNode_t* node, cct_frame* frame, ActiveTimer_t* timer,
                   int64_t objects);
void methodFirstCalled(QVAPI_Method* method);
void update_caller_count(thread_local_t* record, cct_frame* from, cct_frame* stop);
void stopThrdTimer(thread_local_t* record, int64_t now, int flags);
void startThrdTimer(thread_local_t* record, int64_t now, int flags);
void clearData();
int numFrames(thread_local_t* record);
MethodInfo* newMethodInfo();
ClassInfo* newClassInfo();
CctNode_t* newCctNode();
CctEdge_t* newCctEdge();
// Sets bits of a method's state word (first-call work and the record writer set different bits).
void setMethodState(MethodInfo* info, int bits);
int methodState(const MethodInfo* info);

// Walkers of the whole tree (clear, snapshot) hold every thread root's lock while they walk.
void lockAllRoots();
void unlockAllRoots();

// The snapshot pass; returns the number of nodes to write.
int Filter(CctNode_t* root);
int FilterTree();
void DumpAllCCT(int count);
void* cct_malloc(unsigned size, const char* file, int line);
void cct_free();
extern int node_num;

// Line data.
void createLineTable(QVAPI_Method* method);
void ChangedLine(thread_local_t* record, unsigned line);
void stopLineTime(cct_frame* frame, thread_local_t* record);
// Reopens the caller's line interval when a call returns to it.
void restartLineTime(cct_frame* frame, thread_local_t* record, int timingPaused);
void alter_line(thread_local_t* record, int how_change, int64_t now);
void objectAdded(thread_local_t* record);
void clearAllLinesAndMethods();
void clearLine(QVAPI_Method* method, int index);
// A line entry's time up to now: its stored value is minus the start of every open interval.
int64_t lineTimeNow(const LineData_t* entry, const thread_local_t* record);

#endif
