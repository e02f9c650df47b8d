// The VM information word read from version texts, and the splitting of VM options.
#include <gtest/gtest.h>

#include "launcher.h"

namespace {

struct InfoCase {
  const char* text;
  int code, vendor, type;
};

TEST(VmInfo, VersionTexts) {
  const InfoCase cases[] = {
      {"java version \"1.2\"", 6, qvl::VENDOR_OTHER, 0},
      {"java version \"1.2.0\" Classic VM", 6, qvl::VENDOR_OTHER, qvl::VMTYPE_CLASSIC},
      {"java version \"1.2.1\"", 7, qvl::VENDOR_OTHER, 0},
      {"java version \"1.2.2\"", 8, qvl::VENDOR_OTHER, 0},
      {"java version \"1.2.5\"", 5, qvl::VENDOR_OTHER, 0},
      {"java version \"1.3.0\" Java HotSpot(TM) Classic", 10, qvl::VENDOR_OTHER, qvl::VMTYPE_HOTSPOT},
      {"java version \"1.3.1\"", 9, qvl::VENDOR_OTHER, 0},
      {"java version \"1.1.8\"", 4, qvl::VENDOR_OTHER, 0},
      {"java version \"1.1.7B\"", 3, qvl::VENDOR_OTHER, 0},
      {"java version \"1.1.6\"", 1, qvl::VENDOR_OTHER, 0},
      {"java version \"1.1.8\" and 1.2.2", 4, qvl::VENDOR_OTHER, 0},  // "1.1." is looked for first
      {"HotSpot Solaris 1.2.2", 8, qvl::VENDOR_OTHER, qvl::VMTYPE_PRODUCTION},
      {"Classic VM IBM 1.3.0", 10, qvl::VENDOR_IBM, qvl::VMTYPE_CLASSIC},
      {"openjdk version \"1.8.0_392\"\nOpenJDK 64-Bit Server VM", 0, qvl::VENDOR_OTHER, 0},
      {"openjdk version \"17.0.15\" 2025-04-15\nOpenJDK 64-Bit Server VM (build 17.0.15+6-Debian-1deb12u1)",
       qvl::VERSION_CURRENT, qvl::VENDOR_OTHER, qvl::VMTYPE_HOTSPOT},
      {"openjdk version \"9\"\n", qvl::VERSION_CURRENT, qvl::VENDOR_OTHER, qvl::VMTYPE_HOTSPOT},
      {"openjdk version \"26-ea\" 2026-09-15\n", qvl::VERSION_CURRENT, qvl::VENDOR_OTHER, qvl::VMTYPE_HOTSPOT},
      {"java version \"11.0.2\" Solaris\n", qvl::VERSION_CURRENT, qvl::VENDOR_OTHER, qvl::VMTYPE_HOTSPOT},
      {"Picked up _JAVA_OPTIONS: -Xmx1g\nopenjdk version \"21.0.2\"\n", qvl::VERSION_CURRENT, qvl::VENDOR_OTHER,
       qvl::VMTYPE_HOTSPOT},
      {"openjdk version \"11.0.13\" IBM Semeru\n", qvl::VERSION_CURRENT, qvl::VENDOR_IBM, qvl::VMTYPE_HOTSPOT},
      {"no version at all", 0, qvl::VENDOR_OTHER, 0},
  };
  for (const InfoCase& c : cases) {
    unsigned w = qvl::vmInfoFromText(c.text);
    EXPECT_EQ(qvl::versionCode(w), c.code) << c.text;
    EXPECT_EQ(qvl::vendorOf(w), c.vendor) << c.text;
    EXPECT_EQ(qvl::vmTypeOf(w), c.type) << c.text;
  }
}

TEST(VmInfo, UnrunnableJavaGivesZero) {
  EXPECT_EQ(qvl::getVMInfo("/nonexistent/java", ""), 0u);
  EXPECT_EQ(qvl::getVMInfo("/bin/true", ""), 0u);  // ran, said nothing
}

TEST(SplitArg, BlanksAndQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qvl::splitArg("a  b "), (V{"a", "b"}));
  EXPECT_EQ(qvl::splitArg("'x y' \"z 'w'\" q"), (V{"x y", "z 'w'", "q"}));
  EXPECT_EQ(qvl::splitArg("-Dp=\"a b\""), (V{"-Dp=\"a", "b\""}));  // only a leading quote groups
  EXPECT_EQ(qvl::splitArg("'' \"open ended"), (V{"open ended"}));
}

}  // namespace
