/* The library's containers of untyped element pointers and their enumerations.
 *
 * Containers never own their elements. Enumerations handed out by getEnumeration belong to the
 * container and are deleted when it is finalized or destroyed; one that has reported its end
 * (hasMoreElements false, or nextElement null) may be handed out again by the next getEnumeration
 * of the same container, so repeated walks of a long-lived container do not pile up. */
#ifndef KB_CONTAINERS_H
#define KB_CONTAINERS_H

#include <stdint.h>

#include "kb_heap.h"

class KB_Enumeration {
 public:
  virtual ~KB_Enumeration() = default;
  virtual bool hasMoreElements() const = 0;
  virtual void* peekNextElement() const = 0;
  virtual void* nextElement() = 0;
  virtual void setToStart() = 0;
};

class KB_Collection : public Finalizable {
 public:
  constexpr KB_Collection() : count(0) {}
  void initialize() override { count = 0; }
  virtual void removeAll() { count = 0; }
  uint32_t getCount() const { return count; }
  bool isEmpty() const { return count == 0; }

 protected:
  uint32_t count;
};

class KB_AbstractList : public KB_Collection {
 public:
  class Node {
   public:
    constexpr Node() : next(nullptr) {}
    virtual ~Node() = default;
    Node* next;
  };

  constexpr KB_AbstractList() : watched(false), head(nullptr), tail(nullptr) {}
  ~KB_AbstractList() override;
  friend class KB_LinkList;
  friend class KB_List;
  KB_AbstractList(const KB_AbstractList&) = delete;
  KB_AbstractList& operator=(const KB_AbstractList&) = delete;

  void initialize() override {
    count = 0;
    initialize0();
  }
  void finalize() override { finalize0(); }
  void removeAll() override;
  void initialize0() { head = tail = nullptr; }
  void finalize0() { removeAll(); }

  void appendNodeList(Node* h, Node* t) {
    KB_CHECK(h != nullptr && t != nullptr, "h != NULL && t != NULL");
    t->next = nullptr;
    if (tail == nullptr)
      head = h;
    else
      tail->next = h;
    tail = t;
  }
  void prependNodeList(Node* h, Node* t) {
    KB_CHECK(h != nullptr && t != nullptr, "h != NULL && t != NULL");
    t->next = head;
    head = h;
    if (tail == nullptr) tail = t;
  }
  void appendNode(Node* n) { appendNodeList(n, n); }
  void prependNode(Node* n) { prependNodeList(n, n); }
  Node* removeHeadNode() {
    Node* n = head;
    if (n != nullptr) {
      head = n->next;
      if (head == nullptr)
        tail = nullptr;
      else
        __builtin_prefetch(head);  // lists are mostly drained node after node (spare nodes, pools)
      n->next = nullptr;
    }
    return n;
  }
  Node* removeTailNode();
  Node* removeNode(Node* n);
  Node* getHeadNode() const { return head; }
  Node* getTailNode() const { return tail; }

 protected:
  bool watched;  // KB_LinkList: count the enumerations handed out (see watchEnumerations)
  Node* head;
  Node* tail;
};

class KB_LinkList : public KB_AbstractList {
 public:
  class Node : public KB_AbstractList::Node {
    KB_HEAP_MEMBERS(Node, 10000, 10000)
   public:
    constexpr Node() : element(nullptr) {}
    Node* nextNode() const { return static_cast<Node*>(next); }
    void* element;
    static void class_init() { createHeap(); }
    static void class_fini() { destroyHeap(); }
  };

  class Enumeration : public KB_Enumeration {
    KB_HEAP_MEMBERS(Enumeration, 10000, 10000)
   public:
    explicit Enumeration(const KB_LinkList& l) : list(&l), current(l.firstNode()), ended(false) {}
    bool hasMoreElements() const override {
      if (current != nullptr) return true;
      ended = true;
      return false;
    }
    void* peekNextElement() const override { return current ? current->element : nullptr; }
    void* nextElement() override {
      if (current == nullptr) {
        ended = true;
        return nullptr;
      }
      void* e = current->element;
      current = current->nextNode();
      return e;
    }
    void setToStart() override {
      current = list->firstNode();
      ended = false;
    }
    bool hasEnded() const { return ended; }
    static void class_init() { createHeap(); }
    static void class_fini() { destroyHeap(); }

   private:
    const KB_LinkList* list;
    Node* current;
    mutable bool ended;
  };

  constexpr KB_LinkList() = default;
  ~KB_LinkList() override;
  void initialize() override { KB_AbstractList::initialize(); }
  void finalize() override {
    // Most lists end empty and without enumerations: nothing to give back then.
    if (head == nullptr && tail == nullptr && enumerations == nullptr) {
      count = 0;
      return;
    }
    finalize0();
  }
  void removeAll() override;
  void finalize0();

