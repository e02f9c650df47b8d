// Singly linked lists of element pointers over recycled nodes.
#include "kb_containers.h"

FixedSizeHeap* KB_LinkList::Node::fsHeap = nullptr;
FixedSizeHeap* KB_LinkList::Enumeration::fsHeap = nullptr;
KB_AbstractList* KB_LinkList::unused = nullptr;
uint32_t KB_LinkList::watchedEnumerations = 0;

void KB_LinkList::class_init() {
  if (unused == nullptr) unused = new KB_AbstractList;
}

void KB_LinkList::class_fini() {
  delete unused;  // its nodes go back to the node heap
  unused = nullptr;
}

KB_LinkList::~KB_LinkList() {
  // Most lists end empty and without enumerations: nothing to give back then.
  if (head != nullptr || enumerations != nullptr) KB_LinkList::finalize();
}

void KB_LinkList::finalize0() {
  KB_LinkList::removeAll();
  releaseEnumerations();
}

void KB_LinkList::releaseEnumerations() {
  while (Node* node = enumerations) {
    enumerations = node->nextNode();
    node->next = nullptr;
    delete static_cast<KB_Enumeration*>(node->element);
    putEmptyNode(node);
  }
}

void KB_LinkList::removeAll() {
  if (head == nullptr) {
    KB_CHECK(head == nullptr && tail == nullptr, "head == NULL && tail == NULL");
  } else {
    KB_CHECK(head != nullptr && tail != nullptr, "h != NULL && t != NULL");
    unused->prependNodeList(head, tail);
  }
  head = tail = nullptr;
  count = 0;
}

bool KB_LinkList::contains(void* e) const {
  for (Node* n = firstNode(); n != nullptr; n = n->nextNode())
    if (n->element == e) return true;
  return false;
}

void KB_LinkList::append(const KB_LinkList& other) {
  // Walk up to the count taken before the first append, so appending a list to itself ends.
  uint32_t left = other.count;
  for (Node* n = other.firstNode(); n != nullptr && left != 0; n = n->nextNode(), left--)
    append(n->element);
}

void KB_LinkList::prepend(const KB_LinkList& other) {
  uint32_t left = other.count;
  Node* n = other.firstNode();
  if (&other == this) {
    // Prepending moves our own head: remember the elements to visit first.
    KB_LinkList copy;
    copy.append(other);
    for (Node* c = copy.firstNode(); c != nullptr; c = c->nextNode()) prepend(c->element);
    return;
  }
  for (; n != nullptr && left != 0; n = n->nextNode(), left--) prepend(n->element);
}

void KB_LinkList::moveAppend(KB_LinkList& other) {
  if (other.count == 0 || &other == this) return;
  appendNodeList(other.head, other.tail);
  count += other.count;
  other.head = other.tail = nullptr;
  other.count = 0;
}

void KB_LinkList::movePrepend(KB_LinkList& other) {
  if (other.count == 0 || &other == this) return;
  prependNodeList(other.head, other.tail);
  count += other.count;
  other.head = other.tail = nullptr;
  other.count = 0;
}

void* KB_LinkList::removeHead() {
  if (head == nullptr) return nullptr;
  Node* node = static_cast<Node*>(removeHeadNode());
  KB_CHECK(node != nullptr, "node != NULL");
  count--;
  void* e = node->element;
  putEmptyNode(node);
  return e;
}

void* KB_LinkList::removeTail() {
  if (head == nullptr) return nullptr;
  Node* node = static_cast<Node*>(removeTailNode());
  KB_CHECK(node != nullptr, "node != NULL");
  count--;
  void* e = node->element;
  putEmptyNode(node);
  return e;
}

bool KB_LinkList::remove(void* e) {
  if (head == nullptr) return false;
  if (firstNode()->element == e) {
    removeHead();
    return true;
  }
  Node* prev = firstNode();
  Node* curr = prev->nextNode();
  while (curr != nullptr && curr->element != e) {
    prev = curr;
    curr = curr->nextNode();
  }
  if (curr == nullptr) return false;
  prev->next = curr->next;
  if (tail == curr) tail = prev;
  curr->next = nullptr;
  count--;
  putEmptyNode(curr);
  return true;
}

KB_Enumeration* KB_LinkList::getEnumeration() const {
  for (Node* n = enumerations; n != nullptr; n = n->nextNode()) {
    Enumeration* en = static_cast<Enumeration*>(static_cast<KB_Enumeration*>(n->element));
    if (en->hasEnded()) {
      en->setToStart();
      return en;
    }
  }
  Enumeration* en = new Enumeration(*this);
  if (watched) watchedEnumerations++;
  Node* n = getEmptyNode();
  n->element = static_cast<KB_Enumeration*>(en);
  n->next = enumerations;
  enumerations = n;
  return en;
}
