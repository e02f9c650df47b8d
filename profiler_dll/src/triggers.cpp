// Triggers. (Stub: frame in progress.)
#include "triggers.h"

// Holds placeholder bodies: both add functions return 1, both name look-ups -1, createTriggers
// null, and nothing is stored or run.
void initTriggers() {}
int addTriggers(char**, int) { return 1; }
int addTrigger(const char*, int, int, const char*) { return 1; }
int getTriggerEvent(char*) { return -1; }
int getTriggerAction(char*) { return -1; }
void* createTriggers(QVAPI_Method*) { return nullptr; }
void executeTriggers(QVAPI_Method*, int) {}
int invokeAction(int, const char*) { return 0; }
