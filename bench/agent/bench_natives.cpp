// Stands in for the entry and exit natives: a library made of the agent core plus these calls,
// loaded with dlopen as the VM loads the agent, so the thread-local record, the fast-path pointers
// and the suspension flag are reached as they are from inside libqelvaragent.
#include "ag_internal.h"

namespace {
int emptyClient(QVAPI_Event*) { return 0; }
QVAPI_Method method;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void bench_register(void) {
  int id = AG_RegisterDll("bench", emptyClient);
  AG_RegisterEvent(id, QVAPI_EVENT_METHODENTERED, 1);
  AG_RegisterEvent(id, QVAPI_EVENT_METHODEXITED, 1);
}

// What an entry native does once it knows the method: the thread's record, the fast path.
__attribute__((visibility("default"), noinline)) void bench_method_entry(void) {
  agent::methodEntered(agent::currentRecord(), &method);
}

__attribute__((visibility("default"), noinline)) void bench_method_exit(void) {
  agent::methodExited(agent::currentRecord());
}

}  // extern "C"

namespace {
std::atomic<QVAPI_DispatchFunction> plainCallback{emptyClient};
}

extern "C" {
// The same calls without the agent: the thread's record and the sections left out.
__attribute__((visibility("default"), noinline)) void bench_bare_entry(void) {
  QVAPI_Event e;
  e.type = QVAPI_EVENT_METHODENTERED;
  e.thread = nullptr;
  e.u.methodEntered.method = &method;
  plainCallback.load(std::memory_order_relaxed)(&e);
}

__attribute__((visibility("default"), noinline)) void bench_bare_exit(void) {
  QVAPI_Event e;
  e.type = QVAPI_EVENT_METHODEXITED;
  e.thread = nullptr;
  plainCallback.load(std::memory_order_relaxed)(&e);
}
}  // extern "C"
