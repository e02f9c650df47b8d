// The error exit, the per-thread guards and the lists of coded messages.
#include <stdio.h>
#include <stdlib.h>

#include "kb_frame.h"

void kbForgetSignatureCaches();  // the descriptor caches may name text the caller frees now

namespace {
// The unwinding that carries an error exit to its guard. Only this unit throws and catches it.
struct ErrorExit {
  KB_JumpEnv* target;
};

thread_local KB_JumpEnv* where_go = nullptr;
thread_local bool in_isValid = false;

KB_NoDestroy<KB_LinkList> errors;
KB_NoDestroy<KB_LinkList> warnings;
FixedSizeHeap* entryHeap = nullptr;

const char* const LINE_FORMAT = "Internal qelvar error (%s) at (%s:%d) may be caused by bad input file\n";

void record(KB_LinkList& list, int32_t code, const char* message) {
  if (entryHeap == nullptr) entryHeap = new FixedSizeHeap(sizeof(KB_ErrorEntry), 10, 10);
  if (list.getCount() >= KB_MAX_ERROR_ENTRIES)
    entryHeap->putElement(list.removeTail());
  KB_ErrorEntry* e = static_cast<KB_ErrorEntry*>(entryHeap->getElement());
  e->code = code;
  e->message = message;
  list.prepend(e);
}

KB_ErrorEntry newest(const KB_LinkList& list) {
  return *static_cast<KB_ErrorEntry*>(list.getHead());
}

KB_ErrorEntry clearNewest(KB_LinkList& list) {
  KB_ErrorEntry* e = static_cast<KB_ErrorEntry*>(list.removeHead());
  KB_ErrorEntry copy = *e;
  entryHeap->putElement(e);
  return copy;
}
}  // namespace

void KB_setJumpenv(KB_JumpEnv* env) {
  where_go = env;
  in_isValid = env != nullptr;
}

KB_JumpEnv* KB_getJumpenv() { return where_go; }

bool KB_isJumpenvActive() { return in_isValid && where_go != nullptr; }

int KB_runGuarded(KB_JumpEnv* env, void (*body)(void*), void* arg) {
  // Whatever way the body ends, the registration in force before it comes back.
  struct Restore {
    KB_JumpEnv* env;
    KB_JumpEnv* savedEnv;
    bool savedActive;
    bool wasArmed;
    ~Restore() {
      env->armed = wasArmed;
      where_go = savedEnv;
      in_isValid = savedActive;
    }
  } restore{env, where_go, in_isValid, env->armed};
  env->armed = true;
  KB_setJumpenv(env);
  try {
    body(arg);
  } catch (const ErrorExit& e) {
    if (e.target != env) throw;  // for a guard further out on this thread
    return 1;
  }
  return 0;
}

void KB_error_detected() {
  kbForgetSignatureCaches();
  if (in_isValid && where_go != nullptr && where_go->isArmed()) throw ErrorExit{where_go};
  fprintf(stderr, LINE_FORMAT, "0", __FILE__, __LINE__);
  fflush(stderr);
  exit(1);
}

void KB_assertFailed(const char* text, const char* file, int line) {
  fprintf(stderr, LINE_FORMAT, text, file, line);
  KB_error_detected();
}

void kbReleaseErrorLists() {
  while (!errors.value.isEmpty()) clearNewest(errors.value);
  while (!warnings.value.isEmpty()) clearNewest(warnings.value);
  errors.value.finalize();
  warnings.value.finalize();
  kbDestroyHeap(entryHeap);
}

void SignalError(int32_t code, const char* message) {
  KB_CHECK(code < 0, "err < 0");
  record(errors.value, code, message);
}

void SignalWarning(int32_t code, const char* message) {
  KB_CHECK(code > 0, "warnno > 0");
  record(warnings.value, code, message);
}

bool HasError() { return !errors.value.isEmpty(); }

bool HasWarning() { return !warnings.value.isEmpty(); }

KB_ErrorEntry KB_GetLastError() {
  KB_CHECK(HasError(), "HasError()");
  return newest(errors.value);
}

KB_ErrorEntry KB_GetLastWarning() {
  KB_CHECK(HasWarning(), "HasWarning()");
  return newest(warnings.value);
}

KB_ErrorEntry KB_ClearLastError() {
  KB_CHECK(HasError(), "HasError()");
  return clearNewest(errors.value);
}

KB_ErrorEntry KB_ClearLastWarning() {
  KB_CHECK(HasWarning(), "HasWarning()");
  return clearNewest(warnings.value);
}

KB_Enumeration* KB_GetError() { return errors.value.getEnumeration(); }

KB_Enumeration* KB_GetWarning() { return warnings.value.getEnumeration(); }
