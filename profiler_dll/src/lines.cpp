// Line execution and line timing. (Stub until line data lands.)
#include "cct.h"

void createLineTable(QVAPI_Method*) {}
void ChangedLine(thread_local_t*, unsigned) {}
void objectAdded(thread_local_t*) {}
