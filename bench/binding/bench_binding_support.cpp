// The agent with its Java 2 binding as a library loaded with dlopen, started through JVM_OnLoad on
// a stand-in VM whose calling-method finder answers a method of a class of 20 methods, among 2000
// loaded classes; an empty client takes the method events.
#include <cstdio>
#include <vector>

#include "qv12_binding.h"

extern "C" {
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExit(JNIEnv*, jclass);
void Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute(JNIEnv*, jclass, jint);
}

namespace {

int emptyClient(QVAPI_Event*) { return 0; }

thread_local jmethodID current = nullptr;
jmethodID JNICALL caller(JNIEnv*) { return current; }
jint JNICALL enable(jint, void*) { return JVMPI_SUCCESS; }

JVMPI_Interface jvmpi{};
jint JNICALL getEnv(JavaVM*, void** penv, jint version) {
  if (version != JVMPI_VERSION_1_1) return JNI_EVERSION;
  *penv = &jvmpi;
  return JNI_OK;
}
JNIInvokeInterface_ invoke{};
JavaVM vm{&invoke};

constexpr int kClasses = 2000, kMethods = 20;
jmethodID methodId(int c, int m) { return reinterpret_cast<jmethodID>(0x100000 + 0x40 * (c * kMethods + m)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void bench_setup(void) {
  int id = AG_RegisterDll("bench", emptyClient);
  AG_RegisterEvent(id, QVAPI_EVENT_METHODENTERED, 1);
  AG_RegisterEvent(id, QVAPI_EVENT_METHODEXITED, 1);
  AG_RegisterEvent(id, QVAPI_EVENT_LINECHANGED, 1);
  jvmpi.EnableEvent = enable;
  jvmpi.GetCallerMethod = caller;
  invoke.GetEnv = getEnv;
  JVM_OnLoad(&vm, const_cast<char*>("-qv_bench"), nullptr);
  static char names[kClasses][16];
  std::vector<JVMPI_Method> methods(kMethods);
  for (int c = 0; c < kClasses; c++) {
    snprintf(names[c], sizeof names[c], "b/C%d", c);
    for (int m = 0; m < kMethods; m++) methods[m] = JVMPI_Method{"m", "()V", 1, 2, methodId(c, m)};
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_LOAD;
    ev.u.class_load.class_name = names[c];
    ev.u.class_load.num_methods = kMethods;
    ev.u.class_load.methods = methods.data();
    ev.u.class_load.class_id = 1000 + c;
    jvmpi.NotifyEvent(&ev);
  }
  agent::j2::binding.recordingCCTInfo.store(true);
}

__attribute__((visibility("default"))) void bench_thread(void) { current = methodId(kClasses / 2, 7); }

// Instrumented code's entry and exit calls.
__attribute__((visibility("default"), noinline)) void bench_native_pair(void) {
  Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(nullptr, nullptr);
  Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExit(nullptr, nullptr);
}

__attribute__((visibility("default"), noinline)) void bench_line(void) {
  Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute(nullptr, nullptr, 12);
}

// The VM's method events through the event entry.
__attribute__((visibility("default"), noinline)) void bench_jvmpi_pair(void) {
  JVMPI_Event ev;
  ev.event_type = JVMPI_EVENT_METHOD_ENTRY;
  ev.env_id = nullptr;
  ev.u.method.method_id = current;
  jvmpi.NotifyEvent(&ev);
  ev.event_type = JVMPI_EVENT_METHOD_EXIT;
  jvmpi.NotifyEvent(&ev);
}

}  // extern "C"
