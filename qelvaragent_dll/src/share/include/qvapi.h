/* The agent's interface for client libraries: event numbers, the event record with its payloads,
   the per-thread agent record, the class, method, thread and field records the agent hands out,
   the table of VM services, and the agent's exported functions. The one header clients include. */
#ifndef QVAPI_H
#define QVAPI_H

#include <stddef.h>
#include <stdint.h>

#include <jni.h>

#ifdef __cplusplus
#define QVAPI_EXTERN_C extern "C"
#else
#define QVAPI_EXTERN_C extern
#endif
#define QVAPI_EXPORT QVAPI_EXTERN_C __attribute__((visibility("default")))

/* ---------------------------------------------------------------------------------------------
   Event numbers */
enum {
  QVAPI_EVENT_CLASSLOAD = 0,
  QVAPI_EVENT_METHODENTERED = 1,
  QVAPI_EVENT_METHODEXITED = 2,
  QVAPI_EVENT_LINECHANGED = 3,
  QVAPI_EVENT_PROGRAMEXITED = 4,
  QVAPI_EVENT_NEW_THREAD = 5,
  QVAPI_EVENT_THREAD_DEAD = 6,
  QVAPI_EVENT_OBJECT_ALLOC = 7,
  QVAPI_EVENT_OBJECT_FREE = 8,
  QVAPI_EVENT_OBJECT_MOVE = 9,
  QVAPI_EVENT_HEAP_DUMP = 10,
  QVAPI_EVENT_GC_START = 11,
  QVAPI_EVENT_GC_FINISH = 12,
  QVAPI_EVENT_MONITOR_DUMP = 13,
  QVAPI_EVENT_MONITOR_ENTER = 14,
  QVAPI_EVENT_MONITOR_ENTERED = 15,
  QVAPI_EVENT_MONITOR_WAIT = 16,
  QVAPI_EVENT_MONITOR_WAITED = 17,
  QVAPI_EVENT_FIELD_ACCESS = 18,
  QVAPI_EVENT_FIELD_MODIFICATION = 19,
  QVAPI_EVENT_SENDSNAPSHOT = 20,
  QVAPI_EVENT_CLEARDATA = 21,
  QVAPI_EVENT_CLEARHEAPDATA = 22,
  QVAPI_EVENT_ADD_FILTER = 23,
  QVAPI_EVENT_ADD_TRIGGER = 24,
  QVAPI_EVENT_PROGRAMSTOPPED = 25,
  QVAPI_EVENT_PROGRAMSTARTED = 26,
  QVAPI_EVENT_CLASSBYTES = 27,
  QVAPI_EVENT_VM_INITIALIZED = 28,
  QVAPI_EVENT_KBIX_REGISTER = 29,
  QVAPI_EVENT_VIEWER_CONNECTED = 30,
  QVAPI_EVENT_GET_INSTANCELIST = 31,
  QVAPI_EVENT_SETHEAPCHECKPOINT = 32,
  QVAPI_EVENT_CLEARHEAPCHECKPOINT = 33,
  QVAPI_EVENT_MR_REQUEST = 34,
  QVAPI_EVENT_KEEP_DEAD_ON = 35,
  QVAPI_EVENT_KEEP_DEAD_OFF = 36,
  QVAPI_NUM_EVENTS = 37
};

/* At most this many client libraries register with the agent. */
#define QVAPI_MAX_CLIENTS 3

