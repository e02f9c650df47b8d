// The stand-in controller with the agent: the state word, requests that come back as the agent's
// events, the exit snapshots, the viewer stream file; and the installed client library started the
// way the VM binding starts it, registering the events its function needs.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_support.h"
#include "qv_controller.h"
#include "qvapi.h"

namespace {

using frametest::Child;
using frametest::inChild;

// A client that records what reaches it.
std::mutex seen_lock;
// One entry per event in order of arrival. Handlers may run on different threads, so a push holds
// seen_lock; the tests read the list after their requests have returned.
std::vector<std::string> seen;
int recorder(QVAPI_Event* e) {
  std::lock_guard<std::mutex> hold(seen_lock);
  std::string s = std::to_string(e->type);
  // A null name is a valid snapshot request and is written as ":null", since a std::string cannot
  // be built from a null pointer.
  if (e->type == QVAPI_EVENT_SENDSNAPSHOT) s += e->u.snapshot.name ? std::string(":") + e->u.snapshot.name : ":null";
  seen.push_back(s);
  return 1;
}
void listen() {
  int id = AG_RegisterDll("recorder", recorder);
  for (int e = 0; e < QVAPI_NUM_EVENTS; e++) AG_RegisterEvent(id, e, 1);
}

TEST(Controller, StateWordAndRequests) {
  Child c = inChild([] {
    listen();
    printf("start=%d running=%d\n", CO_CheckState(-1), CO_CheckState(CO_STATE_RUNNING));
    CO_ConnectToViewer();
    CO_SetStatus(CO_STATE_HEAP_RECORDING, 0);
    // CO_CheckState(-1) gives the whole word, a mask gives 0 or 1. Running is 8 and heap recording
    // 32, hence 40; a data pause adds 16 and 64 for 120, and a heap pause takes away 32, leaving
    // 8.
    printf("connected=%d running=%d paused=%d\n", CO_CheckState(-1), CO_CheckState(8), CO_CheckState(16 | 64));
    // Connecting comes before this reading, so only later requests are counted: four that pause or
    // record, then the eight summed in results, make 12.
    long n0 = CO_RequestCount();
    int r = CO_PauseDataReqHandler();
    printf("pause=%d word=%d\n", r, CO_CheckState(-1));
    r = CO_RecordDataReqHandler();  // not coverage: timing resumes too
    printf("record=%d word=%d\n", r, CO_CheckState(-1));
    CO_PauseHeapDataReqHandler();
    printf("heap paused word=%d\n", CO_CheckState(-1));
    CO_RecordHeapDataReqHandler();
    printf("heap word=%d\n", CO_CheckState(-1));
    int results = CO_SnapshotReqHandler("named") + CO_SnapshotReqHandler(nullptr) + CO_ClearDataReqHandler() +
                  CO_ClearHeapDataReqHandler() + CO_HeapSetCheckpoint() + CO_HeapClearCheckpoint() +
                  CO_RecordDeadObjectsReqHandler() + CO_ApplicationSuspendReqHandler(1);
    printf("results=%d requests=%ld\n", results, CO_RequestCount() - n0);
    // Seven entries for twelve requests: the four that pause or record change the state word
    // without sending the client an event, and one of the other eight sends none either.
    for (const auto& s : seen) printf("%s ", s.c_str());
    printf("\n");
  });
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out,
            "start=0 running=0\n"
            "connected=40 running=1 paused=0\n"
            "pause=1 word=120\n"
            "record=1 word=40\n"
            "heap paused word=8\n"
            "heap word=40\n"
            "results=8 requests=12\n"
            "20:named 20:null 21 22 32 33 35 \n");
}

TEST(Controller, ExitSnapshotsAreTakenOnce) {
  Child c = inChild([] {
    listen();
    CO_ConnectToViewer();
    CO_SetSnapshotOnExit(1);
    CO_ProgramExitBreakpoint(1);
    // Repeated on purpose. The first call takes the snapshot and clears the running bit, and the
    // expected output has a single "20:null", so the second must add nothing.
    CO_ProgramExitBreakpoint(1);
    printf("running=%d ", CO_CheckState(CO_STATE_RUNNING));
    for (const auto& s : seen) printf("%s ", s.c_str());
  });
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "running=0 20:null ");
}

TEST(Controller, ViewerStreamFileHoldsLengthPrefixedRecords) {
  frametest::TempFile stream;
  Child c = inChild([&] {
    setenv("QV_VIEWER_STREAM", stream.path.c_str(), 1);
    CO_SendData("abc", 3);
    CO_SendData("", 0);
    CO_SendData("xy", 2);
  });
  ASSERT_EQ(c.status, 0);
  std::string want;
  for (auto rec : {std::string("abc"), std::string(""), std::string("xy")}) {
    // The prefix is four bytes in the machine's own byte order, copied from memory. An empty
    // record still gets one, so the file holds 7 + 4 + 6 = 17 bytes.
    uint32_t n = static_cast<uint32_t>(rec.size());
    want.append(reinterpret_cast<const char*>(&n), 4);
    want += rec;
  }
  EXPECT_EQ(stream.text(), want);
  // Without the variable records go nowhere.
  Child quiet = inChild([] {
    unsetenv("QV_VIEWER_STREAM");
    CO_SendData("abc", 3);
  });
  EXPECT_EQ(quiet.status, 0);
}

