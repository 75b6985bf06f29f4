// The link's send path, inline: IpLinkSend is it, and the send path
// (Ip4Output.cpp) takes it in place for whole datagrams and their pieces, so
// that a datagram's frames go to MNP without a call between the layers.
// What a steady flow of frames does not need (a new token with its event,
// the wait for ARP) stays out of line in Ip4If.cpp. Contracts as Ip4If.h
// gives them.
#pragma once

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4If.h"
#include "netbuf/NetUtil.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/Memory.h"

// A new token of room for Count (1..0xFFFF) fragments, at least
// IP4_FRAME_SPARE_FRAGMENTS, with its event and what stays the same for
// every frame it carries; null when memory or the event cannot be had.
IP4_FRAME_TX_TOKEN *IpLinkNewTxToken(IN IP4_LINK_INTERFACE *Interface, IN UINT32 Count);

// Closes a token's event and frees it.
VOID IpLinkDestroyTxToken(IN IP4_FRAME_TX_TOKEN *Token);

// A unicast frame whose next hop ARP does not know yet: the token waits on
// the next hop's queue (made and asked for when there is none yet),
// EFI_SUCCESS. An error leaves the token to the caller.
EFI_STATUS IpLinkWaitForArp(IN IP4_LINK_INTERFACE *Interface, IN IP4_FRAME_TX_TOKEN *Token, IN UINT32 NextHop);

// A frame's deferred completion: off its list, then IpLinkCompleteFrame
// with MNP's status.
VOID EFIAPI IpLinkFrameSentDpc(IN VOID *Context);

// A spare token of the interface when the packet fits one, else a new one
// with its event.
[[gnu::always_inline]] inline IP4_FRAME_TX_TOKEN *IpLinkWrapTxToken(IP4_LINK_INTERFACE *Interface,
                                                                    IP4_INSTANCE_DATA *IpInstance, NBUF *Packet,
                                                                    IP4_FRAME_CALLBACK CallBack, VOID *Context) {
  UINT32 Count = Packet->BlockOpNum;
  if (Count == 0 || Count > 0xFFFF) return nullptr;  // FragmentCount is 16-bit
  IP4_FRAME_TX_TOKEN *Token = nullptr;
  if (Count <= IP4_FRAME_SPARE_FRAGMENTS && !IsListEmpty(&Interface->SpareFrames)) {
    Token = LINK_OWNER(Interface->SpareFrames.ForwardLink, IP4_FRAME_TX_TOKEN, Link);
    RemoveEntryList(&Token->Link);
    if (--Interface->SpareFrameCount < Interface->SpareFrameLow) Interface->SpareFrameLow = Interface->SpareFrameCount;
  } else {
    Token = IpLinkNewTxToken(Interface, Count);
    if (Token == nullptr) return nullptr;
  }

  Token->Sync = IP4_FRAME_SYNC_IDLE;
  Token->IpInstance = IpInstance;
  Token->CallBack = CallBack;
  Token->Packet = Packet;
  Token->Context = Context;

  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Token->MnpTxData;
  TxData->DataLength = Packet->TotalSize;
  // One fragment per window with data; the token has room for them all.
  // Every window's entry is written and an empty one's is taken back by
  // the next: no branch per window.
  UINT32 Written = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const NBUF_BLOCK_OP &Op = Packet->BlockOp[Index];
    TxData->FragmentTable[Written].FragmentLength = Op.Size;
    TxData->FragmentTable[Written].FragmentBuffer = Op.Head;
    Written += Op.Size != 0 ? 1 : 0;
  }
  TxData->FragmentCount = (UINT16)Written;

  Token->MnpToken.Status = EFI_NOT_READY;
  return Token;
}

// A done token: kept as a spare while the interface has room for one, with
// its event (which is not signalled once the token is done). Nothing reads
// a spare's packet or context: the next frame sets them.
[[gnu::always_inline]] inline VOID IpLinkFreeTxToken(IP4_FRAME_TX_TOKEN *Token) {
  IP4_LINK_INTERFACE *Interface = Token->Interface;
  if (Token->Capacity == IP4_FRAME_SPARE_FRAGMENTS && Interface->SpareFrameCount < IP4_FRAME_SPARE_MAX) {
    InsertHeadList(&Interface->SpareFrames, &Token->Link);
    Interface->SpareFrameCount++;
    return;
  }
  IpLinkDestroyTxToken(Token);
}

