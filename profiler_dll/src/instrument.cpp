// Class instrumentation: the class bytes the VM offers, rewritten in two passes over the
// bytecode library's model and handed back in memory from the VM's allocator.
#include "instrument.h"

#include <stdlib.h>

#include "client.h"
#include "instr_internal.h"
#include "ut_thread.h"

void ClassBytesReceived(QVAPI_ClassBytes* record) {
  if (record == nullptr || record->classData == nullptr || record->length <= 0) return;
  // The library's pools, its guard registration and the templates are shared by every thread.
  UT_LOCK(UT_GLOBAL_LOCK);
  KB_ClassInfo* first =
      new KB_ClassInfo(record->length, reinterpret_cast<const char*>(record->classData), false);
  if (!first->isValid()) {
    delete first;
    UT_UNLOCK(UT_GLOBAL_LOCK);
    return;
  }
  KB_ClassInfo* second = nullptr;
  char* middle = nullptr;
  QVAPI_PerClassData* lines = nullptr;
  KB_JumpEnv env;
  bool ok = KB_guard(env, [&] {
    modifyClass(first);
    if ((record->flags & 1) && (howInstrumenting & INSTR_LINE_RECORD)) lines = storeLineInfo(first);

    uint32_t length = first->getWriteLength();
    middle = static_cast<char*>(calloc(length, 1));
    KB_CHECK(middle != nullptr, "buffer != NULL");
    first->write(length, middle);
    delete first;
    first = nullptr;

    second = new KB_ClassInfo(int32_t(length), middle, false);
    modifyClassAgain(second);
    uint32_t finalLength = second->getWriteLength();
    char* out = record->allocate != nullptr ? static_cast<char*>(record->allocate(finalLength)) : nullptr;
    KB_CHECK(out != nullptr, "buffer != NULL");
    second->write(finalLength, out);
    // The second model refers to the intermediate buffer: it goes first.
    delete second;
    second = nullptr;
    free(middle);
    middle = nullptr;
    record->newData = reinterpret_cast<unsigned char*>(out);
    record->newLength = int32_t(finalLength);
  });
  if (ok) {
    record->perClass = lines;
  } else {
    delete second;
    delete first;
    free(middle);
    // The class is defined as it came: line data for it would report its lines as never run.
    freePerClassData(lines);
  }
  treatedMethods().clear();
  KB_setJumpenv(nullptr);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}