  virtual bool contains(void* e) const;
  virtual void* getHead() const { return head ? firstNode()->element : nullptr; }
  virtual void* getTail() const { return tail ? static_cast<Node*>(tail)->element : nullptr; }
  virtual void prepend(void* e) {
    Node* n = getEmptyNode();
    n->element = e;
    prependNode(n);
    count++;
  }
  virtual void prepend(const KB_LinkList& other);
  virtual void movePrepend(KB_LinkList& other);
  virtual void append(void* e) {
    Node* n = getEmptyNode();
    n->element = e;
    appendNode(n);
    count++;
  }
  virtual void append(const KB_LinkList& other);
  virtual void moveAppend(KB_LinkList& other);
  virtual void* removeHead();
  virtual void* removeTail();
  virtual bool remove(void* e);

  KB_Enumeration* getEnumeration() const;
  Node* firstNode() const { return static_cast<Node*>(head); }
  Node* lastNode() const { return static_cast<Node*>(tail); }
  /* Appends e in a node the caller provides and keeps: such a list lets go of its chain with
   * forgetNodes (removeAll would hand the caller's nodes to the spare list). */
  void appendInNode(Node* n, void* e) {
    n->element = e;
    appendNode(n);
    count++;
  }
  void forgetNodes() {
    head = tail = nullptr;
    count = 0;
  }
  /* Number of enumerations this list holds for its callers. */
  uint32_t getEnumerationCount() const {
    uint32_t n = 0;
    for (Node* e = enumerations; e != nullptr; e = e->nextNode()) n++;
    return n;
  }
  bool hasEnumerations() const { return enumerations != nullptr; }
  /* Lists that an owner releases in bulk without visiting each are watched: every enumeration
   * one of them hands out is counted, so the owner knows whether it must visit them after all. */
  void watchEnumerations() { watched = true; }
  static uint32_t getWatchedEnumerations() { return watchedEnumerations; }

  /* The shared list of spare nodes. The nodes given back last are reused first (a chain in its
   * order): they are the ones still in the cache. */
  static KB_AbstractList* unused;
  static Node* getEmptyNode() {
    KB_AbstractList::Node* n = unused->removeHeadNode();
    if (n != nullptr) return static_cast<Node*>(n);
    return new Node;
  }
  static void putEmptyNode(Node* n) { unused->prependNode(n); }
  static void class_init();
  static void class_fini();

  /* Walks the elements in order without an enumeration. */
  template <class F>
  void forEach(F&& f) const {
    for (Node* n = firstNode(); n != nullptr; n = n->nextNode()) f(n->element);
  }

 private:
  friend class KB_List;
  void releaseEnumerations();
  // The enumerations handed out, chained through their nodes: one word, as most lists never
  // hand one out.
  mutable Node* enumerations = nullptr;
  static uint32_t watchedEnumerations;
};

class KB_List : public KB_AbstractList {
 public:
  class Node : public KB_AbstractList::Node {
    KB_HEAP_MEMBERS(Node, 2000, 2000)
   public:
    static const uint32_t NODE_SIZE = 256;
    Node() = default;
    Node* nextNode() const { return static_cast<Node*>(next); }
    void* elements[NODE_SIZE];
    static void class_init() { createHeap(); }
    static void class_fini() { destroyHeap(); }
  };
  static const uint32_t NODE_SIZE = Node::NODE_SIZE;

  class Enumeration : public KB_Enumeration {
   public:
    explicit Enumeration(const KB_List& l) : list(&l) { Enumeration::setToStart(); }
    bool hasMoreElements() const override {
      if (node != nullptr) return true;
      ended = true;
      return false;
    }
    void* peekNextElement() const override { return node ? node->elements[index] : nullptr; }
    void* nextElement() override;
    void setToStart() override;
    bool hasEnded() const { return ended; }

   private:
    void setLast();
    const KB_List* list;
    Node* node;
    uint32_t index;
    uint32_t last;
    mutable bool ended;
  };

  constexpr KB_List() : headIndex(0) {}
  ~KB_List() override;
  void initialize() override {
    KB_AbstractList::initialize();
    headIndex = 0;
  }
  void finalize() override;
  void removeAll() override;
  void finalize0();

  uint32_t getHeadIndex() const { return headIndex; }
  uint32_t getTailIndex() const {
    KB_CHECK(count != 0, "count != 0");
    return (headIndex + count - 1) % NODE_SIZE;
  }

  virtual bool contains(void* e) const;
  virtual void* getHead() const { return count ? firstNode()->elements[headIndex] : nullptr; }
  virtual void* getTail() const { return count ? lastNode()->elements[tailSlot()] : nullptr; }
  virtual void prepend(void* e);
  virtual void prepend(const KB_List& other);
  virtual void movePrepend(KB_List& other);
  virtual void append(void* e) {
    if (count == 0 || tailSlot() == NODE_SIZE - 1) newTailNode();
    count++;
    lastNode()->elements[tailSlot()] = e;
  }
  virtual void append(const KB_List& other);
  virtual void moveAppend(KB_List& other);
  virtual void* removeHead();
  virtual void* removeTail();
  virtual Node* newHeadNode();
  virtual Node* newTailNode();
  virtual void deleteHeadNode();
  virtual void deleteTailNode();

