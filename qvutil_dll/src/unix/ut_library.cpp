// Loading shared libraries and finding their functions.
#include <dlfcn.h>

#include <string>

#include "qvutil.h"
#include "ut_internal.h"

extern "C" {

void* UT_LoadLibrary(const char* name) {
  if (!name || !*name) {
    ut_set_error("Loading of library without a name failed");
    return nullptr;
  }
  std::string file = std::string("lib") + name + ".so";
  void* handle = dlopen(file.c_str(), RTLD_LAZY);
  if (!handle) {
    const char* reason = dlerror();
    ut_set_error("Loading of library %s failed::%s", file.c_str(), reason ? reason : "unknown reason");
  }
  return handle;
}

void UT_UnloadLibrary(void* handle) {
  if (handle) dlclose(handle);
}

void* UT_GetFunction(void* handle, const char* name) {
  // A null handle would search every loaded object (RTLD_DEFAULT), never what a caller wants.
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

}  // extern "C"
