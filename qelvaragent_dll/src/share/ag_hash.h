// The agent's chained hash tables of hashed objects, keyed by VM id.
#ifndef AG_HASH_H
#define AG_HASH_H

#include <atomic>
#include <cstdint>

#include "qvapi.h"

// A chain cell. Chains are read without a lock on the method-event paths while the global lock
// holder adds to them, so links are published with release stores.
struct bucket_t {
  std::atomic<bucket_t*> next;
  content_t* object;
};

namespace agent {

class hash_t {
 public:
  hash_t(uint32_t buckets, uint32_t elementSize);
  virtual ~hash_t();
  hash_t(const hash_t&) = delete;
  hash_t& operator=(const hash_t&) = delete;

  virtual content_t* lookup(AG_VmId key);
  virtual int move(AG_VmId oldKey, AG_VmId newKey);
  // A new iterator at the first cell (NULL when empty); next frees it at the end.
  virtual AG_Iterator* first();
  virtual AG_Iterator* next(AG_Iterator* it);
  virtual content_t* remove(AG_VmId key);
  virtual void add(content_t* object);

  uint32_t Size() const { return element_size + static_cast<uint32_t>(sizeof(content_t)); }
  uint32_t index(AG_VmId key) const { return static_cast<uint32_t>(key % bucket_count); }

  // Positions without allocation: false when the walk is over.
  bool firstPosition(AG_Iterator* it) const;
  bool nextPosition(AG_Iterator* it) const;

  uint32_t bucket_count;
  uint32_t element_count;
  uint32_t element_size;
  std::atomic<bucket_t*>* buckets;

 protected:
  void prepend(bucket_t* cell, uint32_t bucket);
  // Unlinks the first cell whose object has the key; NULL when absent.
  bucket_t* unlink(AG_VmId key);
};

// A table whose cells are kept for reuse instead of given back.
class recycle_hash_t : public hash_t {
 public:
  recycle_hash_t(uint32_t buckets, uint32_t elementSize, int maxSpare = 1000);
  ~recycle_hash_t() override;

  content_t* remove(AG_VmId key) override;
  void add(content_t* object) override;  // objects go in through cells
  virtual int free(AG_VmId key);
  virtual int recycle(bucket_t* cell);
  virtual void add(bucket_t* cell);
  virtual bucket_t* createBucket();

  bucket_t* spare;
  int spare_count;
  int max_spare;
};

// One cell from the shared cell allocator; never freed.
bucket_t* allocateCell();

extern hash_t* methods_table;
extern hash_t* classes_table;
extern hash_t* threads_table;
extern hash_t* fields_table;
extern hash_t* strings_table;

}  // namespace agent

#endif