/* Instrumentation bits (AG_GetInstrumentation, AG_SetInstrumentation). */
enum {
  INSTR_KBIX_METHODS = 0x001,   /* method events come from instrumented bytecode */
  INSTR_LINE_RECORD = 0x002,    /* per-class line records, line events wanted */
  INSTR_WRAP_NATIVES = 0x004,   /* Java 1.1: native methods tracked (wrapped with 0x008) */
  INSTR_PERFORMANCE = 0x008,    /* performance function on */
  INSTR_HEAPDUMP = 0x010,       /* heap-dump function on */
  INSTR_JVMPI_METHODS = 0x020,  /* method events come from the VM's profiler interface */
  INSTR_COVERAGE = 0x040,       /* coverage function on */
  INSTR_LINE_TABLES = 0x080,    /* per-method line bitmaps */
  INSTR_THREADS = 0x100,        /* thread-analysis function on */
  INSTR_ENTRY_OBJECTS = 0x200   /* entries carry the receiver, classes carry field lists */
};

/* Functions selected by -qv_function (AG_GetQelvarFunction). */
enum {
  QVAPI_FUNCTION_NONE = 0,
  QVAPI_FUNCTION_PROFILER = 1,
  QVAPI_FUNCTION_COVERAGE = 2,
  QVAPI_FUNCTION_THREADS = 4
};

/* VM kinds (QVAPI_Interface.vmKind, AG_GetVM). */
enum { QVAPI_VM_NONE = 1, QVAPI_VM_JAVA11 = 2, QVAPI_VM_JAVA2 = 3 };

/* An object id of the VM: a 32-bit token. */
typedef uint32_t QVAPI_ObjectId;

/* The key the agent's tables use for a VM entity: a class object id, a method id, the address of
   a VM record or a JNI environment. Compared for equality only. */
typedef uint64_t AG_VmId;

/* ---------------------------------------------------------------------------------------------
   Records the agent hands to clients (owned by the agent, kept for the life of the process). */
typedef struct QVAPI_Method QVAPI_Method;

typedef struct QVAPI_Field {
  const char* name;
  uint8_t type;              /* type code of the signature's first character (AG_SignatureToType) */
  const char* signature;
  uint16_t access;
  intptr_t vmField;          /* Java 2: -1; Java 1.1: the VM's field record */
} QVAPI_Field;

typedef struct QVAPI_Class {
  void* clientData;          /* the client's word */
  const char* name;          /* interned readable name, " (n)" added for the n-th class of a name */
  const char* sourceName;    /* interned */
  uint16_t access;
  int32_t numMethods;
  int32_t instanceSize;      /* set by the client at the first allocation of an instance */
  uint16_t classId;          /* from AG_CreateClassID */
  QVAPI_Method** methods;    /* numMethods entries, in the VM's order */
  uint16_t numInterfaces;
  int32_t numStaticFields;
  QVAPI_Field* staticFields;
  int32_t numInstanceFields;
  QVAPI_Field* instanceFields;
  void* reserved;            /* 0 */
} QVAPI_Class;

/* Client flags of a method (QVAPI_Method.clientFlags). */
enum {
  QVAPI_METHOD_FILTERED = 0x1,      /* counts toward the filter depth */
  QVAPI_METHOD_NEVER_REPORT = 0x2
};

struct QVAPI_Method {
  void* clientData;          /* the client's per-method data */
  const char* name;          /* interned */
  const char* signature;     /* interned descriptor */
  QVAPI_Class* methodClass;  /* the owning class */
  uint16_t access;
  int32_t methodId;          /* from AG_CreateMethodID */
  int32_t clientFlags;
  QVAPI_ObjectId receiver;   /* receiver of the last entry event that carried one */
  int32_t lineSpan;          /* lines from first to last (0 when none) */
  int32_t firstLine;
  unsigned char* lineTable;  /* one byte per line of the span, 1 where code starts; or NULL */
};

typedef struct QVAPI_Thread {
  void* clientData;          /* a client-owned cell whose first word is the client's record */
  char* name;
  char* groupName;
  char* parentName;
  int32_t agentThread;       /* 0 in every record the agent makes */
  QVAPI_ObjectId threadObject;
  int32_t threadId;          /* operating-system thread id, 0 until known */
  int32_t nativeHandle;      /* id used to suspend and resume, 0 until known */
  int32_t started;           /* the thread's own start has been seen */
} QVAPI_Thread;

