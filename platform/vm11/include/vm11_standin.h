// A stand-in for the Java 1.1 VM, driven from C++ tests: it loads the agent named by
// _CLASSLOAD_HOOK (or finds its hooks in the running program), hands over a service record, keeps
// classes, threads with their execution environments and frames, object ids, and a JNI
// environment on a function table of its own with only what the agent's binding and a client
// call. One stand-in per process: the VM's services are plain functions.
#ifndef VM11_STANDIN_H
#define VM11_STANDIN_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv_vm11.h"

namespace vm11 {

// The agent's entry points, found by name.
struct Hooks {
#define VM11_HOOK_POINTER(ret, name, args) ret(*name) args = nullptr;
  VM11_HOOKS(VM11_HOOK_POINTER)
#undef VM11_HOOK_POINTER
};

// The library that _CLASSLOAD_HOOK names ("lib<name>.so"), loaded as the VM loads it; null with
// the reason in error.
void* loadHookLibrary(std::string* error);
// The hooks of a loaded library (RTLD_DEFAULT: the running program's own); false, with the first
// missing name, unless every one is there.
bool resolveHooks(void* library, Hooks* hooks, std::string* missing);

struct MethodPlan {
  std::string name, signature;
  uint16_t access = 0x0001;
  std::vector<uint32_t> lines;  // one line entry per value, pc = index * 4
};
struct FieldPlan {
  std::string name, signature;
  uint16_t access = 0x0002;
};
struct ClassPlan {
  std::string name, source;
  uint16_t access = 0x0021;
  uint16_t interfaces = 0;
  std::vector<MethodPlan> methods;
  std::vector<FieldPlan> fields;
  bool hasProfileField = false;  // the client added `profile`
};

// A Java thread of the stand-in with its VM records.
struct JavaThread {
  VM11_Thread vm{};
  VM11_ThreadObject object{};
  VM11_CharArray name{};
  std::vector<uint16_t> nameChars;
  VM11_ExecEnv ee{};
  std::vector<VM11_Frame> frames;  // the interpreter stack, innermost last
  QVAPI_ObjectId id = 0;
};

class StandIn {
 public:
  explicit StandIn(const Hooks& hooks);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  static StandIn* current();
  const Hooks& hooks() const { return hooks_; }
  VM11_ServiceRecord* record() { return &record_; }

  // Classes: records with stable addresses for the life of the stand-in.
  VM11_ClassHandle* defineClass(const ClassPlan& plan);
  VM11_ClassHandle* findClass(const std::string& name);
  VM11_Method* method(VM11_ClassHandle* cls, const std::string& name);

  // Threads. A thread with no name (null) has a thread object without one; a group of its own is
  // made from groupName and parentName when given.
  JavaThread* newThread(const char* name, const char* groupName = nullptr, const char* parentName = nullptr);
  // The calling OS thread runs `t` from now on (its execution environment is the current one).
  void attach(JavaThread* t);
  static JavaThread* currentThread();
  static JNIEnv* env(JavaThread* t) { return &t->ee.jni; }

  // The interpreter: entering and leaving methods keeps the current frame up to date.
  void enter(JavaThread* t, VM11_Method* m);
  void leave(JavaThread* t);
  // A registered native of java/lang/Object, called from the current frame.
  void callNative(JavaThread* t, const char* name, jint argument = 0);
  void* nativeFunction(const std::string& name);
  int registeredNatives();
  int profileValue();  // -1 until set

  // The class-load hook: what the VM loads for these bytes.
  std::vector<unsigned char> hookClassBytes(const std::vector<unsigned char>& bytes);
  static void* allocateClassData(size_t size);
  static int classDataAllocations();

  QVAPI_ObjectId newObjectId() { return next_object_.fetch_add(1); }

  // A pending exception the JNI environment reports until cleared.
  void throwPending() { pending_exception_.store(true); }

  // Service counters.
  std::atomic<int> gc_runs{0}, gc_enabled{0}, gc_disabled{0}, heap_dumps{0};
  // Heap dump bytes the heap-dump service hands back.
  std::vector<unsigned char> heap_bytes{1, 2, 3, 4};

 private:
  struct ClassRecord {
    ClassPlan plan;
    VM11_Class cls{};
    VM11_ClassHandle handle{};
    std::vector<VM11_Method> methods;
    std::vector<std::vector<VM11_LineEntry>> lines;
    std::vector<VM11_Field> fields;
    std::map<std::string, void*> natives;
    int profile = -1;
  };
  struct Group {
    VM11_ThreadGroup group{};
    VM11_CharArray name{};
    std::vector<uint16_t> chars;
  };

  static void setChars(VM11_CharArray* array, std::vector<uint16_t>* chars, const char* text);
  ClassRecord* recordOf(jclass cls);

  // JNI functions.
  static jclass JNICALL jniFindClass(JNIEnv*, const char* name);
  static jint JNICALL jniRegisterNatives(JNIEnv*, jclass, const JNINativeMethod* methods, jint n);
  static jfieldID JNICALL jniGetStaticFieldID(JNIEnv*, jclass, const char* name, const char* sig);
  static void JNICALL jniSetStaticBooleanField(JNIEnv*, jclass, jfieldID, jboolean value);
  static jboolean JNICALL jniGetStaticBooleanField(JNIEnv*, jclass, jfieldID);
  static const char* JNICALL jniGetStringUTFChars(JNIEnv*, jstring, jboolean* isCopy);
  static void JNICALL jniReleaseStringUTFChars(JNIEnv*, jstring, const char* chars);
  static jboolean JNICALL jniExceptionCheck(JNIEnv*);
  static jthrowable JNICALL jniExceptionOccurred(JNIEnv*);
  static void JNICALL jniExceptionClear(JNIEnv*);
  static void JNICALL jniDeleteLocalRef(JNIEnv*, jobject);

  // Services.
  static int64_t freeMemory();
  static int64_t totalMemory();
  static void runGC();
  static int createSystemThread(const char* name, int priority, void (*function)(void*));
  static void heapDump(const char* name);
  static void callTrace(VM11_CallTrace* trace, int depth);
  static VM11_CallTrace* completeCallTrace(JNIEnv* env);
  static void enableGC();
  static void disableGC();
  static VM11_ExecEnv* currentExecEnv();
  static QVAPI_ObjectId objectIdFromReference(jobject reference);

  Hooks hooks_;
  VM11_ServiceRecord record_{};
  JNINativeInterface_ jni_{};
  std::mutex lock_;
  std::deque<ClassRecord> classes_;
  std::deque<JavaThread> threads_;
  std::deque<Group> groups_;
  std::atomic<QVAPI_ObjectId> next_object_{0x1000};
  std::atomic<bool> pending_exception_{false};
};

}  // namespace vm11

#endif
