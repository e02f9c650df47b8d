/*
 * The VM's profiler interface as the agent's Java 2 binding sees it, served over JVMTI and JNI.
 *
 * How a consumer reaches it: the VM agent library links the static library qvjvmpi (CMake
 * target `qvjvmpi`; it brings the JNI include folders and a link option that pulls Agent_OnLoad
 * out of the archive) and defines, in a file that includes this header, the hook
 *     jint JVM_OnLoad(JavaVM* vm, char* options, void* reserved)
 * The declaration below gives it hidden visibility, so the library exports Agent_OnLoad only;
 * an exported JVM_OnLoad would be called by -Xrun instead of the layer's entry, and the library
 * must define no Agent_OnLoad of its own. A missing hook is a link error.
 * The VM calls Agent_OnLoad for -agentpath:lib=options and for -Xrun<name>:options (a library
 * without JVM_OnLoad is treated as an agent). The layer sets up JVMTI, puts qvagent.jar on the
 * boot class path when one lies beside the library, and then calls JVM_OnLoad with the options
 * and a VM handle whose GetEnv answers JVMPI_VERSION_1 and JVMPI_VERSION_1_1 with the layer's
 * JVMPI_Interface and passes every other version to the real VM. AttachCurrentThread through
 * that handle attaches as a daemon. JVM_OnLoad's result becomes Agent_OnLoad's (non-zero stops
 * the VM).
 *
 * Ids: a method id is the JVMTI jmethodID. Object and class ids (jobjectID) are 32-bit tags,
 * assigned on first sight and stable while the object lives; 0 means none. A class's id is the
 * id of its class object. The id of a freed object (OBJECT_FREE) may be given to a later one.
 * A thread is named by its JNIEnv; env_id of an event is the JNIEnv of the thread it happened
 * on (NULL for OBJECT_FREE, which the VM reports on a thread of its own).
 *
 * Virtual threads (VMs from Java 21 on) are threads of their own: THREAD_START at their start,
 * THREAD_END at their end, and every event in between carries the virtual thread's name, not
 * that of the carrier thread it runs on at the moment. That name is an id of the layer's, not a
 * JNIEnv: it names the thread to the layer's functions (GetCallTrace, SuspendThread, ...), but
 * JNI is called through the real JNIEnv (GetEnv), never through an event's env_id. Carrier
 * threads are ordinary threads and show none of the virtual threads' frames. A consumer that
 * keeps per-thread state of its own in thread-local storage gives the layer a swap
 * (JVMPI_SetThreadStateSwap) so that the state follows the virtual thread between carriers.
 *
 * Events are delivered through NotifyEvent on the thread they happen on, except GC_START and
 * GC_FINISH, which come in order from a thread of the layer (never from inside the collection
 * itself, so a handler may block and call JNI), and OBJECT_FREE, which the VM reports from a
 * thread of its own after the collection that freed the object, in no fixed order with
 * GC_START and GC_FINISH. The record and everything it points to are valid during the call
 * only.
 *
 * Events begin at VM initialisation: threads and classes that exist by then are reported just
 * before JVM_INIT_DONE (THREAD_START first, then CLASS_LOAD). JVM_SHUT_DOWN comes once, possibly
 * on a thread whose THREAD_END has already been delivered (the VM ends its last thread first);
 * nothing is delivered after it, except the GC_FINISH of a GC_START already delivered.
 */
#ifndef QV_JVMPI_H
#define QV_JVMPI_H

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JVMPI_VERSION_1 ((jint)0x10000001)
#define JVMPI_VERSION_1_1 ((jint)0x10000002)

/* Return codes of EnableEvent, DisableEvent and RequestEvent. */
#define JVMPI_SUCCESS ((jint)0)
#define JVMPI_NOT_AVAILABLE ((jint)1)
#define JVMPI_FAIL ((jint)-1)