  KB_Enumeration* getEnumeration() const;
  Node* firstNode() const { return static_cast<Node*>(head); }
  Node* lastNode() const { return static_cast<Node*>(tail); }
  uint32_t getEnumerationCount() const { return enumerations.getCount(); }

  template <class F>
  void forEach(F&& f) const {
    uint32_t left = count;
    uint32_t slot = headIndex;
    for (Node* n = firstNode(); n != nullptr && left != 0; n = n->nextNode(), slot = 0) {
      for (; slot < NODE_SIZE && left != 0; slot++, left--) f(n->elements[slot]);
    }
  }

  static void class_init() {}
  static void class_fini() {}

 protected:
  uint32_t tailSlot() const { return (headIndex + count - 1) % NODE_SIZE; }
  /* Forgets the node chain after another list took it over. */
  virtual void dropChain() {
    head = tail = nullptr;
    count = 0;
    headIndex = 0;
  }
  void takeChain(KB_List& other);
  static void dropChainOf(KB_List& other) { other.dropChain(); }
  void deleteEnumerations();

  uint32_t headIndex;
  mutable KB_LinkList enumerations;
};

class KB_Vector : public KB_List {
  KB_HEAP_MEMBERS(KB_Vector, 100, 100)
 public:
  class Enumeration : public KB_List::Enumeration {
   public:
    explicit Enumeration(const KB_Vector& v) : KB_List::Enumeration(v) {}
    ~Enumeration() override = default;
  };

  constexpr KB_Vector() : indexes(nullptr) {}
  ~KB_Vector() override;
  void removeAll() override;
  void movePrepend(KB_List& other) override;
  void moveAppend(KB_List& other) override;
  Node* newHeadNode() override;
  Node* newTailNode() override;
  void deleteHeadNode() override;
  void deleteTailNode() override;

  /* The element at position i (0 is the first); i must be below the element count. */
  void* getIndex(uint32_t i) const {
    KB_CHECK(i < count, "i < count");
    uint32_t p = i + headIndex;
    uint32_t n = p / NODE_SIZE;
    if (n == 0) return firstNode()->elements[p];
    KB_CHECK(indexes != nullptr, "high == 0 || indexes != NULL");
    return static_cast<Node*>(indexes->getIndex(n))->elements[p % NODE_SIZE];
  }
  void* operator[](uint32_t i) const { return getIndex(i); }
  KB_Enumeration* getEnumeration() const;
  const KB_Vector* getIndexes() const { return indexes; }

  static void class_init() { createHeap(); }
  static void class_fini() { destroyHeap(); }

 protected:
  void dropChain() override;

 private:
  KB_Vector* indexes;
};

/* A growable byte array. */
class KB_DynamicBuffer : public Finalizable {
 public:
  constexpr KB_DynamicBuffer() : buffer(nullptr), capacity(0) {}
  ~KB_DynamicBuffer() override { finalize0(); }
  KB_DynamicBuffer(const KB_DynamicBuffer&) = delete;
  KB_DynamicBuffer& operator=(const KB_DynamicBuffer&) = delete;
  void finalize() override {
    finalize0();
    buffer = nullptr;
    capacity = 0;
  }
  void finalize0();

  uint32_t getSize() const { return capacity; }
  uint8_t& operator[](uint32_t index) {
    KB_CHECK(index < getSize(), "index < getSize()");
    return buffer[index];
  }
  uint8_t operator[](uint32_t index) const {
    KB_CHECK(index < getSize(), "index < getSize()");
    return buffer[index];
  }
  uint8_t* getBytes() const { return buffer; }
  void ensureCapacity(uint32_t n);
  void setCapacity(uint32_t n);
  void trimToSize(uint32_t n);

 private:
  uint8_t* buffer;
  uint32_t capacity;
};

/* A bit set over a dynamic buffer; bit i is mask 1 << (i & MASK) of byte i >> BIT_PER_UNIT. */
class KB_BitSet : public KB_Collection {
 public:
  static const uint32_t BIT_PER_UNIT = 3;
  static const uint32_t MASK = 7;
  constexpr KB_BitSet() = default;
  void finalize() override { bits.finalize(); count = 0; }

  KB_DynamicBuffer& getBits() { return bits; }
  void setCount(uint32_t n) { count = n; }
  /* Sizes the set for at least nbits bits, all clear; count becomes 8 times the byte size. */
  void resize(uint32_t nbits);
  void set(uint32_t i) { bits[i >> BIT_PER_UNIT] |= uint8_t(1u << (i & MASK)); }
  bool get(uint32_t i) const { return (bits[i >> BIT_PER_UNIT] >> (i & MASK)) & 1u; }

 private:
  KB_DynamicBuffer bits;
};

#endif
