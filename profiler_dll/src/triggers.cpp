// Triggers: controller actions tied to the entry or exit of the methods a pattern names. The
// global list is changed at start-up and under the global lock; each method copies the triggers
// that match it at its first call.
#include "triggers.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cct.h"
#include "filters.h"
#include "qv_controller.h"
#include "qvutil.h"

namespace {

filter_entry* trigger_list = nullptr;

struct Name {
  const char* text;
  int code;
};
const Name kEvents[] = {{"E", TRIGGER_ENTRY},  {"ME", TRIGGER_ENTRY}, {"Method Entry", TRIGGER_ENTRY},
                        {"X", TRIGGER_EXIT},   {"MX", TRIGGER_EXIT},  {"Method Exit", TRIGGER_EXIT}};
const Name kActions[] = {
    {"P", 1},   {"PP", 1}, {"Pause Performance", 1},
    {"R", 2},   {"RP", 2}, {"Resume Performance", 2},
    {"PH", 3},  {"Pause Heap", 3},
    {"RH", 4},  {"Resume Heap", 4},
    {"C", 5},   {"CP", 5}, {"Clear Performance", 5},
    {"CH", 6},  {"Clear Heap", 6},
    {"SP", 7},  {"Performance Snapshot", 7},
    {"SH", 8},  {"Heap Snapshot", 8},
    {"X", 9},   {"EX", 9}, {"Exit Program", 9},
    {"US", 10}, {"Unsupported Suspend Program", 10},
    {"SC", 11}, {"Set Checkpoint", 11},
    {"CC", 12}, {"Clear Checkpoint", 12},
    {"SU", 0},  {"Suspend Program", 0}};

int lookup(const Name* table, size_t n, const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  if (name[1] == '\0') {
    char one[2] = {static_cast<char>(toupper(static_cast<unsigned char>(name[0]))), '\0'};
    for (size_t i = 0; i < n; i++)
      if (strcmp(table[i].text, one) == 0) return table[i].code;
    return -1;
  }
  for (size_t i = 0; i < n; i++)
    if (UT_strcasecmp(table[i].text, name) == 0) return table[i].code;
  return -1;
}

void suspendWarning() { fprintf(stderr, "WARNING: Suspend Program trigger no longer supported; ignored\n"); }

// Snapshot names become file names in the snapshot folder: they must not leave it.
bool safeFileName(int action, const char* parameter) {
  if (parameter == nullptr) return true;
  if (action != TRIGGER_PERFORMANCE_SNAPSHOT && action != TRIGGER_HEAP_SNAPSHOT) return true;
  if (strchr(parameter, '/') == nullptr && strstr(parameter, "..") == nullptr) return true;
  fprintf(stderr, "Invalid trigger snapshot name '%s': it must not contain '/' or \"..\"\n", parameter);
  return false;
}

// The fields of a trigger text, split at single colons (a "::" belongs to the pattern); the
// fourth field is the rest of the text.
std::vector<std::string> fields(const char* text) {
  std::vector<std::string> out;
  std::string t = text, current;
  for (size_t i = 0; i < t.size(); i++) {
    if (out.size() == 3) {
      current = t.substr(i);
      break;
    }
    if (t[i] == ':' && i + 1 < t.size() && t[i + 1] == ':') {
      current += "::";
      i++;
    } else if (t[i] == ':') {
      out.push_back(current);
      current.clear();
    } else {
      current += t[i];
    }
  }
  out.push_back(current);
  return out;
}

}  // namespace

void initTriggers() {}

int getTriggerEvent(char* name) { return lookup(kEvents, sizeof kEvents / sizeof kEvents[0], name); }
int getTriggerAction(char* name) { return lookup(kActions, sizeof kActions / sizeof kActions[0], name); }

