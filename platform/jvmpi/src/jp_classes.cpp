// CLASS_LOAD records and the line tables behind call traces.
#include <algorithm>
#include <cstring>
#include <string>

#include "jp_internal.h"

namespace qvjvmpi {

namespace {

// Smallest and largest line of a method, both 0 without a line-number table.
void lineRange(jmethodID m, jint& first, jint& last) {
  first = last = 0;
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  if (g.jvmti->GetLineNumberTable(m, &count, &table) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; i++) {
    jint line = table[i].line_number;
    if (i == 0 || line < first) first = line;
    if (i == 0 || line > last) last = line;
  }
  jvmtiFree(table);
}

}  // namespace

void classLoaded(JNIEnv* env, jclass klass) {
  jobjectID id = classId(env, klass);
  if (id == 0) return;
  ClassInfo* info = classInfo(env, klass, id);
  // Prepared classes are met both here and by the catch-up walk: one record per class.
  if (!info || info->reported.exchange(true)) return;

  char* sig = nullptr;
  if (g.jvmti->GetClassSignature(klass, &sig, nullptr) != JVMTI_ERROR_NONE) return;
  std::string name(sig);
  jvmtiFree(sig);
  if (name.size() >= 2 && name.front() == 'L' && name.back() == ';')
    name = name.substr(1, name.size() - 2);

  char* source = nullptr;
  if (g.jvmti->GetSourceFileName(klass, &source) != JVMTI_ERROR_NONE) source = nullptr;

  jint numInterfaces = 0;
  jclass* interfaces = nullptr;
  if (g.jvmti->GetImplementedInterfaces(klass, &numInterfaces, &interfaces) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < numInterfaces; i++) env->DeleteLocalRef(interfaces[i]);
    jvmtiFree(interfaces);
  } else {
    numInterfaces = 0;
  }

  jobjectID loaderId = 0;
  jobject loader = nullptr;
  if (g.jvmti->GetClassLoader(klass, &loader) == JVMTI_ERROR_NONE && loader) {
    loaderId = objectId(env, loader);
    env->DeleteLocalRef(loader);
  }

  jint numMethods = 0;
  jmethodID* ids = nullptr;
  if (g.jvmti->GetClassMethods(klass, &numMethods, &ids) != JVMTI_ERROR_NONE) numMethods = 0;
  std::vector<JVMPI_Method> methods(numMethods);
  for (jint i = 0; i < numMethods; i++) {
    JVMPI_Method& m = methods[i];
    char* mname = nullptr;
    char* msig = nullptr;
    g.jvmti->GetMethodName(ids[i], &mname, &msig, nullptr);
    m.method_name = mname;
    m.method_signature = msig;
    m.method_id = ids[i];
    lineRange(ids[i], m.start_lineno, m.end_lineno);
  }

  jint numFields = 0;
  jfieldID* fields = nullptr;
  if (g.jvmti->GetClassFields(klass, &numFields, &fields) != JVMTI_ERROR_NONE) numFields = 0;
  std::vector<JVMPI_Field> statics, instances;
  std::vector<char*> owned;
  for (jint i = 0; i < numFields; i++) {
    char* fname = nullptr;
    char* fsig = nullptr;
    jint mods = 0;
    g.jvmti->GetFieldName(klass, fields[i], &fname, &fsig, nullptr);
    g.jvmti->GetFieldModifiers(klass, fields[i], &mods);
    owned.push_back(fname);
    owned.push_back(fsig);
    JVMPI_Field f{fname, fsig};
    (mods & 0x0008 ? statics : instances).push_back(f);
  }

  if (on(JVMPI_EVENT_CLASS_LOAD)) {
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_LOAD;
    ev.env_id = eventEnv(env);
    ev.u.class_load.class_name = name.c_str();
    ev.u.class_load.source_name = source;
    ev.u.class_load.num_interfaces = numInterfaces;
    ev.u.class_load.num_methods = numMethods;
    ev.u.class_load.methods = methods.data();
    ev.u.class_load.num_static_fields = static_cast<jint>(statics.size());
    ev.u.class_load.statics = statics.data();
    ev.u.class_load.num_instance_fields = static_cast<jint>(instances.size());
    ev.u.class_load.instances = instances.data();
    ev.u.class_load.class_id = id;
    ev.u.class_load.loader_id = loaderId;
    deliver(&ev);
  } else {
    info->reported.store(false);
  }

  for (JVMPI_Method& m : methods) {
    jvmtiFree(const_cast<char*>(m.method_name));
    jvmtiFree(const_cast<char*>(m.method_signature));
  }
  for (char* p : owned) jvmtiFree(p);
  jvmtiFree(fields);
  jvmtiFree(ids);
  jvmtiFree(source);
}

void catchUpClasses(JNIEnv* env) {
  jint count = 0;
  jclass* classes = nullptr;
  if (g.jvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; i++) {
    jint status = 0;
    g.jvmti->GetClassStatus(classes[i], &status);
    // The VM reports array classes and unprepared classes to nobody either.
    if ((status & JVMTI_CLASS_STATUS_PREPARED) &&
        !(status &
          (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE | JVMTI_CLASS_STATUS_ERROR)))
      classLoaded(env, classes[i]);
    env->DeleteLocalRef(classes[i]);
  }
  jvmtiFree(classes);
}

jint lineOf(jmethodID method, jlocation location) {
  if (location < 0 || !method) return 0;
  uint64_t key = reinterpret_cast<uintptr_t>(method);
  LineTable* table = g.lines.get(key);
  if (!table) {
    LineTable* fresh = new LineTable;
    jint count = 0;
    jvmtiLineNumberEntry* entries = nullptr;
    if (g.jvmti->GetLineNumberTable(method, &count, &entries) == JVMTI_ERROR_NONE) {
      fresh->entries.assign(entries, entries + count);
      jvmtiFree(entries);
      std::sort(fresh->entries.begin(), fresh->entries.end(),
                [](const jvmtiLineNumberEntry& a, const jvmtiLineNumberEntry& b) {
                  return a.start_location < b.start_location;
                });
    }
    table = g.lines.putIfAbsent(key, fresh);
    if (table != fresh) delete fresh;
  }
  const auto& e = table->entries;
  // The last entry that starts at or before the position.
  auto it = std::upper_bound(e.begin(), e.end(), location,
                             [](jlocation loc, const jvmtiLineNumberEntry& x) {
                               return loc < x.start_location;
                             });
  if (it == e.begin()) return e.empty() ? 0 : e.front().line_number;
  return (it - 1)->line_number;
}

}  // namespace qvjvmpi
