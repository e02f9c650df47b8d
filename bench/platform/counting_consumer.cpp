// A consumer of the VM layer that only counts METHOD_ENTRY and METHOD_EXIT, as the bare JVMTI
// agent counts its callbacks. Prints the counts at JVM_SHUT_DOWN.
#include <atomic>
#include <cstdio>
#include <initializer_list>

#include "qv_jvmpi.h"

namespace {

thread_local long entries, exits;
std::atomic<long> totalEntries{0}, totalExits{0};

void flush() {
  totalEntries += entries;
  totalExits += exits;
  entries = exits = 0;
}

void notify(JVMPI_Event* ev) {
  switch (ev->event_type) {
    case JVMPI_EVENT_METHOD_ENTRY: entries++; break;
    case JVMPI_EVENT_METHOD_EXIT: exits++; break;
    case JVMPI_EVENT_THREAD_END: flush(); break;
    case JVMPI_EVENT_JVM_SHUT_DOWN:
      flush();
      fprintf(stderr, "COUNTS entries=%ld exits=%ld\n", totalEntries.load(), totalExits.load());
      break;
    default: break;
  }
}

}  // namespace

jint JVM_OnLoad(JavaVM* vm, char*, void*) {
  JVMPI_Interface* jvmpi = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmpi), JVMPI_VERSION_1_1) != JNI_OK) return -1;
  jvmpi->NotifyEvent = notify;
  for (jint e : {JVMPI_EVENT_METHOD_ENTRY, JVMPI_EVENT_METHOD_EXIT, JVMPI_EVENT_THREAD_END,
                 JVMPI_EVENT_JVM_SHUT_DOWN})
    if (jvmpi->EnableEvent(e, nullptr) != JVMPI_SUCCESS) return -1;
  return 0;
}
