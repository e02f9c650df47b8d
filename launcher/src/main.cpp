// qvlauncher's entry.
#include <new>

#include "launcher.h"

int main(int argc, char** argv) {
  try {
    return qvl::launcherMain(argc, argv);
  } catch (const std::bad_alloc&) {
    qvl::errorStop("memory allocation failed");
  }
}
