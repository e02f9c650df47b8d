// The -qv_debug event tracer.
#ifndef QV_DEBUG_H
#define QV_DEBUG_H

#include "qvapi.h"

void debug_set_options(const char* options);
void debug_register(const char* name, QVAPI_DispatchFunction dispatch);

#endif
