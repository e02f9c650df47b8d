/* The bytecode library's error exit, its guards and its lists of coded messages.
 *
 * A failed check leaves the running operation through KB_error_detected. The exit unwinds (by a
 * C++ exception private to the library) to the guard of the calling thread: a KB_JumpEnv armed by
 * KB_runGuarded (or KB_guard) and registered with KB_setJumpenv. Without an armed, registered
 * guard on the thread the exit prints its line and ends the process with status 1. */
#ifndef KB_ERROR_H
#define KB_ERROR_H

#include <stdint.h>

#include <type_traits>

class KB_Enumeration;

/* A guard on the caller's stack. Only KB_runGuarded arms it; it stays armed while its body runs. */
class KB_JumpEnv {
 public:
  constexpr KB_JumpEnv() : armed(false) {}
  KB_JumpEnv(const KB_JumpEnv&) = delete;
  KB_JumpEnv& operator=(const KB_JumpEnv&) = delete;
  bool isArmed() const { return armed; }

 private:
  friend int KB_runGuarded(KB_JumpEnv* env, void (*body)(void*), void* arg);
  bool armed;
};

/* Registers env for the calling thread (null: none). A guard's body registers its env again after
 * an operation that registers its own (KB_ClassInfo::isValid does). */
void KB_setJumpenv(KB_JumpEnv* env);
/* The registered guard of the calling thread, or null. */
KB_JumpEnv* KB_getJumpenv();
/* True while a guard is registered on the calling thread. */
bool KB_isJumpenvActive();

/* Arms env, registers it and runs body(arg). Returns 0 when the body returned, 1 when the error
 * exit was taken inside it. Afterwards the registration in force before the call is restored. */
int KB_runGuarded(KB_JumpEnv* env, void (*body)(void*), void* arg);

/* The same for any callable: true when it ran to its end, false when the error exit was taken. */
template <class F>
bool KB_guard(KB_JumpEnv& env, F&& body) {
  return KB_runGuarded(
             &env, [](void* p) { (*static_cast<typename std::remove_reference<F>::type*>(p))(); },
             const_cast<void*>(static_cast<const void*>(&body))) == 0;
}

/* The error exit: unwinds to the thread's guard, or prints its line and exits with status 1. */
[[noreturn]] void KB_error_detected();
/* Prints the assertion line for a failed check, then takes the error exit. */
[[noreturn]] void KB_assertFailed(const char* text, const char* file, int line);

/* A check with the expression text the line prints (the text names the check, not the code). */
#define KB_CHECK(cond, text)                                          \
  do {                                                                \
    if (__builtin_expect(!(cond), 0)) KB_assertFailed(text, __FILE__, __LINE__); \
  } while (0)
/* A check that fails without a line. */
#define KB_REQUIRE(cond)                                     \
  do {                                                       \
    if (__builtin_expect(!(cond), 0)) KB_error_detected();   \
  } while (0)

/* Coded messages of operations that refuse a request. code < 0: error, code > 0: warning. */
struct KB_ErrorEntry {
  int32_t code;
  const char* message; /* not owned: the library passes constant texts only */
};

/* The lists keep the newest entries; past this many the oldest one is dropped. */
const uint32_t KB_MAX_ERROR_ENTRIES = 64;

void SignalError(int32_t code, const char* message);
void SignalWarning(int32_t code, const char* message);
bool HasError();
bool HasWarning();
KB_ErrorEntry KB_GetLastError();
KB_ErrorEntry KB_GetLastWarning();
KB_ErrorEntry KB_ClearLastError();
KB_ErrorEntry KB_ClearLastWarning();
/* Enumerations over the lists, newest first; they belong to the list. */
KB_Enumeration* KB_GetError();
KB_Enumeration* KB_GetWarning();

#endif
