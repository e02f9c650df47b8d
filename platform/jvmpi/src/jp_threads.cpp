// Threads: the registry keyed by JNIEnv, THREAD_START and THREAD_END, and the threads that were
// running before the consumer could see them.
#include <cstring>
#include <string>

#include "jp_internal.h"

namespace qvjvmpi {

namespace {

void destroy(JNIEnv* env, ThreadRec* rec) {
  if (env && rec->ref) env->DeleteGlobalRef(rec->ref);
  delete rec;
}

// Drops one use taken under the lock; the last user of an ended record frees it.
void release(JNIEnv* env, ThreadRec* rec) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    last = --rec->users == 0 && rec->ended;
  }
  if (last) destroy(env, rec);
}

bool isOwnThread(JNIEnv* env, jthread thread) {
  return g.gcThread && env->IsSameObject(thread, g.gcThread);
}

// The JNIEnv of another running thread. HotSpot keeps the VM thread's address in Thread.eetop
// and the JNIEnv at a fixed place inside that thread, learnt from the current thread.
JNIEnv* envOfThread(JNIEnv* env, jthread thread) {
  if (!g.envOffsetKnown || !g.eetop) return nullptr;
  jlong top = env->GetLongField(thread, g.eetop);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  if (top == 0) return nullptr;  // not alive
  return reinterpret_cast<JNIEnv*>(static_cast<intptr_t>(top) + g.envOffset);
}

// Finds or makes the record of the thread with this JNIEnv; takes one use of it.
ThreadRec* lookupOrAdd(JNIEnv* self, JNIEnv* env, jthread thread) {
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    auto it = g.threads.find(env);
    if (it != g.threads.end()) {
      it->second->users++;
      return it->second;
    }
  }
  // JNI work happens outside the lock: a thread may be suspended inside any JNI call.
  jthread ref = static_cast<jthread>(self->NewGlobalRef(thread));
  if (!ref) return nullptr;
  bool own = isOwnThread(self, thread);
  ThreadRec* rec;
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    auto it = g.threads.find(env);
    if (it != g.threads.end()) {
      rec = it->second;
      rec->users++;
    } else {
      rec = new ThreadRec;
      rec->env = env;
      rec->ref = ref;
      rec->own = own;
      rec->users = 1;
      g.threads.emplace(env, rec);
      ref = nullptr;
    }
  }
  if (ref) self->DeleteGlobalRef(ref);
  return rec;
}

struct GroupNames {
  char* group = nullptr;
  char* parent = nullptr;
};

GroupNames groupNames(JNIEnv* env, jthreadGroup group) {
  GroupNames n;
  if (!group) return n;
  jvmtiThreadGroupInfo gi;
  memset(&gi, 0, sizeof gi);
  if (g.jvmti->GetThreadGroupInfo(group, &gi) == JVMTI_ERROR_NONE) {
    n.group = gi.name;
    if (gi.parent) {
      jvmtiThreadGroupInfo pi;
      memset(&pi, 0, sizeof pi);
      if (g.jvmti->GetThreadGroupInfo(gi.parent, &pi) == JVMTI_ERROR_NONE) {
        n.parent = pi.name;
        if (pi.parent) env->DeleteLocalRef(pi.parent);
      }
      env->DeleteLocalRef(gi.parent);
    }
  }
  return n;
}

// Delivers THREAD_START for rec on the calling thread (self), once.
void announce(JNIEnv* self, ThreadRec* rec) {
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    if (rec->announced || rec->announcing || rec->ended || rec->own) return;
    rec->announcing = true;
  }
  bool delivered = false;
  if (on(JVMPI_EVENT_THREAD_START)) {
    jvmtiThreadInfo info;
    memset(&info, 0, sizeof info);
    g.jvmti->GetThreadInfo(rec->ref, &info);
    GroupNames names = groupNames(self, info.thread_group);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_START;
    ev.env_id = eventEnv(self);
    ev.u.thread_start.thread_name = info.name ? info.name : "";
    ev.u.thread_start.group_name = names.group ? names.group : "";
    ev.u.thread_start.parent_name = names.parent ? names.parent : "";
    ev.u.thread_start.thread_id = objectId(self, rec->ref);
    ev.u.thread_start.thread_env_id = rec->env;
    deliver(&ev);
    delivered = true;
    jvmtiFree(info.name);
    jvmtiFree(names.group);
    jvmtiFree(names.parent);
    if (info.thread_group) self->DeleteLocalRef(info.thread_group);
    if (info.context_class_loader) self->DeleteLocalRef(info.context_class_loader);
  }
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    rec->announced = delivered;
    rec->announcing = false;
  }
  g.threadCond.notify_all();
}

}  // namespace

