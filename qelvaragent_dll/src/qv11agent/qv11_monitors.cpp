// The agent's own table of Java monitors, fed by the monitor hooks, and the monitor dumps built
// from it in the layout of the VM profiler interface's monitor dump.
#include <cstdlib>
#include <cstring>

#include "ag_hash.h"
#include "qv11_binding.h"

namespace agent {
namespace j11 {

// Keeps one record for each reported Java monitor in a hash table keyed by monitor id. The hook
// functions go through findOrCreate, which makes the record when needed and refreshes its owner
// and entry count, and then they add or remove the reporting thread in one of its two lists.
// Sweeping moves idle records to a spare list, from which later monitors take them. monitorDump
// walks the table twice, to size and then to write the dump; it and resetMonitorTable take the
// global lock themselves.
HashedMonitor::~HashedMonitor() { ::free(m.block); }

const uint32_t* HashedMonitor::list(bool waiting) const {
  // In the block, contended threads start at index 0 and waiting ones at 1024. Pointers from here
  // go stale once expandThreadLists moves the lists.
  if (m.overflow) return waiting ? m.block + kMaxListed : m.block;
  return waiting ? m.waitingInline : m.contendedInline;
}

uint32_t* HashedMonitor::list(bool waiting) {
  return const_cast<uint32_t*>(static_cast<const HashedMonitor*>(this)->list(waiting));
}

void HashedMonitor::expandThreadLists() {
  if (m.overflow) return;
  if (m.block == nullptr) {
    m.block = static_cast<uint32_t*>(calloc(2 * kMaxListed, sizeof(uint32_t)));
    if (m.block == nullptr) MallocFailed(AG_MODULE, __LINE__);
  }
  // Both lists move together because one flag covers both. The counts stay as they are, since each
  // entry keeps its index within its list.
  memcpy(m.block, m.contendedInline, sizeof m.contendedInline);
  memcpy(m.block + kMaxListed, m.waitingInline, sizeof m.waitingInline);
  m.overflow = 1;
}

void HashedMonitor::addThread(uint32_t thread, bool waiting) {
  int32_t& count = waiting ? m.waitingCount : m.contendedCount;
  if (count >= kMaxListed) return;
  // The third thread of either list causes the move, as the inline arrays hold two. If the other
  // list caused it earlier, there is already room.
  if (count == 2 && !m.overflow) expandThreadLists();
  list(waiting)[count] = thread;
  count++;
}

// Only the thread's own entry leaves the list: a thread that was never listed (the list was full
// when it came) takes nobody else's entry with it.
void HashedMonitor::removeThread(uint32_t thread, bool waiting) {
  int32_t& count = waiting ? m.waitingCount : m.contendedCount;
  if (count <= 0) return;
  uint32_t* l = list(waiting);
  for (int32_t i = 0; i < count; i++) {
    if (l[i] == thread) {
      // The last entry fills the gap, so order is not kept: removing 7 from 7, 8, 9 leaves 9, 8.
      l[i] = l[count - 1];
      count--;
      return;
    }
  }
}

int HashedMonitor::unused() const {
  return m.owner == 0 && m.contendedCount == 0 && m.waitingCount == 0 ? 1 : 0;
}

namespace {

// A table that sweeps out unused monitors when it has grown past its buckets, and keeps the cells
// it takes out, each with its monitor record, for the next monitors.
class monitor_table_t : public recycle_hash_t {
 public:
  monitor_table_t(uint32_t buckets, int threshold, int spare)
      : recycle_hash_t(buckets, sizeof(monitor_content), spare), sweep_threshold(threshold), requested(0) {}
  monitor_table_t(uint32_t buckets, uint32_t elementSize)
      : recycle_hash_t(buckets, elementSize, 1000), sweep_threshold(static_cast<int>(buckets)), requested(0) {}
  // The records are the table's own; the base releases the cells.
  ~monitor_table_t() override {
    for (uint32_t b = 0; b < bucket_count; b++)
      for (bucket_t* c = buckets[b].load(std::memory_order_relaxed); c != nullptr;
           c = c->next.load(std::memory_order_relaxed))
        deleteRecord(c);
    for (bucket_t* c = spare; c != nullptr; c = c->next.load(std::memory_order_relaxed)) deleteRecord(c);
  }

