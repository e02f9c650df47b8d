// Requests from outside the system: each becomes an event delivered on the caller's thread; the
// heap snapshot goes to the VM.
#include "ag_internal.h"

namespace {

thread_local bool refused = false;

QVAPI_Event event(int type) {
  QVAPI_Event e{};
  e.type = type;
  return e;
}

}  // namespace

namespace agent {
void heapDumpRefused() { refused = true; }
}  // namespace agent

extern "C" {

int AG_Snapshot(const char* name) {
  QVAPI_Event e = event(QVAPI_EVENT_SENDSNAPSHOT);
  e.u.snapshot.name = name;
  AG_DispatchEvent(&e);
  return 1;
}

void AG_ClearData(void) {
  QVAPI_Event e = event(QVAPI_EVENT_CLEARDATA);
  AG_DispatchEvent(&e);
}

void AG_AddFilter(const char* text, const char* kind) {
  QVAPI_Event e = event(QVAPI_EVENT_ADD_FILTER);
  e.u.filter.text = text;
  e.u.filter.kind = kind;
  AG_DispatchEvent(&e);
}

void AG_ProgramStopped(int32_t flags, int64_t time) {
  QVAPI_Event e = event(QVAPI_EVENT_PROGRAMSTOPPED);
  e.u.program.flags = flags;
  e.u.program.time = time;
  AG_DispatchEvent(&e);
}

void AG_ProgramStarted(int32_t flags, int64_t time) {
  QVAPI_Event e = event(QVAPI_EVENT_PROGRAMSTARTED);
  e.u.program.flags = flags;
  e.u.program.time = time;
  AG_DispatchEvent(&e);
}

int AG_HeapSnapshot(const char* name) {
  QVAPI_Interface* services = AG_GetQVAPIInterface();
  if (services == nullptr || services->heapDump == nullptr) return 0;
  agent::preventSuspend();
  refused = false;
  services->heapDump(name);
  bool delivered = !refused;
  agent::allowSuspend();
  // A refused request brings no HEAP_DUMP: the caller must not wait for one.
  return delivered ? 1 : 0;
}

}  // extern "C"
