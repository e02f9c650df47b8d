// The -qv_debug tracer. (Stub: frame in progress.)
#include "debug.h"

void debug_set_options(const char*) {}
void debug_register(const char*, QVAPI_DispatchFunction) {}