typedef struct QVAPI_CallFrame {
  int32_t lineno;
  int32_t methodId;          /* the agent's method id, 0 for an unknown method */
} QVAPI_CallFrame;

typedef struct QVAPI_CallTrace {
  JNIEnv* env;
  int32_t numFrames;
  QVAPI_CallFrame* frames;
} QVAPI_CallTrace;

typedef struct QVAPI_Heap {
  const unsigned char* begin;  /* the VM's level-1 heap dump */
  const unsigned char* end;
  int32_t numTraces;
  void* traces;                /* the VM's thread traces */
} QVAPI_Heap;

/* Per-method facts a client found in the class file (QVAPI_PerClassData). */
typedef struct QVAPI_PerMethodData {
  char* name;                /* owned until matched */
  char* signature;
  int32_t lineSpan;
  int32_t firstLine;
  int32_t access;            /* 16-bit flags */
  unsigned char* lineTable;  /* passes to the method record */
} QVAPI_PerMethodData;

/* Facts of one class a client hands back at CLASSBYTES; one block, freed by the agent. */
typedef struct QVAPI_PerClassData {
  char* className;           /* the VM name (owned) */
  int32_t numFields;
  uint16_t* fieldAccess;     /* one per field in declaration order (owned) */
  int32_t numMethods;
  int32_t access;            /* 16-bit flags */
  QVAPI_PerMethodData methods[];
} QVAPI_PerClassData;

/* The payload of CLASSBYTES. */
typedef struct QVAPI_ClassBytes {
  const unsigned char* classData;
  int32_t length;
  const unsigned char* newData;  /* the client stores replacement bytes from allocate() here */
  int32_t newLength;
  void* clientScratch;
  int32_t flags;
  QVAPI_PerClassData* perClass;
  void* (*allocate)(size_t size);
} QVAPI_ClassBytes;

/* ---------------------------------------------------------------------------------------------
   The per-thread agent record (one per thread that ever enters the agent, never freed). */
typedef struct QVAPI_Thread_Local {
  int32_t active;            /* open agent sections plus prevention levels */
  int32_t prevented;         /* open AG_PreventThreadSuspend levels */
  int32_t filterDepth;       /* calls below a method whose callees are not reported */
  int32_t announced;         /* NEW_THREAD has been raised for this thread */
  void** clientSlots;        /* QVAPI_MAX_CLIENTS words; client n keeps its value in word n */
} QVAPI_Thread_Local;

/* ---------------------------------------------------------------------------------------------
   The event record, built on the raiser's stack and valid only while it is delivered. */
typedef struct QVAPI_ObjectAlloc {
  QVAPI_Class* objectClass;  /* NULL when unknown or not looked up */
  JNIEnv* env;               /* of the allocating thread */
  QVAPI_ObjectId objectId;
  int32_t arrayKind;         /* the VM's array-kind code, 0 for an object */
  int64_t size;              /* bytes */
} QVAPI_ObjectAlloc;

typedef struct QVAPI_ObjectMove {
  int32_t arenaId;
  QVAPI_ObjectId objectId;
  int32_t newArenaId;
  QVAPI_ObjectId newObjectId;
} QVAPI_ObjectMove;

