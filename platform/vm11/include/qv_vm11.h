/* The hook interface of the Java 1.1 VM that loads the agent through its class-load hook: the
   service record it hands over, the records of its classes, methods, fields and threads that the
   agent reads, the hook record of a class file being loaded, the monitor information of the
   monitor hooks, and the entry points the VM calls. The VM keeps 32-bit words; here every field
   that holds a pointer is pointer-sized, counts, ids and flags stay 32 (or 16) bits. */
#ifndef QV_VM11_H
#define QV_VM11_H

#include <stddef.h>
#include <stdint.h>

#include <jni.h>

#include "qvapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
   Object references. The VM names its objects by 32-bit ids; classes by handles whose first
   word points at the class. */
typedef struct VM11_Method VM11_Method;
typedef struct VM11_Class VM11_Class;

typedef struct VM11_ClassHandle {
  VM11_Class* cls;
} VM11_ClassHandle;

/* A Java char[]: the body and a header word whose value shifted right by 5 is the length. */
typedef struct VM11_CharArray {
  const uint16_t* body;
  uint32_t header;
} VM11_CharArray;
#define VM11_ARRAY_LENGTH_SHIFT 5

/* ---------------------------------------------------------------------------------------------
   Classes, methods and fields. */
typedef struct VM11_LineEntry {
  uint32_t pc;
  uint32_t line;
} VM11_LineEntry;

/* The address of a method record is the VM's id of the method. */
struct VM11_Method {
  const char* signature;
  const char* name;
  uint16_t access;
  const VM11_LineEntry* lineTable;
  uint32_t lineCount;
};

typedef struct VM11_Field {
  const char* signature;
  const char* name;
  uint16_t access;
} VM11_Field;

struct VM11_Class {
  const char* name;         /* the VM name, with '/' */
  const char* sourceName;
  VM11_Method* methods;     /* methodCount records */
  VM11_Field* fields;       /* fieldCount records */
  uint16_t methodCount;
  uint16_t fieldCount;
  uint16_t interfaceCount;
  uint16_t access;
};

/* ---------------------------------------------------------------------------------------------
   Threads. */
typedef struct VM11_ThreadGroup {
  const VM11_CharArray* name;
  const struct VM11_ThreadGroup* parent;
} VM11_ThreadGroup;

/* The Java object of a thread. */
typedef struct VM11_ThreadObject {
  const VM11_CharArray* name;
  const VM11_ThreadGroup* group;
} VM11_ThreadObject;

/* The VM's own record of a thread. */
typedef struct VM11_Thread {
  const VM11_ThreadObject* threadObject;
  int32_t nativeId;          /* 0 while not yet known */
} VM11_Thread;

/* A frame of the interpreter: the method it runs. */
typedef struct VM11_Frame {
  VM11_Method* method;
} VM11_Frame;

/* The execution environment of a thread. The JNI environment of the thread lies inside it, and the
   VM keeps the current frame up to date for the natives to find their caller. */
typedef struct VM11_ExecEnv {
  VM11_Frame* currentFrame;
  QVAPI_ObjectId threadObject;  /* the VM's id of the thread object */
  JNIEnv jni;
  void* vmThread;               /* the VM's own */
} VM11_ExecEnv;

/* The execution environment around a JNI environment that the VM handed out. */
static inline VM11_ExecEnv* VM11_ExecEnvOf(JNIEnv* env) {
  return env != NULL ? (VM11_ExecEnv*)((char*)env - offsetof(VM11_ExecEnv, jni)) : NULL;
}

/* ---------------------------------------------------------------------------------------------
   Call traces, heap dumps. A trace frame names the VM's method record. */
typedef struct VM11_CallFrame {
  int32_t lineno;
  VM11_Method* method;
} VM11_CallFrame;

typedef struct VM11_CallTrace {
  JNIEnv* env;
  int32_t numFrames;
  VM11_CallFrame* frames;
} VM11_CallTrace;

