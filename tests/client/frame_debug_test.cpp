// The -qv_debug tracer registered around a client of the test, each case in a child process: the
// GC bracket of its lock, dumps of class files into package folders that stay inside the dump
// folder, and the option value's keywords.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "debug.h"
#include "frame_support.h"
#include "qvutil.h"

namespace {

using frametest::Child;
using frametest::inChild;

// Each case starts the tracer around this do-nothing client in a child process, dispatches
// hand-made events through the agent, and compares what the tracer wrote. trace() has to run
// before the first event, because it sets the options and registers both tracer and client; doing
// so in a child keeps that process-wide state from reaching the next case. The trace goes to a
// temporary file that the parent reads once the child has ended, and lines() removes the thread
// numbers, which differ from run to run.
int handled(QVAPI_Event*) { return 1; }

// The tracer with these options around a client that listens to every event.
void trace(const std::string& options) {
  debug_set_options(options.c_str());
  // The tracer is registered on both sides of the client, first without a handler and last with
  // the client's own. In the trace, "<" marks a PRE line and ">" a POST line.
  debug_register("Test 2.8", nullptr);
  int id = AG_RegisterDll("Test 2.8", handled);
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) AG_RegisterEvent(id, e, 1);
  debug_register("Test 2.8", handled);
}

QVAPI_Event event(int type) {
  QVAPI_Event e;
  memset(&e, 0, sizeof e);
  e.type = type;
  return e;
}

// The lines of a trace without their thread numbers.
std::string lines(const std::string& text) {
  std::string r;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t colon = line.find(": ");
    // Cuts the prefix only when everything before the colon is digits, so "12: > GC_START" loses
    // its number while a line such as "DEBUG: ..." stays whole.
    if (colon != std::string::npos && line.find_first_not_of("0123456789") == colon) line = line.substr(colon + 2);
    r += line + "\n";
    start = end + 1;
  }
  return r;
}

TEST(Tracer, ACollectionTracedWithoutItsFinishLeavesTheLockFree) {
  frametest::TempFile out;
  Child c = inChild([&] {
    trace("FILE=" + out.path + ",GC_START:POST=1,CLASSLOAD:POST=1");
    QVAPI_Event start = event(QVAPI_EVENT_GC_START), finish = event(QVAPI_EVENT_GC_FINISH);
    AG_DispatchEvent(&start);
    AG_DispatchEvent(&finish);
    // Another thread traces afterwards; it would wait for good on a lock kept from GC_START.
    std::thread other([] {
      QVAPI_Class cls{};
      cls.name = "after/Collection";
      QVAPI_Event load = event(QVAPI_EVENT_CLASSLOAD);
      load.u.classLoad.cls = &cls;
      AG_DispatchEvent(&load);
    });
    other.join();
  }, 20);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(lines(out.text()), "> GC_START \n> CLASSLOAD after/Collection\n");
}

TEST(Tracer, ACollectionTracedToItsFinishKeepsOtherThreadsOut) {
  frametest::TempFile out;
  Child c = inChild([&] {
    // GC without an ending matches both GC_START and GC_FINISH, unlike the test above, which names
    // the start alone.
    trace("FILE=" + out.path + ",GC:POST=1,CLASSLOAD:POST=1");
    QVAPI_Event start = event(QVAPI_EVENT_GC_START), finish = event(QVAPI_EVENT_GC_FINISH);
    AG_DispatchEvent(&start);
    std::thread other([] {
      QVAPI_Class cls{};
      cls.name = "during/Collection";
      QVAPI_Event load = event(QVAPI_EVENT_CLASSLOAD);
      load.u.classLoad.cls = &cls;
      AG_DispatchEvent(&load);
    });
    // Gives the other thread time to reach the lock while the collection is open; without the wait
    // its line could come last by chance. The join has to follow the finish, or both threads would
    // wait on each other.
    usleep(200 * 1000);
    AG_DispatchEvent(&finish);
    other.join();
  }, 20);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(lines(out.text()), "> GC_START \n> GC_FINISH \n> CLASSLOAD during/Collection\n");
}

