// The natives of the Java measurement API classes. The VM does not look for them in a library the
// agent loaded, so each class gets them through RegisterNatives when it is prepared. Every request
// asks the controller first whether the program is being measured.
#include <jni.h>
#include <stdio.h>
#include <string.h>

#include "client.h"
#include "qv_controller.h"
#include "qvutil.h"

namespace {

// Connects three Java API classes to the controller: bindApiNatives picks the table for a prepared
// class and registers its functions, and Java calls then arrive in the exported natives. Requests
// go through save or request, which refuse with JNI_FALSE unless the program is being measured and
// otherwise turn the handler's answer into a jboolean. The coverage and performance classes share
// their snapshot, clear, record and pause handlers, while the heap class has its own. Suspend
// merely prints a warning.
jboolean running() { return CO_CheckState(CO_STATE_RUNNING) ? JNI_TRUE : JNI_FALSE; }

// The success the controller gave, in its low 8 bits.
jboolean result(int r) { return (r & 0xff) != 0 ? JNI_TRUE : JNI_FALSE; }

// Suspend stays registered, so a Java program that still calls it gets this warning and carries
// on.
void suspendWarning() {
  fprintf(stderr, "WARNING: Suspend Program API no longer supported; ignored\n");
  fflush(stderr);
}

// The name's UTF-8 characters (NULL for a null string) for the length of one request.
class Utf {
 public:
  // A null string leaves chars_ null without asking JNI, so ok() can tell it apart from a failed
  // read.
  Utf(JNIEnv* env, jstring s) : env_(env), s_(s) {
    if (s != nullptr) chars_ = env->GetStringUTFChars(s, nullptr);
  }
  // Released on every way out of the request, but not after a failed read, when there is nothing
  // to give back.
  ~Utf() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
  }
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
  // False when the string could not be read (an exception is pending).
  bool ok() const { return s_ == nullptr || chars_ != nullptr; }
  // Null when the Java string was null; the handler then receives a null name.
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_ = nullptr;
};

// The state is checked before the string is touched, so a refused request costs no copy and raises
// no exception.
jboolean save(JNIEnv* env, jstring name, int (*handler)(const char*)) {
  if (!CO_CheckState(CO_STATE_RUNNING)) return JNI_FALSE;
  Utf utf(env, name);
  // The exception from the failed read is left pending, and Java sees it once the native returns.
  if (!utf.ok()) return JNI_FALSE;
  // utf outlives the handler call but not this function: a handler that needs the name later has
  // to copy it.
  return result(handler(utf.get()));
}

jboolean request(int (*handler)(void)) {
  if (!CO_CheckState(CO_STATE_RUNNING)) return JNI_FALSE;
  // An answer of 0x101 has low byte 1 and gives JNI_TRUE, while 0x100 has low byte 0 and gives
  // JNI_FALSE.
  return result(handler());
}

}  // namespace

// C linkage keeps the names unmangled in the JNI form Java_package_Class_method, which QV_NATIVE
// below also relies on to build them.
#define QV_API_NATIVE extern "C" JNIEXPORT

