// Growable byte arrays and bit sets over them.
#include <stdlib.h>
#include <string.h>

#include "kb_containers.h"
#include "qvutil.h"

namespace {
uint8_t* newBytes(uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(malloc(n == 0 ? 1 : n));
  if (p == nullptr) MallocFailed(__FILE__, __LINE__);
  return p;
}
}  // namespace

void KB_DynamicBuffer::finalize0() { free(buffer); }

void KB_DynamicBuffer::ensureCapacity(uint32_t n) {
  if (n <= capacity) return;
  uint8_t* p = newBytes(n);
  if (capacity != 0) memcpy(p, buffer, capacity);
  memset(p + capacity, 0, n - capacity);
  free(buffer);
  buffer = p;
  capacity = n;
}

void KB_DynamicBuffer::setCapacity(uint32_t n) {
  if (n <= capacity) return;
  free(buffer);
  buffer = newBytes(n);
  capacity = n;
}

void KB_DynamicBuffer::trimToSize(uint32_t n) {
  if (n >= capacity) return;
  uint8_t* p = newBytes(n);
  if (n != 0) memcpy(p, buffer, n);
  free(buffer);
  buffer = p;
  capacity = n;
}

void KB_BitSet::resize(uint32_t nbits) {
  uint32_t bytes = (nbits + 7u) >> BIT_PER_UNIT;
  bits.setCapacity(bytes);
  if (bits.getSize() != 0) memset(bits.getBytes(), 0, bits.getSize());
  count = bits.getSize() << BIT_PER_UNIT;
}