typedef struct VM11_HeapDump {
  const unsigned char* begin;
  const unsigned char* end;
  int32_t numTraces;
  void* traces;
} VM11_HeapDump;

/* ---------------------------------------------------------------------------------------------
   The service record handed to AG11_Initialize. A service the VM lacks is NULL. */
typedef struct VM11_ServiceRecord {
  int64_t (*freeMemory)(void);
  int64_t (*totalMemory)(void);
  void (*runGC)(void);
  int (*createSystemThread)(const char* name, int priority, void (*function)(void*));
  void (*heapDump)(const char* name);
  void (*callTrace)(VM11_CallTrace* trace, int depth);
  /* A new trace of the environment's thread, in one block released with free(). */
  VM11_CallTrace* (*completeCallTrace)(JNIEnv* env);
  void (*enableGC)(void);
  void (*disableGC)(void);
  VM11_ExecEnv* (*currentExecEnv)(void);
  QVAPI_ObjectId (*objectIdFromReference)(jobject reference);
} VM11_ServiceRecord;

/* The class-load hook record: the class file the VM is loading and what it loads instead. */
typedef struct VM11_ClassLoadHook {
  const unsigned char* data;
  int32_t length;
  const unsigned char* newData;   /* out */
  int32_t newLength;              /* out */
  void* (*allocate)(size_t size); /* the VM's allocator for class data */
} VM11_ClassLoadHook;

/* What the monitor hooks report: the monitor, the thread concerned, the monitor's owner and the
   owner's entry count. Threads are the VM's 32-bit thread ids. */
typedef struct monitor_info {
  uint32_t monitor;
  uint32_t thread;
  uint32_t owner;
  int32_t entryCount;
} monitor_info;

/* ---------------------------------------------------------------------------------------------
   The entry points the VM calls, each on the thread concerned. */
#define VM11_HOOKS(X)                                                                              \
  X(VM11_ServiceRecord*, AG11_Initialize, (VM11_ServiceRecord * record))                           \
  X(void, AG11_VM_Initialized, (JNIEnv * env))                                                     \
  X(void, ClassLoadHook, (VM11_ClassLoadHook * hook))                                              \
  X(void, AG11_ClassLoad, (VM11_ClassHandle * cls))                                                \
  X(void, AG11_ThreadStart, (VM11_Thread * thread, int isMain))                                    \
  X(void, AG11_ThreadEnd, (JNIEnv * key))                                                          \
  X(void, AG11_GCStart, (void))                                                                    \
  X(void, AG11_GCFinish, (void))                                                                   \
  X(void, AG11_objAlloc,                                                                           \
    (VM11_ExecEnv * thread, QVAPI_ObjectId object, int32_t arrayKind, int32_t size,                \
     VM11_ClassHandle* cls))                                                                       \
  X(void, AG11_objFree, (QVAPI_ObjectId object))                                                   \
  X(void, AG11_heapDump, (VM11_HeapDump * heap, const char* name))                                 \
  X(void, AG11_MonitorEnter, (QVAPI_ObjectId object, monitor_info * info))                         \
  X(void, AG11_MonitorEntered, (QVAPI_ObjectId object, monitor_info * info, int contended))        \
  X(void, AG11_MonitorWait, (QVAPI_ObjectId object, int64_t timeout, monitor_info * info))         \
  X(void, AG11_MonitorWaited, (QVAPI_ObjectId object, int64_t time, monitor_info * info))          \
  X(void, AG11_MonitorUnowned, (uint32_t monitor))                                                 \
  X(void, AG11_MonitorDump, (const unsigned char* begin, const unsigned char* end))                \
  X(void, AG11_FieldAccess, (void))                                                                \
  X(void, AG11_FieldModification, (void))                                                          \
  X(void, AG11_ProgramExited, (void))                                                              \
  X(int, AG11_wrapNative, (void))

#define VM11_DECLARE_HOOK(ret, name, args) QVAPI_EXPORT ret name args;
VM11_HOOKS(VM11_DECLARE_HOOK)

#ifdef __cplusplus
}
#endif

#endif