int addTrigger(const char* pattern, int event, int action, const char* parameter) {
  if (action == 0) {
    suspendWarning();
    return 1;
  }
  if (pattern == nullptr || *pattern == '\0') return 0;
  if (event < TRIGGER_ENTRY || event > TRIGGER_EXIT || action < 1 || action > 12) return 0;
  if (!safeFileName(action, parameter)) return 0;
  // The texts are copied: a request's payload is gone after its dispatch.
  trigger_t* t = new trigger_t{event, action, parameter != nullptr ? strdup(parameter) : nullptr, nullptr};
  filter_entry* e = new filter_entry(pattern, reinterpret_cast<long>(t));
  e->next = trigger_list;
  trigger_list = e;
  return 1;
}

int addTriggers(char** texts, int n) {
  if (texts == nullptr) return 0;
  for (int i = 0; i < n; i++) {
    if (texts[i] == nullptr) return 0;
    std::vector<std::string> f = fields(texts[i]);
    if (f.size() < 3 || f[0].empty() || f[1].empty() || f[2].empty()) return 0;
    int event = getTriggerEvent(&f[1][0]);
    int action = getTriggerAction(&f[2][0]);
    if (action == 0) {
      suspendWarning();
      continue;
    }
    if (event < 0 || action < 0) return 0;
    if (!addTrigger(f[0].c_str(), event, action, f.size() > 3 && !f[3].empty() ? f[3].c_str() : nullptr)) return 0;
  }
  return 1;
}

void* createTriggers(QVAPI_Method* method) {
  if (method == nullptr) return nullptr;
  const char* className = method->methodClass != nullptr ? method->methodClass->name : nullptr;
  std::string name = makeMethodName(className, method->name);
  trigger_t* head = nullptr;
  trigger_t** tail = &head;
  for (filter_entry* e = trigger_list; e != nullptr; e = e->next) {
    if (!e->match(name.c_str())) continue;
    const trigger_t* t = reinterpret_cast<const trigger_t*>(e->value);
    *tail = new trigger_t{t->event, t->action, t->parameter, nullptr};
    tail = &(*tail)->next;
  }
  return head;
}

void executeTriggers(QVAPI_Method* method, int event) {
  if (method == nullptr || method->clientData == nullptr) return;
  const MethodInfo* info = static_cast<const MethodInfo*>(method->clientData);
  for (const trigger_t* t = static_cast<const trigger_t*>(info->triggers); t != nullptr; t = t->next)
    if (t->event == event) invokeAction(t->action, t->parameter);
}

int invokeAction(int action, const char* parameter) {
  switch (action) {
    case TRIGGER_PAUSE_PERFORMANCE: return CO_PauseDataReqHandler();
    case TRIGGER_RESUME_PERFORMANCE: return CO_RecordDataReqHandler();
    case TRIGGER_PAUSE_HEAP: return CO_PauseHeapDataReqHandler();
    case TRIGGER_RESUME_HEAP: return CO_RecordHeapDataReqHandler();
    case TRIGGER_CLEAR_PERFORMANCE: return CO_ClearDataReqHandler();
    case TRIGGER_CLEAR_HEAP: return CO_ClearHeapDataReqHandler();
    case TRIGGER_PERFORMANCE_SNAPSHOT: return CO_SnapshotReqHandler(parameter);
    case TRIGGER_HEAP_SNAPSHOT: return CO_HeapSnapshotReqHandler(parameter);
    case TRIGGER_EXIT_PROGRAM:
      CO_ProgramExitBreakpoint(1);
      // Inside a JNI frame the VM's exit handlers must not run: flush what was written, then go.
      fflush(nullptr);
      _exit(0);
    case TRIGGER_SUSPEND_PROGRAM: return CO_ApplicationSuspendReqHandler(1);
    case TRIGGER_SET_CHECKPOINT: return CO_HeapSetCheckpoint();
    case TRIGGER_CLEAR_CHECKPOINT: return CO_HeapClearCheckpoint();
    default:
      fprintf(stderr, "Unknown trigger action %d\n", action);
      return 0;
  }
}
