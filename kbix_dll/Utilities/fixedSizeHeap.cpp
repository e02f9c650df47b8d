// Fixed-size heaps: chunks taken from the process heap, elements recycled through a free list.
#include <stdlib.h>

#include "kb_heap.h"
#include "qvutil.h"

namespace {
const uint32_t CHUNK_HEADER = 8;  // the link to the next older chunk
}

FixedSizeHeap::FixedSizeHeap(uint32_t size, uint32_t firstCount, uint32_t increment)
    : elementSize(size),
      alignedSize((size + 7u) & ~7u),
      capacity(firstCount),
      currPtr(nullptr),
      endPtr(nullptr),
      chunks(nullptr),
      freeList(nullptr) {
  KB_CHECK(alignedSize >= sizeof(void*), "alignedSize >= sizeof(void *)");
  KB_CHECK(capacity > 0 && increment > 0, "capacity > 0");
  allocBuffer();
  capacity = increment;
}

FixedSizeHeap::~FixedSizeHeap() {
  void* c = chunks;
  while (c != nullptr) {
    void* older = *static_cast<void**>(c);
    free(c);
    c = older;
  }
}

void FixedSizeHeap::allocBuffer() {
  size_t bytes = size_t(alignedSize) * capacity;
  char* chunk = static_cast<char*>(malloc(bytes + CHUNK_HEADER));
  if (chunk == nullptr) MallocFailed(__FILE__, __LINE__);
  *reinterpret_cast<void**>(chunk) = chunks;
  chunks = chunk;
  currPtr = chunk + CHUNK_HEADER;
  endPtr = currPtr + bytes;
  KB_POISON(currPtr, bytes);
}

void* kbHeapNew(FixedSizeHeap* heap, size_t size) {
  KB_CHECK(size == heap->getElementSize(), "size == fsHeap->getElementSize()");
  return heap->getElement();
}

void kbCreateHeap(FixedSizeHeap*& heap, size_t size, uint32_t capacity, uint32_t increment) {
  if (heap == nullptr) heap = new FixedSizeHeap(uint32_t(size), capacity, increment);
}

void kbDestroyHeap(FixedSizeHeap*& heap) {
  delete heap;
  heap = nullptr;
}