// Completes a frame off every list: the token is given back first, then
// the callback runs. The callback may send (and take this very token as a
// spare again) or, through the deferred procedures it dispatches, free the
// interface, so nothing of the token or the interface is read after it.
[[gnu::always_inline]] inline VOID IpLinkCompleteFrame(IP4_FRAME_TX_TOKEN *Token, EFI_STATUS Status) {
  IP4_FRAME_CALLBACK CallBack = Token->CallBack;
  IP4_INSTANCE_DATA *IpInstance = Token->IpInstance;
  NBUF *Packet = Token->Packet;
  VOID *Context = Token->Context;
  IpLinkFreeTxToken(Token);
  CallBack(IpInstance, Packet, Status, 0, Context);
}

// IpLinkSend, inline: the send path takes it in place, so that a datagram's
// frame goes to MNP without a call between the layers, and InOrderOnly is a
// constant. For a piece of a datagram (InOrderOnly false) the callback must
// touch nothing but the piece and its datagram, and Hop carries the next
// hop's link address from one piece to the next.
//
// A frame MNP completes before its Transmit returns is completed here, at
// TPL_CALLBACK, instead of by a deferred procedure: its notify sees that the
// sender waits and queues nothing. A piece is completed so whatever came
// before it (its callback only counts the datagram's pieces down); any other
// frame (InOrderOnly) only when no frame sent before it is still to
// complete. Otherwise its deferred procedure is queued behind those already
// queued, so that frames, and the children's tokens behind them, still
// complete in the order MNP completed them.
[[gnu::always_inline]] inline EFI_STATUS IpLinkSendFrame(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE_DATA *IpInstance,
                                                       NBUF *Packet, UINT32 NextHop, IP4_FRAME_CALLBACK CallBack,
                                                       VOID *Context, bool InOrderOnly, IP4_LINK_HOP *Hop) {
  RUNTIME_INVARIANT(SignatureIs(Interface, IP4_INTERFACE_SIGNATURE) && Interface->Configured);
  IP4_FRAME_TX_TOKEN *Token = IpLinkWrapTxToken(Interface, IpInstance, Packet, CallBack, Context);
  if (Token == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = EFI_SUCCESS;
  if (Hop != nullptr && Hop->Known) {
    CopyMem(&Token->DstMac, &Hop->Mac, sizeof(EFI_MAC_ADDRESS));
  } else if (NextHop == IP4_ALLONE_ADDRESS) {
    CopyMem(&Token->DstMac, &Interface->BroadcastMac, sizeof(EFI_MAC_ADDRESS));
  } else if (Ip4IsMulticast(NextHop)) {
    Status = IpInstMulticastMac(Interface->Mnp, NextHop, &Token->DstMac);
  } else if (Interface->Arp == nullptr) {
    Status = EFI_NO_MAPPING;
  } else {
    UINT32 Target = HTONL(NextHop);
    Status = Interface->Arp->Request(Interface->Arp, &Target, nullptr, &Token->DstMac);
    if (Status == EFI_NOT_READY) {
      // Queued for the resolution, or refused.
      Status = IpLinkWaitForArp(Interface, Token, NextHop);
      if (!EFI_ERROR(Status)) return EFI_SUCCESS;
    }
  }

  if (!EFI_ERROR(Status)) {
    if (Hop != nullptr && !Hop->Known) {
      Hop->Known = TRUE;
      CopyMem(&Hop->Mac, &Token->DstMac, sizeof(EFI_MAC_ADDRESS));
    }
    InsertTailList(&Interface->SentFrames, &Token->Link);
    Token->Sync = IP4_FRAME_SYNC_SENDER_WAITS;
    Status = Interface->Mnp->Transmit(Interface->Mnp, &Token->MnpToken);
    UINT32 Sync = __atomic_exchange_n(&Token->Sync, IP4_FRAME_SYNC_IDLE, __ATOMIC_ACQ_REL);
    if (!EFI_ERROR(Status)) {
      if (Sync != IP4_FRAME_SYNC_NOTIFIED) return EFI_SUCCESS;  // its notify queues the completion
      // Done already, and its notify queued nothing: ours to complete, now
      // or behind the frames still to complete before it.
      if (InOrderOnly && Token->Link.BackLink != &Interface->SentFrames &&
          !EFI_ERROR(NetUtilQueueDpc(TPL_CALLBACK, IpLinkFrameSentDpc, Token)))
        return EFI_SUCCESS;
      RemoveEntryList(&Token->Link);
      IpLinkCompleteFrame(Token, Token->MnpToken.Status);
      return EFI_SUCCESS;
    }
    RemoveEntryList(&Token->Link);
  }
  // The callback is not called: the caller owns the packet again.
  IpLinkFreeTxToken(Token);
  return Status;
}
