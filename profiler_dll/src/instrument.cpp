// Class instrumentation. (Stub: classes pass unchanged until instrumentation lands.)
#include "instrument.h"

void ClassBytesReceived(QVAPI_ClassBytes*) {}