typedef struct QVAPI_Event {
  int32_t type;
  QVAPI_Thread_Local* thread;   /* filled in by the dispatcher (the raiser on the fast paths) */
  union {
    struct { QVAPI_Class* cls; } classLoad;                        /* CLASSLOAD */
    struct { QVAPI_Method* method; } methodEntered;                /* METHODENTERED */
    struct { int32_t line; } lineChanged;                          /* LINECHANGED */
    struct { QVAPI_Thread* thread; } thread;                       /* NEW_THREAD, THREAD_DEAD */
    struct { QVAPI_ObjectAlloc* alloc; } objectAlloc;              /* OBJECT_ALLOC */
    struct { QVAPI_ObjectId* objectId; } objectFree;               /* OBJECT_FREE */
    struct { QVAPI_ObjectMove* move; } objectMove;                 /* OBJECT_MOVE */
    struct { QVAPI_Heap* heap; const char* name; } heapDump;       /* HEAP_DUMP */
    struct { const unsigned char* begin; const unsigned char* end; } monitorDump;
    struct { void* monitor; } monitor;                             /* MONITOR_ENTER(ED) */
    struct { void* monitor; int64_t time; } monitorWait;           /* MONITOR_WAIT(ED) */
    struct { const char* name; } snapshot;                         /* SENDSNAPSHOT */
    struct { const char* text; const char* kind; } filter;         /* ADD_FILTER */
    struct { const char* text; int8_t first; int8_t second; int32_t word; } trigger;
    struct { int32_t flags; int64_t time; } program;               /* PROGRAMSTOPPED/STARTED */
    struct { QVAPI_ClassBytes* bytes; } classBytes;                /* CLASSBYTES */
    struct { JNIEnv* env; } vmInitialized;                         /* VM_INITIALIZED */
    struct { JNIEnv* env; jclass cls; } kbixRegister;              /* KBIX_REGISTER */
    struct { union { const int32_t* request; void* result; }; } instanceList;
    struct { int64_t time; } heapCheckpoint;                       /* SETHEAPCHECKPOINT (out) */
    struct { int8_t first; int8_t second; } mrRequest;             /* MR_REQUEST */
  } u;
} QVAPI_Event;

/* A client's dispatch function; the results of all clients are ORed. */
typedef int (*QVAPI_DispatchFunction)(QVAPI_Event* event);

/* The entry every client library exports; called once with the options the agent did not use. */
typedef int (*QVAPI_InitializeFunction)(char** options);

/* ---------------------------------------------------------------------------------------------
   The table of VM services (AG_GetQVAPIInterface); a missing service is NULL. */
typedef struct QVAPI_Interface {
  int32_t version;                                        /* 1 */
  int32_t vmKind;                                         /* QVAPI_VM_JAVA11 or QVAPI_VM_JAVA2 */
  int64_t (*freeMemory)(void);
  int64_t (*totalMemory)(void);
  void (*runGC)(void);
  void (*exitVM)(int status);
  int (*suspendThread)(QVAPI_Thread* thread);
  int (*resumeThread)(QVAPI_Thread* thread);
  int (*createSystemThread)(const char* name, int priority, void (*function)(void*));
  int64_t (*currentThreadCpuTime)(void);
  void (*heapDump)(const char* name);
  void (*callTrace)(QVAPI_CallTrace* trace, int depth);
  QVAPI_CallTrace* (*completeCallTrace)(JNIEnv* env);     /* the caller owns the result */
  void (*monitorDump)(void);
  void (*enableGC)(void);
  void (*disableGC)(void);
  void* reserved[5];
  JNIEnv* (*nativeEnvironment)(void);
  QVAPI_ObjectId (*objectIdFromReference)(jobject reference);
  const char* (*instrumentationClassName)(void);
} QVAPI_Interface;

/* ---------------------------------------------------------------------------------------------
   Hashed objects: what the agent's tables hold. Clients receive the QVAPI part only. */
#ifdef __cplusplus
class __attribute__((visibility("default"))) content_t {
 public:
  explicit content_t(AG_VmId id = 0) : vmid(id) {}
  /* 0 when key is this object's VM id. */
  virtual int compare(AG_VmId key) const { return key == vmid ? 0 : 1; }
  virtual AG_VmId Hash() const { return vmid; }
  virtual void set_vmid(AG_VmId key) { vmid = key; }
  AG_VmId vmid;
};

class __attribute__((visibility("default"))) AG_HashedClass : public content_t {
 public:
  explicit AG_HashedClass(AG_VmId id = 0) : content_t(id), qvapi() {}
  QVAPI_Class qvapi;
  static AG_HashedClass* from(QVAPI_Class* c);
};

