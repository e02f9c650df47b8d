// A client library for the start-up tests: prints the options it is given and the events it gets.
// Built as libprofiler.so and libcoverage.so; with QV_NO_ENTRY it lacks Qelvar_Initialize.
#include <cstdio>

#include "qvapi.h"

#ifndef QV_CLIENT_NAME
#define QV_CLIENT_NAME "client"
#endif

namespace {
int dispatch(QVAPI_Event* e) {
  if (e->type == QVAPI_EVENT_SENDSNAPSHOT)
    printf("client %s: event %d name=%s\n", QV_CLIENT_NAME, e->type, e->u.snapshot.name);
  return 1;
}
}  // namespace

#ifndef QV_NO_ENTRY
extern "C" __attribute__((visibility("default"))) int Qelvar_Initialize(char** options) {
  printf("client %s: initialize bits=0x%03x\n", QV_CLIENT_NAME, AG_GetInstrumentation());
  for (char** o = options; *o; o++) printf("client %s: option [%s]\n", QV_CLIENT_NAME, *o);
  int id = AG_RegisterDll(QV_CLIENT_NAME, dispatch);
  AG_RegisterEvent(id, QVAPI_EVENT_SENDSNAPSHOT, 1);
  return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int Qelvar_Init(char**) { return dispatch(nullptr); }
#endif
