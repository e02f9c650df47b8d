// The -qv_debug event tracer: two extra clients of the agent registered around the client's own,
// tracing events before and after the client handles them, counting them and dumping the classes
// the client rewrites. Lock order everywhere: the global lock before dbg_lock.
#include "debug.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kbix.h"
#include "qvutil.h"

namespace {

struct EventInfo {
  const char* name;
  int pre;
  int post;
  unsigned long count;
};

EventInfo event_info[QVAPI_NUM_EVENTS] = {
    {"CLASSLOAD", 0, 0, 0},        {"METHODENTERED", 0, 0, 0},      {"METHODEXITED", 0, 0, 0},
    {"LINECHANGED", 0, 0, 0},      {"PROGRAMEXITED", 0, 0, 0},      {"NEW_THREAD", 0, 0, 0},
    {"THREAD_DEAD", 0, 0, 0},      {"OBJECT_ALLOC", 0, 0, 0},       {"OBJECT_FREE", 0, 0, 0},
    {"OBJECT_MOVE", 0, 0, 0},      {"HEAP_DUMP", 0, 0, 0},          {"GC_START", 0, 0, 0},
    {"GC_FINISH", 0, 0, 0},        {"MONITOR_DUMP", 0, 0, 0},       {"MONITOR_ENTER", 0, 0, 0},
    {"MONITOR_ENTERED", 0, 0, 0},  {"MONITOR_WAIT", 0, 0, 0},       {"MONITOR_WAITED", 0, 0, 0},
    {"FIELD_ACCESS", 0, 0, 0},     {"FIELD_MODIFICATION", 0, 0, 0}, {"SENDSNAPSHOT", 0, 0, 0},
    {"CLEARDATA", 0, 0, 0},        {"CLEARHEAPDATA", 0, 0, 0},      {"ADD_FILTER", 0, 0, 0},
    {"ADD_TRIGGER", 0, 0, 0},      {"PROGRAMSTOPPED", 0, 0, 0},     {"PROGRAMSTARTED", 0, 0, 0},
    {"CLASSBYTES", 0, 0, 0},       {"VM_INITIALIZED", 0, 0, 0},     {"KBIX_REGISTER", 0, 0, 0},
    {"VIEWER_CONNECTED", 0, 0, 0}, {"GET_INSTANCELIST", 0, 0, 0},   {"SETHEAPCHECKPOINT", 0, 0, 0},
    {"CLEARHEAPCHECKPOINT", 0, 0, 0}, {"MR_REQUEST", 0, 0, 0},      {"EVENT 35", 0, 0, 0},
    {"EVENT 36", 0, 0, 0}};

FILE* dbg_file = nullptr;  // standard error unless a file was given
UT_RecursiveMutex dbg_lock;
bool dbg_lock_ready = false;
bool count = false;
bool dumping = false;
std::string dump_dir;
int pre_client_id = -1;
QVAPI_DispatchFunction real_dispatch = nullptr;
std::vector<char> class_copy;  // under the global lock
// This thread keeps dbg_lock from the trace of GC_START to the trace of GC_FINISH.
thread_local bool gc_trace_lock = false;

FILE* out() { return dbg_file != nullptr ? dbg_file : stderr; }
const char* str(const char* s) { return s != nullptr ? s : "(null)"; }

void initTable() {
  if (dbg_lock_ready) return;
  UT_MutexInit(&dbg_lock);
  dbg_lock_ready = true;
}

int level(int type, bool before) { return before ? event_info[type].pre : event_info[type].post; }

// A token of the option value and the separator that ended it (0 at the end).
struct Token {
  std::string text;
  std::string upper;
  char separator;
};

std::vector<Token> tokens(const char* value) {
  std::vector<Token> r;
  if (value == nullptr) return r;
  std::string cur;
  for (const char* p = value;; p++) {
    if (*p == '\0' || *p == ':' || *p == '=' || *p == ',') {
      if (!cur.empty() || *p == '=') {
        Token t{cur, cur, *p};
        for (char& c : t.upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        r.push_back(t);
      }
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return r;
}

bool selected(int type, const std::string& selection) {
  if (selection == "ALL") return true;
  std::string s = selection;
  const char prefix[] = "QVAPI_EVENT_";
  if (s.compare(0, sizeof prefix - 1, prefix) == 0) s.erase(0, sizeof prefix - 1);
  return strncmp(event_info[type].name, s.c_str(), s.size()) == 0;
}

void setLevel(const std::string& selection, int n, int which) {  // which: 1 pre, 2 post, 3 both
  if (n < 0) n = 0;
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) {
    if (!selected(e, selection)) continue;
    if (which & 1) event_info[e].pre = n;
    if (which & 2) event_info[e].post = n;
  }
}

bool number(const std::string& text, int* n) {
  if (text.empty()) return false;
  const char* p = text.c_str();
  if (*p == '-') p++;
  if (*p == '\0') return false;
  for (const char* q = p; *q; q++)
    if (!isdigit(static_cast<unsigned char>(*q))) return false;
  errno = 0;
  long v = strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || v > 1000000 || v < -1000000) return false;
  *n = static_cast<int>(v);
  return true;
}

// Makes dir/<package folders> below the dump folder: every part a plain name, no part a link.
bool packageFolders(const std::string& root, const std::string& className, std::string* path) {
  if (className.empty() || className.front() == '/' || className.back() == '/') return false;
  std::string at = root;
  size_t start = 0;
  for (;;) {
    size_t slash = className.find('/', start);
    std::string part = className.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) {
      *path = at + "/" + part + ".class";
      return true;
    }
    at += "/" + part;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) {
      if (mkdir(at.c_str(), 0755) != 0) return false;
    } else if (!S_ISDIR(st.st_mode)) {
      return false;  // a link or a file where a package folder belongs
    }
    start = slash + 1;
  }
}

