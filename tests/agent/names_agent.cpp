// A small JVMTI agent for the class-name tests: at VM death it writes the signature of every
// loaded class, one per line, to the file named in its options.
#include <jvmti.h>

#include <cstdio>
#include <cstring>

namespace {
char out_path[4096];

void JNICALL onDeath(jvmtiEnv* jvmti, JNIEnv*) {
  FILE* out = fopen(out_path, "w");
  if (out == nullptr) return;
  jint count = 0;
  jclass* classes = nullptr;
  if (jvmti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < count; i++) {
      char* signature = nullptr;
      if (jvmti->GetClassSignature(classes[i], &signature, nullptr) == JVMTI_ERROR_NONE) {
        fprintf(out, "%s\n", signature);
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
      }
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
  }
  fclose(out);
}
}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  if (options == nullptr) return JNI_ERR;
  snprintf(out_path, sizeof out_path, "%s", options);
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.VMDeath = onDeath;
  jvmti->SetEventCallbacks(&callbacks, sizeof callbacks);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
  return JNI_OK;
}
