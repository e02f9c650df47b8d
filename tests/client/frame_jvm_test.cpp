// The client in a real JDK 17 VM created in this process with the agent and the coverage
// function: the agent's records are read here after the program ran, and the stand-in controller
// is the one the client talks to, so its state word and request count are read directly.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jni.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "cct.h"
#include "qv_controller.h"
#include "qvapi.h"
#include "qvutil.h"

namespace {

const std::string kClasses = FRAME_CLASSES;

typedef jboolean (*ApiCall)(JNIEnv*, jclass);
typedef jboolean (*ApiSave)(JNIEnv*, jclass, jstring);

struct Found {
  int classes = 0, withoutRecord = 0;
  int systemMethods = 0, systemShown = 0;
  QVAPI_Class* api = nullptr;
  QVAPI_Class* natives = nullptr;
};

Found walkClasses() {
  Found f;
  UT_LOCK(UT_GLOBAL_LOCK);
  for (QVAPI_ClassIteration* it = AG_GetClasses(nullptr); it != nullptr; it = AG_GetClasses(it)) {
    QVAPI_Class* c = it->current;
    f.classes++;
    if (c->clientData == nullptr) f.withoutRecord++;
    if (strcmp(c->name, "FrameApi") == 0) f.api = c;
    if (strcmp(c->name, "FrameNative") == 0) f.natives = c;
    if (strncmp(c->name, "java/", 5) == 0) {
      for (int i = 0; i < c->numMethods; i++) {
        f.systemMethods++;
        if (!(c->methods[i]->clientFlags & QVAPI_METHOD_NEVER_REPORT)) f.systemShown++;
      }
    }
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return f;
}

QVAPI_Method* methodOf(QVAPI_Class* c, const char* name) {
  for (int i = 0; c != nullptr && i < c->numMethods; i++)
    if (strcmp(c->methods[i]->name, name) == 0) return c->methods[i];
  return nullptr;
}

TEST(ClientInVm, ClassRecordsFlagsAndTheApiThroughTheController) {
  // The API natives as the library has them; before the VM runs the program is not measured.
  void* lib = dlopen(QV_BIN_DIR "/libcoverage.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto isRunning = reinterpret_cast<ApiCall>(dlsym(lib, "Java_com_wmq_qelvar_coverage_QVCoverageAPI_IsRunning"));
  auto save = reinterpret_cast<ApiSave>(dlsym(lib, "Java_com_wmq_qelvar_coverage_QVCoverageAPI_Save"));
  ASSERT_NE(isRunning, nullptr);
  ASSERT_NE(save, nullptr);
  long before = CO_RequestCount();
  EXPECT_EQ(isRunning(nullptr, nullptr), JNI_FALSE);
  EXPECT_EQ(save(nullptr, nullptr, nullptr), JNI_FALSE);
  EXPECT_EQ(CO_RequestCount(), before);

  std::string snapshots = std::string(QV_BINARY_DIR) + "/tests/frame-jvm-snapshots";
  mkdir(snapshots.c_str(), 0755);
  std::string agent = "-Xrunqelvaragent:-qv_function=coverage,-qv_quiet=true,-qv_snapshot_dir=" + snapshots;
  std::string cp = "-Djava.class.path=" + kClasses;
  std::string libpath = std::string("-Djava.library.path=") + QV_BIN_DIR;
  std::string result;
  int stateAfterRun = -1;
  long requestsOfRun = -1;
  Found found;
  // A VM wants a thread of its own rather than the process's first one.
  std::thread vmThread([&] {
    JavaVMOption options[3];
    options[0].optionString = const_cast<char*>(agent.c_str());
    options[1].optionString = const_cast<char*>(cp.c_str());
    options[2].optionString = const_cast<char*>(libpath.c_str());
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 3;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    ASSERT_EQ(JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args), JNI_OK);
    EXPECT_EQ(CO_CheckState(CO_STATE_RUNNING), 1);
    long start = CO_RequestCount();
    jclass api = env->FindClass("FrameApi");
    ASSERT_NE(api, nullptr);
    jmethodID run = env->GetStaticMethodID(api, "run", "()Ljava/lang/String;");
    ASSERT_NE(run, nullptr);
    jstring s = static_cast<jstring>(env->CallStaticObjectMethod(api, run));
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      env->ExceptionClear();
    }
    ASSERT_NE(s, nullptr);
    const char* chars = env->GetStringUTFChars(s, nullptr);
    result = chars;
    env->ReleaseStringUTFChars(s, chars);
    stateAfterRun = CO_CheckState(-1);
    requestsOfRun = CO_RequestCount() - start;
    found = walkClasses();
    vm->DestroyJavaVM();
  });
  vmThread.join();

  // Each request reached the controller; pausing showed in the state word until resumed.
  EXPECT_EQ(result,
            "running=true save=true clear=true pause=true recording=false resume=true recording=true savenull=true "
            "native=42");
  EXPECT_EQ(requestsOfRun, 5);
  EXPECT_EQ(stateAfterRun, CO_STATE_RUNNING | CO_STATE_TIMING_PAUSED);
  // After the VM has gone the program no longer runs.
  EXPECT_EQ(CO_CheckState(CO_STATE_RUNNING), 0);

  // Every class has a client record; under coverage the default filters hide java.* methods.
  EXPECT_GT(found.classes, 300);
  EXPECT_EQ(found.withoutRecord, 0);
  EXPECT_GT(found.systemMethods, 1000);
  EXPECT_EQ(found.systemShown, 0);
  ASSERT_NE(found.api, nullptr);
  QVAPI_Method* run = methodOf(found.api, "run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->clientFlags, 0);
  ASSERT_NE(run->clientData, nullptr);
  EXPECT_EQ(static_cast<MethodInfo*>(run->clientData)->flags & 0xE, 0x2);
  EXPECT_EQ(static_cast<ClassInfo*>(found.api->clientData)->reported, 1);
  // The native method is hidden, though the agent's record has no access flags for it.
  ASSERT_NE(found.natives, nullptr);
  QVAPI_Method* unbound = methodOf(found.natives, "unbound");
  ASSERT_NE(unbound, nullptr);
  EXPECT_EQ(unbound->access, 0);
  EXPECT_EQ(static_cast<MethodInfo*>(unbound->clientData)->flags & 0xA, 0x8);
  EXPECT_EQ(static_cast<MethodInfo*>(methodOf(found.natives, "twice")->clientData)->flags & 0xA, 0x2);
}

}  // namespace
