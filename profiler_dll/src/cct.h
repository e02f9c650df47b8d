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
  int lineTimerRunning;
  LineData_t* currentLine;
  int savedFilterDepth;
};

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
  int flags;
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
};

extern CctNode_t* topvertex;

void initCCT();
thread_local_t* allocThreadLocal();
void newThread(QVAPI_Thread* thread, thread_local_t* record);
void CCT_thread_dead(QVAPI_Thread* thread);
void enteringMethod(thread_local_t* record, QVAPI_Method* method);
void leftMethod(thread_local_t* record);
void update_caller_count(thread_local_t* record, cct_frame* from, cct_frame* stop);
void stopThrdTimer(thread_local_t* record, int64_t now, int flags);
void startThrdTimer(thread_local_t* record, int64_t now, int flags);
void clearData();
int numFrames(thread_local_t* record);
MethodInfo* newMethodInfo();
ClassInfo* newClassInfo();

// Line data.
void createLineTable(QVAPI_Method* method);
void ChangedLine(thread_local_t* record, unsigned line);
void objectAdded(thread_local_t* record);

#endif
