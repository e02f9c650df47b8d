// Node-level singly linked lists.
#include "kb_containers.h"

KB_AbstractList::~KB_AbstractList() { KB_AbstractList::removeAll(); }

void KB_AbstractList::removeAll() {
  Node* n = head;
  while (n != nullptr) {
    Node* next = n->next;
    delete n;
    n = next;
  }
  head = tail = nullptr;
  count = 0;
}

KB_AbstractList::Node* KB_AbstractList::removeTailNode() { return removeNode(tail); }

KB_AbstractList::Node* KB_AbstractList::removeNode(Node* n) {
  if (head == nullptr || n == nullptr) return nullptr;
  if (n == head) return removeHeadNode();
  Node* prev = head;
  while (prev->next != nullptr && prev->next != n) prev = prev->next;
  if (prev->next != n) return nullptr;
  prev->next = n->next;
  if (tail == n) tail = prev;
  n->next = nullptr;
  return n;
}