ThreadRec* ensureThread(JNIEnv* env, jthread thread) {
  if (tls.rec) return tls.rec;
  if (tls.ended) return nullptr;
  // The VM sends some events before it is initialised; they are not delivered (threads cannot
  // be named yet).
  if (g.phase.load(std::memory_order_acquire) != PHASE_LIVE) return nullptr;
  jthread current = nullptr;
  if (!thread) {
    if (g.jvmti->GetCurrentThread(&current) != JVMTI_ERROR_NONE || !current) return nullptr;
    thread = current;
  }
  ThreadRec* rec = lookupOrAdd(env, env, thread);
  if (current) env->DeleteLocalRef(current);
  if (!rec) return nullptr;
  tls.rec = rec;
  announce(env, rec);
  release(env, rec);  // the thread's own use lasts until its end, which the registry covers
  return rec;
}

void JNICALL onThreadStart(jvmtiEnv*, JNIEnv* env, jthread thread) {
  // The VM's main thread is met at initialisation and announced once more by the VM later.
  if (tls.rec && tls.rec->env == env) return;
  forgetThread();
  tls.ended = false;  // a native thread attached again is a new thread
  ensureThread(env, thread);
}

void JNICALL onThreadEnd(jvmtiEnv*, JNIEnv* env, jthread) { endThread(env, env); }

void endThread(JNIEnv* env, JNIEnv* key) {
  // Frames whose exit the probes could not report are closed before the thread's end.
  flushProbeFrames(env);
  ThreadRec* rec = nullptr;
  bool announced = false;
  {
    std::unique_lock<std::mutex> lock(g.threadLock);
    auto it = g.threads.find(key);
    if (it != g.threads.end()) {
      rec = it->second;
      // An announcement made elsewhere goes out before the end.
      g.threadCond.wait(lock, [rec] { return !rec->announcing; });
      g.threads.erase(key);
      rec->ended = true;
      announced = rec->announced;
      rec->users++;
    }
  }
  forgetThread();
  tls.ended = true;
  if (!rec) return;
  if (announced && on(JVMPI_EVENT_THREAD_END)) {
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_END;
    ev.env_id = key;
    deliver(&ev);
  }
  release(env, rec);
}

ThreadRec* addVirtualThread(JNIEnv* env, JNIEnv* id, jthread thread) {
  ThreadRec* rec = lookupOrAdd(env, id, thread);
  if (!rec) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    rec->virt = true;
  }
  release(env, rec);  // the registry holds it until the thread's end
  return rec;
}

void announceThread(JNIEnv* self, ThreadRec* rec) { announce(self, rec); }

void threadsAtInit(JNIEnv* env, jthread self) {
  if (g.eetop) {
    jlong top = env->GetLongField(self, g.eetop);
    intptr_t offset = reinterpret_cast<intptr_t>(env) - static_cast<intptr_t>(top);
    // The JNIEnv lies inside the VM's thread object, a few hundred bytes in.
    if (top != 0 && offset > 0 && offset < 65536) {
      g.envOffset = offset;
      g.envOffsetKnown = true;
    }
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  ensureThread(env, self);

  jint count = 0;
  jthread* all = nullptr;
  if (g.jvmti->GetAllThreads(&count, &all) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; i++) {
    JNIEnv* other = envOfThread(env, all[i]);
    if (other && other != env) {
      ThreadRec* rec = lookupOrAdd(env, other, all[i]);
      if (rec) release(env, rec);
    }
    env->DeleteLocalRef(all[i]);
  }
  jvmtiFree(all);
}

void announceRunningThreads(JNIEnv* env) {
  // Threads running now that the registry has not met yet (started before tracking began).
  jint count = 0;
  jthread* all = nullptr;
  if (g.jvmti->GetAllThreads(&count, &all) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < count; i++) {
      JNIEnv* other = envOfThread(env, all[i]);
      if (other) {
        ThreadRec* rec = lookupOrAdd(env, other, all[i]);
        if (rec) release(env, rec);
      }
      env->DeleteLocalRef(all[i]);
    }
    jvmtiFree(all);
  }
  std::vector<ThreadRec*> pending;
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    for (auto& e : g.threads) {
      ThreadRec* rec = e.second;
      if (!rec->announced && !rec->own) {
        rec->users++;
        pending.push_back(rec);
      }
    }
  }
  // The announcing thread first, so that its own events follow its start.
  for (ThreadRec* rec : pending)
    if (rec->env == env) announce(env, rec);
  for (ThreadRec* rec : pending) {
    announce(env, rec);
    release(env, rec);
  }
}

bool withThread(JNIEnv* self, JNIEnv* target, void (*fn)(jthread, void*), void* arg) {
  ThreadRec* rec = nullptr;
  {
    std::lock_guard<std::mutex> lock(g.threadLock);
    auto it = g.threads.find(target);
    if (it == g.threads.end()) return false;
    rec = it->second;
    rec->users++;
  }
  fn(rec->ref, arg);
  release(self, rec);
  return true;
}

}  // namespace qvjvmpi
