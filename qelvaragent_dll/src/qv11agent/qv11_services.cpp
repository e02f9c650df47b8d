// The table of VM services on a Java 1.1 VM: the VM's own service record behind most slots, the
// agent's monitor table behind the monitor dump.
#include <cstdlib>
#include <cstring>

#include "ag_hash.h"
#include "qv11_binding.h"

namespace agent {
namespace j11 {

namespace {

QVAPI_Interface table;

int32_t agentMethodId(const VM11_Method* method) {
  AG_HashedMethod* m = AG_GetHashedMethod(static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(method)));
  return m != nullptr ? m->qvapi.methodId : 0;
}

int suspendThread(QVAPI_Thread* thread) {
  if (thread == nullptr || thread->nativeHandle == 0) return 0;
  // A thread stopping itself must not hold the suspension mutex while it sleeps.
  if (thread->nativeHandle == UT_CurrentThread()) return UT_SuspendThread(thread->nativeHandle) ? 1 : 0;
  lockSuspension();
  int ok = UT_SuspendThread(thread->nativeHandle);
  unlockSuspension();
  return ok ? 1 : 0;
}

int resumeThread(QVAPI_Thread* thread) {
  if (thread == nullptr || thread->nativeHandle == 0) return 0;
  return UT_ResumeThread(thread->nativeHandle) ? 1 : 0;
}

// The VM's frames carry its method records; clients get the agent's method ids.
void callTrace(QVAPI_CallTrace* trace, int depth) {
  if (trace == nullptr) return;
  if (depth <= 0 || trace->frames == nullptr) {
    trace->numFrames = 0;
    return;
  }
  VM11_CallFrame* frames = static_cast<VM11_CallFrame*>(calloc(depth, sizeof(VM11_CallFrame)));
  if (frames == nullptr) MallocFailed(AG_MODULE, __LINE__);
  VM11_CallTrace vm{trace->env != nullptr ? trace->env : currentJniEnv(), 0, frames};
  jdk11_interface->callTrace(&vm, depth);
  int32_t n = vm.numFrames < 0 ? 0 : vm.numFrames > depth ? depth : vm.numFrames;
  for (int32_t i = 0; i < n; i++) {
    trace->frames[i].lineno = frames[i].lineno;
    trace->frames[i].methodId = agentMethodId(frames[i].method);
  }
  trace->numFrames = n;
  free(frames);
}

// The VM's trace has wider frames than the agent's: converted into a new block, which free()
// releases, and the VM's is released.
QVAPI_CallTrace* completeCallTrace(JNIEnv* env) {
  VM11_CallTrace* vm = jdk11_interface->completeCallTrace(env != nullptr ? env : currentJniEnv());
  int32_t n = vm != nullptr && vm->frames != nullptr && vm->numFrames > 0 ? vm->numFrames : 0;
  size_t room = n > 0 ? static_cast<size_t>(n) : 1;
  void* block = malloc(sizeof(QVAPI_CallTrace) + room * sizeof(QVAPI_CallFrame));
  if (block == nullptr) MallocFailed(AG_MODULE, __LINE__);
  QVAPI_CallTrace* trace = static_cast<QVAPI_CallTrace*>(block);
  trace->env = vm != nullptr ? vm->env : env;
  trace->numFrames = n;
  trace->frames = reinterpret_cast<QVAPI_CallFrame*>(trace + 1);
  for (int32_t i = 0; i < n; i++) {
    trace->frames[i].lineno = vm->frames[i].lineno;
    trace->frames[i].methodId = agentMethodId(vm->frames[i].method);
  }
  free(vm);
  return trace;
}

JNIEnv* nativeEnvironment() { return currentJniEnv(); }

const char* instrumentationClassName() { return "java/lang/Object"; }

}  // namespace

QVAPI_Interface* createQVAPI_Interface(VM11_ServiceRecord* record) {
  table = QVAPI_Interface{};
  table.version = 1;
  table.vmKind = QVAPI_VM_JAVA11;
  table.suspendThread = suspendThread;
  table.resumeThread = resumeThread;
  table.monitorDump = monitorDump;
  table.instrumentationClassName = instrumentationClassName;
  if (record == nullptr) return &table;
  table.freeMemory = record->freeMemory;
  table.totalMemory = record->totalMemory;
  table.runGC = record->runGC;
  table.createSystemThread = record->createSystemThread;
  table.heapDump = record->heapDump;
  table.callTrace = record->callTrace != nullptr ? callTrace : nullptr;
  table.completeCallTrace = record->completeCallTrace != nullptr ? completeCallTrace : nullptr;
  table.enableGC = record->enableGC;
  table.disableGC = record->disableGC;
  table.nativeEnvironment = record->currentExecEnv != nullptr ? nativeEnvironment : nullptr;
  table.objectIdFromReference = record->objectIdFromReference;
  return &table;
}

}  // namespace j11
}  // namespace agent
