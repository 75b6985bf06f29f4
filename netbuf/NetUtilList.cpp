/*
 * Works on circular doubly linked lists whose head is itself a LIST_ENTRY, and searches handle
 * arrays. The destroy routine walks from the head, starts again there after each removal, and
 * counts what is left. It ends when two successive counts agree.
 */
#include "netbuf/NetUtilList.h"

#include "runtime/List.h"

LIST_ENTRY *NetUtilListRemoveHead(LIST_ENTRY *Head) {
  if (IsListEmpty(Head)) return nullptr;
  LIST_ENTRY *First = Head->ForwardLink;
  RemoveEntryList(First);
  return First;
}

VOID NetUtilListInsertBefore(LIST_ENTRY *Entry, LIST_ENTRY *NewEntry) {
  NewEntry->ForwardLink = Entry;
  NewEntry->BackLink = Entry->BackLink;
  // Entry->BackLink must still name the old predecessor here, so it is overwritten last.
  Entry->BackLink->ForwardLink = NewEntry;
  Entry->BackLink = NewEntry;
}

namespace {

UINTN ListLength(const LIST_ENTRY *Head) {
  UINTN Length = 0;
  for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) Length++;
  return Length;
}

}  // namespace

EFI_STATUS NetUtilDestroyLinkList(LIST_ENTRY *Head, NET_DESTROY_LINK_LIST_CALLBACK CallBack, VOID *Context,
                                  UINTN *Length) {
  if (Head == nullptr || CallBack == nullptr) return EFI_INVALID_PARAMETER;
  // Three entries left by the first walk differ from this 0 and cause a second walk; an emptied
  // list matches it and ends after one.
  UINTN PreviousLength = 0;
  for (;;) {
    LIST_ENTRY *Link = Head->ForwardLink;
    while (Link != Head) {
      EFI_STATUS Status = CallBack(Link, Context);
      if (EFI_ERROR(Status)) return Status;
      // Membership is decided by address against the live entries, so an
      // entry the callback freed is not read.
      Link = IsNodeInList(Head, Link) ? Link->ForwardLink : Head->ForwardLink;
    }
    UINTN Left = ListLength(Head);
    if (Left == PreviousLength) {
      if (Length != nullptr) *Length = Left;
      return EFI_SUCCESS;
    }
    PreviousLength = Left;
  }
}

BOOLEAN NetUtilIsInHandleBuffer(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *HandleBuffer) {
  if (Count == 0 || HandleBuffer == nullptr) return FALSE;
  for (UINTN Index = 0; Index < Count; Index++)
    if (HandleBuffer[Index] == Handle) return TRUE;
  return FALSE;
}
