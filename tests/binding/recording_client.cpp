// A client library for the real-VM tests of the Java 2 binding: it registers for every event and
// writes what it receives, one line per fact, to the file named by QV_REC_OUT (nothing without
// it). Installed as libcoverage.so, libprofiler.so and libthreads.so.
//
// Its own options (the agent hands them on like any client option):
//   -qv_rec_late=<events>    register these event numbers only at VM_INITIALIZED
//   -qv_rec_skip=<events>    never register these
//   -qv_rec_jni_entry        at VM_INITIALIZED call an entry and an exit native through JNI
//   -qv_rec_calls            write every method entry and exit
//   -qv_rec_filter=<prefix>  methods whose name starts with prefix hide their callees (filterDepth)
//   -qv_rec_trace=<name>     at the entry of this method take the service table's call traces
//   -qv_rec_perclass=<class> hand back a per-class record for the class at CLASSBYTES
//   -qv_rec_noreplace        replace no class
// At CLASSBYTES a class whose file <name>.class lies in $QV_REC_REPLACE or beside this library is
// replaced by that file.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qvapi.h"
#include "qvutil.h"

namespace {

std::mutex out_lock;
FILE* out = nullptr;
std::string out_path;
int client_id = -1;

std::set<int> late_events;
bool log_calls = false;
std::string filter_prefix;
std::string trace_method;
std::string perclass_name;
std::string own_dir;
bool jni_entry = false;
bool no_replace = false;
std::set<int> skipped_events;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard<std::mutex> hold(out_lock);
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fflush(out);
}

const char* text(const char* s) { return s != nullptr ? s : "(null)"; }

// What the client keeps per thread.
struct Frame {
  bool filtered;
  int32_t savedDepth;
};
struct ThreadState {
  QVAPI_Thread* thread = nullptr;
  long entries = 0, exits = 0, lines = 0;
  std::vector<Frame> frames;
};
std::mutex states_lock;
std::vector<ThreadState*> states;

ThreadState* state(QVAPI_Event* e) {
  ThreadState* s = static_cast<ThreadState*>(e->thread->clientSlots[client_id]);
  if (s == nullptr) {
    s = new ThreadState;
    e->thread->clientSlots[client_id] = s;
    std::lock_guard<std::mutex> hold(states_lock);
    states.push_back(s);
  }
  return s;
}

const char* threadName(const ThreadState* s) { return s->thread != nullptr ? text(s->thread->name) : "?"; }

// ---- class files ----