/* Event numbers. */
#define JVMPI_EVENT_METHOD_ENTRY ((jint)1)
#define JVMPI_EVENT_METHOD_ENTRY2 ((jint)2)
#define JVMPI_EVENT_METHOD_EXIT ((jint)3)
#define JVMPI_EVENT_OBJECT_ALLOC ((jint)4)
#define JVMPI_EVENT_OBJECT_FREE ((jint)5)
#define JVMPI_EVENT_OBJECT_MOVE ((jint)6)
#define JVMPI_EVENT_THREAD_START ((jint)33)
#define JVMPI_EVENT_THREAD_END ((jint)34)
#define JVMPI_EVENT_CLASS_LOAD_HOOK ((jint)35)
#define JVMPI_EVENT_HEAP_DUMP ((jint)37)
#define JVMPI_EVENT_CLASS_LOAD ((jint)42)
#define JVMPI_EVENT_JVM_INIT_DONE ((jint)46)
#define JVMPI_EVENT_JVM_SHUT_DOWN ((jint)47)
#define JVMPI_EVENT_ARENA_DELETE ((jint)49)
#define JVMPI_EVENT_MONITOR_CONTENDED_ENTER ((jint)54)
#define JVMPI_EVENT_MONITOR_CONTENDED_ENTERED ((jint)55)
#define JVMPI_EVENT_MONITOR_WAIT ((jint)57)
#define JVMPI_EVENT_MONITOR_WAITED ((jint)58)
#define JVMPI_EVENT_MONITOR_DUMP ((jint)59)
#define JVMPI_EVENT_GC_START ((jint)60)
#define JVMPI_EVENT_GC_FINISH ((jint)61)
/* Added to the number of an event that answers RequestEvent. */
#define JVMPI_REQUESTED_EVENT ((jint)0x10000000)
/* Event numbers are below this. */
#define JVMPI_MAX_EVENT_TYPE ((jint)64)

/* Heap-dump level for RequestEvent(JVMPI_EVENT_HEAP_DUMP). */
#define JVMPI_DUMP_LEVEL_0 ((jint)0)
#define JVMPI_DUMP_LEVEL_1 ((jint)1)
#define JVMPI_DUMP_LEVEL_2 ((jint)2)

/* Type codes: the array kind of OBJECT_ALLOC (JVMPI_NORMAL_OBJECT for an instance,
 * JVMPI_CLASS for an array of references) and field types in dumps. */
#define JVMPI_NORMAL_OBJECT ((jint)0)
#define JVMPI_CLASS ((jint)2)
#define JVMPI_BOOLEAN ((jint)4)
#define JVMPI_CHAR ((jint)5)
#define JVMPI_FLOAT ((jint)6)
#define JVMPI_DOUBLE ((jint)7)
#define JVMPI_BYTE ((jint)8)
#define JVMPI_SHORT ((jint)9)
#define JVMPI_INT ((jint)10)
#define JVMPI_LONG ((jint)11)

/* Priorities for CreateSystemThread. */
#define JVMPI_MINIMUM_PRIORITY ((jint)1)
#define JVMPI_NORMAL_PRIORITY ((jint)5)
#define JVMPI_MAXIMUM_PRIORITY ((jint)10)

/* A 32-bit object id; 0 is no object. */
typedef uint32_t jobjectID;

/* A method of CLASS_LOAD. start_lineno and end_lineno are the smallest and largest line of the
 * method's line-number table, both 0 when it has none (native, abstract, compiled without). */
typedef struct JVMPI_Method {
  const char* method_name;
  const char* method_signature;
  jint start_lineno;
  jint end_lineno;
  jmethodID method_id;
} JVMPI_Method;

/* A field of CLASS_LOAD. */
typedef struct JVMPI_Field {
  const char* field_name;
  const char* field_signature;
} JVMPI_Field;

/* One frame of a call trace: the method and the source line at the frame's current position,
 * 0 when the line is not known (native methods, no line-number table). */
typedef struct JVMPI_CallFrame {
  jint lineno;
  jmethodID method_id;
} JVMPI_CallFrame;