class __attribute__((visibility("default"))) AG_HashedMethod : public content_t {
 public:
  explicit AG_HashedMethod(AG_VmId id = 0) : content_t(id), qvapi() {}
  QVAPI_Method qvapi;
  static AG_HashedMethod* from(QVAPI_Method* m);
};

class __attribute__((visibility("default"))) AG_HashedThread : public content_t {
 public:
  explicit AG_HashedThread(AG_VmId id = 0) : content_t(id), qvapi() {}
  QVAPI_Thread qvapi;
  static AG_HashedThread* from(QVAPI_Thread* t);
};

class __attribute__((visibility("default"))) AG_HashedField : public content_t {
 public:
  explicit AG_HashedField(AG_VmId id = 0) : content_t(id), qvapi() {}
  QVAPI_Field qvapi;
};

/* The QVAPI part sits at a fixed distance inside its hashed object. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline AG_HashedClass* AG_HashedClass::from(QVAPI_Class* c) {
  return c ? reinterpret_cast<AG_HashedClass*>(reinterpret_cast<char*>(c) - offsetof(AG_HashedClass, qvapi))
           : nullptr;
}
inline AG_HashedMethod* AG_HashedMethod::from(QVAPI_Method* m) {
  return m ? reinterpret_cast<AG_HashedMethod*>(reinterpret_cast<char*>(m) - offsetof(AG_HashedMethod, qvapi))
           : nullptr;
}
inline AG_HashedThread* AG_HashedThread::from(QVAPI_Thread* t) {
  return t ? reinterpret_cast<AG_HashedThread*>(reinterpret_cast<char*>(t) - offsetof(AG_HashedThread, qvapi))
           : nullptr;
}
#pragma GCC diagnostic pop
#else
typedef struct AG_HashedClass AG_HashedClass;
typedef struct AG_HashedMethod AG_HashedMethod;
typedef struct AG_HashedThread AG_HashedThread;
typedef struct AG_HashedField AG_HashedField;
#endif

/* A position in a table walk. */
typedef struct AG_Iterator {
  int32_t bucket;
  struct bucket_t* cell;
} AG_Iterator;

/* Iteration records of AG_GetClasses, AG_GetMethods and AG_GetThreads: the current record first.
   A caller that stops before the end releases the record with free(). */
typedef struct QVAPI_ClassIteration { QVAPI_Class* current; AG_Iterator position; } QVAPI_ClassIteration;
typedef struct QVAPI_MethodIteration { QVAPI_Method* current; AG_Iterator position; } QVAPI_MethodIteration;
typedef struct QVAPI_ThreadIteration { QVAPI_Thread* current; AG_Iterator position; } QVAPI_ThreadIteration;

/* ---------------------------------------------------------------------------------------------
   Client contract and dispatch */
QVAPI_EXPORT int AG_RegisterDll(const char* name, QVAPI_DispatchFunction dispatch);
QVAPI_EXPORT int AG_RegisterEvent(int clientId, int event, int value);
QVAPI_EXPORT int AG_HasListener(int event);
QVAPI_EXPORT int AG_DispatchEvent(QVAPI_Event* event);
QVAPI_EXPORT QVAPI_Thread_Local* AG_GetThreadLocalStorage(void);
QVAPI_EXPORT void AG_SetClientThreadLocal(int clientId, void* value);
QVAPI_EXPORT void* AG_GetClientThreadLocal(int clientId);
QVAPI_EXPORT void AG_Suspend(void);
QVAPI_EXPORT void AG_Resume(void);
QVAPI_EXPORT void AG_PreventThreadSuspend(void);
QVAPI_EXPORT void AG_AllowThreadSuspend(void);

