// Object and class ids: 32-bit JVMTI tags, given once and kept while the object lives.
#include <cstring>

#include "jp_internal.h"
#include "qvutil.h"

namespace qvjvmpi {

namespace {

jint arrayKind(const char* sig) {
  if (!sig || sig[0] != '[') return JVMPI_NORMAL_OBJECT;
  switch (sig[1]) {
    case 'Z': return JVMPI_BOOLEAN;
    case 'C': return JVMPI_CHAR;
    case 'F': return JVMPI_FLOAT;
    case 'D': return JVMPI_DOUBLE;
    case 'B': return JVMPI_BYTE;
    case 'S': return JVMPI_SHORT;
    case 'I': return JVMPI_INT;
    case 'J': return JVMPI_LONG;
    default: return JVMPI_CLASS;
  }
}

jobjectID allocateId() {
  uint32_t id = g.ids.allocate();
  if (id == 0 && !g.idsExhausted.exchange(true))
    UT_FatalParam(__FILE__, __LINE__,
                  "VM layer: all 32-bit object ids are in use; new objects get no id");
  return id;
}

jobjectID tagAsNew(jobject object) {
  jobjectID id = allocateId();
  if (id != 0 && g.jvmti->SetTag(object, id) != JVMTI_ERROR_NONE) {
    g.ids.release(id);
    id = 0;
  }
  return id;
}

// The element class of an array class, read from the field behind Class.getComponentType
// (calling the method would raise method events from inside the layer).
jclass componentOf(JNIEnv* env, jclass arrayClass) {
  jfieldID f = g.componentType.load(std::memory_order_acquire);
  if (!f) {
    jclass classClass = env->GetObjectClass(arrayClass);
    f = env->GetFieldID(classClass, "componentType", "Ljava/lang/Class;");
    env->DeleteLocalRef(classClass);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return nullptr;
    }
    g.componentType.store(f, std::memory_order_release);
  }
  return static_cast<jclass>(env->GetObjectField(arrayClass, f));
}

}  // namespace

jobjectID objectId(JNIEnv*, jobject object) {
  if (!object || !enableTagging()) return 0;
  jlong tag = 0;
  if (g.jvmti->GetTag(object, &tag) == JVMTI_ERROR_NONE && tag != 0)
    return static_cast<jobjectID>(tag);
  // Reading and setting a tag is not one step: two threads may meet the same object.
  std::lock_guard<std::mutex> lock(g.tagLock);
  if (g.jvmti->GetTag(object, &tag) == JVMTI_ERROR_NONE && tag != 0)
    return static_cast<jobjectID>(tag);
  return tagAsNew(object);
}

jobjectID classId(JNIEnv* env, jclass klass) { return objectId(env, klass); }

ClassInfo* classInfo(JNIEnv* env, jclass klass, jobjectID id) {
  if (id == 0) return nullptr;
  ClassInfo* info = g.classes.get(id);
  if (info) return info;
  char* sig = nullptr;
  // A class object that is not usable as a class yet (just allocated) gets its record later.
  if (g.jvmti->GetClassSignature(klass, &sig, nullptr) != JVMTI_ERROR_NONE) return nullptr;
  info = new ClassInfo;
  info->kind = arrayKind(sig);
  info->mirrors = strcmp(sig, "Ljava/lang/Class;") == 0;
  jvmtiFree(sig);
  if (info->kind == JVMPI_CLASS) {
    jclass c = componentOf(env, klass);
    if (c) {
      info->element = classId(env, c);
      env->DeleteLocalRef(c);
    }
  }
  ClassInfo* stored = g.classes.putIfAbsent(id, info);
  if (stored != info) delete info;
  return stored;
}

jobjectID newObjectId(JNIEnv*, jobject object) {
  // Only the allocating thread knows the object yet: no other thread can tag it meanwhile.
  if (!enableTagging()) return 0;
  return tagAsNew(object);
}

void releaseId(jlong tag) {
  // A class's record goes with its id, which a later object may get.
  delete g.classes.clear(static_cast<uint64_t>(tag));
  g.ids.release(static_cast<uint32_t>(tag));
}

}  // namespace qvjvmpi
