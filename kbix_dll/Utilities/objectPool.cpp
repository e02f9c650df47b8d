// Object pools: idle objects kept for reuse, released for good at shut-down.
#include "kb_frame.h"

void ObjectPool::putObjects(KB_List& list) {
  if (finalizeOnReturn) list.forEach([](void* o) { static_cast<Finalizable*>(o)->finalize(); });
  idleObjects.moveAppend(list);
}

void ObjectPool::putObjects(KB_LinkList& list) {
  if (list.isEmpty()) return;
  if (finalizeOnReturn) list.forEach([](void* o) { static_cast<Finalizable*>(o)->finalize(); });
  // The newest list goes first: its objects, still warm in the cache, are handed out first.
  // Taken from the end, a pool as large as the largest class cycles through all its objects.
  idleLists.movePrepend(list);
}

void ObjectPool::releaseIdle() {
  if (getIdleCount() != 0) KB_CHECK(dealloc_func != nullptr, "dealloc_func != NULL");
  while (!idleLists.isEmpty()) dealloc_func(idleLists.removeHead());
  while (!idleObjects.isEmpty()) dealloc_func(idleObjects.removeHead());
}

void ObjectPool::clearIdle() {
  idleLists.removeAll();
  idleObjects.removeAll();
}

void kbDestroyPool(ObjectPool*& pool) {
  if (pool == nullptr) return;
  pool->releaseIdle();
  delete pool;
  pool = nullptr;
}
