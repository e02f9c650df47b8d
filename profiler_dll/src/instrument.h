// Class instrumentation: every class the VM defines after its initialisation passes through here.
#ifndef QV_INSTRUMENT_H
#define QV_INSTRUMENT_H

#include "qvapi.h"

class KB_ClassInfo;
class KB_Instruction;
class KB_MethodInfo;

void ClassBytesReceived(QVAPI_ClassBytes* record);

// Set to 1 by the client's dispatch under the global lock once the VM has initialised; while it
// is 0 every inserted call is guarded by the instrumentation class's `profile`.
extern int profile_value_set;

// The two passes and the line record (all inside the global lock, under an armed guard).
void modifyClass(KB_ClassInfo* classInfo);
void modifyClassAgain(KB_ClassInfo* classInfo);
QVAPI_PerClassData* storeLineInfo(KB_ClassInfo* classInfo);
void setLineInfoFromKBIX(QVAPI_PerMethodData* entry, KB_MethodInfo& method);
// Frees a line record that no agent took over.
void freePerClassData(QVAPI_PerClassData* record);

int isHiddenfn(bool useHiddenList, int accessFlags, const char* className, const char* methodName);
int createGetObjectProfileInst(KB_ClassInfo& classInfo, KB_Instruction& instruction);

// The class that carries the agent's natives and `profile`.
const char* instrumentationClassName();

// The natives of the instrumentation class, in the order the agent registers them.
struct KBIX_InterfaceName {
  const char* name;
  const char* descriptor;
};
extern const KBIX_InterfaceName KBIX_InterfaceNames[9];

// Marker appended to the name of a wrapped native.
#define QV_NATIVE_MARKER "QV58R7TNWX"

#endif