/* GetCallTrace: the caller sets env_id (the thread) and frames (room for depth frames); the
 * layer fills num_frames frames, the innermost first. */
typedef struct JVMPI_CallTrace {
  JNIEnv* env_id;
  jint num_frames;
  JVMPI_CallFrame* frames;
} JVMPI_CallTrace;

/* The argument of RequestEvent(JVMPI_EVENT_HEAP_DUMP). */
typedef struct JVMPI_HeapDumpArg {
  jint heap_dump_level;
} JVMPI_HeapDumpArg;

typedef struct JVMPI_Event {
  jint event_type;
  JNIEnv* env_id;
  union {
    /* CLASS_LOAD: class_name in internal form ("java/lang/String"), source_name NULL when the
     * class names none. Methods and fields in the VM's order; fields declared by the class.
     * loader_id is the id of the defining class loader, 0 for the boot loader. */
    struct {
      const char* class_name;
      const char* source_name;
      jint num_interfaces;
      jint num_methods;
      JVMPI_Method* methods;
      jint num_static_fields;
      JVMPI_Field* statics;
      jint num_instance_fields;
      JVMPI_Field* instances;
      jobjectID class_id;
      jobjectID loader_id;
    } class_load;

    /* CLASS_LOAD_HOOK: the class file the VM is about to define. To replace it, store bytes
     * from malloc_f in new_class_data and their length in new_class_data_len; new_class_data
     * starts equal to class_data, whose bytes must not be written. loader_id is the id of the
     * loader that defines the class (0 for the boot loader), as CLASS_LOAD will give it. */
    struct {
      const unsigned char* class_data;
      jint class_data_len;
      unsigned char* new_class_data;
      jint new_class_data_len;
      void* (*malloc_f)(unsigned int size);
      jobjectID loader_id;
    } class_load_hook;

    /* METHOD_ENTRY and METHOD_EXIT (exits by exception included). */
    struct {
      jmethodID method_id;
    } method;

    /* METHOD_ENTRY2: obj_id is the receiver, 0 for a static or native method. */
    struct {
      jmethodID method_id;
      jobjectID obj_id;
    } method_entry2;

    /* OBJECT_ALLOC: class_id is the object's class, for an array of references the element
     * class, 0 for an array of primitives; is_array the type code above; size in bytes. */
    struct {
      jint arena_id;
      jobjectID class_id;
      jint is_array;
      jlong size;
      jobjectID obj_id;
    } obj_alloc;

    /* OBJECT_FREE. */
    struct {
      jobjectID obj_id;
    } obj_free;

    /* OBJECT_MOVE: never raised (ids follow their objects); the record exists for consumers
     * that handle it. */
    struct {
      jint arena_id;
      jobjectID obj_id;
      jint new_arena_id;
      jobjectID new_obj_id;
    } obj_move;

    /* THREAD_START: delivered on the started thread itself, or, for threads that were running
     * before the consumer could see them, on the thread that announces them; thread_env_id
     * names the started thread. parent_name is the name of the group's parent group. The
     * names are never NULL: empty when there is none (no group, no parent group). */
    struct {
      const char* thread_name;
      const char* group_name;
      const char* parent_name;
      jobjectID thread_id;
      JNIEnv* thread_env_id;
    } thread_start;

    /* MONITOR_CONTENDED_ENTER and MONITOR_CONTENDED_ENTERED. */
    struct {
      jobjectID object;
    } monitor;

    /* HEAP_DUMP (with JVMPI_REQUESTED_EVENT added): the dump's records from begin up to end,
     * and the call traces of the threads. */
    struct {
      jint dump_level;
      char* begin;
      char* end;
      jint num_traces;
      JVMPI_CallTrace* traces;
    } heap_dump;

    /* MONITOR_DUMP (with JVMPI_REQUESTED_EVENT added): the dump's records from begin up to end,
     * and the call traces of the threads. */
    struct {
      char* begin;
      char* end;
      jint num_traces;
      JVMPI_CallTrace* traces;
    } monitor_dump;

    /* MONITOR_WAIT: timeout is the wait's time-out in milliseconds (0: none).
     * MONITOR_WAITED: timeout is the time the thread waited, in milliseconds. */
    struct {
      jobjectID object;
      jlong timeout;
    } monitor_wait;
  } u;
} JVMPI_Event;

