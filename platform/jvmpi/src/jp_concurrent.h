// Building blocks of the VM layer that need no VM: the id pool, an insert-mostly map read
// without locks, and the sequencer that turns GC callbacks into ordered start/finish pairs.
#ifndef JP_CONCURRENT_H
#define JP_CONCURRENT_H

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qvjvmpi {

// 32-bit ids from 1 up to a limit; released ids are handed out again before new ones.
class TagPool {
 public:
  explicit TagPool(uint32_t limit = 0xFFFFFFFFu) : limit_(limit) {}

  // A free id, or 0 when every id up to the limit is in use.
  uint32_t allocate() {
    std::lock_guard<std::mutex> g(lock_);
    if (!free_.empty()) {
      uint32_t id = free_.back();
      free_.pop_back();
      return id;
    }
    if (next_ == 0 || next_ > limit_) return 0;
    uint32_t id = next_;
    next_ = (next_ == limit_) ? 0 : next_ + 1;
    return id;
  }

  void release(uint32_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> g(lock_);
    free_.push_back(id);
  }

  size_t freeCount() {
    std::lock_guard<std::mutex> g(lock_);
    return free_.size();
  }

 private:
  std::mutex lock_;
  std::vector<uint32_t> free_;
  uint32_t next_ = 1;
  uint32_t limit_;
};

// Map from non-zero 64-bit keys to pointers. Readers take no lock; writers publish with CAS.
// Nodes are never freed (keys are class ids and method ids, which are few and reused).
template <typename V>
class IdMap {
 public:
  explicit IdMap(size_t bucketBits) : mask_((size_t(1) << bucketBits) - 1) {
    buckets_ = new std::atomic<Node*>[mask_ + 1];
    for (size_t i = 0; i <= mask_; i++) buckets_[i].store(nullptr, std::memory_order_relaxed);
  }
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;
  ~IdMap() {
    for (size_t i = 0; i <= mask_; i++) {
      Node* n = buckets_[i].load(std::memory_order_relaxed);
      while (n) {
        Node* next = n->next;
        delete n;
        n = next;
      }
    }
    delete[] buckets_;
  }

  V* get(uint64_t key) const {
    for (Node* n = buckets_[index(key)].load(std::memory_order_acquire); n; n = n->next)
      if (n->key == key) return n->value.load(std::memory_order_acquire);
    return nullptr;
  }

  // Stores value under key and returns what was there before (nullptr when nothing).
  V* put(uint64_t key, V* value) {
    Node* node = nullptr;
    return insert(key, value, true, &node);
  }

  // Takes the value out (the key stays, empty); returns it, nullptr when there was none.
  V* clear(uint64_t key) {
    for (Node* n = buckets_[index(key)].load(std::memory_order_acquire); n; n = n->next)
      if (n->key == key) return n->value.exchange(nullptr, std::memory_order_acq_rel);
    return nullptr;
  }

  // Stores value unless the key has one already; returns the value now stored.
  V* putIfAbsent(uint64_t key, V* value) {
    Node* node = nullptr;
    V* old = insert(key, value, false, &node);
    return node ? value : old;
  }

 private:
  struct Node {
    uint64_t key;
    std::atomic<V*> value;
    Node* next;
  };

  size_t index(uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return size_t(key) & mask_;
  }

  // Sets *created to the new node when the key was absent; otherwise returns the old value
  // (replacing it when overwrite is set).
  V* insert(uint64_t key, V* value, bool overwrite, Node** created) {
    std::atomic<Node*>& head = buckets_[index(key)];
    Node* fresh = nullptr;
    Node* first = head.load(std::memory_order_acquire);
    for (;;) {
      for (Node* n = first; n; n = n->next) {
        if (n->key != key) continue;
        delete fresh;
        if (overwrite) return n->value.exchange(value, std::memory_order_acq_rel);
        V* cur = n->value.load(std::memory_order_acquire);
        while (cur == nullptr &&
               !n->value.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
        }
        if (cur == nullptr) {
          *created = n;
          return nullptr;
        }
        return cur;
      }
      if (!fresh) {
        fresh = new Node;
        fresh->key = key;
        fresh->value.store(value, std::memory_order_relaxed);
      }
      fresh->next = first;
      if (head.compare_exchange_weak(first, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        *created = fresh;
        return nullptr;
      }
      // Someone else changed the chain: look again, the key may have arrived meanwhile.
    }
  }

  std::atomic<Node*>* buckets_;
  size_t mask_;
};

// GC callbacks run inside the collection: there they only count and post a semaphore (no lock
// that a Java thread could hold). One delivery thread turns the counts into start/finish pairs
// in order, each finish after its own start, never a start while a pair is open.
class GcSequencer {
 public:
  GcSequencer() { sem_init(&sem_, 0, 0); }
  ~GcSequencer() { sem_destroy(&sem_); }
  GcSequencer(const GcSequencer&) = delete;
  GcSequencer& operator=(const GcSequencer&) = delete;

  void started() {
    starts_.fetch_add(1, std::memory_order_release);
    sem_post(&sem_);
  }
  void finished() {
    finishes_.fetch_add(1, std::memory_order_release);
    sem_post(&sem_);
  }
  // Ends run() between pairs; a pair already opened is still closed.
  void stop() {
    stop_.store(true, std::memory_order_release);
    sem_post(&sem_);
  }
  bool stopping() const { return stop_.load(std::memory_order_acquire); }

  // The delivery loop; returns after stop().
  template <typename Start, typename Finish>
  void run(Start onStart, Finish onFinish) {
    uint64_t delivered = 0;
    for (;;) {
      while (!stopping() && delivered < starts_.load(std::memory_order_acquire)) {
        onStart();
        while (finishes_.load(std::memory_order_acquire) <= delivered) wait();
        onFinish();
        delivered++;
      }
      if (stopping()) return;
      wait();
    }
  }

  uint64_t starts() const { return starts_.load(std::memory_order_acquire); }
  uint64_t finishes() const { return finishes_.load(std::memory_order_acquire); }

 private:
  void wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
  }

  std::atomic<uint64_t> starts_{0};
  std::atomic<uint64_t> finishes_{0};
  std::atomic<bool> stop_{false};
  sem_t sem_;
};

}  // namespace qvjvmpi

#endif
