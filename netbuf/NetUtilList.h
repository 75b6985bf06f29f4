// List utilities over UEFI LIST_ENTRY lists (runtime/List.h). The caller
// serialises access; nothing here allocates or raises the TPL.
#pragma once

#include "uefi/Base.h"

// Unlinks and answers the first entry; null for an empty list.
LIST_ENTRY *NetUtilListRemoveHead(IN OUT LIST_ENTRY *Head);

// Links NewEntry immediately before Entry (Entry may be the list head: then
// NewEntry becomes the last entry).
VOID NetUtilListInsertBefore(IN OUT LIST_ENTRY *Entry, IN OUT LIST_ENTRY *NewEntry);

// The destroy callback: removes Entry from its list (and frees it), or
// answers an error. It may free Entry; it must not add entries.
typedef EFI_STATUS(EFIAPI *NET_DESTROY_LINK_LIST_CALLBACK)(IN LIST_ENTRY *Entry, IN VOID *Context OPTIONAL);

// Offers every entry to CallBack until a whole walk removes nothing more:
// entries that stay are offered once more, and their number goes to
// *ListLength. The first error of CallBack is answered unchanged (walk
// stopped); EFI_INVALID_PARAMETER for a null Head or CallBack. An entry
// the callback removed is never touched again, even if it was freed.
EFI_STATUS NetUtilDestroyLinkList(IN LIST_ENTRY *Head, IN NET_DESTROY_LINK_LIST_CALLBACK CallBack,
                                  IN VOID *Context OPTIONAL, OUT UINTN *ListLength OPTIONAL);

// Whether Handle is among the first Count entries of HandleBuffer; FALSE
// for Count 0 or a null buffer.
BOOLEAN NetUtilIsInHandleBuffer(IN EFI_HANDLE Handle, IN UINTN Count, IN const EFI_HANDLE *HandleBuffer OPTIONAL);
