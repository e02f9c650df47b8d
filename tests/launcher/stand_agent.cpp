// Stands in for libqelvaragent in the launcher's tests: the VM loads it through -Xrun and
// LD_LIBRARY_PATH; it writes the options it was given and every QELVAR_ARGS_<n> it sees to
// the file named by QV_STAND_AGENT_OUT.
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM*, char* options, void*) {
  const char* path = getenv("QV_STAND_AGENT_OUT");
  if (!path) return JNI_OK;
  FILE* f = fopen(path, "w");
  if (!f) return JNI_OK;
  fprintf(f, "options=%s\n", options ? options : "(null)");
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "QELVAR_ARGS_", 12) == 0) fprintf(f, "%s\n", *e);
  fclose(f);
  return JNI_OK;
}
