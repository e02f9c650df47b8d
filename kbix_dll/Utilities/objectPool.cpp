// Object pools: idle objects kept for reuse, released for good at shut-down.
#include "kb_frame.h"

void ObjectPool::putObjects(KB_List& list) {
  if (finalizeOnReturn) list.forEach([](void* o) { static_cast<Finalizable*>(o)->finalize(); });
  idleObjects.moveAppend(list);
}

void ObjectPool::putObjects(KB_LinkList& list) {
  if (list.isEmpty()) return;
  if (finalizeOnReturn) list.forEach([](void* o) { static_cast<Finalizable*>(o)->finalize(); });
  idleLists.moveAppend(list);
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