// The class file written to the dump folder; the outcome as the trace prints it.
void dumpClass(const char* className, const char* bytes, size_t length) {
  std::string path;
  if (!packageFolders(dump_dir, className, &path)) {
    fprintf(out(), "unable to open \"%s/%s.class\"", dump_dir.c_str(), className);
    return;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) rename(path.c_str(), (path + "~").c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    fprintf(out(), "unable to open \"%s\"", path.c_str());
    return;
  }
  bool written = fwrite(bytes, 1, length, f) == length;
  if (fclose(f) != 0) {
    fprintf(out(), "error closing \"%s\"", path.c_str());
  } else if (!written) {
    fprintf(out(), "error writing \"%s\"", path.c_str());
  } else {
    fprintf(out(), "dumped to \"%s\"", path.c_str());
  }
}

// The class-bytes part of a trace line; the caller holds the global lock, then dbg_lock.
void classBytes(QVAPI_ClassBytes* cb, bool before, int lvl) {
  if (cb == nullptr) return;
  if (!before && cb->newData != cb->classData)
    fprintf(out(), "modified %d -> %d bytes ", cb->length, cb->newLength);
  if (!dumping && lvl < 2) return;
  const unsigned char* data = before ? cb->classData : cb->newData;
  int length = before ? cb->length : cb->newLength;
  if (data == nullptr || length <= 0) return;
  class_copy.assign(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + length);
  KB_ClassInfo* info = nullptr;
  std::string name;
  bool valid = false;
  KB_JumpEnv env;
  bool ok = KB_guard(env, [&] {
    info = new KB_ClassInfo(length, class_copy.data(), false);
    valid = info->isValid();
    KB_setJumpenv(&env);
    if (valid && info->getName() != nullptr) name = info->getName();
  });
  KB_setJumpenv(nullptr);
  delete info;
  if (!ok) {
    fprintf(out(), "KBIX failure! ");
    return;
  }
  if (!valid || name.empty()) {
    fprintf(out(), "INVALID ");
    return;
  }
  fprintf(out(), "%s ", name.c_str());
  if (dumping) dumpClass(name.c_str(), class_copy.data(), class_copy.size());
}