typedef struct JVMPI_Interface {
  jint version;

  /* Set by the consumer; events go nowhere while it is NULL. */
  void (*NotifyEvent)(JVMPI_Event* event);

  /* arg is unused (NULL). An event the layer cannot deliver, or whose VM support cannot be
   * added in the current phase, gives JVMPI_NOT_AVAILABLE. Method events need support that the
   * VM grants only while JVM_OnLoad runs: enable them there. */
  jint (*EnableEvent)(jint event_type, void* arg);
  jint (*DisableEvent)(jint event_type, void* arg);
  /* Heap dumps (arg: a JVMPI_HeapDumpArg) and monitor dumps (arg: NULL), delivered as the
   * event with JVMPI_REQUESTED_EVENT added, on the requesting thread before the call returns.
   * Heap dumps are built at level 1 only (other levels: JVMPI_NOT_AVAILABLE), and neither
   * dump is available before VM initialisation. The dump's memory is released after the event
   * returns. Record layouts: jp_heapdump.cpp. */
  jint (*RequestEvent)(jint event_type, void* arg);

  /* Up to depth frames of trace->env_id's thread; 0 frames for a thread the layer does not
   * know. Services called on a thread outside the VM attach it to the VM as a daemon. */
  void (*GetCallTrace)(JVMPI_CallTrace* trace, jint depth);
  /* Halts the VM through java.lang.Runtime with this status. */
  void (*ProfilerExit)(jint status);
  /* A daemon thread running f(its JNIEnv*), after JVM_INIT_DONE; JNI_OK or JNI_ERR. */
  jint (*CreateSystemThread)(const char* name, jint priority, void (*f)(void*));
  /* Collection control: accepted, no effect. */
  void (*EnableGC)(void);
  void (*DisableGC)(void);
  /* A full collection; returns when it is done. */
  void (*RunGC)(void);
  /* The id of a referenced object, assigned now when it has none; 0 for NULL. */
  jobjectID (*jobject2jobjectID)(jobject ref);
  /* A local reference to the object with this id, NULL when there is none. */
  jobject (*jobjectID2jobject)(jobjectID id);
  /* The id of the class that declares the method. */
  jobjectID (*GetMethodClass)(jmethodID method);
  /* Suspend or resume the thread with this JNIEnv; JVMPI_SUCCESS or JVMPI_FAIL (also for a
   * thread suspended through the layer already). A thread that suspends itself returns once
   * another thread has resumed it. */
  jint (*SuspendThread)(JNIEnv* env);
  jint (*ResumeThread)(JNIEnv* env);
  /* CPU time of the calling thread in nanoseconds. */
  jlong (*GetCurrentThreadCpuTime)(void);
  /* For a native method implementation: the Java method that called it (NULL when none). */
  jmethodID (*GetCallerMethod)(JNIEnv* env);
} JVMPI_Interface;

/* Defined by the consumer; the layer's Agent_OnLoad calls it. */
__attribute__((visibility("hidden"))) jint JVM_OnLoad(JavaVM* vm, char* options, void* reserved);

/* Called on a carrier thread each time a virtual thread mounts on it or unmounts from it:
 * installs `incoming` as the calling thread's per-thread state (NULL: a virtual thread that has
 * none yet) and returns the state it replaced, which the layer keeps for the thread it belongs
 * to. Set it in JVM_OnLoad; never called where the VM has no virtual threads. Weak: a consumer
 * built without the layer (a stand-in interface) finds it null. */
__attribute__((visibility("hidden"), weak)) void JVMPI_SetThreadStateSwap(void* (*swap)(void* incoming));

#ifdef __cplusplus
}
#endif

#endif
