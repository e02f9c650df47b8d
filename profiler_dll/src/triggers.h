// Method triggers: actions run when a method is entered or left.
#ifndef QV_TRIGGERS_H
#define QV_TRIGGERS_H

#include "qvapi.h"

enum { TRIGGER_ENTRY = 1, TRIGGER_EXIT = 2 };

// Actions (0 is the suspend trigger, which makes no trigger).
enum {
  TRIGGER_PAUSE_PERFORMANCE = 1,
  TRIGGER_RESUME_PERFORMANCE,
  TRIGGER_PAUSE_HEAP,
  TRIGGER_RESUME_HEAP,
  TRIGGER_CLEAR_PERFORMANCE,
  TRIGGER_CLEAR_HEAP,
  TRIGGER_PERFORMANCE_SNAPSHOT,
  TRIGGER_HEAP_SNAPSHOT,
  TRIGGER_EXIT_PROGRAM,
  TRIGGER_SUSPEND_PROGRAM,
  TRIGGER_SET_CHECKPOINT,
  TRIGGER_CLEAR_CHECKPOINT
};

// One trigger; the method's own list holds copies, in the order of the global list.
struct trigger_t {
  int event;
  int action;
  const char* parameter;  // owned copy, or NULL
  trigger_t* next;
};

void initTriggers();
int addTriggers(char** texts, int n);
int addTrigger(const char* pattern, int event, int action, const char* parameter);
int getTriggerEvent(char* name);
int getTriggerAction(char* name);
// The method's trigger list (trigger_t*), built from the triggers that match it now.
void* createTriggers(QVAPI_Method* method);
void executeTriggers(QVAPI_Method* method, int event);
int invokeAction(int action, const char* parameter);

#endif