void details(QVAPI_Event* e, bool before, int lvl) {
  FILE* f = out();
  switch (e->type) {
    case QVAPI_EVENT_CLASSLOAD:
      fprintf(f, "%s\n", str(e->u.classLoad.cls ? e->u.classLoad.cls->name : nullptr));
      break;
    case QVAPI_EVENT_SENDSNAPSHOT:
      fprintf(f, "%s\n", str(e->u.snapshot.name));
      break;
    case QVAPI_EVENT_METHODENTERED: {
      QVAPI_Method* m = e->u.methodEntered.method;
      fprintf(f, "%s.%s%s\n", str(m && m->methodClass ? m->methodClass->name : nullptr), str(m ? m->name : nullptr),
              str(m ? m->signature : nullptr));
      break;
    }
    case QVAPI_EVENT_LINECHANGED:
      fprintf(f, "%d\n", e->u.lineChanged.line);
      break;
    case QVAPI_EVENT_GET_INSTANCELIST:
      // After dispatch the word holds the client's result, not the request.
      fprintf(f, "%d\n", before && e->u.instanceList.request ? *e->u.instanceList.request : 0);
      break;
    case QVAPI_EVENT_NEW_THREAD:
    case QVAPI_EVENT_THREAD_DEAD: {
      QVAPI_Thread* t = e->u.thread.thread;
      fprintf(f, "%lu %s (group %s, parent %s)\n", t ? static_cast<unsigned long>(t->threadId) : 0UL,
              str(t ? t->name : nullptr), str(t ? t->groupName : nullptr), str(t ? t->parentName : nullptr));
      break;
    }
    case QVAPI_EVENT_OBJECT_ALLOC: {
      QVAPI_ObjectAlloc* a = e->u.objectAlloc.alloc;
      fprintf(f, "%s ", str(a && a->objectClass ? a->objectClass->name : nullptr));
      fprintf(f, " %#x", a ? a->objectId : 0u);
      if (lvl >= 2 && a) fprintf(f, " type %d size %d", a->arrayKind, static_cast<int>(a->size));
      fputc('\n', f);
      break;
    }
    case QVAPI_EVENT_OBJECT_FREE:
      fprintf(f, "%#x\n", e->u.objectFree.objectId ? *e->u.objectFree.objectId : 0u);
      break;
    case QVAPI_EVENT_MONITOR_ENTER:
    case QVAPI_EVENT_MONITOR_ENTERED:
      fprintf(f, "%#x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->u.monitor.monitor)));
      break;
    case QVAPI_EVENT_OBJECT_MOVE: {
      QVAPI_ObjectMove* m = e->u.objectMove.move;
      if (m)
        fprintf(f, "%d:%#x -> %d:%#x\n", m->arenaId, m->objectId, m->newArenaId, m->newObjectId);
      else
        fputc('\n', f);
      break;
    }
    case QVAPI_EVENT_MONITOR_WAIT:
    case QVAPI_EVENT_MONITOR_WAITED:
      fprintf(f, "%#x %lds\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->u.monitorWait.monitor)),
              static_cast<long>(e->u.monitorWait.time));
      break;
    case QVAPI_EVENT_ADD_FILTER:
      fprintf(f, "%s %s\n", str(e->u.filter.text), str(e->u.filter.kind));
      break;
    case QVAPI_EVENT_ADD_TRIGGER:
      fprintf(f, "%s %c %c %s\n", str(e->u.trigger.text), e->u.trigger.first, e->u.trigger.second, str(nullptr));
      break;
    case QVAPI_EVENT_PROGRAMSTOPPED:
    case QVAPI_EVENT_PROGRAMSTARTED:
      fprintf(f, "%d %lu\n", e->u.program.flags, static_cast<unsigned long>(e->u.program.time));
      break;
    case QVAPI_EVENT_CLASSBYTES:
      classBytes(e->u.classBytes.bytes, before, lvl);
      fputc('\n', f);
      break;
    case QVAPI_EVENT_VM_INITIALIZED:
      if (lvl >= 2)
        fprintf(f, "vm: %d func: %#x instr: %#lx", AG_GetVM(), AG_GetQelvarFunction(),
                static_cast<unsigned long>(AG_GetInstrumentation()));
      fputc('\n', f);
      break;
    default:
      fputc('\n', f);
      break;
  }
}

void dispatch(QVAPI_Event* e, bool before) {
  int type = e->type;
  if (type < 0 || type >= QVAPI_NUM_EVENTS) return;
  int lvl = level(type, before);
  if (lvl <= 0) return;
  bool unlocked = type == QVAPI_EVENT_OBJECT_FREE || type == QVAPI_EVENT_OBJECT_MOVE || type == QVAPI_EVENT_GC_FINISH;
  // The class-file model needs the global lock; it is taken before dbg_lock, as everywhere.
  bool global = type == QVAPI_EVENT_CLASSBYTES;
  if (global) UT_LOCK(UT_GLOBAL_LOCK);
  if (!unlocked) UT_MutexLock(&dbg_lock);
  fprintf(out(), "%lu: %s %s ", static_cast<unsigned long>(UT_CurrentThread()), before ? "<" : ">", event_info[type].name);
  details(e, before, lvl);
  fflush(out());
  if (type == QVAPI_EVENT_GC_START) {
    // Kept until the trace of GC_FINISH, but only when that trace will run to release it.
    if (!gc_trace_lock && level(QVAPI_EVENT_GC_FINISH, false) > 0) {
      gc_trace_lock = true;
      UT_MutexLock(&dbg_lock);
    }
  }
  if (type == QVAPI_EVENT_GC_FINISH && gc_trace_lock) {
    gc_trace_lock = false;
    UT_MutexUnlock(&dbg_lock);
  }
  if (!unlocked) UT_MutexUnlock(&dbg_lock);
  if (global) UT_UNLOCK(UT_GLOBAL_LOCK);
}

void countEvent(int type) {
  if (!count || type < 0 || type >= QVAPI_NUM_EVENTS) return;
  UT_MutexLock(&dbg_lock);
  event_info[type].count++;
  UT_MutexUnlock(&dbg_lock);
}

void printCounts() {
  UT_MutexLock(&dbg_lock);
  fprintf(out(), "EVENT COUNT:\n");
  for (const EventInfo& i : event_info)
    if (i.count != 0) fprintf(out(), "  %s: %lu\n", i.name, i.count);
  fflush(out());
  UT_MutexUnlock(&dbg_lock);
}

bool isMethodEvent(int type) { return type == QVAPI_EVENT_METHODENTERED || type == QVAPI_EVENT_METHODEXITED; }

int pre_dispatch(QVAPI_Event* e) {
  dispatch(e, true);
  if (e->type != QVAPI_EVENT_LINECHANGED) return 1;
  // The agent hands line events to the first client only: the client's own dispatcher runs here.
  countEvent(e->type);
  int r = real_dispatch != nullptr ? real_dispatch(e) : 1;
  dispatch(e, false);
  return r;
}

int post_dispatch(QVAPI_Event* e) {
  countEvent(e->type);
  int r = 1;
  if (isMethodEvent(e->type)) {
    // Method events reach one dispatch function, this one: the client's dispatcher runs here.
    dispatch(e, true);
    if (real_dispatch != nullptr) r = real_dispatch(e);
  }
  dispatch(e, false);
  if (count && e->type == QVAPI_EVENT_PROGRAMEXITED) printCounts();
  return r;
}

}  // namespace