// com.wmq.qelvar.coverage.QVCoverageAPI
QV_API_NATIVE void JNICALL Java_com_wmq_qelvar_coverage_QVCoverageAPI_Suspend(JNIEnv*, jclass) { suspendWarning(); }
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_coverage_QVCoverageAPI_Save(JNIEnv* env, jclass, jstring name) {
  // The performance API's Save passes the same handler, so both classes ask for the same kind of
  // snapshot.
  return save(env, name, CO_SnapshotReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_coverage_QVCoverageAPI_Clear(JNIEnv*, jclass) {
  // Shared with the performance API as well: a Clear from either class makes the same request.
  return request(CO_ClearDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_coverage_QVCoverageAPI_ResumeRecording(JNIEnv*, jclass) {
  return request(CO_RecordDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_coverage_QVCoverageAPI_PauseRecording(JNIEnv*, jclass) {
  return request(CO_PauseDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_coverage_QVCoverageAPI_IsRunning(JNIEnv*, jclass) {
  return running();
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_coverage_QVCoverageAPI_IsRecording(JNIEnv*, jclass) {
  // Recording is the absence of a pause here, and the running check comes first so that a program
  // not being measured reports false. Coverage looks at the counting pause.
  return running() && !CO_CheckState(CO_STATE_COUNTING_PAUSED) ? JNI_TRUE : JNI_FALSE;
}

// com.wmq.qelvar.profiler.api.QVHeapAPIImpl
QV_API_NATIVE void JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_Suspend(JNIEnv*, jclass) { suspendWarning(); }
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_Save(JNIEnv* env, jclass, jstring name) {
  // The name follows the same path as in the other Save natives, but reaches the heap snapshot
  // handler.
  return save(env, name, CO_HeapSnapshotReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_Clear(JNIEnv*, jclass) {
  return request(CO_ClearHeapDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_ResumeRecording(JNIEnv*, jclass) {
  return request(CO_RecordHeapDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_PauseRecording(JNIEnv*, jclass) {
  return request(CO_PauseHeapDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_SetCheckpoint(JNIEnv*, jclass) {
  // Checkpoints exist in the heap class alone, so kHeap has two entries more than the other
  // tables.
  return request(CO_HeapSetCheckpoint);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_ClearCheckpoint(JNIEnv*, jclass) {
  return request(CO_HeapClearCheckpoint);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_IsRunning(JNIEnv*, jclass) {
  return running();
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVHeapAPIImpl_IsRecording(JNIEnv*, jclass) {
  // Unlike the other two classes, this asks for a state that must be set, not for a pause that
  // must be absent.
  return running() && CO_CheckState(CO_STATE_HEAP_RECORDING) ? JNI_TRUE : JNI_FALSE;
}

// com.wmq.qelvar.profiler.api.QVPerformanceAPIImpl
QV_API_NATIVE void JNICALL Java_com_wmq_qelvar_profiler_api_QVPerformanceAPIImpl_Suspend(JNIEnv*, jclass) {
  suspendWarning();
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVPerformanceAPIImpl_Save(JNIEnv* env, jclass,
                                                                                        jstring name) {
  return save(env, name, CO_SnapshotReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVPerformanceAPIImpl_Clear(JNIEnv*, jclass) {
  // This request is not limited to performance data, as coverage uses the same handler.
  return request(CO_ClearDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVPerformanceAPIImpl_ResumeRecording(JNIEnv*, jclass) {
  return request(CO_RecordDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVPerformanceAPIImpl_PauseRecording(JNIEnv*, jclass) {
  return request(CO_PauseDataReqHandler);
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVPerformanceAPIImpl_IsRunning(JNIEnv*, jclass) {
  return running();
}
QV_API_NATIVE jboolean JNICALL Java_com_wmq_qelvar_profiler_api_QVPerformanceAPIImpl_IsRecording(JNIEnv*, jclass) {
  // Tests the timing pause, where coverage tests the counting pause, so the two classes can answer
  // differently at the same moment.
  return running() && !CO_CheckState(CO_STATE_TIMING_PAUSED) ? JNI_TRUE : JNI_FALSE;
}

namespace {

// QV_NATIVE(coverage_QVCoverageAPI, Clear, "()Z") gives the name "Clear" and the function
// Java_com_wmq_qelvar_coverage_QVCoverageAPI_Clear. A misspelt class or method therefore fails to
// compile. The casts fit the plain char pointers of JNINativeMethod.
#define QV_NATIVE(cls, name, sig) \
  { const_cast<char*>(#name), const_cast<char*>(sig), reinterpret_cast<void*>(Java_com_wmq_qelvar_##cls##_##name) }

// Each signature has to match the Java declaration exactly, or RegisterNatives rejects the entry:
// "(Ljava/lang/String;)Z" takes a String and returns boolean.
JNINativeMethod kCoverage[] = {
    QV_NATIVE(coverage_QVCoverageAPI, Suspend, "()V"),
    QV_NATIVE(coverage_QVCoverageAPI, Save, "(Ljava/lang/String;)Z"),
    QV_NATIVE(coverage_QVCoverageAPI, Clear, "()Z"),
    QV_NATIVE(coverage_QVCoverageAPI, ResumeRecording, "()Z"),
    QV_NATIVE(coverage_QVCoverageAPI, PauseRecording, "()Z"),
    QV_NATIVE(coverage_QVCoverageAPI, IsRunning, "()Z"),
    QV_NATIVE(coverage_QVCoverageAPI, IsRecording, "()Z")};

// A native added to the heap class needs an entry here too, otherwise it is not registered.
JNINativeMethod kHeap[] = {
    QV_NATIVE(profiler_api_QVHeapAPIImpl, Suspend, "()V"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, Save, "(Ljava/lang/String;)Z"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, Clear, "()Z"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, ResumeRecording, "()Z"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, PauseRecording, "()Z"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, SetCheckpoint, "()Z"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, ClearCheckpoint, "()Z"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, IsRunning, "()Z"),
    QV_NATIVE(profiler_api_QVHeapAPIImpl, IsRecording, "()Z")};

// Same names and signatures as kCoverage, but with the functions of the performance class.
JNINativeMethod kPerformance[] = {
    QV_NATIVE(profiler_api_QVPerformanceAPIImpl, Suspend, "()V"),
    QV_NATIVE(profiler_api_QVPerformanceAPIImpl, Save, "(Ljava/lang/String;)Z"),
    QV_NATIVE(profiler_api_QVPerformanceAPIImpl, Clear, "()Z"),
    QV_NATIVE(profiler_api_QVPerformanceAPIImpl, ResumeRecording, "()Z"),
    QV_NATIVE(profiler_api_QVPerformanceAPIImpl, PauseRecording, "()Z"),
    QV_NATIVE(profiler_api_QVPerformanceAPIImpl, IsRunning, "()Z"),
    QV_NATIVE(profiler_api_QVPerformanceAPIImpl, IsRecording, "()Z")};

// One Java class with its table; the pointers refer to static data, so nothing is freed.
struct ApiClass {
  const char* name;
  JNINativeMethod* methods;
  int count;
};
// Names use slashes, as FindClass expects and as bindApiNatives compares them. Counts come from
// the array sizes and follow the tables when entries are added.
const ApiClass kApiClasses[] = {
    {"com/wmq/qelvar/coverage/QVCoverageAPI", kCoverage, sizeof kCoverage / sizeof kCoverage[0]},
    {"com/wmq/qelvar/profiler/api/QVHeapAPIImpl", kHeap, sizeof kHeap / sizeof kHeap[0]},
    {"com/wmq/qelvar/profiler/api/QVPerformanceAPIImpl", kPerformance,
     sizeof kPerformance / sizeof kPerformance[0]}};

}  // namespace

// Null classes, unnamed classes and names outside kApiClasses return before the JNI environment is
// asked for, so calling this for each prepared class costs three comparisons at most.
void bindApiNatives(QVAPI_Class* cls) {
  if (cls == nullptr || cls->name == nullptr) return;
  const ApiClass* api = nullptr;
  for (const ApiClass& a : kApiClasses)
    if (strcmp(cls->name, a.name) == 0) api = &a;
  if (api == nullptr) return;
  QVAPI_Interface* services = AG_GetQVAPIInterface();
  // Both the service table and its nativeEnvironment entry may be absent; the class is then left
  // without its natives and nothing is reported.
  JNIEnv* env = services != nullptr && services->nativeEnvironment != nullptr ? services->nativeEnvironment() : nullptr;
  if (env == nullptr) return;
  jclass c = env->FindClass(api->name);
  if (c == nullptr) {
    // A failed FindClass leaves an exception pending, which must not reach the Java code being
    // run.
    env->ExceptionClear();
    UT_FatalParam(__FILE__, __LINE__, "Unable to find %s to bind its natives", api->name);
    return;
  }
  // One by one: a class that lacks a method still gets the others.
  for (int i = 0; i < api->count; i++) {
    if (env->RegisterNatives(c, &api->methods[i], 1) != 0) {
      // Cleared inside the loop because the next RegisterNatives must not be called with an
      // exception pending.
      env->ExceptionClear();
      UT_FatalParam(__FILE__, __LINE__, "Unable to bind native %s.%s", api->name, api->methods[i].name);
    }
  }
  // Drops the reference at once, so that it does not linger in the environment after binding.
  env->DeleteLocalRef(c);
}