uint16_t u2(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The class file's own name, empty when the bytes cannot be read that far.
std::string classFileName(const unsigned char* b, int length) {
  if (length < 10 || u2(b) != 0xCAFE) return "";
  int count = u2(b + 8);
  std::vector<int> utf8(count, -1), classes(count, -1);
  int pos = 10;
  for (int i = 1; i < count; i++) {
    if (pos >= length) return "";
    int tag = b[pos];
    switch (tag) {
      case 1:
        if (pos + 3 > length) return "";
        utf8[i] = pos;
        pos += 3 + u2(b + pos + 1);
        break;
      case 7:
        classes[i] = u2(b + pos + 1);
        pos += 3;
        break;
      case 8:
      case 16:
      case 19:
      case 20: pos += 3; break;
      case 15: pos += 4; break;
      case 3:
      case 4:
      case 9:
      case 10:
      case 11:
      case 12:
      case 17:
      case 18: pos += 5; break;
      case 5:
      case 6:
        pos += 9;
        i++;
        break;
      default: return "";
    }
  }
  if (pos + 4 > length) return "";
  int self = u2(b + pos + 2);
  if (self <= 0 || self >= count || classes[self] <= 0 || classes[self] >= count || utf8[classes[self]] < 0)
    return "";
  int at = utf8[classes[self]];
  return std::string(reinterpret_cast<const char*>(b + at + 3), u2(b + at + 1));
}

bool readFile(const std::string& path, std::vector<unsigned char>& bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return !bytes.empty();
}

bool replacementFor(const std::string& name, std::vector<unsigned char>& bytes) {
  const char* dir = getenv("QV_REC_REPLACE");
  if (dir != nullptr && readFile(std::string(dir) + "/" + name + ".class", bytes)) return true;
  return !own_dir.empty() && readFile(own_dir + "/" + name + ".class", bytes);
}

char* copy(const char* s) { return strdup(s); }

// A record with fixed facts: the tests look for them at the class load.
QVAPI_PerClassData* perClassRecord(const std::string& name) {
  size_t size = sizeof(QVAPI_PerClassData) + 2 * sizeof(QVAPI_PerMethodData);
  QVAPI_PerClassData* pc = static_cast<QVAPI_PerClassData*>(calloc(1, size));
  pc->className = copy(name.c_str());
  pc->access = 0x0421;
  pc->numFields = 3;
  pc->fieldAccess = static_cast<uint16_t*>(calloc(3, sizeof(uint16_t)));
  pc->fieldAccess[0] = 0x0002;  // first instance field: private
  pc->fieldAccess[1] = 0x0018;  // first static field: static final
  pc->fieldAccess[2] = 0x0041;  // second instance field: public volatile
  pc->numMethods = 2;
  // In another order than the VM's: matched by name and descriptor.
  pc->methods[0] = QVAPI_PerMethodData{
      copy("twice"), copy("(I)I"), 3, 20, 0x000A, static_cast<unsigned char*>(calloc(3, 1))};
  pc->methods[1] = QVAPI_PerMethodData{copy("<init>"), copy("()V"), 0, 0, 0x0001, nullptr};
  return pc;
}

// ---- events ----

void classLoad(QVAPI_Class* c) {
  say("CLASSLOAD name=%s source=%s id=%d access=0x%x methods=%d interfaces=%d statics=%d instances=%d",
      text(c->name), text(c->sourceName), c->classId, c->access, c->numMethods, c->numInterfaces,
      c->numStaticFields, c->numInstanceFields);
  for (int i = 0; i < c->numMethods; i++) {
    QVAPI_Method* m = c->methods[i];
    say("METHOD %s %s%s first=%d span=%d access=0x%x table=%d class=%d", text(c->name), text(m->name),
        text(m->signature), m->firstLine, m->lineSpan, m->access, m->lineTable != nullptr,
        m->methodClass == c);
  }
  for (int i = 0; i < c->numStaticFields; i++)
    say("FIELD %s static %s %s type=%d access=0x%x", text(c->name), text(c->staticFields[i].name),
        text(c->staticFields[i].signature), c->staticFields[i].type, c->staticFields[i].access);
  for (int i = 0; i < c->numInstanceFields; i++)
    say("FIELD %s instance %s %s type=%d access=0x%x", text(c->name), text(c->instanceFields[i].name),
        text(c->instanceFields[i].signature), c->instanceFields[i].type, c->instanceFields[i].access);
}

void classBytes(QVAPI_ClassBytes* b) {
  std::string name = classFileName(b->classData, b->length);
  say("CLASSBYTES %s length=%d flags=%d", name.c_str(), b->length, b->flags);
  std::vector<unsigned char> bytes;
  if (!no_replace && !name.empty() && replacementFor(name, bytes)) {
    unsigned char* data = static_cast<unsigned char*>(b->allocate(bytes.size()));
    if (data != nullptr) {
      memcpy(data, bytes.data(), bytes.size());
      b->newData = data;
      b->newLength = static_cast<int32_t>(bytes.size());
      say("REPLACED %s length=%zu", name.c_str(), bytes.size());
    }
  }
  if (!name.empty() && name == perclass_name) b->perClass = perClassRecord(name);
}

void takeTraces() {
  QVAPI_Interface* services = AG_GetQVAPIInterface();
  QVAPI_CallTrace* whole = services->completeCallTrace(nullptr);
  std::string top;
  if (whole->numFrames > 0) {
    UT_LOCK(UT_GLOBAL_LOCK);
    AG_HashedMethod* m = AG_GetHashedMethodByID(whole->frames[0].methodId);
    UT_UNLOCK(UT_GLOBAL_LOCK);
    if (m != nullptr) top = text(m->qvapi.name);
  }
  int known = 0;
  for (int i = 0; i < whole->numFrames; i++)
    if (whole->frames[i].methodId != 0) known++;
  say("TRACE complete=%d known=%d top=%s line=%d", whole->numFrames, known, top.c_str(),
      whole->numFrames > 0 ? whole->frames[0].lineno : -1);
  free(whole);
  std::vector<QVAPI_CallFrame> frames(4000);
  QVAPI_CallTrace part{nullptr, 0, frames.data()};
  services->callTrace(&part, 4000);
  say("TRACE partial=%d", part.numFrames);
}

void methodEntered(QVAPI_Event* e) {
  ThreadState* s = state(e);
  s->entries++;
  QVAPI_Method* m = e->u.methodEntered.method;
  const char* name = m != nullptr ? m->name : nullptr;
  if (log_calls)
    say("ENTER %s.%s depth=%d", m != nullptr ? text(m->methodClass->name) : "(null)", text(name),
        e->thread->filterDepth);
  bool filtered = !filter_prefix.empty() && name != nullptr &&
                  strncmp(name, filter_prefix.c_str(), filter_prefix.size()) == 0;
  s->frames.push_back(Frame{filtered, e->thread->filterDepth});
  e->thread->filterDepth = filtered ? 1 : 0;
  if (!trace_method.empty() && name != nullptr && trace_method == name) takeTraces();
}

// An entry native called through JNI from a thread without Java frames: no calling method.
void callEntryFromJni(JNIEnv* env) {
  jclass cls = env->FindClass("com/wmq/qelvar/agentinfo/AgentInfo");
  jmethodID entry = cls ? env->GetStaticMethodID(cls, "methodEntry", "()V") : nullptr;
  jmethodID exit = cls ? env->GetStaticMethodID(cls, "methodExit", "()V") : nullptr;
  if (entry != nullptr && exit != nullptr) {
    env->CallStaticVoidMethod(cls, entry);
    env->CallStaticVoidMethod(cls, exit);
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (cls != nullptr) env->DeleteLocalRef(cls);
}

void methodExited(QVAPI_Event* e) {
  ThreadState* s = state(e);
  s->exits++;
  if (log_calls) say("EXIT depth=%d", e->thread->filterDepth);
  if (!s->frames.empty()) {
    e->thread->filterDepth = s->frames.back().savedDepth;
    s->frames.pop_back();
  }
}

void balances() {
  std::lock_guard<std::mutex> hold(states_lock);
  for (ThreadState* s : states)
    say("BALANCE thread=%s entries=%ld exits=%ld lines=%ld", threadName(s), s->entries, s->exits, s->lines);
}

long allocs = 0, frees = 0;

int dispatch(QVAPI_Event* e) {
  switch (e->type) {
    case QVAPI_EVENT_CLASSLOAD: classLoad(e->u.classLoad.cls); break;
    case QVAPI_EVENT_METHODENTERED: methodEntered(e); break;
    case QVAPI_EVENT_METHODEXITED: methodExited(e); break;
    case QVAPI_EVENT_LINECHANGED:
      state(e)->lines++;
      say("LINE %d", e->u.lineChanged.line);
      break;
    case QVAPI_EVENT_NEW_THREAD: {
      QVAPI_Thread* t = e->u.thread.thread;
      state(e)->thread = t;
      say("NEW_THREAD name=%s group=%s started=%d own=%d object=%u", text(t->name), text(t->groupName),
          t->started, t->threadId == gettid(), t->threadObject);
      break;
    }
    case QVAPI_EVENT_THREAD_DEAD: {
      QVAPI_Thread* t = e->u.thread.thread;
      ThreadState* s = state(e);
      say("THREAD_DEAD name=%s own=%d entries=%ld exits=%ld", text(t->name), t->threadId == gettid(),
          s->entries, s->exits);
      break;
    }
    case QVAPI_EVENT_CLASSBYTES: classBytes(e->u.classBytes.bytes); break;
    case QVAPI_EVENT_VM_INITIALIZED: {
      QVAPI_Interface* services = AG_GetQVAPIInterface();
      say("VM_INITIALIZED env=%d native=%d instrumentation=%s free=%d total=%d",
          e->u.vmInitialized.env != nullptr, services->nativeEnvironment() == e->u.vmInitialized.env,
          services->instrumentationClassName(), services->freeMemory() > 0, services->totalMemory() > 0);
      for (int event : late_events) AG_RegisterEvent(client_id, event, 1);
      if (jni_entry) callEntryFromJni(e->u.vmInitialized.env);
      break;
    }
    case QVAPI_EVENT_KBIX_REGISTER: {
      JNIEnv* env = e->u.kbixRegister.env;
      jclass cls = e->u.kbixRegister.cls;
      jfieldID profile = env->GetStaticFieldID(cls, "profile", "Z");
      if (env->ExceptionCheck()) env->ExceptionClear();
      say("KBIX_REGISTER class=%d profile=%d", cls != nullptr,
          profile != nullptr ? env->GetStaticBooleanField(cls, profile) : -1);
      break;
    }
    case QVAPI_EVENT_PROGRAMEXITED: {
      balances();
      say("PROGRAMEXITED allocs=%ld frees=%ld", allocs, frees);
      break;
    }
    case QVAPI_EVENT_OBJECT_ALLOC: {
      QVAPI_ObjectAlloc* a = e->u.objectAlloc.alloc;
      allocs++;
      if (a->objectClass != nullptr && strncmp(text(a->objectClass->name), "Alloc", 5) == 0)
        say("ALLOC %s size=%ld kind=%d", a->objectClass->name, static_cast<long>(a->size), a->arrayKind);
      break;
    }
    case QVAPI_EVENT_OBJECT_FREE: frees++; break;
    case QVAPI_EVENT_GC_START: say("GC_START locked=%d", UT_Locked(UT_GLOBAL_LOCK) > 0); break;
    case QVAPI_EVENT_GC_FINISH: say("GC_FINISH"); break;
    default: say("EVENT %d", e->type); break;
  }
  return 0;
}

// After the VM has gone: the memory services and a call trace without an environment.
void afterVm() {
  QVAPI_Interface* services = AG_GetQVAPIInterface();
  if (services == nullptr || out_path.empty()) return;
  QVAPI_CallFrame frame;
  QVAPI_CallTrace trace{nullptr, -1, &frame};
  services->callTrace(&trace, 1);
  FILE* f = fopen(out_path.c_str(), "a");
  if (f == nullptr) return;
  fprintf(f, "AFTER free=%lld total=%lld frames=%d env=%d\n", static_cast<long long>(services->freeMemory()),
          static_cast<long long>(services->totalMemory()), trace.numFrames,
          services->nativeEnvironment() != nullptr);
  fclose(f);
}

std::vector<std::string> values(const char* option) {
  std::vector<std::string> r;
  const char* eq = strchr(option, '=');
  if (eq == nullptr) return r;
  std::string rest(eq + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t comma = rest.find(',', start);
    std::string v = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!v.empty()) r.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return r;
}

bool named(const char* option, const char* name) {
  size_t n = strlen(name);
  return strncmp(option, name, n) == 0 && (option[n] == '\0' || option[n] == '=');
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Qelvar_Initialize(char** options) {
  const char* path = getenv("QV_REC_OUT");
  if (path != nullptr) {
    out_path = path;
    out = fopen(path, "w");
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Qelvar_Initialize), &info) != 0 && info.dli_fname != nullptr) {
    own_dir = info.dli_fname;
    own_dir = own_dir.substr(0, own_dir.rfind('/'));
  }
  say("INITIALIZE bits=0x%03x function=%d vm=%d", AG_GetInstrumentation(), AG_GetQelvarFunction(),
      AG_GetVM());
  for (char** o = options; *o != nullptr; o++) {
    say("OPTION %s", *o);
    if (named(*o, "-qv_rec_late")) {
      for (const std::string& v : values(*o)) late_events.insert(atoi(v.c_str()));
    } else if (named(*o, "-qv_rec_skip")) {
      for (const std::string& v : values(*o)) skipped_events.insert(atoi(v.c_str()));
    } else if (named(*o, "-qv_rec_noreplace")) {
      no_replace = true;
    } else if (named(*o, "-qv_rec_jni_entry")) {
      jni_entry = true;
    } else if (named(*o, "-qv_rec_calls")) {
      log_calls = true;
    } else if (named(*o, "-qv_rec_filter")) {
      auto v = values(*o);
      if (!v.empty()) filter_prefix = v[0];
    } else if (named(*o, "-qv_rec_trace")) {
      auto v = values(*o);
      if (!v.empty()) trace_method = v[0];
    } else if (named(*o, "-qv_rec_perclass")) {
      auto v = values(*o);
      if (!v.empty()) perclass_name = v[0];
    }
  }
  client_id = AG_RegisterDll("recording", dispatch);
  for (int event = 0; event < QVAPI_NUM_EVENTS; event++)
    if (late_events.count(event) == 0 && skipped_events.count(event) == 0)
      AG_RegisterEvent(client_id, event, 1);
  atexit(afterVm);
  return 0;
}