void debug_set_options(const char* options) {
  initTable();
  bool levelGiven = false;
  std::string selection = "ALL";
  std::vector<Token> t = tokens(options);
  for (size_t i = 0; i < t.size(); i++) {
    const Token& k = t[i];
    bool valueFollows = k.separator == '=' && i + 1 < t.size();
    if (k.upper == "COUNT") {
      count = true;
    } else if (k.upper == "FILE") {
      if (!valueFollows) {
        fprintf(stderr, "DEBUG: malformed \"file=filename\" in \"%s\"\n", options);
        continue;
      }
      const std::string& name = t[++i].text;
      FILE* f = fopen(name.c_str(), "w");
      if (f == nullptr)
        fprintf(stderr, "DEBUG: Unable to open \"%s\" for debug output\n", name.c_str());
      else
        dbg_file = f;
    } else if (k.upper == "DUMP") {
      std::string dir = valueFollows ? t[++i].text : "dump";
      if (!UT_IsDirectory(dir.c_str())) {
        fprintf(stderr, "DEBUG: dump directory \"%s\" not found\n", dir.c_str());
        dumping = false;
      } else {
        dumping = true;
        dump_dir = dir;
      }
    } else if (k.upper == "PRE" || k.upper == "POST" || k.upper == "LEVEL") {
      int n = 1;
      if (valueFollows) {
        const std::string& v = t[++i].text;
        if (!number(v, &n)) {
          fprintf(stderr, "DEBUG: invalid number for pre/post/level: \"%s\"\n", v.c_str());
          n = 1;
        }
      }
      setLevel(selection, n, k.upper == "PRE" ? 1 : k.upper == "POST" ? 2 : 3);
      levelGiven = true;
    } else {
      int n;
      if (number(k.text, &n)) {
        setLevel(selection, n, 3);
        levelGiven = true;
      } else if (!k.text.empty()) {
        selection = k.upper;
      }
    }
  }
  EventInfo& cb = event_info[QVAPI_EVENT_CLASSBYTES];
  if (dumping && cb.pre == 0 && cb.post == 0) {
    cb.post = 1;
  } else if (!levelGiven) {
    for (EventInfo& i : event_info) i.post = 1;
  }
}

void debug_register(const char* name, QVAPI_DispatchFunction dispatchFn) {
  initTable();
  char text[256];
  if (dispatchFn == nullptr) {
    snprintf(text, sizeof text, "%s pre-dispatch debug", name != nullptr ? name : "");
    pre_client_id = AG_RegisterDll(text, pre_dispatch);
    return;
  }
  real_dispatch = dispatchFn;
  snprintf(text, sizeof text, "%s post-dispatch debug", name != nullptr ? name : "");
  int post_id = AG_RegisterDll(text, post_dispatch);
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) {
    if (!AG_HasListener(e)) continue;
    if (pre_client_id >= 0 && (event_info[e].pre > 0 || e == QVAPI_EVENT_LINECHANGED))
      AG_RegisterEvent(pre_client_id, e, 1);
    if (post_id >= 0 && (event_info[e].post > 0 || count || isMethodEvent(e))) AG_RegisterEvent(post_id, e, 1);
  }
}
