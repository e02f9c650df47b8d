// GC_START and GC_FINISH. The VM's collection callbacks run inside the collection, where
// blocking on a lock that a Java thread holds would stop the VM: they only count. A daemon
// thread of the layer delivers the pairs.
#include <unistd.h>

#include "jp_internal.h"
#include "qvutil.h"

namespace qvjvmpi {

namespace {

jrawMonitorID parking = nullptr;

// Parks the calling agent thread for good. A thread that sits in native code at VM exit makes
// the VM poll for it (some 0.3 s on every exit); one waiting on a raw monitor counts as blocked
// and costs nothing.
void parkForever() {
  if (parking && g.jvmti->RawMonitorEnter(parking) == JVMTI_ERROR_NONE) {
    for (;;) {
      jvmtiError err = g.jvmti->RawMonitorWait(parking, 0);
      if (err != JVMTI_ERROR_NONE && err != JVMTI_ERROR_INTERRUPT) break;
    }
  }
  for (;;) pause();
}

void JNICALL gcThreadMain(jvmtiEnv*, JNIEnv* env, void*) {
  bool open = false;
  g.gc.run(
      [&] {
        open = on(JVMPI_EVENT_GC_START) && !g.dead.load();
        if (open) {
          JVMPI_Event ev{};
          ev.event_type = JVMPI_EVENT_GC_START;
          ev.env_id = env;
          deliver(&ev);
        }
      },
      [&] {
        // A consumer that saw the start gets its finish, even during shut-down.
        if (open || (on(JVMPI_EVENT_GC_FINISH) && !g.dead.load())) {
          JVMPI_Event ev{};
          ev.event_type = JVMPI_EVENT_GC_FINISH;
          ev.env_id = env;
          deliver(&ev, open);
        }
        open = false;
      });
  // Stopped at VM death: stay parked rather than run the thread's Java exit code while the VM
  // goes down.
  parkForever();
}

}  // namespace

// Inside the collection: no JNI, no lock a Java thread could hold, no call into the consumer.
void JNICALL onGcStart(jvmtiEnv*) { g.gc.started(); }
void JNICALL onGcFinish(jvmtiEnv*) { g.gc.finished(); }

void startGcThread(JNIEnv* env) {
  if (!g.threadClass || !g.threadInit) return;
  if (!parking && g.jvmti->CreateRawMonitor("qelvar parked threads", &parking) != JVMTI_ERROR_NONE)
    parking = nullptr;
  jstring name;
  jobject thread;
  {
    Suppress quiet;
    name = env->NewStringUTF("qelvar GC events");
    thread = name ? env->NewObject(g.threadClass, g.threadInit, name) : nullptr;
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  if (!thread) {
    UT_FatalParam(__FILE__, __LINE__, "VM layer: cannot create the GC event thread");
    return;
  }
  g.gcThread = env->NewGlobalRef(thread);
  if (g.jvmti->RunAgentThread(thread, gcThreadMain, nullptr, JVMTI_THREAD_MAX_PRIORITY) !=
      JVMTI_ERROR_NONE)
    UT_FatalParam(__FILE__, __LINE__, "VM layer: cannot start the GC event thread");
  env->DeleteLocalRef(thread);
  env->DeleteLocalRef(name);
}

}  // namespace qvjvmpi