TEST(Controller, StateChangesFromManyThreadsAreNeverLost) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      int w = CO_CheckState(-1);
      EXPECT_EQ(w & ~(8 | 16 | 32 | 64), 0);
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++)
    writers.emplace_back([i] {
      for (int k = 0; k < 2000; k++) {
        // Odd writers switch the heap bit and even writers the two pause bits, all in one word, so
        // an update that is not atomic would undo the other group's change. Each loop ends with a
        // Record call, which fixes the final state whatever the interleaving: both pause bits off,
        // heap recording on.
        if (i % 2) {
          CO_PauseHeapDataReqHandler();
          CO_RecordHeapDataReqHandler();
        } else {
          CO_PauseDataReqHandler();
          CO_RecordDataReqHandler();
        }
      }
    });
  // The reader is stopped only after the writers are done, so it watches the word during the whole
  // run.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(CO_CheckState(16 | 64), 0);
  EXPECT_EQ(CO_CheckState(32), 1);
}

// --- the installed client library, started by the agent ---

// Event masks of the client: an event is registered when the mask is -1 or shares a bit with
// the instrumentation bits.
const int kMasks[QVAPI_NUM_EVENTS] = {
    0x058, 0x048, 0x048, 0x002, -1, -1, -1, 0x018, 0x010, 0x010, 0x010, 0x010, 0x010,
    0, 0, 0, 0, 0, 0, 0,
    0x058, 0x048, 0x010, 0x058, 0x048, -1, -1, 0x0C3, -1, 0, -1, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010};

TEST(InstalledClient, RegistersTheEventsOfItsFunction) {
  struct {
    const char* function;
    int bits;
  } cases[] = {{"coverage", 0x0E2}, {"performance", 0x02A}, {"heapdump", 0x032}, {"profile", 0x03A}};
  for (const auto& c : cases) {
    Child r = inChild([&] {
      static QVAPI_Interface services = {};
      services.version = 1;
      services.vmKind = QVAPI_VM_JAVA2;
      std::string options = std::string("-qv_function=") + c.function + ",-qv_quiet=true";
      AG_Initialize(options.c_str(), &services);
      printf("bits=0x%03x listen=", AG_GetInstrumentation());
      for (int e = 0; e < QVAPI_NUM_EVENTS; e++) printf("%d", AG_HasListener(e));
      printf("\n");
    });
    ASSERT_EQ(r.status, 0) << c.function << r.err;
    std::string want = "listen=";
    // Builds the expected row of digits, one per event. Event 1 has mask 0x048: with performance,
    // 0x048 & 0x02A is 0x008, so it is registered; with heapdump, 0x048 & 0x032 is 0, so it is
    // not.
    for (int e = 0; e < QVAPI_NUM_EVENTS; e++) want += (kMasks[e] == -1 || (kMasks[e] & c.bits)) ? "1" : "0";
    char bits[32];
    snprintf(bits, sizeof bits, "bits=0x%03x ", c.bits);
    EXPECT_NE(r.out.find(std::string(bits) + want + "\n"), std::string::npos) << c.function << "\n" << r.out;
    EXPECT_EQ(r.err.find("Could not find"), std::string::npos) << r.err;
  }
}

// A class record made here and delivered as the VM binding delivers a loaded class.
struct Loaded {
  // Delivers the class from the constructor, so the agent and client must already be started, and
  // the client's records can be read as soon as the object exists. The class, its method and the
  // one-element method table point at each other inside this object; a copy would still point into
  // the original.
  explicit Loaded(const char* name) {
    cls.name = name;
    m.name = "run";
    m.signature = "()V";
    m.methodClass = &cls;
    cls.numMethods = 1;
    cls.methods = &pm;
    QVAPI_Event e;
    memset(&e, 0, sizeof e);
    e.type = QVAPI_EVENT_CLASSLOAD;
    e.u.classLoad.cls = &cls;
    AG_DispatchEvent(&e);
  }
  QVAPI_Class cls{};
  QVAPI_Method m{};
  QVAPI_Method* pm = &m;
};

TEST(InstalledClient, CoverageDefaultsWithoutOptions) {
  frametest::TempFile log;
  Child r = inChild([&] {
    setenv("QV_CONTROLLER_LOG", log.path.c_str(), 1);
    static QVAPI_Interface services = {};
    services.version = 1;
    services.vmKind = QVAPI_VM_JAVA2;
    AG_Initialize("-qv_function=coverage", &services);
    // Coverage never times, and system methods are hidden by the default filters.
    printf("timing paused=%d\n", CO_CheckState(CO_STATE_TIMING_PAUSED));
    Loaded system("java/util/Thing"), app("app/Main");
    // A hidden method is only flagged: the system class still gets its class record like the
    // application's, so code that reads clientData finds one for both.
    printf("system=%d app=%d records=%d\n", system.m.clientFlags, app.m.clientFlags,
           system.cls.clientData != nullptr && app.cls.clientData != nullptr && app.m.clientData != nullptr);
    CO_ProgramExitBreakpoint(1);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("timing paused=1\nsystem=2 app=0 records=1\n"), std::string::npos) << r.out;
  // A snapshot at exit, with the default name.
  EXPECT_EQ(log.text(), "exit\nexit-snapshot\n");
  EXPECT_NE(r.out.find("Qelvar Coverage 2.8\n"), std::string::npos) << r.out;
}

TEST(InstalledClient, AnInvalidOptionStopsTheStartWithTheUsage) {
  Child r = inChild([] {
    static QVAPI_Interface services = {};
    services.version = 1;
    services.vmKind = QVAPI_VM_JAVA2;
    AG_Initialize("-qv_function=coverage,-qv_granularity=word", &services);
    printf("still running\n");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("still running"), std::string::npos);
  const std::string last = "\nInvalid Qelvar Coverage argument -qv_granularity=word\n";
  // Checked first because the sizes are unsigned: with shorter output the subtraction would wrap
  // and substr would throw. Only the tail is compared, so the usage text before it may change
  // freely.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
}

}  // namespace
