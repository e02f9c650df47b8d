// Stack map frames: decoding, moving and encoding; the walk to the call initialising this; the
// mapping of local-variable ranges.
#include <stdlib.h>
#include <string.h>

#include "kb_constantpool.h"
#include "kb_opcode.h"
#include "kb_stackmap.h"
#include "ut_process.h"

namespace {
// Frame types of the class-file format.
const uint8_t SAME_LIMIT = 64;               // 0-63: same_frame
const uint8_t SAME_LOCALS_1_LIMIT = 128;     // 64-127: same_locals_1_stack_item_frame
const uint8_t SAME_LOCALS_1_EXTENDED = 247;
const uint8_t CHOP_FIRST = 248;              // 248-250: chop_frame
const uint8_t SAME_EXTENDED = 251;
const uint8_t APPEND_LAST = 254;             // 252-254: append_frame
const uint8_t FULL_FRAME = 255;

template <class T>
T* grow(T* p, uint32_t& capacity, uint64_t needed) {
  if (needed <= capacity) return p;
  KB_REQUIRE(needed <= 0x40000000u);
  uint64_t n = capacity < 16 ? 16 : capacity;
  while (n < needed) n *= 2;
  T* q = static_cast<T*>(realloc(p, size_t(n) * sizeof(T)));
  if (q == nullptr) MallocFailed(__FILE__, __LINE__);
  capacity = uint32_t(n);
  return q;
}

// End of the field type at text[p], 0 when there is none.
uint32_t fieldTypeEnd(const char* text, uint32_t p) {
  uint32_t q = p;
  while (text[q] == '[') q++;
  char c = text[q];
  if (c == 'L') {
    const char* semi = strchr(text + q, ';');
    if (semi == nullptr || semi == text + q + 1) return 0;
    return uint32_t(semi - text) + 1;
  }
  if (c != '\0' && strchr("BCDFIJSZ", c) != nullptr) return q + 1;
  return 0;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

KB_StackMapFrames::KB_StackMapFrames()
    : frames(nullptr), frameCount(0), frameCapacity(0), decodedCount(0), types(nullptr),
      typeCount(0), typeCapacity(0), initial(), decoded(false), descriptor(nullptr),
      argumentClass(), argumentCount(0), order(nullptr), orderCapacity(0), inPlace(false),
      body(nullptr), bodyLength(0), bodyCount(0), bodyTypes(0), lastFirst(0), lastLocals(0) {}

KB_StackMapFrames::~KB_StackMapFrames() {
  free(frames);
  free(types);
  free(order);
}

void KB_StackMapFrames::clear() {
  frameCount = decodedCount = typeCount = 0;
  initial = Frame();
  decoded = false;
  descriptor = nullptr;
  argumentCount = 0;
  inPlace = false;
}

void KB_StackMapFrames::reserveTypes(uint64_t more) {
  types = grow(types, typeCapacity, uint64_t(typeCount) + more);
}

void KB_StackMapFrames::reserveFrames(uint64_t more) {
  frames = grow(frames, frameCapacity, uint64_t(frameCount) + more);
}

void KB_StackMapFrames::setMethod(const KB_MethodFrameInfo& info) {
  clear();
  const char* d = info.descriptor;
  KB_REQUIRE(d != nullptr && d[0] == '(');
  descriptor = d;
  reserveTypes(1);
  initial.first = 0;
  if (!info.isStatic) {
    types[typeCount++] = info.isConstructor && !info.thisInitialized
                             ? kbType(VT_UNINITIALIZED_THIS)
                             : kbType(VT_OBJECT, info.thisClass);
  }
  uint32_t p = 1;
  while (d[p] != ')') {
    uint32_t end = fieldTypeEnd(d, p);
    KB_REQUIRE(end != 0);
    KB_VerificationType t;
    switch (d[p]) {
      case 'J': t = kbType(VT_LONG); break;
      case 'D': t = kbType(VT_DOUBLE); break;
      case 'F': t = kbType(VT_FLOAT); break;
      case 'L':
      case '[':
        KB_REQUIRE(argumentCount < MAX_ARGUMENTS);
        argumentClass[argumentCount] = 0;
        t = kbType(VT_ARGUMENT, uint16_t(p));
        argumentCount++;
        break;
      default: t = kbType(VT_INTEGER); break;
    }
    reserveTypes(1);
    KB_REQUIRE(typeCount < 65535);
    types[typeCount++] = t;
    p = end;
  }
  initial.numLocals = uint16_t(typeCount);
  initial.numStack = 0;
  initial.anchor = AT_TARGET;
  decoded = true;  // a method without a table has no frames but the first
}

KB_VerificationType KB_StackMapFrames::readType(ByteCodeIStream& in, const KB_MethodFrameInfo& info) {
  uint8_t tag = in.getu1byte();
  if (tag < VT_OBJECT) return kbType(tag);
  KB_REQUIRE(tag <= VT_UNINITIALIZED);
  uint16_t value = in.getu2bytes();
  if (tag == VT_OBJECT) {
    KB_REQUIRE(value != 0);
    if (info.pool != nullptr &&
        (value >= info.poolSize || (*info.pool)[value].getTag() != CONSTANT_Class)) {
      SignalError(-1, "A frame names a class by an index outside the constant pool or not of a "
                      "ConstantClass entry");
      KB_error_detected();
    }
  } else {
    KB_REQUIRE(value < info.codeLength);
  }
  return kbType(tag, value);
}

void KB_StackMapFrames::decode(const uint8_t* body, uint32_t length, const KB_MethodFrameInfo& info) {
  setMethod(info);
  decoded = false;
  KB_REQUIRE(length <= 0x7FFFFFFFu);
  ByteCodeIStream in(int32_t(length), reinterpret_cast<const char*>(body));
  uint16_t count = in.getu2bytes();
  reserveFrames(count);
  uint32_t prevFirst = initial.first, prevLocals = initial.numLocals;
  int64_t prevPc = -1;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t type = in.getu1byte();
    uint32_t delta, keep = prevLocals, append = 0, stack = 0;
    bool full = false;
    if (type < SAME_LIMIT) {
      delta = type;
    } else if (type < SAME_LOCALS_1_LIMIT) {
      delta = type - SAME_LIMIT;
      stack = 1;
    } else {
      KB_REQUIRE(type >= SAME_LOCALS_1_EXTENDED);
      delta = in.getu2bytes();
      if (type == SAME_LOCALS_1_EXTENDED) {
        stack = 1;
      } else if (type < SAME_EXTENDED) {
        uint32_t chop = SAME_EXTENDED - type;
        KB_REQUIRE(chop <= prevLocals);
        keep = prevLocals - chop;
      } else if (type <= APPEND_LAST) {
        append = type - SAME_EXTENDED;
      } else {
        full = true;
      }
    }
    Frame& f = frames[frameCount];
    int64_t pc = prevPc + delta + 1;
    KB_REQUIRE(pc < int64_t(info.codeLength));
    f.pc = uint32_t(pc);
    f.placed = nullptr;
    f.anchor = AT_TARGET;
    if (full) {
      uint16_t nl = in.getu2bytes();
      reserveTypes(nl);
      f.first = typeCount;
      for (uint32_t k = 0; k < nl; k++) types[typeCount++] = readType(in, info);
      uint16_t ns = in.getu2bytes();
      reserveTypes(ns);
      for (uint32_t k = 0; k < ns; k++) types[typeCount++] = readType(in, info);
      f.numLocals = nl;
      f.numStack = ns;
    } else {
      KB_REQUIRE(keep + append <= 65535);
      reserveTypes(uint64_t(keep) + append + stack);
      f.first = typeCount;
      memmove(types + typeCount, types + prevFirst, keep * sizeof(KB_VerificationType));
      typeCount += keep;
      for (uint32_t k = 0; k < append; k++) types[typeCount++] = readType(in, info);
      for (uint32_t k = 0; k < stack; k++) types[typeCount++] = readType(in, info);
      f.numLocals = uint16_t(keep + append);
      f.numStack = uint16_t(stack);
    }
    prevFirst = f.first;
    prevLocals = f.numLocals;
    prevPc = pc;
    frameCount++;
  }
  KB_REQUIRE(in.atEnd());
  decodedCount = frameCount;
  decoded = true;
}

int32_t KB_StackMapFrames::findDecoded(uint32_t pc) const {
  int32_t low = 0, high = int32_t(decodedCount) - 1;
  while (low <= high) {
    int32_t mid = low + (high - low) / 2;
    uint32_t m = frames[mid].pc;
    if (m == pc) return mid;
    if (m < pc)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return -1;
}

void KB_StackMapFrames::resolveArguments(KB_ConstantPool& pool) {
  if (descriptor == nullptr) return;
  uint32_t n = 0;
  for (uint32_t k = 0; k < initial.numLocals; k++) {
    KB_VerificationType t = types[initial.first + k];
    if (kbTypeTag(t) != VT_ARGUMENT) continue;
    if (argumentClass[n] == 0) {
      uint32_t p = kbTypeValue(t);
      uint32_t end = fieldTypeEnd(descriptor, p);
      KB_REQUIRE(end != 0);
      // An array is named by its descriptor, a class by the text between L and ;.
      uint32_t start = descriptor[p] == 'L' ? p + 1 : p;
      uint32_t stop = descriptor[p] == 'L' ? end - 1 : end;
      argumentClass[n] = pool.getConstantClass(descriptor + start, stop - start);
    }
    n++;
  }
}

uint32_t KB_StackMapFrames::addFrame(Anchor anchor, uint32_t pc, const void* placed,
                                     const KB_VerificationType* locals, uint32_t numLocals,
                                     const KB_VerificationType* stack, uint32_t numStack,
                                     KB_ConstantPool& pool) {
  KB_REQUIRE(numLocals <= 65535 && numStack <= 65535);
  // A scanned table's frames count as the decoded ones would.
  uint32_t ahead = inPlace ? bodyCount : 0;
  KB_REQUIRE(ahead + frameCount < 65535);
  if (inPlace) {
    uint64_t held = initial.numLocals + bodyTypes + (typeCount - lastFirst - lastLocals);
    KB_REQUIRE(held + numLocals + numStack <= 0x40000000u);
  }
  resolveArguments(pool);
  reserveFrames(1);
  reserveTypes(uint64_t(numLocals) + numStack);
  Frame& f = frames[frameCount];
  f.pc = pc;
  f.placed = placed;
  f.anchor = anchor;
  f.first = typeCount;
  f.numLocals = uint16_t(numLocals);
  f.numStack = uint16_t(numStack);
  if (numLocals != 0) memcpy(types + typeCount, locals, numLocals * sizeof(KB_VerificationType));
  typeCount += numLocals;
  if (numStack != 0) memcpy(types + typeCount, stack, numStack * sizeof(KB_VerificationType));
  typeCount += numStack;
  return ahead + frameCount++;
}

uint32_t KB_StackMapFrames::newPcOf(const Frame& f, const KB_OffsetMap& map) const {
  switch (f.anchor) {
    case AT_TARGET: return map.mapTarget(f.pc);
    case AT_INSTRUCTION: return map.mapInstruction(f.pc);
    case AT_HANDLER: return map.mapRangeBound(f.pc);
    default: return map.mapPlaced(f.placed);
  }
}

// Counts the bytes of an encoding, and writes them when a stream or a growable buffer is given.
struct KB_StackMapFrames::Sink {
  ByteCodeOStream* out;
  uint32_t length;
  uint8_t** buffer = nullptr;  // grown as needed, *capacity bytes
  uint32_t* capacity = nullptr;
  void room(uint32_t n) {
    if (uint64_t(length) + n <= *capacity) return;
    uint64_t c = uint64_t(*capacity) * 2 + n + 64;
    KB_REQUIRE(c <= 0xFFFFFFFFu);
    auto* p = static_cast<uint8_t*>(realloc(*buffer, size_t(c)));
    if (p == nullptr) MallocFailed(__FILE__, __LINE__);
    *buffer = p;
    *capacity = uint32_t(c);
  }
  void u1(uint32_t v) {
    if (out != nullptr) out->putu1byte(uint8_t(v));
    if (buffer != nullptr) {
      room(1);
      (*buffer)[length] = uint8_t(v);
    }
    length += 1;
  }
  void u2(uint32_t v) {
    KB_REQUIRE(v <= 0xFFFF);
    if (out != nullptr) out->putu2bytes(uint16_t(v));
    if (buffer != nullptr) {
      room(2);
      (*buffer)[length] = uint8_t(v >> 8);
      (*buffer)[length + 1] = uint8_t(v);
    }
    length += 2;
  }
};

void KB_StackMapFrames::writeType(Sink& sink, const KB_OffsetMap& map, KB_VerificationType t) const {
  uint8_t tag = kbTypeTag(t);
  switch (tag) {
    case VT_OBJECT:
      sink.u1(VT_OBJECT);
      sink.u2(kbTypeValue(t));
      break;
    case VT_UNINITIALIZED:
      sink.u1(VT_UNINITIALIZED);
      sink.u2(map.mapInstruction(kbTypeValue(t)));
      break;
    case VT_ARGUMENT: {
      // Its place among the reference arguments gives its Class entry.
      uint32_t n = 0;
      for (uint32_t k = 0; k < initial.numLocals; k++) {
        KB_VerificationType a = types[initial.first + k];
        if (a == t) break;
        if (kbTypeTag(a) == VT_ARGUMENT) n++;
      }
      uint16_t cls = getArgumentClass(n);
      KB_CHECK(cls != 0, "argument class resolved");
      sink.u1(VT_OBJECT);
      sink.u2(cls);
      break;
    }
    default: sink.u1(tag); break;
  }
}

// The shortest form the previous frame's locals allow.
void KB_StackMapFrames::writeFrame(Sink& sink, const KB_OffsetMap& map, const KB_VerificationType* prev,
                                   uint32_t prevLocals, const Frame& f, uint32_t delta) const {
  const KB_VerificationType* locals = getLocals(f);
  const KB_VerificationType* stack = getStack(f);
  uint32_t nl = f.numLocals, ns = f.numStack;
  uint32_t common = nl < prevLocals ? nl : prevLocals;
  bool prefix = common == 0 || memcmp(locals, prev, common * sizeof(KB_VerificationType)) == 0;
  if (prefix && nl == prevLocals && ns == 0) {
    if (delta < SAME_LIMIT) {
      sink.u1(delta);
    } else {
      sink.u1(SAME_EXTENDED);
      sink.u2(delta);
    }
  } else if (prefix && nl == prevLocals && ns == 1) {
    if (delta < SAME_LIMIT) {
      sink.u1(SAME_LIMIT + delta);
    } else {
      sink.u1(SAME_LOCALS_1_EXTENDED);
      sink.u2(delta);
    }
    writeType(sink, map, stack[0]);
  } else if (prefix && ns == 0 && nl > prevLocals && nl - prevLocals <= 3) {
    sink.u1(SAME_EXTENDED + (nl - prevLocals));
    sink.u2(delta);
    for (uint32_t k = prevLocals; k < nl; k++) writeType(sink, map, locals[k]);
  } else if (prefix && ns == 0 && nl < prevLocals && prevLocals - nl <= 3) {
    sink.u1(SAME_EXTENDED - (prevLocals - nl));
    sink.u2(delta);
  } else {
    sink.u1(FULL_FRAME);
    sink.u2(delta);
    sink.u2(nl);
    for (uint32_t k = 0; k < nl; k++) writeType(sink, map, locals[k]);
    sink.u2(ns);
    for (uint32_t k = 0; k < ns; k++) writeType(sink, map, stack[k]);
  }
}

void KB_StackMapFrames::encodeTo(Sink& sink, const KB_OffsetMap& map) const {
  KB_CHECK(descriptor != nullptr, "descriptor != NULL");
  KB_CHECK(!inPlace, "frames decoded");
  // Frames by new pc (stable: decoded frames stay ahead of added ones on the same pc).
  order = grow(order, orderCapacity, uint64_t(frameCount) * 2);
  for (uint32_t i = 0; i < frameCount; i++) {
    uint32_t pc = newPcOf(frames[i], map);
    uint32_t j = i;
    while (j > 0 && order[2 * (j - 1) + 1] > pc) {
      order[2 * j] = order[2 * (j - 1)];
      order[2 * j + 1] = order[2 * (j - 1) + 1];
      j--;
    }
    order[2 * j] = i;
    order[2 * j + 1] = pc;
  }
  uint32_t kept = 0;
  for (uint32_t j = 0; j < frameCount; j++)
    if (j == 0 || order[2 * j + 1] != order[2 * (j - 1) + 1]) kept++;
  sink.u2(kept);

  const KB_VerificationType* prev = types + initial.first;
  uint32_t prevLocals = initial.numLocals;
  int64_t prevPc = -1;
  for (uint32_t j = 0; j < frameCount; j++) {
    uint32_t pc = order[2 * j + 1];
    if (j != 0 && pc == order[2 * (j - 1) + 1]) continue;
    const Frame& f = frames[order[2 * j]];
    uint32_t delta = uint32_t(int64_t(pc) - prevPc - 1);
    KB_REQUIRE(delta <= 0xFFFF);
    writeFrame(sink, map, prev, prevLocals, f, delta);
    prev = getLocals(f);
    prevLocals = f.numLocals;
    prevPc = pc;
  }
}

uint32_t KB_StackMapFrames::getEncodedLength(const KB_OffsetMap& map) const {
  Sink sink{nullptr, 0};
  encodeTo(sink, map);
  return sink.length;
}

void KB_StackMapFrames::encode(ByteCodeOStream& out, const KB_OffsetMap& map) const {
  Sink sink{&out, 0};
  encodeTo(sink, map);
}

uint32_t KB_StackMapFrames::encodeInto(uint8_t*& buffer, uint32_t& capacity, const KB_OffsetMap& map) const {
  Sink sink{nullptr, 0};
  sink.buffer = &buffer;
  sink.capacity = &capacity;
  encodeTo(sink, map);
  return sink.length;
}

// ---------------------------------------------------------------------------------------------
// A table written from its own bytes

namespace {
uint32_t be2(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// The type at p, moved past it; false where readType would refuse it.
bool scanType(const uint8_t*& p, const uint8_t* end, const KB_MethodFrameInfo& info,
              KB_VerificationType& t) {
  if (p == end) return false;
  uint8_t tag = *p++;
  if (tag < VT_OBJECT) {
    t = kbType(tag);
    return true;
  }
  if (tag > VT_UNINITIALIZED || end - p < 2) return false;
  uint32_t value = be2(p);
  p += 2;
  if (tag == VT_OBJECT) {
    if (value == 0) return false;
    if (info.pool != nullptr && (value >= info.poolSize || info.pool->tagOf(value) != CONSTANT_Class))
      return false;
  } else if (value >= info.codeLength) {
    return false;
  }
  t = kbType(tag, uint16_t(value));
  return true;
}
}  // namespace

bool KB_StackMapFrames::scan(const uint8_t* b, uint32_t length, const KB_MethodFrameInfo& info) {
  setMethod(info);
  decoded = false;
  const uint8_t* p = b;
  const uint8_t* end = b + length;
  auto refuse = [&] {
    clear();
    return false;
  };
  if (length < 2 || length > 0x7FFFFFFFu) return refuse();
  uint32_t count = be2(p);
  p += 2;
  // The current locals at types[cur, cur + n); a full frame's are read in after them.
  uint32_t cur = typeCount, n = initial.numLocals;
  reserveTypes(n);
  memcpy(types + cur, types + initial.first, n * sizeof(KB_VerificationType));
  uint64_t total = 0;  // the types decode would hold past the first frame's
  int64_t prevPc = -1;
  KB_VerificationType t;
  for (uint32_t i = 0; i < count; i++) {
    if (p == end) return refuse();
    uint8_t type = *p++;
    uint32_t delta;
    if (type < SAME_LOCALS_1_LIMIT) {
      delta = type < SAME_LIMIT ? type : type - SAME_LIMIT;
    } else {
      if (type < SAME_LOCALS_1_EXTENDED || end - p < 2) return refuse();
      delta = be2(p);
      p += 2;
    }
    int64_t pc = prevPc + delta + 1;
    if (pc >= int64_t(info.codeLength)) return refuse();
    if (type < SAME_LIMIT || type == SAME_EXTENDED) {
      total += n;
    } else if (type < SAME_LOCALS_1_LIMIT || type == SAME_LOCALS_1_EXTENDED) {
      if (!scanType(p, end, info, t)) return refuse();
      total += uint64_t(n) + 1;
    } else if (type < SAME_EXTENDED) {
      uint32_t chop = SAME_EXTENDED - type;
      if (chop > n) return refuse();
      n -= chop;
      total += n;
    } else if (type <= APPEND_LAST) {
      uint32_t append = type - SAME_EXTENDED;
      if (n + append > 65535) return refuse();
      reserveTypes(uint64_t(n) + append);
      for (uint32_t k = 0; k < append; k++) {
        if (!scanType(p, end, info, t)) return refuse();
        types[cur + n++] = t;
      }
      total += n;
    } else {
      if (end - p < 2) return refuse();
      uint32_t nl = be2(p);
      p += 2;
      reserveTypes(uint64_t(n) + nl);
      KB_VerificationType* read = types + cur + n;
      for (uint32_t k = 0; k < nl; k++)
        if (!scanType(p, end, info, read[k])) return refuse();
      if (end - p < 2) return refuse();
      uint32_t ns = be2(p);
      p += 2;
      for (uint32_t k = 0; k < ns; k++)
        if (!scanType(p, end, info, t)) return refuse();
      // The encoder writes a full frame only where no shorter form fits.
      uint32_t common = nl < n ? nl : n;
      if (memcmp(read, types + cur, common * sizeof(KB_VerificationType)) == 0) {
        if (nl == n && ns <= 1) return refuse();
        if (ns == 0 && nl != n && (nl > n ? nl - n : n - nl) <= 3) return refuse();
      }
      memmove(types + cur, read, nl * sizeof(KB_VerificationType));
      n = nl;
      total += uint64_t(nl) + ns;
    }
    // Past this decode's storage gives up.
    if (total + initial.numLocals > 0x40000000u) return refuse();
    prevPc = pc;
  }
  if (p != end) return refuse();
  typeCount = cur + n;
  inPlace = true;
  body = b;
  bodyLength = length;
  bodyCount = count;
  bodyTypes = total;
  lastFirst = cur;
  lastLocals = n;
  return true;
}

void KB_StackMapFrames::decodeInPlace(const KB_MethodFrameInfo& info) {
  KB_CHECK(inPlace, "table scanned");
  // The added frames and their types, set aside while the table is decoded.
  uint32_t added = frameCount;
  uint32_t addedFirst = lastFirst + lastLocals;
  uint32_t addedTypes = typeCount - addedFirst;
  Frame* keptFrames = static_cast<Frame*>(malloc(sizeof(Frame) * (added + 1)));
  KB_VerificationType* keptTypes =
      static_cast<KB_VerificationType*>(malloc(sizeof(KB_VerificationType) * (addedTypes + 1)));
  if (keptFrames == nullptr || keptTypes == nullptr) MallocFailed(__FILE__, __LINE__);
  if (added != 0) memcpy(keptFrames, frames, sizeof(Frame) * added);
  if (addedTypes != 0) memcpy(keptTypes, types + addedFirst, sizeof(KB_VerificationType) * addedTypes);
  uint16_t classes[MAX_ARGUMENTS];
  uint32_t arguments = argumentCount;
  memcpy(classes, argumentClass, sizeof(uint16_t) * arguments);
  struct Free {
    void* a;
    void* b;
    ~Free() {
      free(a);
      free(b);
    }
  } release{keptFrames, keptTypes};
  decode(body, bodyLength, info);
  KB_CHECK(argumentCount == arguments, "same method");
  memcpy(argumentClass, classes, sizeof(uint16_t) * arguments);
  reserveFrames(added);
  reserveTypes(addedTypes);
  uint32_t base = typeCount;
  if (addedTypes != 0) memcpy(types + base, keptTypes, sizeof(KB_VerificationType) * addedTypes);
  typeCount += addedTypes;
  for (uint32_t i = 0; i < added; i++) {
    Frame f = keptFrames[i];
    f.first = f.first - addedFirst + base;
    frames[frameCount++] = f;
  }
}

bool KB_StackMapFrames::encodeInPlace(uint8_t*& buffer, uint32_t& capacity, const KB_OffsetMap& map,
                                      uint32_t& length) const {
  KB_CHECK(inPlace, "table scanned");
  // The table's frames take at most two bytes more each (a delta grown past 63): written
  // straight into a buffer of that size, the added frames then through a sink.
  uint64_t most = uint64_t(bodyLength) + 2 * uint64_t(bodyCount);
  if (most > 0x7FFFFFFFu) return false;
  if (capacity < most) {
    uint32_t c = uint32_t(most) + 64;
    auto* b = static_cast<uint8_t*>(realloc(buffer, c));
    if (b == nullptr) MallocFailed(__FILE__, __LINE__);
    buffer = b;
    capacity = c;
  }
  // Scratch: the added frames' new pcs, then where Uninitialized offsets were copied. Those are
  // mapped once every frame has its pc, as the encoder maps them.
  order = grow(order, orderCapacity, uint64_t(frameCount) + 16);
  uint32_t patches = frameCount;
  uint8_t* q = buffer + 2;  // after the count, written last
  auto copyType = [&](const uint8_t*& p) {
    uint8_t tag = *p;
    if (tag < VT_OBJECT) {
      *q++ = tag;
      p += 1;
      return;
    }
    if (tag == VT_UNINITIALIZED) {
      order = grow(order, orderCapacity, uint64_t(patches) + 1);
      order[patches++] = uint32_t(q - buffer) + 1;
    }
    q[0] = tag;
    q[1] = p[1];
    q[2] = p[2];
    q += 3;
    p += 3;
  };
  auto put2 = [&](uint32_t v) {
    q[0] = uint8_t(v >> 8);
    q[1] = uint8_t(v);
    q += 2;
  };
  const uint8_t* p = body + 2;
  int64_t asRead = -1, prevPc = -1;
  for (uint32_t i = 0; i < bodyCount; i++) {
    uint8_t type = *p++;
    uint32_t delta;
    if (type < SAME_LOCALS_1_LIMIT) {
      delta = type < SAME_LIMIT ? type : type - SAME_LIMIT;
    } else {
      delta = be2(p);
      p += 2;
    }
    asRead += int64_t(delta) + 1;
    uint32_t pc = map.mapTarget(uint32_t(asRead));
    int64_t d = int64_t(pc) - prevPc - 1;
    // Frames that meet or change places are the encoder's to merge and order.
    if (d < 0 || d > 0xFFFF) return false;
    uint32_t nd = uint32_t(d);
    if (type < SAME_LIMIT || type == SAME_EXTENDED) {
      if (nd < SAME_LIMIT) {
        *q++ = uint8_t(nd);
      } else {
        *q++ = SAME_EXTENDED;
        put2(nd);
      }
    } else if (type < SAME_LOCALS_1_LIMIT || type == SAME_LOCALS_1_EXTENDED) {
      if (nd < SAME_LIMIT) {
        *q++ = uint8_t(SAME_LIMIT + nd);
      } else {
        *q++ = SAME_LOCALS_1_EXTENDED;
        put2(nd);
      }
      copyType(p);
    } else if (type <= APPEND_LAST) {
      // chop_frame and append_frame
      *q++ = type;
      put2(nd);
      for (uint32_t k = SAME_EXTENDED; k < type; k++) copyType(p);
    } else {
      *q++ = FULL_FRAME;
      put2(nd);
      for (int part = 0; part < 2; part++) {  // the locals, then the stack
        uint32_t n = be2(p);
        q[0] = p[0];
        q[1] = p[1];
        q += 2;
        p += 2;
        for (uint32_t k = 0; k < n; k++) copyType(p);
      }
    }
    prevPc = pc;
  }
  for (uint32_t i = 0; i < frameCount; i++) order[i] = newPcOf(frames[i], map);
  for (uint32_t k = frameCount; k < patches; k++) {
    uint8_t* at = buffer + order[k];
    uint32_t v = map.mapInstruction(be2(at));
    if (v > 0xFFFF) return false;
    at[0] = uint8_t(v >> 8);
    at[1] = uint8_t(v);
  }
  // The added frames, after the table's: one per new pc, the first one there.
  Sink sink{nullptr, uint32_t(q - buffer)};
  sink.buffer = &buffer;
  sink.capacity = &capacity;
  uint32_t kept = bodyCount;
  const KB_VerificationType* prev = types + lastFirst;
  uint32_t prevLocals = lastLocals;
  for (uint32_t i = 0; i < frameCount; i++) {
    uint32_t pc = order[i];
    if (prevPc >= 0 && int64_t(pc) == prevPc) continue;
    int64_t d = int64_t(pc) - prevPc - 1;
    if (d < 0 || d > 0xFFFF) return false;
    const Frame& f = frames[i];
    writeFrame(sink, map, prev, prevLocals, f, uint32_t(d));
    prev = getLocals(f);
    prevLocals = f.numLocals;
    prevPc = pc;
    kept++;
  }
  if (kept > 0xFFFF) return false;
  buffer[0] = uint8_t(kept >> 8);
  buffer[1] = uint8_t(kept);
  length = sink.length;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Instructions of raw code

uint32_t KB_instructionLength(const uint8_t* code, uint32_t codeLength, uint32_t pc) {
  if (pc >= codeLength) return 0;
  uint8_t op = code[pc];
  uint64_t n;
  if (op == OPC_wide) {
    if (pc + 1 >= codeLength) return 0;
    uint8_t w = code[pc + 1];
    bool local = (w >= OPC_iload && w <= OPC_aload) || (w >= OPC_istore && w <= OPC_astore) ||
                 w == OPC_ret;
    if (w == OPC_iinc)
      n = 6;
    else if (local)
      n = 4;
    else
      return 0;
  } else if (op == OPC_tableswitch || op == OPC_lookupswitch) {
    uint64_t base = uint64_t(pc) + 1 + (3 - (pc & 3));
    auto s4 = [&](uint64_t at) {
      const uint8_t* p = code + at;
      return int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    };
    if (base + (op == OPC_tableswitch ? 12 : 8) > codeLength) return 0;
    if (op == OPC_tableswitch) {
      int64_t low = s4(base + 4), high = s4(base + 8);
      if (high < low) return 0;
      n = base + 12 + 4 * uint64_t(high - low + 1) - pc;
    } else {
      int64_t pairs = s4(base + 4);
      if (pairs < 0) return 0;
      n = base + 8 + 8 * uint64_t(pairs) - pc;
    }
  } else {
    const OpcodeInfo& row = KB_OpcodeTable[op];
    if (row.isReserved() || row.operandLength < 0) return 0;
    n = 1 + uint64_t(row.operandLength);
  }
  return uint64_t(pc) + n <= codeLength ? uint32_t(n) : 0;
}

// ---------------------------------------------------------------------------------------------
// The call initialising this

namespace {
// Slots of a field type (0 for V), and the slots of a method descriptor's arguments and result.
uint32_t typeSlots(char c) { return c == 'V' ? 0 : (c == 'J' || c == 'D') ? 2 : 1; }

bool methodSlots(const char* d, uint32_t& args, uint32_t& result) {
  if (d == nullptr || d[0] != '(') return false;
  uint32_t p = 1;
  args = 0;
  while (d[p] != ')') {
    uint32_t end = fieldTypeEnd(d, p);
    if (end == 0) return false;
    args += typeSlots(d[p]);
    p = end;
  }
  result = typeSlots(d[p + 1]);
  return true;
}

// Fixed stack effects in slots: pops, pushes; -1 marks the opcodes the walk treats itself.
struct Effect {
  int8_t pop, push;
};

Effect fixedEffect(uint8_t op) {
  if (op <= OPC_aconst_null) return {0, int8_t(op)};
  if (op <= OPC_iconst_5) return {0, 1};
  if (op <= OPC_lconst_1) return {0, 2};
  if (op <= OPC_fconst_2) return {0, 1};
  if (op <= OPC_dconst_1) return {0, 2};
  if (op <= OPC_ldc_w) return {0, 1};
  if (op == OPC_ldc2_w) return {0, 2};
  switch (op) {
    case OPC_iaload: case OPC_faload: case OPC_aaload: case OPC_baload: case OPC_caload:
    case OPC_saload: return {2, 1};
    case OPC_laload: case OPC_daload: return {2, 2};
    case OPC_iastore: case OPC_fastore: case OPC_aastore: case OPC_bastore: case OPC_castore:
    case OPC_sastore: return {3, 0};
    case OPC_lastore: case OPC_dastore: return {4, 0};
    case OPC_pop: return {1, 0};
    case OPC_pop2: return {2, 0};
    case OPC_iinc: return {0, 0};
    case OPC_i2l: case OPC_i2d: case OPC_f2l: case OPC_f2d: return {1, 2};
    case OPC_i2f: case OPC_f2i: case OPC_i2b: case OPC_i2c: case OPC_i2s: return {1, 1};
    case OPC_l2i: case OPC_l2f: case OPC_d2i: case OPC_d2f: return {2, 1};
    case OPC_l2d: case OPC_d2l: return {2, 2};
    case OPC_lcmp: case OPC_dcmpl: case OPC_dcmpg: return {4, 1};
    case OPC_fcmpl: case OPC_fcmpg: return {2, 1};
    case OPC_ifeq: case OPC_ifne: case OPC_iflt: case OPC_ifge: case OPC_ifgt: case OPC_ifle:
    case OPC_ifnull: case OPC_ifnonnull: return {1, 0};
    case OPC_if_icmpeq: case OPC_if_icmpne: case OPC_if_icmplt: case OPC_if_icmpge:
    case OPC_if_icmpgt: case OPC_if_icmple: case OPC_if_acmpeq: case OPC_if_acmpne: return {2, 0};
    case OPC_goto: case OPC_goto_w: case OPC_nop: return {0, 0};
    case OPC_new: return {0, 1};
    case OPC_newarray: case OPC_anewarray: case OPC_arraylength: case OPC_checkcast:
    case OPC_instanceof: return {1, 1};
    case OPC_monitorenter: case OPC_monitorexit: return {1, 0};
    default: break;
  }
  if (op >= OPC_iadd && op <= OPC_lxor) {
    // Arithmetic and logic: int and float forms take one slot per operand, long and double two.
    static const int8_t kind[] = {0, 1, 0, 1};  // i l f d
    if (op >= OPC_ineg && op <= OPC_dneg) {
      int8_t w = kind[(op - OPC_ineg) & 3] ? 2 : 1;
      return {w, w};
    }
    if (op >= OPC_ishl && op <= OPC_lushr) {
      bool wide = (op - OPC_ishl) & 1;
      return {int8_t(wide ? 3 : 2), int8_t(wide ? 2 : 1)};
    }
    if (op >= OPC_iand) {
      bool wide = (op - OPC_iand) & 1;
      return {int8_t(wide ? 4 : 2), int8_t(wide ? 2 : 1)};
    }
    int8_t w = kind[(op - OPC_iadd) & 3] ? 2 : 1;
    return {int8_t(2 * w), w};
  }
  return {-1, -1};
}

// Zeroed scratch bytes, on the stack while they are few.
template <size_t N>
struct Scratch {
  uint8_t small[N];
  uint8_t* p = nullptr;
  ~Scratch() {
    if (p != small) free(p);
  }
  uint8_t* get(size_t n) {
    p = n <= N ? small : static_cast<uint8_t*>(malloc(n));
    if (p == nullptr) MallocFailed(__FILE__, __LINE__);
    memset(p, 0, n);
    return p;
  }
};

const uint8_t OTHER = 0, THIS = 1;
}  // namespace

int32_t KB_findThisInitializer(const uint8_t* code, uint32_t codeLength, const KB_ConstantPool& pool,
                               uint16_t maxStack, uint16_t maxLocals, const KB_StackMapFrames* frames,
                               const uint16_t* handlerRanges, uint32_t handlerCount) {
  // A stack of slot markers (THIS for the uninitialised this) and the locals holding this.
  const uint32_t STACK_LIMIT = uint32_t(maxStack) + 2;
  Scratch<256> stackBuf, localBuf;
  Scratch<64 * 16> pendingBuf;
  uint8_t* stack = stackBuf.get(STACK_LIMIT);
  uint8_t* locals = localBuf.get(size_t(maxLocals) + 2);
  uint32_t depth = 0;
  bool known = true;
  locals[0] = THIS;
  // States recorded at forward branch targets where no frame stands: the stack's markers and
  // whether local 0 holds this (the code before the call keeps this nowhere else in any
  // compiler's output; a walk that meets another local holding it gives up).
  struct Pending {
    uint32_t pc, depth, at;
    bool thisInLocal0;
  };
  const uint32_t PENDING_LIMIT = 64, MARKER_LIMIT = 1024;
  uint32_t pendingCount = 0, markerCount = 0;
  Pending* pending = reinterpret_cast<Pending*>(pendingBuf.get(sizeof(Pending) * PENDING_LIMIT));
  Scratch<MARKER_LIMIT> markerBuf;
  uint8_t* markers = markerBuf.get(MARKER_LIMIT);
  auto record = [&](uint32_t target) {
    if (pendingCount == PENDING_LIMIT || markerCount + depth > MARKER_LIMIT) return false;
    for (uint32_t k = 1; k < maxLocals; k++)
      if (locals[k] == THIS) return false;
    pending[pendingCount++] = {target, depth, markerCount, locals[0] == THIS};
    memcpy(markers + markerCount, stack, depth);
    markerCount += depth;
    return true;
  };
  auto push = [&](uint8_t m) {
    if (depth >= STACK_LIMIT) return false;
    stack[depth++] = m;
    return true;
  };

  uint32_t pc = 0;
  int32_t found = -1;
  while (pc < codeLength) {
    uint32_t len = KB_instructionLength(code, codeLength, pc);
    if (len == 0) return -2;
    // A frame tells the state exactly where it stands.
    int32_t fi = frames != nullptr ? frames->findDecoded(pc) : -1;
    if (fi >= 0) {
      const KB_StackMapFrames::Frame& f = frames->getFrame(uint32_t(fi));
      const KB_VerificationType* s = frames->getStack(f);
      depth = 0;
      for (uint32_t k = 0; k < f.numStack; k++) {
        uint8_t m = kbTypeTag(s[k]) == VT_UNINITIALIZED_THIS ? THIS : OTHER;
        for (uint32_t w = kbTypeSlots(s[k]); w > 0; w--)
          if (!push(m)) return -2;
      }
      memset(locals, OTHER, size_t(maxLocals) + 2);
      const KB_VerificationType* l = frames->getLocals(f);
      uint32_t slot = 0;
      for (uint32_t k = 0; k < f.numLocals && slot < maxLocals; k++) {
        if (kbTypeTag(l[k]) == VT_UNINITIALIZED_THIS) locals[slot] = THIS;
        slot += kbTypeSlots(l[k]);
      }
      known = true;
    } else {
      for (uint32_t k = 0; k < pendingCount; k++) {
        if (pending[k].pc != pc) continue;
        if (!known) {
          depth = pending[k].depth;
          memcpy(stack, markers + pending[k].at, depth);
          memset(locals, OTHER, size_t(maxLocals) + 2);
          locals[0] = pending[k].thisInLocal0 ? THIS : OTHER;
          known = true;
        }
        break;
      }
    }
    uint8_t op = code[pc];
    if (!known) {
      // Code no path reaches from what was walked: skipped, unless it calls a constructor.
      if (op == OPC_invokespecial) {
        const char* name = pool[uint16_t((code[pc + 1] << 8) | code[pc + 2])].getName();
        if (name != nullptr && strcmp(name, "<init>") == 0) return -2;
      }
      pc += len;
      continue;
    }

    auto u2at = [&](uint32_t at) { return uint16_t((code[at] << 8) | code[at + 1]); };
    Effect e = fixedEffect(op);
    if (e.pop >= 0) {
      if (depth < uint32_t(e.pop)) return -2;
      depth -= uint32_t(e.pop);
      for (int k = 0; k < e.push; k++)
        if (!push(OTHER)) return -2;
      if (KB_OpcodeTable[op].isBranch()) {
        int32_t off = op == OPC_goto_w ? int32_t((uint32_t(code[pc + 1]) << 24) |
                                                 (uint32_t(code[pc + 2]) << 16) |
                                                 (uint32_t(code[pc + 3]) << 8) | code[pc + 4])
                                       : int16_t(u2at(pc + 1));
        int64_t target = int64_t(pc) + off;
        if (target > int64_t(pc) && !record(uint32_t(target))) return -2;
        if (op == OPC_goto || op == OPC_goto_w) known = false;
      }
    } else {
      if ((op >= OPC_iload && op <= OPC_aload_3) || (op >= OPC_istore && op <= OPC_astore_3) ||
          op == OPC_wide) {
        bool wide = op == OPC_wide;
        uint8_t o = wide ? code[pc + 1] : op;
        if (o == OPC_iinc) {
          pc += len;
          continue;
        }
        if (o == OPC_ret) return -2;
        uint32_t index;
        uint8_t base;  // 0 i, 1 l, 2 f, 3 d, 4 a
        bool load = o <= OPC_aload_3;
        if (o >= OPC_iload && o <= OPC_aload) {
          base = uint8_t(o - OPC_iload);
          index = wide ? u2at(pc + 2) : code[pc + 1];
        } else if (o >= OPC_iload_0 && o <= OPC_aload_3) {
          base = uint8_t((o - OPC_iload_0) / 4);
          index = (o - OPC_iload_0) % 4;
        } else if (o >= OPC_istore && o <= OPC_astore) {
          base = uint8_t(o - OPC_istore);
          index = wide ? u2at(pc + 2) : code[pc + 1];
        } else {
          base = uint8_t((o - OPC_istore_0) / 4);
          index = (o - OPC_istore_0) % 4;
        }
        uint32_t width = (base == 1 || base == 3) ? 2 : 1;
        if (index + width > maxLocals) return -2;
        if (load) {
          uint8_t m = base == 4 ? locals[index] : OTHER;
          for (uint32_t w = 0; w < width; w++)
            if (!push(m)) return -2;
        } else {
          if (depth < width) return -2;
          depth -= width;
          uint8_t m = base == 4 ? stack[depth] : OTHER;
          locals[index] = m;
          if (width == 2) locals[index + 1] = OTHER;
        }
      } else {
        switch (op) {
          case OPC_dup:
            if (depth < 1 || !push(stack[depth - 1])) return -2;
            break;
          case OPC_dup_x1:
          case OPC_dup_x2:
          case OPC_dup2:
          case OPC_dup2_x1:
          case OPC_dup2_x2:
          case OPC_swap: {
            // Slot-wise: the top n slots are copied beneath the next m ones.
            uint32_t n = (op == OPC_dup_x1 || op == OPC_dup_x2) ? 1 : 2;
            uint32_t m = op == OPC_dup_x1 ? 1 : op == OPC_dup_x2 ? 2 : op == OPC_dup2 ? 0
                       : op == OPC_dup2_x1 ? 1 : op == OPC_dup2_x2 ? 2 : 0;
            if (op == OPC_swap) {
              if (depth < 2) return -2;
              uint8_t t = stack[depth - 1];
              stack[depth - 1] = stack[depth - 2];
              stack[depth - 2] = t;
              break;
            }
            if (depth < n + m || depth + n > STACK_LIMIT) return -2;
            uint8_t top[2] = {stack[depth - n], stack[depth - 1]};
            memmove(stack + depth - n - m + n, stack + depth - n - m, n + m);
            for (uint32_t k = 0; k < n; k++) stack[depth - n - m + k] = top[n == 1 ? 1 : k];
            depth += n;
            break;
          }
          case OPC_getstatic:
          case OPC_putstatic:
          case OPC_getfield:
          case OPC_putfield: {
            KB_Signature sig = pool[u2at(pc + 1)].getSignature();
            uint32_t w = typeSlots(sig.getText()[0]);
            uint32_t pop = (op == OPC_getfield || op == OPC_putfield ? 1 : 0) +
                           (op == OPC_putstatic || op == OPC_putfield ? w : 0);
            if (depth < pop) return -2;
            depth -= pop;
            if (op == OPC_getstatic || op == OPC_getfield)
              for (uint32_t k = 0; k < w; k++)
                if (!push(OTHER)) return -2;
            break;
          }
          case OPC_invokevirtual:
          case OPC_invokespecial:
          case OPC_invokestatic:
          case OPC_invokeinterface:
          case OPC_invokedynamic: {
            const KB_ConstantPoolEntry& ref = pool[u2at(pc + 1)];
            uint32_t args, result;
            if (!methodSlots(ref.getSignature().getText(), args, result)) return -2;
            uint32_t receiver = op == OPC_invokestatic || op == OPC_invokedynamic ? 0 : 1;
            if (depth < args + receiver) return -2;
            if (op == OPC_invokespecial) {
              const char* name = ref.getName();
              if (name != nullptr && strcmp(name, "<init>") == 0) {
                uint8_t r = stack[depth - args - 1];
                if (r == THIS) {
                  found = int32_t(pc);
                  break;
                }
              }
            }
            depth -= args + receiver;
            for (uint32_t k = 0; k < result; k++)
              if (!push(OTHER)) return -2;
            break;
          }
          case OPC_multianewarray: {
            uint32_t dims = code[pc + 3];
            if (dims == 0 || depth < dims) return -2;
            depth -= dims;
            if (!push(OTHER)) return -2;
            break;
          }
          case OPC_tableswitch:
          case OPC_lookupswitch: {
            if (depth < 1) return -2;
            depth--;
            uint32_t base = pc + 1 + (3 - (pc & 3));
            auto s4 = [&](uint32_t at) {
              return int32_t((uint32_t(code[at]) << 24) | (uint32_t(code[at + 1]) << 16) |
                             (uint32_t(code[at + 2]) << 8) | code[at + 3]);
            };
            uint32_t count = op == OPC_tableswitch ? uint32_t(s4(base + 8) - s4(base + 4) + 1)
                                                   : uint32_t(s4(base + 4));
            uint32_t first = op == OPC_tableswitch ? base + 12 : base + 12;
            uint32_t step = op == OPC_tableswitch ? 4 : 8;
            if (!record(uint32_t(int64_t(pc) + s4(base)))) return -2;
            for (uint32_t k = 0; k < count; k++)
              if (!record(uint32_t(int64_t(pc) + s4(first + k * step)))) return -2;
            known = false;
            break;
          }
          case OPC_athrow:
          case OPC_ireturn: case OPC_lreturn: case OPC_freturn: case OPC_dreturn:
          case OPC_areturn: case OPC_return:
            known = false;
            break;
          default:
            return -2;  // jsr, ret, breakpoint and the reserved opcodes
        }
        if (found >= 0) break;
      }
    }
    pc += len;
  }
  if (found < 0) return -1;
  // No handler may start before the call, and no frame after it may still hold this
  // uninitialised: otherwise another path reaches code before a different call.
  for (uint32_t k = 0; k < handlerCount; k++)
    if (handlerRanges[2 * k] <= uint32_t(found)) return -2;
  if (frames != nullptr) {
    for (uint32_t i = 0; i < frames->getDecodedCount(); i++) {
      const KB_StackMapFrames::Frame& f = frames->getFrame(i);
      if (f.pc <= uint32_t(found)) continue;
      const KB_VerificationType* l = frames->getLocals(f);
      for (uint32_t k = 0; k < f.numLocals; k++)
        if (kbTypeTag(l[k]) == VT_UNINITIALIZED_THIS) return -2;
      const KB_VerificationType* s = frames->getStack(f);
      for (uint32_t k = 0; k < f.numStack; k++)
        if (kbTypeTag(s[k]) == VT_UNINITIALIZED_THIS) return -2;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Local-variable ranges

bool KB_isLocalVariableTable(const uint8_t* body, uint32_t length) {
  if (length < 2) return false;
  uint32_t n = (uint32_t(body[0]) << 8) | body[1];
  return length == 2 + 10 * n;
}

void KB_mapLocalVariableTable(const uint8_t* body, uint32_t length, const KB_OffsetMap& map,
                              ByteCodeOStream& out) {
  KB_REQUIRE(KB_isLocalVariableTable(body, length));
  uint32_t n = (uint32_t(body[0]) << 8) | body[1];
  out.putu2bytes(uint16_t(n));
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* e = body + 2 + 10 * i;
    uint32_t start = (uint32_t(e[0]) << 8) | e[1];
    uint32_t end = start + ((uint32_t(e[2]) << 8) | e[3]);
    uint32_t newStart = map.mapRangeBound(start);
    uint32_t newEnd = map.mapRangeBound(end);
    KB_REQUIRE(newStart <= 0xFFFF && newEnd >= newStart && newEnd - newStart <= 0xFFFF);
    out.putu2bytes(uint16_t(newStart));
    out.putu2bytes(uint16_t(newEnd - newStart));
    out.putsNbytes(6, reinterpret_cast<const char*>(e + 4));
  }
}

// ---------------------------------------------------------------------------------------------
// The attributes of a Code that follow its code

#include "kb_classinfo.h"

const char* const KB_StackMapTable::ATTRIBUTE_NAME = "StackMapTable";
FixedSizeHeap* KB_StackMapTable::fsHeap = nullptr;
ObjectPool* KB_StackMapTable::tablePool = nullptr;
FixedSizeHeap* KB_LocalVariableTable::fsHeap = nullptr;
ObjectPool* KB_LocalVariableTable::tablePool = nullptr;
FixedSizeHeap* KB_CodeTypeAnnotations::fsHeap = nullptr;
ObjectPool* KB_CodeTypeAnnotations::tablePool = nullptr;

uint32_t KB_ChangeTableMap::mapPlaced(const void* instruction) const {
  int32_t pc = static_cast<const KB_Instruction*>(instruction)->getPC();
  // An inserted instruction is placed when the table is built; one never placed has no pc.
  KB_REQUIRE(table != nullptr && pc >= 0);
  return uint32_t(pc);
}

void KB_StackMapTable::class_init() {
  createHeap();
  if (tablePool == nullptr) tablePool = createObjectPool();
}

void KB_StackMapTable::class_fini() {
  kbDestroyPool(tablePool);
  destroyHeap();
}

KB_StackMapTable::~KB_StackMapTable() { free(cache); }

void KB_StackMapTable::initialize() {
  KB_CodeAttribute::initialize();
  frames.clear();
  made = added = false;
  cacheKey = 0;
}

void KB_StackMapTable::finalize() {
  frames.clear();
  made = added = false;
  cacheKey = 0;
  KB_CodeAttribute::finalize();
}

const uint8_t* KB_StackMapTable::encodedBody(const CodeChangeTable* table, uint32_t& n) const {
  uint64_t key = (table != nullptr ? table->getSerial() : 0) + 1;
  if (cacheKey != key) {
    cacheKey = 0;
    KB_ChangeTableMap map(table);
    if (!made && !frames.isDecoded() && !frames.isInPlace()) scanOrDecode();
    // One pass: the body is written into the cache, grown as it goes; from the table's own
    // bytes when its frames allow.
    uint32_t len = 0;
    if (!frames.isInPlace() || !frames.encodeInPlace(cache, cacheCapacity, map, len)) {
      KB_ChangeTableMap again(table);  // asked from the start again
      len = getFrames().encodeInto(cache, cacheCapacity, again);
    }
    KB_REQUIRE(len <= 0x7FFFFFFF);
    cacheLength = len;
    cacheKey = key;
  }
  n = cacheLength;
  return cache;
}

void KB_StackMapTable::reinitialize(KB_ConstantPool* p, KB_Code* c, bool fromInput) {
  KB_CodeAttribute::reinitialize(p, c);
  frames.clear();
  made = !fromInput;
  added = false;
  if (!fromInput) {
    setName(ATTRIBUTE_NAME);
    KB_MethodFrameInfo info;
    kbMethodFrameInfo(*c, info);
    frames.setMethod(info);
  }
}

const KB_StackMapFrames& KB_StackMapTable::getFrames() const {
  if (!frames.isDecoded()) {
    KB_CHECK(code != nullptr, "code != NULL");
    KB_MethodFrameInfo info;
    kbMethodFrameInfo(*code, info);
    if (frames.isInPlace())
      frames.decodeInPlace(info);
    else
      frames.decode(reinterpret_cast<const uint8_t*>(data), length, info);
  }
  return frames;
}

void KB_StackMapTable::scanOrDecode() const {
  KB_CHECK(code != nullptr, "code != NULL");
  KB_MethodFrameInfo info;
  kbMethodFrameInfo(*code, info);
  const uint8_t* body = reinterpret_cast<const uint8_t*>(data);
  if (!frames.scan(body, length, info)) frames.decode(body, length, info);
}

uint32_t KB_StackMapTable::addFrame(KB_StackMapFrames::Anchor anchor, uint32_t pc,
                                    const void* placed, const KB_VerificationType* locals,
                                    uint32_t numLocals, const KB_VerificationType* stack,
                                    uint32_t numStack) {
  // Frames added to a table as read leave it in its bytes where they can.
  if (!frames.isDecoded() && !frames.isInPlace()) scanOrDecode();
  KB_CHECK(pool != nullptr, "pool != NULL");
  uint32_t i = frames.addFrame(anchor, pc, placed, locals, numLocals, stack, numStack, *pool);
  added = true;
  cacheKey = 0;
  code->markChanged(false);
  return i;
}

uint32_t KB_StackMapTable::getMappedWriteLength(const CodeChangeTable* table) const {
  if (!encoded(table)) return getWriteLength();
  uint32_t n;
  encodedBody(table, n);
  KB_REQUIRE(n <= 0x7FFFFFFF - HEADER_LENGTH);
  return n + HEADER_LENGTH;
}

void KB_StackMapTable::adjustOffsets(const CodeChangeTable& table) {
  // Every frame must find its place before anything is written.
  uint32_t n;
  encodedBody(&table, n);
}

void KB_StackMapTable::writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const {
  if (!encoded(table)) {
    out << static_cast<const KB_Attribute&>(*this);
    return;
  }
  uint32_t n;
  const uint8_t* body = encodedBody(table, n);
  out.putu2bytes(nameIndex);
  out.putu4bytes(n);
  out.putuNbytes(n, body);
}

void KB_LocalVariableTable::class_init() {
  createHeap();
  if (tablePool == nullptr) tablePool = createObjectPool();
}

void KB_LocalVariableTable::class_fini() {
  kbDestroyPool(tablePool);
  destroyHeap();
}

void KB_LocalVariableTable::adjustOffsets(const CodeChangeTable& table) {
  // The ranges map as the code's own offsets do (monotonically, within the new code's length);
  // only the shape can be wrong.
  (void)table;
  KB_REQUIRE(KB_isLocalVariableTable(reinterpret_cast<const uint8_t*>(data), length));
}

void KB_LocalVariableTable::writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const {
  if (table == nullptr) {
    out << static_cast<const KB_Attribute&>(*this);
    return;
  }
  out.putu2bytes(nameIndex);
  out.putu4bytes(length);
  KB_ChangeTableMap map(table);
  KB_mapLocalVariableTable(reinterpret_cast<const uint8_t*>(data), length, map, out);
}

void KB_CodeTypeAnnotations::class_init() {
  createHeap();
  if (tablePool == nullptr) tablePool = createObjectPool();
}

void KB_CodeTypeAnnotations::class_fini() {
  kbDestroyPool(tablePool);
  destroyHeap();
}

void KB_CodeTypeAnnotations::writeMapped(ByteCodeOStream& out, const CodeChangeTable* table) const {
  if (table == nullptr) out << static_cast<const KB_Attribute&>(*this);
}

KB_CodeTableAttribute* kbNewCodeTableAttribute(const ByteCodeIStream& in, const KB_ConstantPool& pool) {
  uint16_t index = in.u2bytes(in.getPosition() + KB_Attribute::NAME_INDEX_FIELD_OFFSET);
  KB_REQUIRE(pool.tagOf(index) == CONSTANT_Utf8);
  uint32_t length = 0;
  const char* name = pool.textOf(index, length);  // where it is: no entry made for the test
  switch (length) {
    case 13:
      // Before version 50 the verifier reads no frames: the table stays as it is.
      if (memcmp(name, "StackMapTable", 13) == 0 && pool.getClass()->getMajorVersion() >= 50)
        return KB_StackMapTable::tablePool->get<KB_StackMapTable>();
      break;
    case 18:
      if (memcmp(name, "LocalVariableTable", 18) == 0)
        return KB_LocalVariableTable::tablePool->get<KB_LocalVariableTable>();
      break;
    case 22:
      if (memcmp(name, "LocalVariableTypeTable", 22) == 0)
        return KB_LocalVariableTable::tablePool->get<KB_LocalVariableTable>();
      break;
    case 29:
    case 31:
      // (A 29-byte name cannot equal the 31-byte one; a 31-byte one is tested against both.)
      if (memcmp(name, "RuntimeVisibleTypeAnnotations", 29) == 0 ||
          (length == 31 && memcmp(name, "RuntimeInvisibleTypeAnnotations", 31) == 0))
        return KB_CodeTypeAnnotations::tablePool->get<KB_CodeTypeAnnotations>();
      break;
    default: break;
  }
  return nullptr;
}

void kbMethodFrameInfo(const KB_Code& code, KB_MethodFrameInfo& info) {
  const KB_MethodInfo* m = code.getMethod();
  KB_ClassInfo* cls = m->getClass();
  const char* name = m->getName();
  info.descriptor = m->getSignature().getText();
  info.isStatic = m->getAccessFlags().isStatic();
  info.isConstructor = strcmp(name, KB_MethodInfo::INIT_METHOD_NAME) == 0;
  info.thisClass = cls->getNameIndex();
  info.thisInitialized = info.isConstructor && strcmp(cls->getName(), "java/lang/Object") == 0;
  info.codeLength = code.getCodeLength0();
  info.pool = &cls->getConstantPool();
  info.poolSize = cls->getReadPoolSize() != 0 ? cls->getReadPoolSize() : cls->getConstantPool().getSize();
}

// ---------------------------------------------------------------------------------------------
// The Code's side

bool KB_Code::needsFrames() const {
  return member != nullptr && getMethod()->getClass()->getMajorVersion() >= 50;
}

KB_StackMapTable* KB_Code::getStackMapTable() const {
  parse();
  // Asked for several times per edit: the tables' own pools tell them apart, no run-time type
  // search over every attribute.
  for (KB_LinkList::Node* n = attributes.firstNode(); n != nullptr; n = n->nextNode()) {
    KB_CodeTableAttribute* t = KB_CodeTableAttribute::of(n->element);
    if (t != nullptr && t->homePool() == KB_StackMapTable::tablePool)
      return static_cast<KB_StackMapTable*>(t);
  }
  return nullptr;
}

KB_StackMapTable* KB_Code::requireStackMapTable() {
  KB_StackMapTable* t = getStackMapTable();
  if (t != nullptr) return t;
  KB_CHECK(pool != nullptr, "pool != NULL");
  t = KB_StackMapTable::tablePool->get<KB_StackMapTable>();
  attributes.append(static_cast<Finalizable*>(t));
  t->reinitialize(pool, this, false);
  markChanged(false);
  return t;
}

namespace {
// The Class entry of java/lang/Throwable, found or added once per class rather than per handler.
uint16_t throwableClass(KB_ConstantPool& pool) {
  thread_local const KB_ConstantPool* lastPool = nullptr;  // classes are edited on many VM threads at once
  thread_local uint16_t lastIndex = 0;
  const char* name = "java/lang/Throwable";
  if (lastPool == &pool && lastIndex != 0) {
    const KB_ConstantPoolEntry& e = pool[lastIndex];
    const char* n = e.getTag() == CONSTANT_Class ? e.getClassName() : nullptr;
    if (n != nullptr && strcmp(n, name) == 0) return lastIndex;
  }
  lastIndex = pool.getConstantClass(name);
  lastPool = &pool;
  return lastIndex;
}
}  // namespace

void KB_Code::noteHandlerAdded(uint16_t handlerPc, uint16_t catchType) {
  if (!needsFrames()) return;
  KB_StackMapTable* t = requireStackMapTable();
  uint16_t cls = catchType != 0 ? catchType : throwableClass(*pool);
  KB_VerificationType exception = kbType(VT_OBJECT, cls);
  t->addFrame(KB_StackMapFrames::AT_HANDLER, handlerPc, nullptr, nullptr, 0, &exception, 1);
}

bool KB_Code::canFrameInsertedBranch(uint32_t pc) const {
  if (!needsFrames() || pc == 0) return true;
  const KB_StackMapTable* t = getStackMapTable();
  return t != nullptr && t->getFrames().findDecoded(pc) >= 0;
}

void KB_Code::addFrameForInsertedBranch(uint32_t pc) {
  if (!needsFrames()) return;
  if (!canFrameInsertedBranch(pc)) {
    SignalError(-1, "no frame can be given to an inserted branch target");
    KB_error_detected();
  }
  KB_StackMapTable* t = requireStackMapTable();
  const KB_StackMapFrames& frames = t->getFrames();
  int32_t i = frames.findDecoded(pc);
  const KB_StackMapFrames::Frame& f = i >= 0 ? frames.getFrame(uint32_t(i)) : frames.getInitialFrame();
  // Copied out first: adding a frame may move the frames' storage.
  uint32_t nl = f.numLocals, ns = f.numStack;
  KB_VerificationType small[64];
  KB_VerificationType* copy = nl + ns <= 64 ? small
      : static_cast<KB_VerificationType*>(malloc(sizeof(KB_VerificationType) * (nl + ns)));
  if (copy == nullptr) MallocFailed(__FILE__, __LINE__);
  memcpy(copy, frames.getLocals(f), sizeof(KB_VerificationType) * (nl + ns));
  struct Free {
    KB_VerificationType* p;
    KB_VerificationType* small;
    ~Free() {
      if (p != small) free(p);
    }
  } release{copy, small};
  t->addFrame(KB_StackMapFrames::AT_INSTRUCTION, pc, nullptr, copy, nl, copy + nl, ns);
}

KB_Instruction* KB_Code::findThisInitializer(bool& known) const {
  parseCode();
  int32_t pc = findThisInitializerPc();
  known = pc != -2;
  if (pc < 0) return nullptr;
  if (KB_Instruction* i = getInstructionAt(uint32_t(pc))) return i;
  known = false;
  return nullptr;
}
