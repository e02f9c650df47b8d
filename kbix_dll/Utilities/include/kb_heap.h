/* The root of the library's reusable classes and the fixed-size heaps behind their objects. */
#ifndef KB_HEAP_H
#define KB_HEAP_H

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "kb_error.h"

#if defined(__SANITIZE_ADDRESS__)
#define KB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KB_ASAN 1
#endif
#endif
#ifdef KB_ASAN
#include <sanitizer/asan_interface.h>
#define KB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KB_POISON(p, n) ((void)(p), (void)(n))
#define KB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

/* Every class that can be reset and reused. Pooled objects are stored as untyped pointers, so each
 * such class derives from Finalizable through single inheritance (the root at offset 0). */
class Finalizable {
 public:
  constexpr Finalizable() = default;
  virtual ~Finalizable() = default;
  virtual void initialize() {}
  virtual void finalize() = 0;
};

/* Hands out elements of one size from chunks of the process heap; memory given back stays on a
 * free list and returns to the process only when the heap is destroyed. */
class FixedSizeHeap {
 public:
  FixedSizeHeap(uint32_t elementSize, uint32_t capacity, uint32_t increment);
  ~FixedSizeHeap();
  FixedSizeHeap(const FixedSizeHeap&) = delete;
  FixedSizeHeap& operator=(const FixedSizeHeap&) = delete;

  void* getElement() {
    KB_CHECK(currPtr <= endPtr, "currPtr <= endPtr");
    if (freeList != nullptr) {
      void* e = freeList;
      KB_UNPOISON(e, alignedSize);
      freeList = *static_cast<void**>(e);
      return e;
    }
    if (currPtr == endPtr) allocBuffer();
    char* e = currPtr;
    currPtr += alignedSize;
    KB_UNPOISON(e, alignedSize);
    return e;
  }
  void putElement(void* element) {
    *static_cast<void**>(element) = freeList;
    freeList = element;
    KB_POISON(element, alignedSize);
  }
  void allocBuffer();
  uint32_t getElementSize() const { return elementSize; }
  uint32_t getAlignedSize() const { return alignedSize; }

 private:
  uint32_t elementSize;
  uint32_t alignedSize;
  uint32_t capacity;
  char* currPtr;
  char* endPtr;
  void* chunks;
  void* freeList;
};

void* kbHeapNew(FixedSizeHeap* heap, size_t size);
void kbCreateHeap(FixedSizeHeap*& heap, size_t size, uint32_t capacity, uint32_t increment);
void kbDestroyHeap(FixedSizeHeap*& heap);

/* Storage for a library-global object that is built by constant initialisation and never
 * destroyed: nothing is torn down at process exit while other threads may still use it. */
template <class T>
union KB_NoDestroy {
  constexpr KB_NoDestroy() : value() {}
  ~KB_NoDestroy() {}
  T value;
};

/* The members every class with its own fixed-size heap declares: its heap, the class operator
 * new and delete on it, and the heap's creation and destruction. */
#define KB_HEAP_MEMBERS(C, CAPACITY, INCREMENT)                                              \
 public:                                                                                    \
  static const uint32_t HEAP_CAPACITY = CAPACITY;                                           \
  static const uint32_t HEAP_INCREMENT = INCREMENT;                                         \
  static FixedSizeHeap* fsHeap;                                                             \
  static void* operator new(size_t size) { return kbHeapNew(fsHeap, size); }               \
  static void* operator new(size_t, void* where) noexcept { return where; }                \
  static void operator delete(void* p) { fsHeap->putElement(p); }                          \
  static void operator delete(void*, void*) noexcept {}                                    \
  static void createHeap() { kbCreateHeap(fsHeap, sizeof(C), CAPACITY, INCREMENT); }       \
  static void destroyHeap() { kbDestroyHeap(fsHeap); }

#endif
