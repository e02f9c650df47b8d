// Filters and triggers: pattern forms, letters, lookups and the flag word each method gets; the
// trigger texts and the actions that reach the controller. Each test uses names of its own, since
// the lists live for the whole process.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cct.h"
#include "client.h"
#include "filters.h"
#include "frame_support.h"
#include "qv_controller.h"
#include "triggers.h"

namespace {

int add(const std::string& pattern, const std::string& letters, filter_t kind = FILTER_METHODS) {
  std::string p = pattern, l = letters;
  return addFilter(&p[0], &l[0], kind);
}

int addAll(std::vector<std::string> texts, filter_t kind = FILTER_METHODS) {
  std::vector<char*> v;
  for (auto& t : texts) v.push_back(&t[0]);
  return addFilters(v.data(), static_cast<int>(v.size()), kind);
}

int letters(const std::string& text) {
  std::string t = text;
  return str_to_mt(&t[0], nullptr);
}

class Filters : public ::testing::Test {
 protected:
  void SetUp() override {
    functionality = CLIENT_PROFILER;
    Default_Filter = 0x9C2;
    howTime = CLOCK_TICKS;
    howInstrumenting = 0x02A;
  }
};

TEST_F(Filters, PatternForms) {
  struct {
    const char* text;
    bool valid;
    const char* cls;
    const char* method;  // nullptr: no method part
  } cases[] = {
      {"*", true, "*", "*"},
      {"*()", true, "*", "*"},
      {"com.acme.Main.main()", true, "com.acme.Main", "main"},
      {"java.*.*()", true, "java.*", "*"},
      {"foo()", true, "*", "foo"},
      {"com.acme.*", true, "com.acme.*", nullptr},
      {"com.acme.Main::run", true, "com.acme.Main", "run"},
      {"::run", true, "*", "run"},
      {"  a.B.<init>()", true, nullptr, nullptr},
      {"a.B.<clinit>", true, "a.B.<clinit>", nullptr},
      {"a.B$Inner._x1()", true, "a.B$Inner", "_x1"},
      {"", false, nullptr, nullptr},
      {"   ", false, nullptr, nullptr},
      {"a.b()()", false, nullptr, nullptr},
      {"a::b()", false, nullptr, nullptr},
      {"a.b(", false, nullptr, nullptr},
      {"a:b", false, nullptr, nullptr},
      {"a/b.c()", false, nullptr, nullptr},
      {"a.<init>x", false, nullptr, nullptr},
      {"a<init>", false, nullptr, nullptr},
      {"a.b;", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(checkFilter(&t[0]), c.valid ? 1 : 0) << c.text;
    if (c.cls == nullptr) continue;
    std::string cls, method;
    bool withMethod = splitString(c.text, &cls, &method);
    EXPECT_EQ(cls, c.cls) << c.text;
    EXPECT_EQ(withMethod, c.method != nullptr) << c.text;
    if (c.method != nullptr) {
      EXPECT_EQ(method, c.method) << c.text;
    }
  }
}

TEST_F(Filters, LettersBuildTheWordFromTheDefault) {
  EXPECT_EQ(letters("SIN"), 0x9C4);
  EXPECT_EQ(letters("sin"), 0x9C4);
  EXPECT_EQ(letters("L"), 0x9C3);
  EXPECT_EQ(letters("J"), 0x9C0 | 0x400);
  EXPECT_EQ(letters("T"), 0x9A2);
  EXPECT_EQ(letters("GZBH"), 0x148 & ~0x100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(letters("SIX"), FILTER_BAD);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad method type format character X in filter string <SIX>\n");
  // A comma list: the first character of each item, the rest after white space.
  std::string t = "Visible,Timed,Lines  rest of it";
  char* rest = nullptr;
  EXPECT_EQ(str_to_mt(&t[0], &rest), (0x9C2 & ~0x8060) | 0x20 | 0x1);
  EXPECT_STREQ(rest, "rest of it");
  std::string shortText = "V,S";
  testing::internal::CaptureStderr();
  EXPECT_EQ(str_to_mt(&shortText[0], &rest), FILTER_BAD);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Filter string <V,S> too short\n");
  // Under coverage E hides and I shows.
  functionality = CLIENT_COVERAGE;
  EXPECT_EQ(letters("E"), (0x9C2 & ~0x40E) | 0x8);
  EXPECT_EQ(letters("I"), 0x9C2);
}

TEST_F(Filters, NewestMatchingEntryDecides) {
  ASSERT_EQ(add("com.acme.*.*()", "V"), 1);
  EXPECT_EQ(findFilter("com/acme/util/Strings::trim", FILTER_METHODS) & 0x40E, 0x2);
  ASSERT_EQ(add("com.acme.util.*.*()", "H"), 1);
  EXPECT_EQ(findFilter("com/acme/util/Strings::trim", FILTER_METHODS) & 0x40E, 0x8);
  EXPECT_EQ(findFilter("com/acme/Main::main", FILTER_METHODS) & 0x40E, 0x2);
  // No entry: the default word.
  EXPECT_EQ(findFilter("org/other/X::y", FILTER_METHODS), Default_Filter);
  // A method pattern without a class matches in every class.
  ASSERT_EQ(add("uniqueMethodName()", "J"), 1);
  EXPECT_EQ(findFilter("any/Class::uniqueMethodName", FILTER_METHODS) & 0x40E, 0x400);
  EXPECT_EQ(findFilter("any/Class::otherMethod", FILTER_METHODS), Default_Filter);
}

TEST_F(Filters, SamePatternCombinesAndAFailedParseChangesNothing) {
  ASSERT_EQ(add("combine.One.m()", "H"), 1);
  filter_entry* e = nullptr;
  int before = findFilter("combine/One::m", FILTER_METHODS, &e);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(add("combine.One.m()", "V"), 1);
  EXPECT_EQ(findFilter("combine/One::m", FILTER_METHODS), before | letters("V"));
  // Letters that fail to parse are never ORed into the entry (the failure bit would make every
  // lookup fall back to the default).
  testing::internal::CaptureStderr();
  ASSERT_EQ(add("combine.One.m()", "VQ"), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(e->value & FILTER_BAD, 0);
  EXPECT_EQ(findFilter("combine/One::m", FILTER_METHODS), before | letters("V"));
  // A new entry whose letters failed is ignored by lookups.
  testing::internal::CaptureStderr();
  ASSERT_EQ(add("failed.Letters.*()", "SIX"), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(findFilter("failed/Letters::m", FILTER_METHODS), Default_Filter);
  // On the hidden list the old entry loses its hidden bit first.
  ASSERT_EQ(add("hidden.Twice.m()", "H", FILTER_HIDDEN), 1);
  ASSERT_EQ(add("hidden.Twice.m()", "V", FILTER_HIDDEN), 1);
  EXPECT_EQ(findFilter("hidden/Twice::m", FILTER_HIDDEN) & 0x8, 0);
}

TEST_F(Filters, ListsFromOptionTexts) {
  EXPECT_EQ(addAll({"opt.A.*():V", "opt.B::run:H"}), 1);
  EXPECT_EQ(findFilter("opt/B::run", FILTER_METHODS) & 0x40E, 0x8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(addAll({"opt.C.*()"}), 0);
  EXPECT_EQ(addAll({"opt.D.x(:V"}), 0);
  testing::internal::GetCapturedStderr();
  // Memory lists hold one pattern, the latest.
  EXPECT_EQ(addAll({"mem.First:V"}, FILTER_MEMORY_CLASSES), 1);
  EXPECT_EQ(addAll({"mem.Second:V"}, FILTER_MEMORY_CLASSES), 1);
  ASSERT_NE(filterList(FILTER_MEMORY_CLASSES), nullptr);
  EXPECT_EQ(filterList(FILTER_MEMORY_CLASSES)->classText, "mem.Second");
  EXPECT_EQ(filterList(FILTER_MEMORY_CLASSES)->next, nullptr);
}

TEST_F(Filters, LongNamesAreNeverCut) {
  // Class names may be 65535 bytes: the combined name and the lookups use all of it.
  std::string cls = "long/" + std::string(65000, 'a') + "End";
  std::string method = std::string(600, 'm') + "Tail";
  std::string name = makeMethodName(cls.c_str(), method.c_str());
  EXPECT_EQ(name, cls + "::" + method);
  ASSERT_EQ(add("long.*End.*Tail()", "J"), 1);
  EXPECT_EQ(findFilter(name.c_str(), FILTER_METHODS) & 0x40E, 0x400);
  // A class name that differs only beyond 1024 characters does not match.
  std::string other = "long/" + std::string(65000, 'a') + "Else";
  EXPECT_EQ(findFilter(makeMethodName(other.c_str(), method.c_str()), FILTER_METHODS), Default_Filter);
}

TEST_F(Filters, WhatKindAddsTheDefaultClockOnlyWithoutAnExplicitOne) {
  QVAPI_Class cls{};
  cls.name = "kind/Timed";
  QVAPI_Method m{};
  m.methodClass = &cls;
  m.name = "cpuTimed";
  ASSERT_EQ(add("kind.Timed.cpuTimed()", "T"), 1);
  int word = whatkind(&m);
  EXPECT_EQ(word & CLOCK_BITS, CLOCK_CPU);
  EXPECT_NE(word & 0x1000, 0);
  m.name = "defaultClock";
  Default_Filter = 0x9C2 & ~CLOCK_BITS;
  EXPECT_EQ(whatkind(&m) & CLOCK_BITS, CLOCK_TICKS);
  // Without line tables constructors lose their line bit; with them, system classes do.
  Default_Filter = 0x9C3;
  m.name = "<init>";
  EXPECT_EQ(whatkind(&m) & 0x1, 0);
  m.name = "plain";
  EXPECT_EQ(whatkind(&m) & 0x1, 1);
  howInstrumenting = 0x0E2;
  cls.name = "java/kind/System";
  EXPECT_EQ(whatkind(&m) & 0x1, 0);
  cls.name = "kind/Timed";
  m.name = "<init>";
  EXPECT_EQ(whatkind(&m) & 0x1, 1);
}

// --- triggers ---

TEST(Triggers, EventAndActionNames) {
  struct {
    const char* name;
    int event, action;
  } cases[] = {
      {"E", 1, -1}, {"me", 1, -1}, {"method entry", 1, -1}, {"X", 2, 9}, {"mx", 2, -1},
      {"Method Exit", 2, -1}, {"p", -1, 1}, {"pp", -1, 1}, {"Resume Performance", -1, 2}, {"PH", -1, 3},
      {"rh", -1, 4}, {"c", -1, 5}, {"Clear Heap", -1, 6}, {"SP", -1, 7}, {"heap snapshot", -1, 8},
      {"x", 2, 9}, {"EX", -1, 9}, {"US", -1, 10}, {"SC", -1, 11}, {"Clear Checkpoint", -1, 12},
      {"SU", -1, 0}, {"suspend program", -1, 0}, {"", -1, -1}, {"Entry", -1, -1},
  };
  for (const auto& c : cases) {
    std::string t = c.name;
    EXPECT_EQ(getTriggerEvent(&t[0]), c.event) << c.name;
    EXPECT_EQ(getTriggerAction(&t[0]), c.action) << c.name;
  }
}

// The method's triggers as event * 100 + action, newest first; the list is released.
std::vector<int> actionsOf(QVAPI_Method* m, std::vector<std::string>* parameters = nullptr) {
  std::vector<int> r;
  trigger_t* t = static_cast<trigger_t*>(createTriggers(m));
  while (t != nullptr) {
    r.push_back(t->event * 100 + t->action);
    if (parameters) parameters->push_back(t->parameter ? t->parameter : "(null)");
    trigger_t* next = t->next;
    delete t;
    t = next;
  }
  return r;
}

int addTexts(std::vector<std::string> texts) {
  std::vector<char*> v;
  for (auto& t : texts) v.push_back(&t[0]);
  return addTriggers(v.data(), static_cast<int>(v.size()));
}

TEST(Triggers, TextsMatchingAndOrder) {
  QVAPI_Class cls{};
  cls.name = "trig/Main";
  QVAPI_Method m{};
  m.methodClass = &cls;
  m.name = "main";
  EXPECT_EQ(addTexts({"trig.Main.main():E:SP:start", "trig.*.*():X:P"}), 1);
  std::vector<std::string> params;
  EXPECT_EQ(actionsOf(&m, &params), (std::vector<int>{201, 107}));
  EXPECT_EQ(params, (std::vector<std::string>{"(null)", "start"}));
  // Two fields, an unknown event or action: rejected.
  EXPECT_EQ(addTexts({"trig.Main.main():E"}), 0);
  EXPECT_EQ(addTexts({"trig.Main.main():Q:SP"}), 0);
  EXPECT_EQ(addTexts({"trig.Main.main():E:ZZ"}), 0);
  // Snapshot names are file names: they stay in their folder.
  testing::internal::CaptureStderr();
  EXPECT_EQ(addTexts({"trig.Main.main():E:SP:../escape"}), 0);
  EXPECT_EQ(addTexts({"trig.Main.main():E:SH:a/b"}), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("must not contain"), std::string::npos);
  // The suspend trigger only warns, and the text is accepted.
  testing::internal::CaptureStderr();
  EXPECT_EQ(addTexts({"trig.Main.main():E:SU"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Suspend Program trigger no longer supported; ignored\n");
  EXPECT_EQ(actionsOf(&m).size(), 2u);
}

TEST(Triggers, ARequestCopiesItsTextsAndReachesOnlyMethodsNotYetCalled) {
  QVAPI_Class cls{};
  cls.name = "req/Worker";
  QVAPI_Method m{};
  m.methodClass = &cls;
  m.name = "work";
  MethodInfo info{};
  m.clientData = &info;
  info.triggers = createTriggers(&m);  // first call: no trigger yet
  char pattern[] = "req.Worker.work()";
  char parameter[] = "snap";
  ASSERT_EQ(addTrigger(pattern, TRIGGER_ENTRY, TRIGGER_PERFORMANCE_SNAPSHOT, parameter), 1);
  // The request's payload is gone after its dispatch.
  memset(pattern, 'z', sizeof pattern - 1);
  memset(parameter, 'z', sizeof parameter - 1);
  std::vector<std::string> params;
  QVAPI_Method later = m;
  EXPECT_EQ(actionsOf(&later, &params), (std::vector<int>{107}));
  EXPECT_EQ(params, (std::vector<std::string>{"snap"}));
  // The method already called keeps its empty list.
  long before = CO_RequestCount();
  executeTriggers(&m, TRIGGER_ENTRY);
  EXPECT_EQ(CO_RequestCount(), before);
  EXPECT_EQ(addTrigger("req.Other.x()", 3, 7, nullptr), 0);
  EXPECT_EQ(addTrigger("req.Other.x()", 1, 13, nullptr), 0);
}

TEST(Triggers, ActionsReachTheController) {
  frametest::TempFile log;
  frametest::Child c = frametest::inChild([&] {
    setenv("QV_CONTROLLER_LOG", log.path.c_str(), 1);
    QVAPI_Class cls{};
    cls.name = "act/Main";
    QVAPI_Method m{};
    m.methodClass = &cls;
    m.name = "run";
    MethodInfo info{};
    m.clientData = &info;
    addTexts({"act.Main.run():E:SP:start", "act.Main.run():X:C", "act.Main.run():E:P", "act.Main.run():X:R"});
    info.triggers = createTriggers(&m);
    executeTriggers(&m, TRIGGER_ENTRY);
    printf("entry state=%d\n", CO_CheckState(-1));
    executeTriggers(&m, TRIGGER_EXIT);
    printf("exit state=%d count=%ld\n", CO_CheckState(-1), CO_RequestCount());
    printf("unknown=%d\n", invokeAction(13, nullptr));
  });
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "entry state=80\nexit state=0 count=4\nunknown=0\n");
  EXPECT_EQ(c.err, "Unknown trigger action 13\n");
  // Newest first within each event.
  EXPECT_EQ(log.text(), "pause\nsnapshot start\nrecord\nclear\n");
}

TEST(Triggers, ExitProgramFlushesAndEndsWithoutExitHandlers) {
  frametest::TempFile log;
  frametest::Child c = frametest::inChild([&] {
    setenv("QV_CONTROLLER_LOG", log.path.c_str(), 1);
    atexit([] { fputs("exit handler ran\n", stdout); });
    CO_SetSnapshotOnExit(1);
    printf("buffered before exit");
    invokeAction(TRIGGER_EXIT_PROGRAM, nullptr);
    printf("after exit\n");
    exit(7);
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "buffered before exit");
  EXPECT_EQ(log.text(), "exit\nexit-snapshot\n");
}

}  // namespace
