// A whole Java 1.1 run on the stand-in VM: it loads the agent that _CLASSLOAD_HOOK names, as the
// VM does, and calls its hooks in the order of a real run, from several threads. What the VM
// itself sees goes to standard output, one "VM ..." line per fact.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vm11_standin.h"

namespace {

// A class file whose own name is `name`, valid as far as a parser reads.
std::vector<unsigned char> classFile(const std::string& name) {
  std::vector<unsigned char> b{0xCA, 0xFE, 0xBA, 0xBE, 0, 3, 0, 45, 0, 5};
  auto utf8 = [&b](const std::string& s) {
    b.push_back(1);
    b.push_back(static_cast<unsigned char>(s.size() >> 8));
    b.push_back(static_cast<unsigned char>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  utf8(name);
  b.insert(b.end(), {7, 0, 1});
  utf8("java/lang/Object");
  b.insert(b.end(), {7, 0, 3});
  b.insert(b.end(), {0, 0x21, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// The VM loads a class: its bytes pass the hook, then the class record is announced.
VM11_ClassHandle* loadClass(vm11::StandIn& vm, const vm11::ClassPlan& plan) {
  std::vector<unsigned char> bytes = classFile(plan.name);
  std::vector<unsigned char> loaded = vm.hookClassBytes(bytes);
  bool replaced = loaded != bytes;
  printf("VM LOADS %s length=%zu replaced=%d\n", plan.name.c_str(), loaded.size(), replaced);
  VM11_ClassHandle* h = plan.name == "java/lang/Object" ? vm.findClass(plan.name) : vm.defineClass(plan);
  vm.hooks().AG11_ClassLoad(h);
  return h;
}

monitor_info info(uint32_t monitor, uint32_t thread, uint32_t owner, int32_t entries) {
  return monitor_info{monitor, thread, owner, entries};
}

}  // namespace

int main() {
  std::string error;
  void* agent = vm11::loadHookLibrary(&error);
  if (agent == nullptr) {
    printf("VM cannot load the hook library: %s\n", error.c_str());
    return 2;
  }
  vm11::Hooks hooks;
  if (!vm11::resolveHooks(agent, &hooks, &error)) {
    printf("VM hook missing: %s\n", error.c_str());
    return 2;
  }
  vm11::StandIn vm(hooks);
  vm11::JavaThread* mainThread = vm.newThread(nullptr);
  vm.attach(mainThread);
  printf("VM start\n");
  hooks.AG11_Initialize(vm.record());

  // Boot classes before initialisation, then the VM's first threads: none has a name yet.
  vm11::ClassPlan object;
  object.name = "java/lang/Object";
  loadClass(vm, object);
  hooks.AG11_ThreadStart(&mainThread->vm, 0);
  vm11::JavaThread* finalizer = vm.newThread(nullptr);
  std::thread([&] {
    vm.attach(finalizer);
    hooks.AG11_ThreadStart(&finalizer->vm, 0);
  }).join();

  hooks.AG11_VM_Initialized(vm11::StandIn::env(mainThread));
  printf("VM natives=%d profile=%d wrap=%d\n", vm.registeredNatives(), vm.profileValue(), hooks.AG11_wrapNative());

  vm11::ClassPlan app;
  app.name = "app/Main";
  app.source = "Main.java";
  app.access = 0x0021;
  app.interfaces = 1;
  app.methods = {{"<init>", "()V", 0x0001, {3}},
                 {"main", "([Ljava/lang/String;)V", 0x0009, {5, 6, 8}},
                 {"work", "(I)I", 0x0001, {12, 13, 14, 16}},
                 {"huge", "()V", 0x0001, {1, 10001}}};
  app.fields = {{"count", "I", 0x0002}, {"NAME", "Ljava/lang/String;", 0x0019}};
  VM11_ClassHandle* mainClass = loadClass(vm, app);
  vm11::ClassPlan swapped;
  swapped.name = "app/Swapped";
  swapped.methods = {{"run", "()V", 0x0001, {20}}};
  loadClass(vm, swapped);
  // The same class announced again raises nothing.
  hooks.AG11_ClassLoad(mainClass);

  VM11_Method* mainMethod = vm.method(mainClass, "main");
  VM11_Method* work = vm.method(mainClass, "work");
  vm.enter(mainThread, mainMethod);
  vm.callNative(mainThread, "methodEntry");
  vm.callNative(mainThread, "lineExecute", 5);

  // Workers: monitors, allocations and instrumented calls at once; a collection meanwhile.
  constexpr int kWorkers = 3, kRounds = 20;
  const uint32_t shared = 0x5000;
  std::vector<vm11::JavaThread*> workers;
  for (int i = 0; i < kWorkers; i++)
    workers.push_back(vm.newThread(("worker-" + std::to_string(i)).c_str(), "workers", "main"));
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int i = 0; i < kWorkers; i++) {
    running.emplace_back([&, i] {
      vm11::JavaThread* t = workers[i];
      vm.attach(t);
      hooks.AG11_ThreadStart(&t->vm, 0);
      ready++;
      while (ready.load() < kWorkers) std::this_thread::yield();
      for (int k = 0; k < kRounds; k++) {
        monitor_info wants = info(shared, t->id, 0, 0);
        hooks.AG11_MonitorEnter(shared, &wants);
        monitor_info has = info(shared, t->id, t->id, 1);
        hooks.AG11_MonitorEntered(shared, &has, 1);
        hooks.AG11_objAlloc(&t->ee, vm.newObjectId(), 0, 32, mainClass);
        vm.enter(t, work);
        vm.callNative(t, "methodEntry");
        vm.callNative(t, "lineExecute", 12);
        vm.callNative(t, "lineExecute", 13);
        vm.callNative(t, "methodExit");
        vm.leave(t);
        hooks.AG11_MonitorUnowned(shared);
      }
      hooks.AG11_ThreadEnd(vm11::StandIn::env(t));
    });
  }
  while (ready.load() < kWorkers) std::this_thread::yield();
  vm.record()->runGC();
  hooks.AG11_objFree(0x1234);
  for (auto& r : running) r.join();

  // The monitors as the program leaves them: one owned with two threads queued, one waited on.
  monitor_info owned = info(0x6000, mainThread->id, mainThread->id, 2);
  hooks.AG11_MonitorEntered(0x6000, &owned, 0);
  monitor_info queued1 = info(0x6000, workers[0]->id, mainThread->id, 2);
  hooks.AG11_MonitorEnter(0x6000, &queued1);
  monitor_info queued2 = info(0x6000, workers[1]->id, mainThread->id, 2);
  hooks.AG11_MonitorEnter(0x6000, &queued2);
  monitor_info waiting = info(0x7000, workers[2]->id, workers[2]->id, 1);
  hooks.AG11_MonitorWait(0x7000, -1, &waiting);
  printf("VM threads main=%u w0=%u w1=%u w2=%u\n", mainThread->id, workers[0]->id, workers[1]->id,
         workers[2]->id);

  vm.callNative(mainThread, "methodExit");
  vm.leave(mainThread);
  hooks.AG11_ProgramExited();
  hooks.AG11_ThreadEnd(vm11::StandIn::env(mainThread));
  printf("VM end\n");
  fflush(stdout);
  return 0;
}
