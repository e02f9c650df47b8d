// Client event dispatch: every agent event the client registered arrives here, finds the calling
// thread's client record and goes to the handler of the part that owns it.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cct.h"
#include "client.h"
#include "filters.h"
#include "heap.h"
#include "instrument.h"
#include "qv_controller.h"
#include "qvutil.h"
#include "snapshot.h"
#include "triggers.h"

namespace {

// Method access flags and kind bits the dispatcher tests.
constexpr int kAccNative = 0x0100;
constexpr int kAccInterface = 0x0200;
// Bits of the words whatkind and findFilter return; MethodInfo flags hold them too.
constexpr int kKindVisible = 0x2;
constexpr int kKindFoldedIntoCaller = 0x4;
constexpr int kKindHidden = 0x8;
// A method shown only under a visible caller that keeps its own time: its callees are not
// reported (the agent counts them in the filter depth).
constexpr int kKindFiltered = kKindFoldedIntoCaller | 0x80;
// Program stop and start flags: all bits of a mask must be set.
constexpr int kStopMarksFrame = 0x84;
// Flags of 0xC6 meet this mask and the one above; 0x80 alone meets neither.
constexpr int kStopCountsCalls = 0x42;
constexpr int kStartRecountsCalls = 0x8;
// Marker of the client's own synthetic methods.
const char kSyntheticMarker[] = "QV58R7TNWX";

// Threads stopped at PROGRAMSTOPPED, under the global lock.
std::vector<QVAPI_Thread*> stopped_threads;

// Native methods of classes seen as bytes, by VM class name: the agent keeps access flags only
// for methods with lines, so a native method's record would not show that it is native.
std::map<std::string, std::set<std::pair<std::string, std::string>>> native_methods;

// Allocation traces up to this depth are taken into a buffer of the thread's.
constexpr int kMaxTraceBuffer = 1024;

// Whether this thread took the global lock at GC_START.
thread_local bool gc_lock_held = false;

bool allSet(int flags, int mask) { return (flags & mask) == mask; }

bool endsWith(const char* text, const char* end) {
  if (text == nullptr) return false;
  size_t n = strlen(text), m = strlen(end);
  // The length test comes first, or a text shorter than end would be read from before its start.
  return n >= m && memcmp(text + n - m, end, m) == 0;
}

// The client record a thread's client word holds, or NULL.
thread_local_t* recordOf(QVAPI_Thread* thread) {
  if (thread == nullptr || thread->clientData == nullptr) return nullptr;
  // clientData points at the word, not at the record, so the result is also null while the word is
  // empty.
  return *static_cast<thread_local_t**>(thread->clientData);
}

void** slotOf(QVAPI_Event* event) {
  // An event that names no thread falls back on the caller's own storage. The range check below
  // also covers client_id before registration, when it is -1.
  QVAPI_Thread_Local* local = event->thread != nullptr ? event->thread : AG_GetThreadLocalStorage();
  if (local == nullptr || local->clientSlots == nullptr || client_id < 0 || client_id >= QVAPI_MAX_CLIENTS)
    return nullptr;
  return &local->clientSlots[client_id];
}

thread_local_t* newRecord() {
  thread_local_t* r = allocThreadLocal();
  if (r == nullptr) MallocFailed(__FILE__, __LINE__);
  return r;
}

// Prepares for classLoaded, which finds the set by class name and matches methods by name and
// signature, so overloads stay apart. It has an effect only if the bytes of a class arrive before
// its load event.
void rememberNatives(QVAPI_ClassBytes* bytes) {
  QVAPI_PerClassData* pc = bytes != nullptr ? bytes->perClass : nullptr;
  if (pc == nullptr || pc->className == nullptr) return;
  std::set<std::pair<std::string, std::string>> natives;
  for (int i = 0; i < pc->numMethods; i++) {
    const QVAPI_PerMethodData& m = pc->methods[i];
    if ((m.access & kAccNative) && m.name != nullptr && m.signature != nullptr)
      natives.emplace(m.name, m.signature);
  }
  UT_LOCK(UT_GLOBAL_LOCK);
  // A class without natives drops the entry of an earlier class of the same name, which would
  // otherwise hide the wrong methods.
  if (natives.empty())
    native_methods.erase(pc->className);
  else
    native_methods[pc->className] = std::move(natives);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// The VM name behind a readable class name: without the " (n)" of a class loaded again.
std::string vmClassName(const char* name) {
  std::string s = name != nullptr ? name : "";
  // "Foo (2)" becomes "Foo"; a name that does not end in a bracket is left whole.
  size_t open = s.rfind(" (");
  if (open != std::string::npos && !s.empty() && s.back() == ')') s.erase(open);
  return s;
}

void newThreadEvent(QVAPI_Event* event, thread_local_t* record, bool first) {
  QVAPI_Thread* thread = event->u.thread.thread;
  UT_LOCK(UT_GLOBAL_LOCK);
  // On a thread's first event the lookup has just made a record, unless it adopted the thread's
  // own: the thread starts in that fresh record rather than leaving it behind with its chunk.
  bool fresh = first && record != recordOf(thread) && record->chunk != nullptr && record->threadHandle == 0;
  // A record that never got a frame chunk is not kept: the thread starts afresh.
  if (!first && record->chunk == nullptr) first = true;
  // A record that already has a threadHandle is not handed over; null is passed in its place.
  newThread(thread, (!first || fresh) && record->threadHandle == 0 ? record : nullptr);
  if (first) {
    // The slot must follow the record the thread now holds. Otherwise this thread's events would
    // fill one record while programStopped and programStarted, which go through the thread, worked
    // on another.
    void** slot = slotOf(event);
    thread_local_t* adopted = recordOf(thread);
    if (slot != nullptr && adopted != nullptr) *slot = adopted;
    UT_PlatformThreadInit();
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void threadDead(QVAPI_Thread* thread) {
  UT_LOCK(UT_GLOBAL_LOCK);
  CCT_thread_dead(thread);
  // A dead thread must leave the list, or programStarted would use its pointer later. The scan
  // goes on after a hit, since two stops without a start list a thread twice, and i stands still
  // because erase moves the next entry into its place.
  for (size_t i = 0; i < stopped_threads.size();) {
    if (stopped_threads[i] == thread)
      stopped_threads.erase(stopped_threads.begin() + static_cast<long>(i));
    else
      i++;
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void objectAlloc(QVAPI_Event* event, thread_local_t* record) {
  QVAPI_ObjectAlloc* alloc = event->u.objectAlloc.alloc;
  if (alloc == nullptr || record->chunk == nullptr) return;
  // Counting into the thread's own record takes no global lock and happens whether or not heap
  // data is collected.
  if (record->threadHandle != 0) {
    record->objects++;
    cct_frame* top = record->frame;
    if (top != nullptr && top->method != nullptr && top->currentLine != nullptr) objectAdded(record);
  }
  if (!heapOn()) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  QVAPI_Class* cls = alloc->objectClass;
  // A plain object's size serves for its class while instanceSize is still 0; arrays vary in size
  // and are left out.
  if (cls != nullptr && alloc->arrayKind == 0 && alloc->size != 0 && cls->instanceSize == 0)
    DumpClassSize(cls, static_cast<int>(alloc->size));
  QVAPI_CallTrace* trace = nullptr;
  QVAPI_CallTrace traceRecord;
  bool completeTrace = false;
  QVAPI_Interface* services = AG_GetQVAPIInterface();
  // Depth 0 switches traces off, a negative depth asks for all frames, and 1 to 1024 uses the
  // thread's buffer; the default of 4 makes room for four frames.
  if (CO_CheckState(CO_STATE_HEAP_RECORDING) && services != nullptr && alloc_stack_depth != 0) {
    if (alloc_stack_depth < 0 || alloc_stack_depth > kMaxTraceBuffer) {
      // All frames, or more than a buffer holds: the complete trace, cut to the depth asked for.
      if (services->completeCallTrace != nullptr) trace = services->completeCallTrace(alloc->env);
      // Remembers that the trace came from completeCallTrace and has to be freed; traceRecord
      // lives on the stack and must not be.
      completeTrace = trace != nullptr;
      // With a depth of 2000 a trace of 5000 frames is cut to 2000, while a depth of -1 leaves it
      // whole.
      if (trace != nullptr && alloc_stack_depth > 0 && trace->numFrames > alloc_stack_depth)
        trace->numFrames = alloc_stack_depth;
    } else if (services->callTrace != nullptr) {
      // Kept between allocations, so a thread does not need a new buffer for each trace.
      static thread_local std::vector<QVAPI_CallFrame> frames;
      frames.resize(static_cast<size_t>(alloc_stack_depth));
      traceRecord.env = alloc->env;
      traceRecord.numFrames = 0;
      traceRecord.frames = frames.data();
      services->callTrace(&traceRecord, alloc_stack_depth);
      trace = &traceRecord;
    }
  }
  insertObject(alloc->objectId, cls != nullptr ? cls->classId : 0, alloc->arrayKind, alloc->size,
               client_now_ms() - starting_time, trace);
  if (completeTrace) free(trace);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void addFilterEvent(QVAPI_Event* event) {
  const char* text = event->u.filter.text;
  const char* kind = event->u.filter.kind;
  if (text == nullptr || kind == nullptr) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  // The first letter decides: M and C go to the memory filters, and are dropped when heap data is
  // off.
  if (kind[0] == 'M' || kind[0] == 'C') {
    if (heapOn()) setMemoryFilters(text, kind);
  } else {
    // addFilter takes writable text, so it gets copies rather than the event's own strings.
    std::string pattern = text, letters = kind;
    addFilter(&pattern[0], &letters[0], FILTER_METHODS);
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void vmInitialized() {
  UT_LOCK(UT_GLOBAL_LOCK);
  profile_value_set = 1;
  CO_ConnectToViewer();
  if ((performanceOn() || coverageOn()) && (startup_recording & STARTUP_PAUSE_DATA)) CO_PauseDataReqHandler();
  if (heapOn()) {
    // Heap recording is switched on here unless start-up asked for a pause. With heap data on, a
    // startup_recording of 6 pauses it and keeps dead objects, while 4 records at once and keeps
    // them.
    if (startup_recording & STARTUP_PAUSE_HEAP)
      CO_PauseHeapDataReqHandler();
    else
      CO_SetStatus(CO_STATE_HEAP_RECORDING, 0);
    if (startup_recording & STARTUP_KEEP_DEAD) CO_RecordDeadObjectsReqHandler();
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// Events that only need the global lock around one handler.
int lockedEvent(QVAPI_Event* event) {
  UT_LOCK(UT_GLOBAL_LOCK);
  switch (event->type) {
    case QVAPI_EVENT_HEAP_DUMP:
      if (heapOn()) processHeapDump(event->u.heapDump.heap, event->u.heapDump.name);
      break;
    case QVAPI_EVENT_SENDSNAPSHOT:
      SendSnapshot(event->u.snapshot.name,
                   functionality == CLIENT_PROFILER ? SNAPSHOT_PERFORMANCE : SNAPSHOT_COVERAGE);
      break;
    case QVAPI_EVENT_CLEARDATA:
      clearData();
      setPerformanceClearTime();
      break;
    case QVAPI_EVENT_CLEARHEAPDATA:
      if (heapOn()) {
        cleanInstanceListForViewer();
        clearHeapHashTables();
        setHeapClearTime();
      }
      break;
    case QVAPI_EVENT_ADD_TRIGGER:
      // The payload word cannot carry a parameter text here (it is 32 bits): none is passed.
      if (event->u.trigger.text != nullptr)
        addTrigger(event->u.trigger.text, event->u.trigger.first, event->u.trigger.second, nullptr);
      break;
    case QVAPI_EVENT_VIEWER_CONNECTED:
      dump_preamble();
      setPerformanceClearTime();
      break;
    case QVAPI_EVENT_GET_INSTANCELIST: {
      const int32_t* request = event->u.instanceList.request;
      // Only the low byte of the request counts: 0x1203 asks for 3. The answer goes back in the
      // event itself.
      event->u.instanceList.result = request != nullptr ? getInstanceList(*request & 0xff) : nullptr;
      break;
    }
    case QVAPI_EVENT_SETHEAPCHECKPOINT:
      if (heapOn()) {
        // One reading of the clock serves both the checkpoint and the reply, so the two agree
        // exactly.
        int64_t at = client_now_ms() - starting_time;
        setCheckPointInstanceList(at);
        event->u.heapCheckpoint.time = at;
      } else {
        event->u.heapCheckpoint.time = 0;
      }
      break;
    case QVAPI_EVENT_CLEARHEAPCHECKPOINT:
      if (heapOn()) clearCheckPointInstanceList();
      break;
    case QVAPI_EVENT_MR_REQUEST:
      if (heapOn()) setMemoryRecycling(event->u.mrRequest.first, event->u.mrRequest.second);
      break;
    case QVAPI_EVENT_KEEP_DEAD_ON:
    case QVAPI_EVENT_KEEP_DEAD_OFF:
      if (heapOn()) setKeepDeadObjects(event->type == QVAPI_EVENT_KEEP_DEAD_ON);
      break;
    // Registered types with no case here are accepted and still answered with 1.
    default:
      break;
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return 1;
}

}  // namespace

thread_local_t* clientThreadRecord(QVAPI_Event* event, bool* first) {
  *first = false;
  void** slot = slotOf(event);
  // The usual case ends here without taking the lock, as a slot is filled on the thread's first
  // event.
  if (slot != nullptr && *slot != nullptr) return static_cast<thread_local_t*>(*slot);
  *first = true;
  UT_LOCK(UT_GLOBAL_LOCK);
  thread_local_t* record = nullptr;
  // The agent may know the thread already, with a record attached; adopting that one keeps the
  // slot and the thread on the same record.
  AG_HashedThread* known = AG_GetHashedThreadByID(static_cast<int>(UT_CurrentThread()));
  if (known != nullptr) record = recordOf(&known->qvapi);
  if (record == nullptr) record = newRecord();
  if (slot != nullptr) *slot = record;
  UT_PlatformThreadInit();
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return record;
}

// Gives the class and its methods their client records, then sets the agent flags that decide how
// each method is reported. The lock is held throughout, since natives points into the shared map.
void classLoaded(QVAPI_Class* cls) {
  if (cls == nullptr) return;
  UT_LOCK(UT_GLOBAL_LOCK);
  ClassInfo* classInfo = newClassInfo();
  if (classInfo == nullptr) MallocFailed(__FILE__, __LINE__);
  classInfo->flags = 0;
  cls->clientData = classInfo;
  const std::set<std::pair<std::string, std::string>>* natives = nullptr;
  auto found = native_methods.find(vmClassName(cls->name));
  if (found != native_methods.end()) natives = &found->second;
  bool anyVisible = false;
  for (int i = 0; i < cls->numMethods; i++) {
    QVAPI_Method* m = cls->methods != nullptr ? cls->methods[i] : nullptr;
    if (m == nullptr) continue;
    MethodInfo* info = newMethodInfo();
    if (info == nullptr) MallocFailed(__FILE__, __LINE__);
    m->clientData = info;
    // kind stays as whatkind gave it, while info->flags may change below; the reporting flags at
    // the end of the loop go by kind.
    int kind = whatkind(m);
    info->flags = kind;
    // This second lookup, by full method name, can silence a method whatever its kind says.
    int hidden = findFilter(makeMethodName(cls->name, m->name), FILTER_HIDDEN);
    if (hidden & (kKindFoldedIntoCaller | kKindHidden)) m->clientFlags |= QVAPI_METHOD_NEVER_REPORT;
    bool native = (m->access & kAccNative) != 0 ||
                  (natives != nullptr && m->name != nullptr && m->signature != nullptr &&
                   natives->count({m->name, m->signature}) != 0);
    if (native || endsWith(m->name, kSyntheticMarker) || (hidden & kKindHidden)) {
      // A word of 0x19C2 becomes 0x19C8. This alone does not stop the agent from reporting the
      // method, as kind is unchanged.
      info->flags &= ~kKindVisible;
      info->flags |= kKindHidden;
    }
    if (functionality == CLIENT_COVERAGE) {
      // Hidden methods get a line table too; anyVisible only decides whether the class is
      // reported.
      if (info->flags & kKindVisible) anyVisible = true;
      createLineTable(m);
    }
    info->state = 0;
    // Hidden wins over filtered: a kind of 0x8C gets NEVER_REPORT, 0x84 gets FILTERED, and 0x80
    // gets neither.
    if (kind & kKindHidden)
      m->clientFlags |= QVAPI_METHOD_NEVER_REPORT;
    else if (allSet(kind, kKindFiltered))
      m->clientFlags |= QVAPI_METHOD_FILTERED;
  }
  // The remembered set serves one load. Erasing it earlier would leave natives dangling inside the
  // loop.
  if (found != native_methods.end()) native_methods.erase(found);
  classInfo->reported =
      functionality == CLIENT_COVERAGE && ((cls->access & kAccInterface) || !anyVisible) ? 0 : 1;
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

// Saves the threads it stops, so that programStarted resumes these and not threads that came up in
// between.
void programStopped(int flags, int64_t time) {
  UT_LOCK(UT_GLOBAL_LOCK);
  for (QVAPI_ThreadIteration* it = AG_GetThreads(nullptr); it != nullptr; it = AG_GetThreads(it)) {
    QVAPI_Thread* thread = it->current;
    thread_local_t* record = recordOf(thread);
    if (record == nullptr) continue;
    stopped_threads.push_back(thread);
    // Set before the call counts are updated, because that call is passed the mark: with flags
    // 0xC6 both steps run and stopMark already equals frame.
    if (allSet(flags, kStopMarksFrame)) record->stopMark = record->frame;
    if (allSet(flags, kStopCountsCalls)) update_caller_count(record, record->frame, record->stopMark);
    if (performanceOn()) stopThrdTimer(record, time, flags);
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

void programStarted(int flags, int64_t time) {
  UT_LOCK(UT_GLOBAL_LOCK);
  for (QVAPI_Thread* thread : stopped_threads) {
    thread_local_t* record = recordOf(thread);
    if (record == nullptr) continue;
    if (performanceOn()) startThrdTimer(record, time, flags);
    if (allSet(flags, kStartRecountsCalls)) update_caller_count(record, record->frame, nullptr);
  }
  // Emptied, or the next start would start these timers a second time.
  stopped_threads.clear();
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

int stoppedThreadCount() {
  UT_LOCK(UT_GLOBAL_LOCK);
  // Counts entries, so a thread caught by two stops in a row counts twice.
  int n = static_cast<int>(stopped_threads.size());
  UT_UNLOCK(UT_GLOBAL_LOCK);
  return n;
}

// Returns 1 for an event that was taken and -1 for one that was refused: null, out of range or not
// registered.
int EventDispatcher(QVAPI_Event* event) {
  if (event == nullptr) return -1;
  int type = event->type;
  // The range has to hold before type indexes EventEnabled.
  if (type < 0 || type >= QVAPI_NUM_EVENTS) {
    UT_FatalParam(__FILE__, __LINE__, "Profiler received unknown event %d", type);
    return -1;
  }
  if (!EventEnabled[type].enabled) {
    UT_FatalParam(__FILE__, __LINE__, "Profiler received unregistered event %d", type);
    return -1;
  }
  bool first;
  // Done for each accepted event, so a thread gets its record with its first event, whatever the
  // type.
  thread_local_t* record = clientThreadRecord(event, &first);

  switch (type) {
    case QVAPI_EVENT_CLASSLOAD:
      classLoaded(event->u.classLoad.cls);
      // Follows classLoaded, which has by then set the clientData of the class and its methods.
      bindApiNatives(event->u.classLoad.cls);
      break;
    case QVAPI_EVENT_METHODENTERED:
      // A method the agent does not know carries no record: nothing to enter.
      if (event->u.methodEntered.method != nullptr && record->chunk != nullptr && record->threadHandle != 0)
        enteringMethod(record, event->u.methodEntered.method);
      break;
    case QVAPI_EVENT_METHODEXITED:
      if (record->chunk != nullptr && record->threadHandle != 0) leftMethod(record);
      break;
    case QVAPI_EVENT_LINECHANGED:
      // Line events ask just for a frame chunk, not for a threadHandle as entries and exits do.
      if (record->chunk != nullptr) ChangedLine(record, static_cast<unsigned>(event->u.lineChanged.line));
      break;
    case QVAPI_EVENT_PROGRAMEXITED:
      CO_ProgramExitBreakpoint(1);
      break;
    case QVAPI_EVENT_NEW_THREAD:
      newThreadEvent(event, record, first);
      break;
    case QVAPI_EVENT_THREAD_DEAD:
      threadDead(event->u.thread.thread);
      break;
    case QVAPI_EVENT_OBJECT_ALLOC:
      objectAlloc(event, record);
      break;
    case QVAPI_EVENT_OBJECT_FREE:
      if (record->chunk != nullptr && event->u.objectFree.objectId != nullptr)
        removeObject(*event->u.objectFree.objectId);
      break;
    case QVAPI_EVENT_OBJECT_MOVE:
      if (record->chunk != nullptr && event->u.objectMove.move != nullptr)
        moveObjectHashTable(event->u.objectMove.move->objectId, event->u.objectMove.move->newObjectId);
      break;
    case QVAPI_EVENT_GC_START:
      // The lock stays held after this event returns, until GC_FINISH. The free and move cases
      // above take no lock of their own.
      UT_LOCK(UT_GLOBAL_LOCK);
      gc_lock_held = true;
      gcStart();
      break;
    case QVAPI_EVENT_GC_FINISH:
      gcOver();
      // The flag is per thread, so a finish on a thread that did not lock at GC_START leaves the
      // lock alone.
      if (gc_lock_held) {
        gc_lock_held = false;
        UT_UNLOCK(UT_GLOBAL_LOCK);
      }
      break;
    case QVAPI_EVENT_ADD_FILTER:
      addFilterEvent(event);
      break;
    case QVAPI_EVENT_PROGRAMSTOPPED:
      programStopped(event->u.program.flags, event->u.program.time);
      break;
    case QVAPI_EVENT_PROGRAMSTARTED:
      programStarted(event->u.program.flags, event->u.program.time);
      break;
    case QVAPI_EVENT_CLASSBYTES:
      ClassBytesReceived(event->u.classBytes.bytes);
      rememberNatives(event->u.classBytes.bytes);
      break;
    case QVAPI_EVENT_VM_INITIALIZED:
      vmInitialized();
      break;
    default:
      return lockedEvent(event);
  }
  return 1;
}
