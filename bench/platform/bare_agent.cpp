// The reference for the layer's cost: bare JVMTI method entry and exit callbacks that only
// count. Prints the counts when the VM dies.
#include <jvmti.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

thread_local long entries, exits;
std::atomic<long> totalEntries{0}, totalExits{0};

void flush() {
  totalEntries += entries;
  totalExits += exits;
  entries = exits = 0;
}

void JNICALL onEntry(jvmtiEnv*, JNIEnv*, jthread, jmethodID) { entries++; }
void JNICALL onExit(jvmtiEnv*, JNIEnv*, jthread, jmethodID, jboolean, jvalue) { exits++; }
void JNICALL onThreadEnd(jvmtiEnv*, JNIEnv*, jthread) { flush(); }
void JNICALL onDeath(jvmtiEnv*, JNIEnv*) {
  flush();
  fprintf(stderr, "COUNTS entries=%ld exits=%ld\n", totalEntries.load(), totalExits.load());
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
  jvmtiEnv* ti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_11) != JNI_OK) return JNI_ERR;
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof caps);
  caps.can_generate_method_entry_events = 1;
  caps.can_generate_method_exit_events = 1;
  if (ti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return JNI_ERR;
  jvmtiEventCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.MethodEntry = onEntry;
  cb.MethodExit = onExit;
  cb.ThreadEnd = onThreadEnd;
  cb.VMDeath = onDeath;
  if (ti->SetEventCallbacks(&cb, sizeof cb) != JVMTI_ERROR_NONE) return JNI_ERR;
  for (jvmtiEvent e : {JVMTI_EVENT_METHOD_ENTRY, JVMTI_EVENT_METHOD_EXIT, JVMTI_EVENT_THREAD_END,
                       JVMTI_EVENT_VM_DEATH})
    if (ti->SetEventNotificationMode(JVMTI_ENABLE, e, nullptr) != JVMTI_ERROR_NONE) return JNI_ERR;
  return JNI_OK;
}
