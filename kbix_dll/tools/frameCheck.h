/* The independent check of what follows the code of an edited method besides branches and
 * tables of handlers and lines: the stack map frames (decoded here from the class-file format,
 * sharing no code with libkbix), the local-variable ranges and the type annotations. */
#ifndef KBIX_FRAME_CHECK_H
#define KBIX_FRAME_CHECK_H

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "classDecode.h"

namespace kbcheck {

/* A verification type: Object by class name (a view of the class file's own texts), Uninitialized
 * by the offset of its new. */
struct VType {
  uint8_t tag = 0;
  uint32_t offset = 0;
  std::string_view name;
  bool operator==(const VType& o) const {
    return tag == o.tag && (tag != 7 || name == o.name) && (tag != 8 || offset == o.offset);
  }
};

struct SFrame {
  uint32_t pc = 0;
  std::vector<VType> locals, stack;
};

/* The frames of a method's Code (present false when it has no StackMapTable). */
bool decodeFrames(const ClassFile& cf, const Member& m, const Code& c, bool& present,
                  std::vector<SFrame>& out, std::string& error);

/* How offsets as read land in the new code of an edit (false: no instruction there). */
struct EditMapping {
  std::function<bool(uint32_t, uint32_t&)> target;       // a branch to the offset
  std::function<bool(uint32_t, uint32_t&)> rangeOffset;  // a bound of a range, a handler
  std::function<bool(uint32_t, uint32_t&)> instruction;  // the instruction itself
};

/* The method of in whose Code attribute starts at attrStart, or -1. */
int32_t methodOfCode(const ClassFile& cf, size_t attrStart);

/* Checks the Code co of out against ci of in for an edit (code changed or not, handlers added):
 * frames moved as branches to them and Uninitialized types with their new instructions, a frame
 * with no locals and the caught class for every added handler (class files of version 50 on);
 * local-variable ranges mapped; type annotations dropped where the code changed. Attributes it
 * checks are listed in handled. Empty when all holds, else the first fault found. */
std::string checkCodeTables(const ClassFile& in, const Code& ci, const ClassFile& out,
                            const Code& co, const std::vector<Handler>& added, bool codeChanged,
                            const EditMapping& map);
bool isCheckedCodeTable(const std::string& name);

}  // namespace kbcheck

#endif