// A class file with no members whose own class has the given name.
std::vector<unsigned char> classFile(const std::string& name) {
  std::vector<unsigned char> b = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52, 0, 5};
  auto u2 = [&](int v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
  };
  auto utf8 = [&](const std::string& s) {
    b.push_back(1);
    u2(static_cast<int>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  // Pool entries are numbered from 1 in the order written: the name is 1, the class that refers to
  // it 2, the superclass name 3 and its class 4. The 2 and 4 written further down rely on this
  // order. The four zeros at the end are the empty counts of interfaces, fields, methods and
  // attributes.
  utf8(name);
  b.push_back(7);
  u2(1);
  utf8("java/lang/Object");
  b.push_back(7);
  u2(3);
  u2(0x21);
  u2(2);
  u2(4);
  for (int i = 0; i < 4; i++) u2(0);
  return b;
}

void classBytes(const std::vector<unsigned char>& bytes) {
  QVAPI_ClassBytes cb{};
  cb.classData = bytes.data();
  cb.length = static_cast<int32_t>(bytes.size());
  cb.newData = cb.classData;
  cb.newLength = cb.length;
  QVAPI_Event e = event(QVAPI_EVENT_CLASSBYTES);
  e.u.classBytes.bytes = &cb;
  AG_DispatchEvent(&e);
}

struct DumpFolder {
  DumpFolder() {
    char t[] = "/tmp/qvframe-dump-XXXXXX";
    root = mkdtemp(t);
    dir = root + "/dump";
    mkdir(dir.c_str(), 0755);
    mkdir((root + "/elsewhere").c_str(), 0755);
  }
  ~DumpFolder() { system(("rm -rf '" + root + "'").c_str()); }
  bool exists(const std::string& p) const {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as existing even if its target
    // does not.
    return lstat(p.c_str(), &st) == 0;
  }
  std::string root, dir;
};

TEST(Tracer, DumpsStayInsideTheDumpFolder) {
  DumpFolder f;
  ASSERT_EQ(symlink((f.root + "/elsewhere").c_str(), (f.dir + "/linked").c_str()), 0);
  frametest::TempFile out;
  Child c = inChild([&] {
    trace("FILE=" + out.path + ",DUMP=" + f.dir);
    classBytes(classFile("pkg/sub/Fine"));
    classBytes(classFile("pkg/sub/Fine"));  // the first dump is kept with a "~"
    classBytes(classFile("../Escaped"));
    // Climbs out of pkg and then out of the dump folder, ending at the same Escaped.class beside
    // it as the name before, so one check below covers both.
    classBytes(classFile("pkg/../../Escaped"));
    classBytes(classFile("linked/Through"));
    // Refused for its leading slash, although the joined path would still lie under the dump
    // folder.
    classBytes(classFile("/abs/Path"));
  });
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(lines(out.text()),
            "> CLASSBYTES pkg/sub/Fine dumped to \"" + f.dir + "/pkg/sub/Fine.class\"\n"
            "> CLASSBYTES pkg/sub/Fine dumped to \"" + f.dir + "/pkg/sub/Fine.class\"\n"
            "> CLASSBYTES ../Escaped unable to open \"" + f.dir + "/../Escaped.class\"\n"
            "> CLASSBYTES pkg/../../Escaped unable to open \"" + f.dir + "/pkg/../../Escaped.class\"\n"
            "> CLASSBYTES linked/Through unable to open \"" + f.dir + "/linked/Through.class\"\n"
            "> CLASSBYTES /abs/Path unable to open \"" + f.dir + "//abs/Path.class\"\n");
  EXPECT_EQ(frametest::readFile(f.dir + "/pkg/sub/Fine.class").substr(0, 4), "\xCA\xFE\xBA\xBE");
  EXPECT_TRUE(f.exists(f.dir + "/pkg/sub/Fine.class~"));
  EXPECT_FALSE(f.exists(f.root + "/Escaped.class"));
  EXPECT_FALSE(f.exists(f.root + "/elsewhere/Through.class"));
  // Bytes the class-file model refuses are named so.
  Child bad = inChild([&] {
    trace("FILE=" + out.path + ",DUMP=" + f.dir);
    std::vector<unsigned char> junk = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52, 0, 9, 1};
    classBytes(junk);
  });
  EXPECT_EQ(bad.status, 0) << bad.err;
  // The first child wrote to this same file, so the comparison with a single line also needs the
  // tracer to start the file afresh.
  std::string t = lines(out.text());
  EXPECT_TRUE(t == "> CLASSBYTES INVALID \n" || t == "> CLASSBYTES KBIX failure! \n") << t;
}

TEST(Tracer, OptionKeywords) {
  frametest::TempFile out;
  // A keyword with a colon narrows the trace to the events whose names it begins, with or without
  // QVAPI_EVENT_; a bare CLASSLOAD leaves SENDSNAPSHOT traced too. LEVEL=1 and a plain number turn
  // on both sides, a negative POST silences the event, and an unreadable number is reported while
  // the POST line stays.
  struct {
    std::string options;
    std::string err;    // the tracer's messages
    std::string trace;  // after a CLASSLOAD of a/B and a SENDSNAPSHOT named s
  } cases[] = {
      {"CLASSLOAD", "", "> CLASSLOAD a/B\n> SENDSNAPSHOT s\n"},
      {"CLASSLOAD:PRE", "", "< CLASSLOAD a/B\n"},
      {"QVAPI_EVENT_SEND:LEVEL=1", "", "< SENDSNAPSHOT s\n> SENDSNAPSHOT s\n"},
      {"SEND:POST=x", "DEBUG: invalid number for pre/post/level: \"x\"\n", "> SENDSNAPSHOT s\n"},
      {"CLASS:2", "", "< CLASSLOAD a/B\n> CLASSLOAD a/B\n"},
      {"CLASSLOAD:POST=-3", "", ""},
      {"FILE", "DEBUG: malformed \"file=filename\" in \"FILE\"\n", ""},
      {"FILE=/nonexistent/dir/x", "DEBUG: Unable to open \"/nonexistent/dir/x\" for debug output\n", ""},
  };
  for (const auto& c : cases) {
    unlink(out.path.c_str());
    Child r = inChild([&] {
      // The FILE cases test that option itself, so they cannot be given a working output file in
      // front; their trace is looked for on standard error instead.
      bool toFile = c.options.compare(0, 4, "FILE") != 0;
      trace(toFile ? "FILE=" + out.path + "," + c.options : c.options);
      QVAPI_Class cls{};
      cls.name = "a/B";
      QVAPI_Event load = event(QVAPI_EVENT_CLASSLOAD);
      load.u.classLoad.cls = &cls;
      AG_DispatchEvent(&load);
      QVAPI_Event snap = event(QVAPI_EVENT_SENDSNAPSHOT);
      snap.u.snapshot.name = "s";
      AG_DispatchEvent(&snap);
    });
    EXPECT_EQ(r.status, 0) << c.options;
    if (c.options.compare(0, 4, "FILE") == 0) {
      // Standard error keeps the trace: the message first.
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.options;
      EXPECT_NE(r.err.find("> CLASSLOAD a/B\n"), std::string::npos) << c.options;
    } else {
      EXPECT_EQ(r.err, c.err) << c.options;
      EXPECT_EQ(lines(out.text()), c.trace) << c.options;
    }
  }
}

}  // namespace
