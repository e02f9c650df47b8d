// The static natives of the instrumentation class, called by instrumented bytecode at method
// entry, method exit and line starts. The hottest code of the system: no allocation, the event on
// the stack, one lookup per entry and none per exit.
#include "ag_hash.h"
#include "ag_internal.h"

namespace agent {

namespace {

inline void entry(JNIEnv* env, ThreadRecord* r) {
  // Nobody takes entries: not even the caller is looked for.
  if (EnterCallBack.load(std::memory_order_relaxed) == nullptr) return;
  jmethodID id = GetMethodId(env);
  AG_HashedMethod* m =
      id != nullptr ? AG_GetHashedMethod(static_cast<AG_VmId>(reinterpret_cast<uintptr_t>(id))) : nullptr;
  methodEntered(r, m != nullptr ? &m->qvapi : nullptr);
}

inline void filteredEntry(JNIEnv* env) {
  ThreadRecord* r = currentRecord();
  if (r->pub.filterDepth != 0) {
    r->pub.filterDepth++;
    return;
  }
  entry(env, r);
}

inline void filteredExit() {
  ThreadRecord* r = currentRecord();
  if (r->pub.filterDepth > 1) {
    r->pub.filterDepth--;
    return;
  }
  methodExited(r);
}

}  // namespace

}  // namespace agent

using namespace agent;

extern "C" {

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry(JNIEnv* env, jclass) {
  entry(env, currentRecord());
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryNative(JNIEnv* env, jclass) {
  entry(env, currentRecord());
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryFiltered(JNIEnv* env, jclass) {
  filteredEntry(env);
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryNativeFiltered(JNIEnv* env,
                                                                                         jclass) {
  filteredEntry(env);
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExit(JNIEnv*, jclass) {
  methodExited(currentRecord());
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNative(JNIEnv*, jclass) {
  methodExited(currentRecord());
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitFiltered(JNIEnv*, jclass) {
  filteredExit();
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNativeFiltered(JNIEnv*, jclass) {
  filteredExit();
}

JNIEXPORT void JNICALL Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute(JNIEnv*, jclass, jint line) {
  // Only to a first client that takes line events.
  if (numclients.load(std::memory_order_acquire) == 0 ||
      client_dlls[0].events[QVAPI_EVENT_LINECHANGED].load(std::memory_order_relaxed) == 0)
    return;
  lineChanged(currentRecord(), line);
}

}  // extern "C"

namespace agent {

jmethodID (*GetMethodId)(JNIEnv* env) = nullptr;

const NativeMethod agentinfo_natives[9] = {
    {"methodEntry", "()V", reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntry)},
    {"methodExit", "()V", reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExit)},
    {"methodEntryNative", "()V",
     reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryNative)},
    {"methodExitNative", "()V",
     reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNative)},
    {"methodEntryFiltered", "()V",
     reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryFiltered)},
    {"methodExitFiltered", "()V",
     reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitFiltered)},
    {"methodEntryNativeFiltered", "()V",
     reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodEntryNativeFiltered)},
    {"methodExitNativeFiltered", "()V",
     reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_methodExitNativeFiltered)},
    {"lineExecute", "(I)V", reinterpret_cast<void*>(Java_com_wmq_qelvar_agentinfo_AgentInfo_lineExecute)},
};

const char* bindAgentInfo(JNIEnv* env, jclass cls) {
  JNINativeMethod methods[9];
  for (int i = 0; i < 9; i++) {
    methods[i].name = const_cast<char*>(agentinfo_natives[i].name);
    methods[i].signature = const_cast<char*>(agentinfo_natives[i].signature);
    methods[i].fnPtr = agentinfo_natives[i].function;
  }
  if (env->RegisterNatives(cls, methods, 9) != 0 || env->ExceptionCheck()) {
    env->ExceptionClear();
    return "Unable to instrument for Qelvar; VM may be unsupported\n";
  }
  jfieldID profile = env->GetStaticFieldID(cls, "profile", "Z");
  if (profile == nullptr || env->ExceptionCheck()) {
    env->ExceptionClear();
    return "Unable to enable instrumention for Qelvar; VM may be unsupported\n";
  }
  env->SetStaticBooleanField(cls, profile, JNI_TRUE);
  return nullptr;
}

}  // namespace agent
