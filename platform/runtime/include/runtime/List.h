// Intrusive doubly linked lists of LIST_ENTRY links. A list is a head link
// whose ForwardLink is the first entry and BackLink the last; an empty list
// is a head linked to itself. Entries are found back from their link with
// CONTAINER_OF (runtime/Containment.h). The caller serialises access (by
// TPL); these helpers neither allocate nor check.
#pragma once

#include "uefi/Base.h"

constexpr void InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

constexpr bool IsListEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head; }

// Entry becomes the first of the list.
constexpr void InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  Head->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
}

// Entry becomes the last of the list.
constexpr void InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

// Unlinks Entry and returns the link that followed it. The removed entry is
// left linked to itself, so it reads as a list of its own and removing it
// again changes nothing.
constexpr LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Entry->BackLink->ForwardLink = Next;
  Next->BackLink = Entry->BackLink;
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
  return Next;
}

// List membership, for consistency checks (RUNTIME_INVARIANT) and tests.
constexpr bool IsNodeInList(const LIST_ENTRY *Head, const LIST_ENTRY *Node) {
  for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink)
    if (Link == Node) return true;
  return false;
}

// Range-for over the links of a list, first to last:
//
//   for (LIST_ENTRY *Link : ListLinks(&Service->Children)) { ... }
//
// The next link is read before the body runs, so the body may remove (and
// free) the current entry; it must not remove any other.
class ListLinks {
 public:
  class Iterator {
   public:
    constexpr explicit Iterator(LIST_ENTRY *Link) : Current_(Link), Next_(Link->ForwardLink) {}
    constexpr LIST_ENTRY *operator*() const { return Current_; }
    constexpr Iterator &operator++() {
      Current_ = Next_;
      Next_ = Current_->ForwardLink;
      return *this;
    }
    constexpr bool operator!=(const Iterator &Other) const { return Current_ != Other.Current_; }

   private:
    LIST_ENTRY *Current_;
    LIST_ENTRY *Next_;
  };

  constexpr explicit ListLinks(LIST_ENTRY *Head) : Head_(Head) {}
  constexpr Iterator begin() const { return Iterator(Head_->ForwardLink); }
  constexpr Iterator end() const { return Iterator(Head_); }

 private:
  LIST_ENTRY *Head_;
};
