// The client's class instrumentation run on class files as the VM would offer them, and an
// independent check of what it wrote (the check tool's decoder, expectations from the class-file
// format alone).
#ifndef QV_INSTR_CHECK_H
#define QV_INSTR_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qvapi.h"

namespace instrcheck {

extern const char* const AGENT_CLASS;

enum Form {
  LINES_ONLY,  // method events from the VM: line calls only
  FULL         // method events from the bytecode: entry, exit, handler and line calls
};

// Sets up the agent's service table (instrumentation class AGENT_CLASS) and the client's bits
// for a form; lines at every line start (filter letter L on).
void setUp(Form form, bool vmInitialized = true);

struct Result {
  bool changed = false;  // new bytes were handed back
  std::vector<uint8_t> bytes;
  QVAPI_PerClassData* perClass = nullptr;  // owned by the caller (freePerClassData)
};

// ClassBytesReceived over a copy of the bytes, with the agent's flag for a line record.
Result instrument(const std::vector<uint8_t>& in, bool wantRecord = true);

struct Counts {
  uint32_t methods = 0;     // methods with code checked
  uint32_t entries = 0;     // given entry and exit calls
  uint32_t lineCalls = 0;   // line calls placed
  uint32_t tooLarge = 0;    // left without calls (or without line calls) for their size
  uint32_t unwalked = 0;    // constructors without entry and exit: init call not found
};

// Checks out, written by instrument from in in the given form. Empty when everything holds,
// else the first fault.
std::string check(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out, Form form,
                  Counts& counts);

}  // namespace instrcheck

#endif
