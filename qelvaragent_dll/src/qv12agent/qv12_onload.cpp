// The Java 2 entry: the VM's profiler interface, the HotSpot decision, start-up of the agent and
// the table of VM events the registered clients need.
#include <cstdio>
#include <cstdlib>

#include "qv12_binding.h"

namespace agent {
namespace j2 {

Binding binding;

// Processed in this order. A METHOD_ENTRY row with bit 0x200 set would raise every entry a second
// time beside METHOD_ENTRY2, which carries the entry then.
const EventRow jvmpi_events[] = {
    {JVMPI_EVENT_ARENA_DELETE, 1, -1, 0},
    {JVMPI_EVENT_CLASS_LOAD, 2, QVAPI_EVENT_CLASSLOAD, 0},
    {JVMPI_EVENT_CLASS_LOAD_HOOK, 4, -1, 0x0C3},
    {JVMPI_EVENT_CLASS_LOAD_HOOK, 2, QVAPI_EVENT_CLASSBYTES, 0},
    {JVMPI_EVENT_GC_START, 1, -1, 0},
    {JVMPI_EVENT_GC_FINISH, 1, -1, 0},
    {JVMPI_EVENT_JVM_SHUT_DOWN, 1, -1, 0},
    {JVMPI_EVENT_JVM_INIT_DONE, 1, -1, 0},
    {JVMPI_EVENT_METHOD_ENTRY, 5, QVAPI_EVENT_METHODENTERED, 0x301},
    {JVMPI_EVENT_METHOD_ENTRY2, 4, QVAPI_EVENT_METHODENTERED, 0x200},
    {JVMPI_EVENT_METHOD_EXIT, 5, QVAPI_EVENT_METHODEXITED, 0x001},
    {JVMPI_EVENT_MONITOR_CONTENDED_ENTER, 2, QVAPI_EVENT_MONITOR_ENTER, 0},
    {JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, 2, QVAPI_EVENT_MONITOR_ENTERED, 0},
    {JVMPI_EVENT_MONITOR_WAIT, 2, QVAPI_EVENT_MONITOR_WAIT, 0},
    {JVMPI_EVENT_MONITOR_WAITED, 2, QVAPI_EVENT_MONITOR_WAITED, 0},
    {JVMPI_EVENT_OBJECT_ALLOC, 2, QVAPI_EVENT_OBJECT_ALLOC, 0},
    {JVMPI_EVENT_OBJECT_FREE, 2, QVAPI_EVENT_OBJECT_FREE, 0},
    {JVMPI_EVENT_OBJECT_MOVE, 2, QVAPI_EVENT_CLASSLOAD, 0},
    {JVMPI_EVENT_OBJECT_MOVE, 2, QVAPI_EVENT_OBJECT_MOVE, 0},
    {JVMPI_EVENT_THREAD_START, 1, -1, 0},
    {JVMPI_EVENT_THREAD_END, 1, -1, 0},
};
const int num_jvmpi_events = sizeof jvmpi_events / sizeof jvmpi_events[0];

bool rowEnabled(const EventRow& row, int bits, int (*hasListener)(int event)) {
  if (row.mode == 1) return true;
  bool listened = row.agentEvent == -1 || hasListener(row.agentEvent) != 0;
  switch (row.mode) {
    case 2: return listened;
    case 3: return listened && (bits & row.mask) == row.mask;
    case 4: return listened && (bits & row.mask) != 0;
    case 5: return listened && (bits & row.mask) == 0;
    default: return false;
  }
}

bool looksLikeHotSpot(const JVMPI_Interface* jvmpi) {
  if (jvmpi->jobjectID2jobject == nullptr || jvmpi->jobject2jobjectID == nullptr ||
      jvmpi->GetMethodClass == nullptr)
    return false;
  auto at = [](auto f) { return reinterpret_cast<intptr_t>(reinterpret_cast<void*>(f)); };
  intptr_t base = at(jvmpi->jobjectID2jobject);
  auto near = [base](intptr_t p) { return p - base <= 127 && base - p <= 127; };
  return near(at(jvmpi->jobject2jobjectID)) && near(at(jvmpi->GetMethodClass));
}

namespace {

// What -qv_vm_vendor=ibm changes here.
void ibmSettings() {
  binding.kbix_safe.store(true);
  binding.isHotSpot = false;
  binding.defer_instrumentation = false;
}

jmethodID callerMethod(JNIEnv* env) { return binding.jvmpi->GetCallerMethod(env); }

void message(const char* text) {
  fputs(text, stderr);
  fflush(stderr);
}

}  // namespace

}  // namespace j2
}  // namespace agent

using namespace agent;
using namespace agent::j2;

extern "C" jint JVM_OnLoad(JavaVM* vm, char* options, void*) {
  binding.vm = vm;
  void* iface = nullptr;
  if (vm->GetEnv(&iface, JVMPI_VERSION_1_1) == JNI_OK && iface != nullptr) {
    binding.jvmpi_version_1_1 = true;
  } else if (vm->GetEnv(&iface, JVMPI_VERSION_1) != JNI_OK || iface == nullptr) {
    message("Unsupported VM: lacks required JVMPI support\n");
    return -1;
  }
  binding.jvmpi = static_cast<JVMPI_Interface*>(iface);
  // A virtual thread's record (and its clients' records in it) moves with it between carriers.
  if (JVMPI_SetThreadStateSwap) JVMPI_SetThreadStateSwap(swapThreadRecord);
  QVAPI_Interface* services = createQVAPI_Interface();

  // Made before the options are read, while the vendor is still the initial one.
  bool hotSpot = binding.jvmpi_version_1_1;
  if (!hotSpot && looksLikeHotSpot(binding.jvmpi)) {
    hotSpot = true;
    message("Warning: VM not fully supported: appears to be pre-release HotSpot\n");
  }
  if (hotSpot) {
    binding.isHotSpot = true;
    settings.force_jvmpi = 1;
    binding.defer_instrumentation = true;
    binding.kbix_safe.store(false);
  }
  if (hotSpot || binding.jvmpi_version_1_1) useJvmpiObjectIds();
  ibm_settings = ibmSettings;

  AG_Initialize(options, services);

  GetMethodId = callerMethod;
  __atomic_store_n(&binding.jvmpi->NotifyEvent, &notifyEvent, __ATOMIC_RELEASE);

  int bits = AG_GetInstrumentation();
  for (int i = 0; i < num_jvmpi_events; i++) {
    const EventRow& row = jvmpi_events[i];
    if (rowEnabled(row, bits, AG_HasListener) &&
        binding.jvmpi->EnableEvent(row.jvmpiEvent, nullptr) != JVMPI_SUCCESS) {
      message("Unsupported VM: lacks required JVMPI event\n");
      return -1;
    }
  }
  return 0;
}
