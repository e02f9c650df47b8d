/* Object pools, memory buffers and the library's start-up and shut-down. */
#ifndef KB_FRAME_H
#define KB_FRAME_H

#include <stdint.h>

#include <type_traits>

#include "kb_containers.h"

/* Keeps released objects of one class and hands them out again. Objects travel as untyped
 * pointers to the complete object (its Finalizable root is at the same address). */
class ObjectPool {
 public:
  typedef void* (*AllocFunc)();
  typedef void (*DeallocFunc)(void*);

  ObjectPool(AllocFunc alloc, DeallocFunc dealloc, bool initOnReuse, bool finalizeOnReturn)
      : alloc_func(alloc), dealloc_func(dealloc), initOnReuse(initOnReuse),
        finalizeOnReturn(finalizeOnReturn) {}
  ~ObjectPool() = default;
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  void* getObject() {
    KB_CHECK(alloc_func != nullptr, "alloc_func != NULL");
    void* o;
    if (!idleLists.isEmpty())
      o = idleLists.removeHead();
    else if (!idleObjects.isEmpty())
      o = idleObjects.removeHead();
    else
      return alloc_func();
    if (initOnReuse) static_cast<Finalizable*>(o)->initialize();
    return o;
  }
  template <class T>
  T* get() {
    return fromPool<T>(getObject());
  }
  void putObject(void* o) {
    if (finalizeOnReturn) static_cast<Finalizable*>(o)->finalize();
    idleObjects.append(o);
  }
  void putObjects(KB_List& list);
  void putObjects(KB_LinkList& list);
  /* Gives every idle object to the release function: those given back as lists first. */
  void releaseIdle();
  /* Forgets the idle objects without releasing them. */
  void clearIdle();
  uint32_t getIdleCount() const { return idleObjects.getCount() + idleLists.getCount(); }
  bool hasAllocFunc() const { return alloc_func != nullptr; }

  /* The typed pointer behind an untyped pool pointer. */
  template <class T>
  static T* fromPool(void* p) {
    if constexpr (std::is_base_of<Finalizable, T>::value)
      return static_cast<T*>(static_cast<Finalizable*>(p));
    else
      return static_cast<T*>(p);
  }
  template <class T>
  static void* toPool(T* o) {
    if constexpr (std::is_base_of<Finalizable, T>::value)
      return static_cast<Finalizable*>(o);
    else
      return o;
  }

 private:
  AllocFunc alloc_func;
  DeallocFunc dealloc_func;
  bool initOnReuse;
  bool finalizeOnReturn;
  KB_List idleObjects;
  KB_LinkList idleLists;
};

/* Releases a pool's idle objects and the pool itself. */
void kbDestroyPool(ObjectPool*& pool);

/* The pool operations of a class C with its own heap (see KB_HEAP_MEMBERS): allocate builds a
 * fresh object, deallocate either runs the destructor (DELETE) or only gives the memory back. */
#define KB_POOL_MEMBERS(C, INIT_ON_REUSE, FINALIZE_ON_RETURN, DELETE)                            \
 public:                                                                                       \
  static void* allocate() { return ObjectPool::toPool<C>(new C); }                             \
  static void deallocate(void* p) {                                                            \
    if (DELETE)                                                                                \
      delete ObjectPool::fromPool<C>(p);                                                       \
    else                                                                                       \
      fsHeap->putElement(ObjectPool::fromPool<C>(p));                                          \
  }                                                                                            \
  static ObjectPool* createObjectPool() {                                                      \
    return new ObjectPool(&C::allocate, &C::deallocate, INIT_ON_REUSE, FINALIZE_ON_RETURN);    \
  }

/* Areas of bytes taken from 64 KiB chunks and released all at once by their owner. */
class KB_MemoryBuffer {
 public:
  static const uint32_t CHUNK_SIZE = 65536;
  static const uint32_t HEAP_CAPACITY = 1;
  static const uint32_t HEAP_INCREMENT = 1;
  static FixedSizeHeap* fsHeap;
  static void class_init();
  static void class_fini();

  explicit KB_MemoryBuffer(bool aligned = false) : aligned(aligned), curr(nullptr), end(nullptr) {}
  ~KB_MemoryBuffer() { release(); }
  KB_MemoryBuffer(const KB_MemoryBuffer&) = delete;
  KB_MemoryBuffer& operator=(const KB_MemoryBuffer&) = delete;

  /* size bytes, contents not set; at most CHUNK_SIZE. */
  void* allocate(uint32_t size) {
    KB_CHECK(size <= CHUNK_SIZE, "size <= CHUNK_SIZE");
    char* start = curr;
    if (aligned && start != nullptr)
      start += (4 - (reinterpret_cast<uintptr_t>(start) & 3)) & 3;
    if (start == nullptr || start > end || size > uint32_t(end - start)) start = newChunk();
    curr = start + size;
    return start;
  }
  /* size bytes, all zero. */
  void* allocateZeroed(uint32_t size);
  /* Gives every chunk back to the chunk heap. */
  void release();
  uint32_t getChunkCount() const { return chunks.getCount(); }

 private:
  char* newChunk();
  bool aligned;
  char* curr;
  char* end;
  KB_LinkList chunks;
};

/* Start-up and shut-down of the whole library. The library runs its start-up once when it is
 * loaded; initialize_kbix_dll does the same and does nothing once it has run. Nothing is torn
 * down at process exit: finalize_kbix_dll releases everything, for a caller that knows no
 * thread uses the library any more (and may start it up again afterwards). */
void initialize_kbix_dll();
void finalize_kbix_dll();
bool KB_isInitialized();
void KB_PrintHeaps();
void KB_clearPools();

#endif
