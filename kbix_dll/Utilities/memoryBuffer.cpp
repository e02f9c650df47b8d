// Chunked memory buffers of class models.
#include <string.h>

#include "kb_frame.h"

FixedSizeHeap* KB_MemoryBuffer::fsHeap = nullptr;

void KB_MemoryBuffer::class_init() {
  kbCreateHeap(fsHeap, CHUNK_SIZE, HEAP_CAPACITY, HEAP_INCREMENT);
}

void KB_MemoryBuffer::class_fini() { kbDestroyHeap(fsHeap); }

char* KB_MemoryBuffer::newChunk() {
  char* c = static_cast<char*>(fsHeap->getElement());
  chunks.append(c);
  end = c + CHUNK_SIZE;
  return c;
}

void* KB_MemoryBuffer::allocateZeroed(uint32_t size) {
  void* p = allocate(size);
  memset(p, 0, size);
  return p;
}

void KB_MemoryBuffer::release() {
  while (!chunks.isEmpty()) fsHeap->putElement(chunks.removeHead());
  curr = end = nullptr;
}
