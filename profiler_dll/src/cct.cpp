// Calling-context tree and method timing. (Stub until the tree lands.)
#include "cct.h"

#include <stdlib.h>

// Hands out zero-filled thread, method and class records, linking each thread record to the
// agent's storage.
CctNode_t* topvertex = nullptr;

void initCCT() {}
thread_local_t* allocThreadLocal() {
  thread_local_t* t = static_cast<thread_local_t*>(calloc(1, sizeof(thread_local_t)));
  // Skipped when calloc fails; the caller then gets null.
  if (t) t->agentRecord = AG_GetThreadLocalStorage();
  return t;
}
void newThread(QVAPI_Thread*, thread_local_t*) {}
void CCT_thread_dead(QVAPI_Thread*) {}
void enteringMethod(thread_local_t*, QVAPI_Method*) {}
void leftMethod(thread_local_t*) {}
void update_caller_count(thread_local_t*, cct_frame*, cct_frame*) {}
void stopThrdTimer(thread_local_t*, int64_t, int) {}
void startThrdTimer(thread_local_t*, int64_t, int) {}
void clearData() {}
int numFrames(thread_local_t*) { return 0; }
// Zeroed memory means no state bit is set and lines and triggers are null. Null if memory runs
// out.
MethodInfo* newMethodInfo() { return static_cast<MethodInfo*>(calloc(1, sizeof(MethodInfo))); }
ClassInfo* newClassInfo() { return static_cast<ClassInfo*>(calloc(1, sizeof(ClassInfo))); }
