// Method triggers: actions run when a method is entered or left.
#ifndef QV_TRIGGERS_H
#define QV_TRIGGERS_H

#include "qvapi.h"

enum { TRIGGER_ENTRY = 0, TRIGGER_EXIT = 1 };

void initTriggers();
int addTriggers(char** texts, int n);
int addTrigger(const char* pattern, int event, int action, const char* parameter);
int getTriggerEvent(char* name);
int getTriggerAction(char* name);
void* createTriggers(QVAPI_Method* method);
void executeTriggers(QVAPI_Method* method, int event);
int invokeAction(int action, const char* parameter);

#endif