  static void deleteRecord(bucket_t* cell) {
    delete static_cast<HashedMonitor*>(cell->object);
    cell->object = nullptr;
  }

  bucket_t* createBucket() override {
    // Sweeping before a cell is taken lets this request use one just freed. With 5003 buckets and
    // a threshold of 5003, and no removals, the 5005th request is the first to sweep: it sees 5004
    // requests and 5004 elements. The count then restarts at 1, for the present request.
    if (requested > sweep_threshold && element_count > bucket_count) {
      sweep();
      requested = 1;
    } else {
      requested++;
    }
    return recycle_hash_t::createBucket();
  }

  // A cell that is not kept takes its monitor record with it.
  int recycle(bucket_t* cell) override {
    if (cell == nullptr) return 0;
    if (spare_count >= max_spare) {
      deleteRecord(cell);
      ::free(cell);
      return 1;
    }
    return recycle_hash_t::recycle(cell);
  }

  void sweep() {
    for (uint32_t b = 0; b < bucket_count; b++) {
      std::atomic<bucket_t*>* link = &buckets[b];
      for (bucket_t* c = link->load(std::memory_order_relaxed); c != nullptr;) {
        // Read before recycle, which may free the cell or put it on the spare list.
        bucket_t* next = c->next.load(std::memory_order_relaxed);
        if (static_cast<HashedMonitor*>(c->object)->unused()) {
          link->store(next, std::memory_order_release);
          element_count--;
          recycle(c);
        } else {
          // The link advances only past a cell that stays; after an unlink it already points at
          // the next one.
          link = &c->next;
        }
        c = next;
      }
    }
  }

