/* Files along search paths, processes, libraries, memory, text and diagnostics. */
#ifndef UT_PROCESS_H
#define UT_PROCESS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UT_ComputerInfo {
  char* host_name;
  char* machine;
  char* system_name;
  int os_major_version;
  uint64_t clock_rate; /* Hz; a 32-bit file field takes it clamped to 0xFFFFFFFF */
  char* locale;
  int supported_timings;
} UT_ComputerInfo;

/* Files and paths. UT_FindFile and UT_FindExePath answer in one buffer per thread that the next
   call of either overwrites; UT_FindExeHome and UT_GetJava2Path answer new copies. */
char* UT_FindFile(const char* variable, const char* name);
char* UT_FindExePath(const char* variable, const char* name);
char* UT_FindExeHome(const char* program, const char* directory);
/* S_IFREG, S_IFDIR or S_IXUSR for an existing path of that kind, else 0. */
int UT_IsFile(const char* path);
int UT_IsDirectory(const char* path);
int UT_IsExecutable(const char* path);
char* UT_GetJava2Path(void);

/* Runs argv[0] (searched along PATH when it has no '/') in a child and waits for it. Non-zero
   when a child ran; *status is its exit status, 128 + the signal that ended it, or 255 when the
   program could not be run. */
int UT_Spawn(char* const argv[], int* status);
void* UT_LoadLibrary(const char* name);
void UT_UnloadLibrary(void* handle);
void* UT_GetFunction(void* handle, const char* name);

void* UT_malloc(size_t size);
void UT_free(void* p);
void* UT_realloc(void* p, size_t size);

char* UT_strAlloc(const char* text, const char* file, int line);
char* UT_strrstr(const char* text, const char* part);
int UT_EndsWith(const char* text, const char* end);
int UT_printf(const char* format, ...);
int UT_vprintf(const char* format, va_list arguments);
void UT_GetComputerInfo(UT_ComputerInfo* info);
void UT_SetDebug(int flag);

/* Diagnostics on standard error: "%s::%d %s\n". Neither exits. */
void UT_Fatal(const char* file, int line, const char* text);
void UT_FatalParam(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Prints the out-of-memory message and exits with status 1. */
void MallocFailed(const char* file, int line) __attribute__((noreturn));

/* The last error text left by a failing file, thread or library function. */
char* UT_ErrorMessage(void);

#ifdef __cplusplus
}
#endif

#endif
