// A client library for the stand-in Java 1.1 runs: installed as libcoverage.so (and
// libprofiler.so), it registers for every event and writes what it receives, one line per fact,
// to the file named by QV_REC11_OUT.
//
// Its own options:
//   -qv_rec11_bits=<hex>      instrumentation bits to add at start-up
//   -qv_rec11_replace=<class> replace that class's bytes at CLASSBYTES
// At PROGRAMEXITED it asks the service table for a monitor dump and writes it as hex.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi.h"
#include "qvutil.h"

namespace {

std::mutex out_lock;
FILE* out = nullptr;
int client_id = -1;
std::string replace_class;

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

// What the client keeps per thread: its record and its counts.
struct ThreadState {
  QVAPI_Thread* thread = nullptr;
  long entries = 0, exits = 0, lines = 0, unknown = 0;
  std::map<std::string, long> methods;
};

ThreadState* state(QVAPI_Event* e) {
  auto* s = static_cast<ThreadState*>(e->thread->clientSlots[client_id]);
  if (s == nullptr) {
    s = new ThreadState;
    e->thread->clientSlots[client_id] = s;
  }
  return s;
}

uint16_t u2(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The class file's own name (utf8 and class entries only, as the stand-in's files have).
std::string classFileName(const unsigned char* b, int length) {
  if (length < 10 || u2(b) != 0xCAFE) return "";
  int count = u2(b + 8);
  std::vector<int> utf8(count, -1), classes(count, -1);
  int pos = 10;
  for (int i = 1; i < count; i++) {
    if (pos + 3 > length) return "";
    if (b[pos] == 1) {
      utf8[i] = pos;
      pos += 3 + u2(b + pos + 1);
    } else if (b[pos] == 7) {
      classes[i] = u2(b + pos + 1);
      pos += 3;
    } else {
      return "";
    }
  }
  if (pos + 4 > length) return "";
  int self = u2(b + pos + 2);
  if (self <= 0 || self >= count || classes[self] <= 0 || classes[self] >= count || utf8[classes[self]] < 0)
    return "";
  int at = utf8[classes[self]];
  return std::string(reinterpret_cast<const char*>(b + at + 3), u2(b + at + 1));
}

int profileValue(JNIEnv* env) {
  if (env == nullptr) return -1;
  jclass cls = env->FindClass("java/lang/Object");
  jfieldID f = cls != nullptr ? env->GetStaticFieldID(cls, "profile", "Z") : nullptr;
  return f != nullptr ? env->GetStaticBooleanField(cls, f) : -1;
}

std::string hex(const unsigned char* begin, const unsigned char* end) {
  std::string s;
  char two[3];
  for (const unsigned char* p = begin; p < end; p++) {
    snprintf(two, sizeof two, "%02x", *p);
    s += two;
  }
  return s;
}

void classLoad(QVAPI_Class* c) {
  say("CLASSLOAD name=%s source=%s access=0x%x methods=%d interfaces=%d statics=%d instances=%d",
      text(c->name), text(c->sourceName), c->access, c->numMethods, c->numInterfaces, c->numStaticFields,
      c->numInstanceFields);
  for (int i = 0; i < c->numMethods; i++) {
    QVAPI_Method* m = c->methods[i];
    std::string table;
    for (int k = 0; m->lineTable != nullptr && k < m->lineSpan; k++) table += m->lineTable[k] ? '1' : '0';
    say("METHOD %s %s%s access=0x%x first=%d span=%d table=%s", text(c->name), text(m->name),
        text(m->signature), m->access, m->firstLine, m->lineSpan, table.empty() ? "-" : table.c_str());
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
  bool replaced = false;
  if (!replace_class.empty() && name == replace_class && b->allocate != nullptr) {
    // The same class file with a marker appended.
    const char marker[] = "QVREPLACED";
    int32_t n = b->length + static_cast<int32_t>(sizeof marker - 1);
    auto* p = static_cast<unsigned char*>(b->allocate(n));
    memcpy(p, b->classData, b->length);
    memcpy(p + b->length, marker, sizeof marker - 1);
    b->newData = p;
    b->newLength = n;
    replaced = true;
  }
  say("CLASSBYTES name=%s length=%d flags=%d replaced=%d", name.c_str(), b->length, b->flags, replaced);
}

int dispatch(QVAPI_Event* e) {
  switch (e->type) {
    case QVAPI_EVENT_CLASSLOAD: classLoad(e->u.classLoad.cls); break;
    case QVAPI_EVENT_CLASSBYTES: classBytes(e->u.classBytes.bytes); break;
    case QVAPI_EVENT_METHODENTERED: {
      ThreadState* s = state(e);
      s->entries++;
      if (e->u.methodEntered.method == nullptr)
        s->unknown++;
      else
        s->methods[std::string(text(e->u.methodEntered.method->methodClass->name)) + "." +
                   text(e->u.methodEntered.method->name)]++;
      break;
    }
    case QVAPI_EVENT_METHODEXITED: state(e)->exits++; break;
    case QVAPI_EVENT_LINECHANGED: state(e)->lines++; break;
    case QVAPI_EVENT_NEW_THREAD: {
      QVAPI_Thread* t = e->u.thread.thread;
      state(e)->thread = t;
      say("NEW_THREAD name=%s group=%s parent=%s id=%d started=%d", text(t->name), text(t->groupName),
          text(t->parentName), t->threadId != 0, t->started);
      break;
    }
    case QVAPI_EVENT_THREAD_DEAD: {
      ThreadState* s = state(e);
      std::string methods;
      for (const auto& m : s->methods) methods += " " + m.first + "=" + std::to_string(m.second);
      say("THREAD_DEAD name=%s entries=%ld exits=%ld lines=%ld unknown=%ld%s", text(e->u.thread.thread->name),
          s->entries, s->exits, s->lines, s->unknown, methods.c_str());
      break;
    }
    case QVAPI_EVENT_OBJECT_ALLOC: {
      QVAPI_ObjectAlloc* a = e->u.objectAlloc.alloc;
      say("OBJECT_ALLOC class=%s size=%lld env=%d", a->objectClass ? text(a->objectClass->name) : "(null)",
          static_cast<long long>(a->size), a->env != nullptr);
      break;
    }
    case QVAPI_EVENT_OBJECT_FREE: say("OBJECT_FREE id=%u", *e->u.objectFree.objectId); break;
    case QVAPI_EVENT_GC_START:
    case QVAPI_EVENT_GC_FINISH:
      say("%s lock=%d", e->type == QVAPI_EVENT_GC_START ? "GC_START" : "GC_FINISH", UT_Locked(UT_GLOBAL_LOCK) > 0);
      break;
    case QVAPI_EVENT_MONITOR_ENTER:
    case QVAPI_EVENT_MONITOR_ENTERED: {
      static const char* names[] = {"MONITOR_ENTER", "MONITOR_ENTERED"};
      say("%s object=%lu", names[e->type - QVAPI_EVENT_MONITOR_ENTER],
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->u.monitor.monitor)));
      break;
    }
    case QVAPI_EVENT_MONITOR_WAIT:
    case QVAPI_EVENT_MONITOR_WAITED:
      say("%s object=%lu time=%lld", e->type == QVAPI_EVENT_MONITOR_WAIT ? "MONITOR_WAIT" : "MONITOR_WAITED",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->u.monitorWait.monitor)),
          static_cast<long long>(e->u.monitorWait.time));
      break;
    case QVAPI_EVENT_MONITOR_DUMP:
      if (e->u.monitorDump.begin == nullptr)
        say("MONITOR_DUMP null");
      else
        say("MONITOR_DUMP %s", hex(e->u.monitorDump.begin, e->u.monitorDump.end).c_str());
      break;
    case QVAPI_EVENT_HEAP_DUMP:
      say("HEAP_DUMP name=%s bytes=%ld", text(e->u.heapDump.name),
          static_cast<long>(e->u.heapDump.heap->end - e->u.heapDump.heap->begin));
      break;
    case QVAPI_EVENT_VM_INITIALIZED:
      say("VM_INITIALIZED env=%d profile=%d", e->u.vmInitialized.env != nullptr,
          profileValue(e->u.vmInitialized.env));
      break;
    case QVAPI_EVENT_KBIX_REGISTER:
      say("KBIX_REGISTER env=%d class=%d profile=%d", e->u.kbixRegister.env != nullptr,
          e->u.kbixRegister.cls != nullptr, profileValue(e->u.kbixRegister.env));
      break;
    case QVAPI_EVENT_PROGRAMEXITED: {
      QVAPI_Interface* s = AG_GetQVAPIInterface();
      if (s != nullptr && s->monitorDump != nullptr) s->monitorDump();
      say("PROGRAMEXITED");
      break;
    }
    default: say("EVENT %d", e->type); break;
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Qelvar_Initialize(char** options) {
  const char* path = getenv("QV_REC11_OUT");
  if (path != nullptr) out = fopen(path, "w");
  std::string all;
  for (char** o = options; o != nullptr && *o != nullptr; o++) {
    all += std::string(" ") + *o;
    if (UT_compareOption(*o, "-qv_rec11_bits")) {
      char* v = UT_getOptionValue(*o);
      if (v != nullptr) AG_SetInstrumentation(static_cast<int>(strtol(v, nullptr, 16)), 0);
      free(v);
    } else if (UT_compareOption(*o, "-qv_rec11_replace")) {
      char* v = UT_getOptionValue(*o);
      if (v != nullptr) replace_class = v;
      free(v);
    }
  }
  say("INIT vm=%d function=%d bits=0x%x options=%s", AG_GetVM(), AG_GetQelvarFunction(), AG_GetInstrumentation(),
      all.c_str());
  client_id = AG_RegisterDll("recording11", dispatch);
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) AG_RegisterEvent(client_id, e, 1);
  return 0;
}
