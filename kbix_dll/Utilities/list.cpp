// Lists of 256-slot chunks.
#include "kb_containers.h"

FixedSizeHeap* KB_List::Node::fsHeap = nullptr;

KB_List::~KB_List() { KB_List::finalize0(); }

void KB_List::finalize() {
  finalize0();
  enumerations.finalize0();
}

void KB_List::finalize0() {
  removeAll();
  deleteEnumerations();
}

void KB_List::deleteEnumerations() {
  while (KB_AbstractList::Node* n = enumerations.removeHeadNode()) {
    KB_LinkList::Node* node = static_cast<KB_LinkList::Node*>(n);
    delete static_cast<KB_Enumeration*>(node->element);
    KB_LinkList::putEmptyNode(node);
  }
  enumerations.initialize();
}

void KB_List::removeAll() {
  KB_AbstractList::removeAll();
  headIndex = 0;
}

bool KB_List::contains(void* e) const {
  bool found = false;
  forEach([&](void* x) { found = found || x == e; });
  return found;
}

void KB_List::prepend(void* e) {
  if (headIndex == 0) {
    newHeadNode();
    headIndex = NODE_SIZE;
  }
  headIndex--;
  count++;
  firstNode()->elements[headIndex] = e;
}

void* KB_List::removeHead() {
  if (count == 0) return nullptr;
  void* e = firstNode()->elements[headIndex];
  headIndex++;
  if (count == 1 || headIndex == NODE_SIZE) {
    deleteHeadNode();
    headIndex = 0;
  }
  count--;
  return e;
}

void* KB_List::removeTail() {
  if (count == 0) return nullptr;
  uint32_t slot = tailSlot();
  void* e = lastNode()->elements[slot];
  if (count == 1) {
    deleteHeadNode();
    headIndex = 0;
  } else if (slot == 0) {
    deleteTailNode();
  }
  count--;
  return e;
}

void KB_List::append(const KB_List& other) {
  if (&other == this) {
    KB_List copy;
    copy.append(other);
    append(copy);
    return;
  }
  other.forEach([this](void* e) { append(e); });
}

void KB_List::prepend(const KB_List& other) {
  if (&other == this) {
    KB_List copy;
    copy.append(other);
    prepend(copy);
    return;
  }
  other.forEach([this](void* e) { prepend(e); });
}

KB_List::Node* KB_List::newHeadNode() {
  Node* n = new Node;
  prependNode(n);
  return n;
}

KB_List::Node* KB_List::newTailNode() {
  Node* n = new Node;
  appendNode(n);
  return n;
}

void KB_List::deleteHeadNode() { delete removeHeadNode(); }

void KB_List::deleteTailNode() { delete removeTailNode(); }

void KB_List::takeChain(KB_List& other) {
  head = other.head;
  tail = other.tail;
  count = other.count;
  headIndex = other.headIndex;
  dropChainOf(other);
}

void KB_List::moveAppend(KB_List& other) {
  if (other.count == 0 || &other == this) return;
  if (count == 0) {
    takeChain(other);
    return;
  }
  while (other.headIndex != 0) {
    append(other.removeHead());
    if (other.count == 0) return;
  }
  while (tailSlot() != NODE_SIZE - 1) {
    append(other.removeTail());
    if (other.count == 0) return;
  }
  appendNodeList(other.head, other.tail);
  count += other.count;
  dropChainOf(other);
}

void KB_List::movePrepend(KB_List& other) {
  if (other.count == 0 || &other == this) return;
  if (count == 0) {
    takeChain(other);
    return;
  }
  while (other.tailSlot() != NODE_SIZE - 1) {
    prepend(other.removeTail());
    if (other.count == 0) return;
  }
  while (headIndex != 0) {
    prepend(other.removeHead());
    if (other.count == 0) return;
  }
  prependNodeList(other.head, other.tail);
  headIndex = other.headIndex;
  count += other.count;
  dropChainOf(other);
}

void KB_List::Enumeration::setLast() {
  last = (node == list->lastNode()) ? list->tailSlot() : NODE_SIZE - 1;
}

void KB_List::Enumeration::setToStart() {
  ended = false;
  if (list->count == 0) {
    node = nullptr;
    index = last = 0;
    return;
  }
  node = list->firstNode();
  index = list->headIndex;
  setLast();
}

void* KB_List::Enumeration::nextElement() {
  if (node == nullptr) {
    ended = true;
    return nullptr;
  }
  void* e = node->elements[index];
  if (index == last) {
    node = (node == list->lastNode()) ? nullptr : node->nextNode();
    index = 0;
    if (node != nullptr) setLast();
  } else {
    index++;
  }
  return e;
}

namespace {
template <class E, class L>
KB_Enumeration* recycledEnumeration(const L& list, KB_LinkList& records) {
  for (KB_LinkList::Node* n = records.firstNode(); n != nullptr; n = n->nextNode()) {
    E* en = static_cast<E*>(static_cast<KB_Enumeration*>(n->element));
    if (en->hasEnded()) {
      en->setToStart();
      return en;
    }
  }
  E* en = new E(list);
  records.append(static_cast<KB_Enumeration*>(en));
  return en;
}
}  // namespace

KB_Enumeration* KB_List::getEnumeration() const {
  return recycledEnumeration<Enumeration>(*this, enumerations);
}

KB_Enumeration* KB_Vector::getEnumeration() const {
  return recycledEnumeration<Enumeration>(*this, enumerations);
}
