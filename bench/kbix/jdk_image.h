// The classes of the JDK 17 image in memory, shared by the bytecode library's benchmarks.
// KBIX_JDK_CLASSES names another folder; the build's image is extracted first when missing.
#ifndef KBIX_BENCH_JDK_IMAGE_H
#define KBIX_BENCH_JDK_IMAGE_H

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kbix_test_util.h"

namespace kbbench {

struct Image {
  std::vector<std::vector<uint8_t>> classes;
  size_t bytes = 0;
  std::string error;  // why there are no classes
};

inline const Image& jdkImage() {
  static const Image img = [] {
    Image i;
    std::string dir = kbtest::jdkClassesDir("KBIX_JDK_CLASSES", "jdk17-classes");
    struct stat st;
    if (getenv("KBIX_JDK_CLASSES") == nullptr && stat((dir + "/.complete").c_str(), &st) != 0) {
      std::string cmd = std::string("cmake -DJIMAGE=") + QV_JAVA_HOME + "/bin/jimage -DMODULES=" +
                        QV_JAVA_HOME + "/lib/modules -DDEST=" + dir + " -P " + QV_SOURCE_DIR +
                        "/tests/kbix/extract_jdk.cmake";
      if (system(cmd.c_str()) != 0) i.error = "could not extract the JDK image into " + dir;
    }
    std::vector<std::string> paths;
    kbtest::findClasses(dir, paths);
    for (const std::string& p : paths) {
      std::vector<uint8_t> b;
      if (kbtest::readFile(p, b)) {
        i.bytes += b.size();
        i.classes.push_back(std::move(b));
      }
    }
    if (i.classes.empty() && i.error.empty()) i.error = "no classes in " + dir;
    return i;
  }();
  return img;
}

}  // namespace kbbench

#endif
