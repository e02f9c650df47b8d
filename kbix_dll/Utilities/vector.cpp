// Lists with random access through an index of their nodes.
#include "kb_containers.h"

FixedSizeHeap* KB_Vector::fsHeap = nullptr;

KB_Vector::~KB_Vector() {
  delete indexes;
  indexes = nullptr;
}

void KB_Vector::removeAll() {
  delete indexes;
  indexes = nullptr;
  KB_List::removeAll();
}

void KB_Vector::dropChain() {
  delete indexes;  // the nodes went elsewhere; the index only held pointers to them
  indexes = nullptr;
  KB_List::dropChain();
}

KB_List::Node* KB_Vector::newTailNode() {
  KB_Vector::Node* oldHead = firstNode();
  Node* n = KB_List::newTailNode();
  if (count != 0) {
    if (indexes == nullptr) {
      indexes = new KB_Vector;
      indexes->append(oldHead);
    }
    indexes->append(n);
  }
  return n;
}

KB_List::Node* KB_Vector::newHeadNode() {
  Node* oldTail = lastNode();
  Node* n = KB_List::newHeadNode();
  if (count != 0) {
    if (indexes != nullptr) {
      indexes->prepend(n);
    } else {
      indexes = new KB_Vector;
      indexes->append(n);
      indexes->append(oldTail);
    }
  }
  return n;
}

void KB_Vector::deleteTailNode() {
  KB_List::deleteTailNode();
  if (indexes != nullptr) {
    indexes->removeTail();
    if (indexes->count == 1) {
      KB_CHECK(head == tail, "head == tail");
      delete indexes;
      indexes = nullptr;
    }
  }
}

void KB_Vector::deleteHeadNode() {
  KB_List::deleteHeadNode();
  if (indexes != nullptr) {
    indexes->removeHead();
    if (indexes->count == 1) {
      KB_CHECK(head == tail, "head == tail");
      delete indexes;
      indexes = nullptr;
    }
  }
}

void KB_Vector::moveAppend(KB_List& other) {
  if (&other == this) return;
  append(other);
  other.removeAll();
}

void KB_Vector::movePrepend(KB_List& other) {
  if (&other == this) return;
  prepend(other);
  other.removeAll();
}