  int sweep_threshold;
  int requested;  // cells asked for since the last sweep
};

monitor_table_t* monitorTable = nullptr;

monitor_table_t* table() {
  if (monitorTable == nullptr) monitorTable = new monitor_table_t(5003, 5003, 5003);
  return monitorTable;
}

HashedMonitor* findOrCreate(const monitor_info& info) {
  monitor_table_t* t = table();
  HashedMonitor* h = static_cast<HashedMonitor*>(t->lookup(info.monitor));
  if (h == nullptr) {
    bucket_t* cell = t->createBucket();
    // A recycled cell brings the record of a monitor swept out before, overflow block and all.
    h = static_cast<HashedMonitor*>(cell->object);
    if (h == nullptr) {
      h = new HashedMonitor();
      cell->object = h;
    }
    h->set_vmid(info.monitor);
    // Zero counts are enough to empty the lists, because entries beyond the count are not read.
    // The overflow block stays attached for later use.
    h->m.contendedCount = 0;
    h->m.waitingCount = 0;
    h->m.overflow = 0;
    t->add(cell);
  }
  // Done for known and new monitors alike: the latest report wins.
  h->m.owner = info.owner;
  h->m.entryCount = info.entryCount;
  return h;
}

// Writes the high byte first and moves the caller's pointer on by four: 0x01020304 becomes 1, 2,
// 3, 4.
void put32(unsigned char*& p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
  p += 4;
}

}  // namespace

void monitorEnter(const monitor_info& info) { findOrCreate(info)->addThread(info.thread, false); }

void monitorEntered(const monitor_info& info, bool contended) {
  HashedMonitor* h = findOrCreate(info);
  if (contended) h->removeThread(info.thread, false);
}

void monitorWait(const monitor_info& info) {
  HashedMonitor* h = findOrCreate(info);
  // The waiter gave the monitor up.
  h->m.owner = 0;
  // Has to follow findOrCreate, which has just copied the owner and count from the report.
  h->m.entryCount = 0;
  h->addThread(info.thread, true);
}

void monitorWaited(const monitor_info& info) { findOrCreate(info)->removeThread(info.thread, true); }

HashedMonitor* checkMonitor(const monitor_info& info) { return findOrCreate(info); }

HashedMonitor* findMonitor(uint32_t monitor) {
  return monitorTable != nullptr ? static_cast<HashedMonitor*>(monitorTable->lookup(monitor)) : nullptr;
}

bool monitorUnowned(uint32_t monitor) {
  HashedMonitor* h = findMonitor(monitor);
  if (h == nullptr) return false;
  h->m.owner = 0;
  h->m.entryCount = 0;
  return true;
}

int monitorCount() { return monitorTable != nullptr ? static_cast<int>(monitorTable->element_count) : 0; }
int spareMonitorCells() { return monitorTable != nullptr ? monitorTable->spare_count : 0; }

void freeUnusedBuckets() {
  if (monitorTable != nullptr) monitorTable->sweep();
}

MonitorIteration* getMonitors(MonitorIteration* iteration) {
  if (monitorTable == nullptr) {
    ::free(iteration);
    return nullptr;
  }
  if (iteration == nullptr) {
    // Filled in before anything is allocated, so an empty table returns null with nothing to free.
    AG_Iterator pos;
    if (!monitorTable->firstPosition(&pos)) return nullptr;
    iteration = static_cast<MonitorIteration*>(malloc(sizeof(MonitorIteration)));
    if (iteration == nullptr) MallocFailed(AG_MODULE, __LINE__);
    iteration->position = pos;
  } else if (!monitorTable->nextPosition(&iteration->position)) {
    ::free(iteration);
    return nullptr;
  }
  iteration->current = static_cast<HashedMonitor*>(iteration->position.cell->object);
  return iteration;
}

void monitorDump() {
  unsigned char* begin = nullptr;
  unsigned char* end = nullptr;
  UT_LOCK(UT_GLOBAL_LOCK);
  size_t total = 0;
  // Sizing and writing share one hold of the lock, so the lists cannot grow between them. Unused
  // monitors are counted here but skipped below, which makes the total an upper bound. One
  // contended and two waiting threads take 21 + 4 * 3 = 33 bytes.
  for (MonitorIteration* it = getMonitors(nullptr); it != nullptr; it = getMonitors(it))
    total += size_bucket(it->current);
  if (total > 0) {
    begin = static_cast<unsigned char*>(malloc(total));
    if (begin == nullptr) MallocFailed(AG_MODULE, __LINE__);
    unsigned char* p = begin;
    for (MonitorIteration* it = getMonitors(nullptr); it != nullptr; it = getMonitors(it)) {
      const HashedMonitor* h = it->current;
      if (h->unused()) continue;
      *p++ = 1;  // a Java monitor
      put32(p, static_cast<uint32_t>(h->vmid));
      put32(p, h->m.owner);
      put32(p, static_cast<uint32_t>(h->m.entryCount));
      put32(p, static_cast<uint32_t>(h->m.contendedCount));
      for (int i = 0; i < h->m.contendedCount; i++) put32(p, h->getThreadContended(i));
      put32(p, static_cast<uint32_t>(h->m.waitingCount));
      for (int i = 0; i < h->m.waitingCount; i++) put32(p, h->getThreadNotify(i));
    }
    // Marks the end of what was written, not of the allocation. With no monitors both pointers
    // stay null and the event is still sent.
    end = p;
  }
  UT_UNLOCK(UT_GLOBAL_LOCK);
  QVAPI_Event e;
  e.type = QVAPI_EVENT_MONITOR_DUMP;
  e.thread = &currentRecord()->pub;
  e.u.monitorDump.begin = begin;
  e.u.monitorDump.end = end;
  // Sent after the unlock, from a private buffer that is freed on return, so clients must copy
  // what they keep.
  dispatchEvent(&e, true);
  ::free(begin);
}

void resetMonitorTable(uint32_t buckets, int threshold, int spare) {
  UT_LOCK(UT_GLOBAL_LOCK);
  // Deletes the monitor records too, so pointers obtained from findMonitor or checkMonitor are no
  // longer valid.
  delete monitorTable;
  monitorTable = new monitor_table_t(buckets, threshold, spare);
  UT_UNLOCK(UT_GLOBAL_LOCK);
}

}  // namespace j11
}  // namespace agent