/* Start-up and settings */
QVAPI_EXPORT void AG_Initialize(const char* options, QVAPI_Interface* services);
QVAPI_EXPORT void AG_SetInstrumentation(int set, int clear);
QVAPI_EXPORT int AG_GetInstrumentation(void);
QVAPI_EXPORT int AG_GetQelvarFunction(void);
QVAPI_EXPORT const char* AG_GetSnapshotDir(void);
QVAPI_EXPORT const char* AG_GetOutputFile(void);
QVAPI_EXPORT const char* AG_GetProgramName(void);
QVAPI_EXPORT const char* AG_GetSocketValue(void);
QVAPI_EXPORT int AG_GetVM(void);
QVAPI_EXPORT QVAPI_Interface* AG_GetQVAPIInterface(void);

/* Records and tables. Callers hold the global lock (critical section 0), except for the method
   lookups of the method-event paths. */
QVAPI_EXPORT QVAPI_ClassIteration* AG_GetClasses(QVAPI_ClassIteration* iteration);
QVAPI_EXPORT QVAPI_MethodIteration* AG_GetMethods(QVAPI_MethodIteration* iteration);
QVAPI_EXPORT QVAPI_ThreadIteration* AG_GetThreads(QVAPI_ThreadIteration* iteration);
QVAPI_EXPORT AG_HashedClass* AG_GetHashedClass(AG_VmId vmId);
QVAPI_EXPORT AG_HashedMethod* AG_GetHashedMethod(AG_VmId vmId);
QVAPI_EXPORT AG_HashedThread* AG_GetHashedThread(AG_VmId vmId);
QVAPI_EXPORT AG_HashedField* AG_GetHashedField(AG_VmId vmId);
QVAPI_EXPORT AG_HashedClass* AG_GetHashedClassByID(int classId);
QVAPI_EXPORT AG_HashedMethod* AG_GetHashedMethodByID(int methodId);
QVAPI_EXPORT AG_HashedThread* AG_GetHashedThreadByID(int threadId);
QVAPI_EXPORT void AG_AddHashedClass(AG_HashedClass* c);
QVAPI_EXPORT void AG_AddHashedMethod(AG_HashedMethod* m);
QVAPI_EXPORT void AG_AddHashedThread(AG_HashedThread* t);
QVAPI_EXPORT void AG_AddHashedField(AG_HashedField* f);
QVAPI_EXPORT AG_HashedClass* AG_RemoveHashedClass(AG_VmId vmId);
QVAPI_EXPORT AG_HashedMethod* AG_RemoveHashedMethod(AG_VmId vmId);
QVAPI_EXPORT AG_HashedThread* AG_RemoveHashedThread(AG_VmId vmId);
QVAPI_EXPORT int AG_MoveObject(AG_VmId oldId, int32_t oldArena, AG_VmId newId, int32_t newArena);
QVAPI_EXPORT int getHashedClassesByNameCount(const char* name);

/* Ids and names */
QVAPI_EXPORT int AG_CreateClassID(void);
QVAPI_EXPORT int AG_GetClassID(void);
QVAPI_EXPORT int AG_CreateMethodID(void);
QVAPI_EXPORT const char* hashString(const char* text);
QVAPI_EXPORT const char* AG_QelvarClassName(const char* vmName);
QVAPI_EXPORT int AG_ClassType(const char* name);
QVAPI_EXPORT int AG_SignatureToType(char c);
QVAPI_EXPORT void AG_PrintCallTrace(void);

/* Requests from outside the system */
QVAPI_EXPORT int AG_Snapshot(const char* name);
QVAPI_EXPORT void AG_ClearData(void);
QVAPI_EXPORT void AG_AddFilter(const char* text, const char* kind);
QVAPI_EXPORT void AG_ProgramStopped(int32_t flags, int64_t time);
QVAPI_EXPORT void AG_ProgramStarted(int32_t flags, int64_t time);
QVAPI_EXPORT int AG_HeapSnapshot(const char* name);

#endif
