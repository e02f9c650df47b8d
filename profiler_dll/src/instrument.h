// Class instrumentation: every class the VM defines after its initialisation passes through here.
#ifndef QV_INSTRUMENT_H
#define QV_INSTRUMENT_H

#include "qvapi.h"

void ClassBytesReceived(QVAPI_ClassBytes* record);

#endif
