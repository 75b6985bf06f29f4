/* lwIP 2.1 (Debian's liblwip) on the cases bench/ip4_instance_bench
 * measures for our driver, for bench/compare-lwip.sh to set side by side:
 *
 *   tx1472-send  a UDP datagram of 8 + 1472 bytes made into pbufs (an 8-byte
 *                header pbuf with room for the IPv4 and Ethernet headers,
 *                chained to a reference pbuf over the payload, as our
 *                Transmit wraps a child's fragments) and ip4_output_if down
 *                to the netif's link output, the peer's MAC in the ARP table
 *   tx1472       the same with the pbufs' release (our completion): what a
 *                UDP sender pays per datagram
 *   tx65000      8 + 64,992 bytes, cut into 44 frames by ip4_frag (which
 *                copies each piece: LWIP_NETIF_TX_SINGLE_PBUF), per frame
 *   rx1472       a 1500-byte frame: its pbuf allocated (PBUF_RAM: the pool pbufs of this build overrun their 616-byte blocks), ethernet_input
 *                up to a raw protocol-17 pcb that takes it and frees it
 *                (the frame's bytes are put into the pbuf outside the count)
 *   rx11840      a datagram in 8 fragments the same way, per fragment
 *
 * Collection is toggled around each measured unit (callgrind client
 * requests); "units N" says what the totals divide by.
 *
 *   lwip_bench CASE [ITERATIONS]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <valgrind/callgrind.h>

#include "lwip/etharp.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ethernet.h"
#include "lwip/raw.h"
#include "netif/ethernet.h"

static const unsigned char kOurMac[6] = {0x02, 0, 0, 0, 0, 0x01};
static const unsigned char kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x99};
static struct netif gNetif;
static unsigned long gFrames;
static unsigned long gDelivered;
static unsigned long gDeliveredBytes;

static err_t LinkOutput(struct netif *Netif, struct pbuf *P) {
  (void)Netif;
  (void)P;
  gFrames++;
  return ERR_OK;
}

static err_t NetifInit(struct netif *Netif) {
  Netif->name[0] = 'b';
  Netif->name[1] = 'n';
  Netif->output = etharp_output;
  Netif->linkoutput = LinkOutput;
  Netif->mtu = 1500;
  Netif->hwaddr_len = 6;
  memcpy(Netif->hwaddr, kOurMac, 6);
  Netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

static u8_t RawReceive(void *Arg, struct raw_pcb *Pcb, struct pbuf *P, const ip_addr_t *Addr) {
  (void)Arg;
  (void)Pcb;
  (void)Addr;
  gDelivered++;
  gDeliveredBytes += P->tot_len;
  pbuf_free(P);
  return 1; /* eaten */
}

static void Fail(const char *What) {
  fprintf(stderr, "lwip bench: %s\n", What);
  exit(1);
}

/* One IPv4 frame from the peer (10.0.0.2) to us (10.0.0.1): Length payload
 * bytes of protocol 17 at Offset, More for more fragments. */
static size_t BuildFrame(unsigned char *F, unsigned Id, unsigned Offset, unsigned Length, int More) {
  unsigned Size = 20 + Length;
  memcpy(F, kOurMac, 6);
  memcpy(F + 6, kPeerMac, 6);
  F[12] = 0x08;
  F[13] = 0x00;
  unsigned char *H = F + 14;
  memset(H, 0x5A, Size);
  H[0] = 0x45;
  H[1] = 0;
  H[2] = (unsigned char)(Size >> 8);
  H[3] = (unsigned char)Size;
  H[4] = (unsigned char)(Id >> 8);
  H[5] = (unsigned char)Id;
  unsigned Fragment = Offset / 8 | (More ? 0x2000 : 0);
  H[6] = (unsigned char)(Fragment >> 8);
  H[7] = (unsigned char)Fragment;
  H[8] = 64;
  H[9] = 17;
  H[10] = H[11] = 0;
  const unsigned char Src[4] = {10, 0, 0, 2}, Dst[4] = {10, 0, 0, 1};
  memcpy(H + 12, Src, 4);
  memcpy(H + 16, Dst, 4);
  unsigned Sum = 0;
  for (int I = 0; I < 20; I += 2) Sum += (unsigned)(H[I] << 8 | H[I + 1]);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  H[10] = (unsigned char)(~Sum >> 8);
  H[11] = (unsigned char)~Sum;
  return 14 + Size;
}

static void Setup(void) {
  lwip_init();
  ip4_addr_t Ip, Mask, Gw;
  IP4_ADDR(&Ip, 10, 0, 0, 1);
  IP4_ADDR(&Mask, 255, 255, 255, 0);
  IP4_ADDR(&Gw, 0, 0, 0, 0);
  if (netif_add(&gNetif, &Ip, &Mask, &Gw, NULL, NetifInit, ethernet_input) == NULL) Fail("netif_add");
  netif_set_default(&gNetif);
  netif_set_up(&gNetif);
  netif_set_link_up(&gNetif);
  /* The peer asks for us: ARP learns it, as in our bench. */
  unsigned char Arp[42];
  memset(Arp, 0xFF, 6);
  memcpy(Arp + 6, kPeerMac, 6);
  Arp[12] = 0x08;
  Arp[13] = 0x06;
  const unsigned char Head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  memcpy(Arp + 14, Head, 8);
  memcpy(Arp + 22, kPeerMac, 6);
  const unsigned char PeerIp[4] = {10, 0, 0, 2}, OurIp[4] = {10, 0, 0, 1};
  memcpy(Arp + 28, PeerIp, 4);
  memset(Arp + 32, 0, 6);
  memcpy(Arp + 38, OurIp, 4);
  struct pbuf *P = pbuf_alloc(PBUF_RAW, sizeof(Arp), PBUF_RAM);
  pbuf_take(P, Arp, sizeof(Arp));
  gNetif.input(P, &gNetif);
  struct raw_pcb *Pcb = raw_new(17);
  if (Pcb == NULL) Fail("raw_new");
  raw_recv(Pcb, RawReceive, NULL);
}

/* One UDP-sized send: an 8-byte header pbuf and a reference pbuf over the
 * payload. With Alloc the pbufs are made and released inside the count. */
static unsigned char gHeader[8];
static unsigned char *gPayload;

static struct pbuf *MakeDatagram(unsigned Payload) {
  struct pbuf *Head = pbuf_alloc(PBUF_TRANSPORT, 8, PBUF_RAM);
  struct pbuf *Data = pbuf_alloc(PBUF_RAW, (u16_t)Payload, PBUF_REF);
  if (Head == NULL || Data == NULL) Fail("pbuf_alloc");
  memcpy(Head->payload, gHeader, 8);
  Data->payload = gPayload;
  pbuf_cat(Head, Data);
  return Head;
}

static int RunTx(unsigned Payload, int Iterations, int SendOnly, int WarmUp) {
  ip4_addr_t Src, Dst;
  IP4_ADDR(&Src, 10, 0, 0, 1);
  IP4_ADDR(&Dst, 10, 0, 0, 2);
  gPayload = malloc(Payload);
  memset(gPayload, 0x77, Payload);
  memset(gHeader, 0x11, sizeof(gHeader));
  unsigned long FramesPerDatagram = 0;
  for (int I = -WarmUp; I < Iterations; I++) {
    unsigned long Before = gFrames;
    struct pbuf *P = NULL;
    if (I >= 0) CALLGRIND_TOGGLE_COLLECT;
    P = MakeDatagram(Payload);
    err_t Err = ip4_output_if(P, &Src, &Dst, 64, 0, 17, &gNetif);
    if (I >= 0 && SendOnly) CALLGRIND_TOGGLE_COLLECT;
    pbuf_free(P);
    if (I >= 0 && !SendOnly) CALLGRIND_TOGGLE_COLLECT;
    if (Err != ERR_OK) Fail("ip4_output_if");
    FramesPerDatagram = gFrames - Before;
  }
  printf("units %lu\n", (unsigned long)Iterations * FramesPerDatagram);
  free(gPayload);
  return 0;
}

static int RunRx(unsigned Total, int Iterations, int WarmUp) {
  unsigned Count = (Total + 1479) / 1480;
  unsigned char(*Frames)[1514] = malloc((size_t)Count * 1514);
  size_t *Lengths = malloc(Count * sizeof(size_t));
  for (int I = -WarmUp; I < Iterations; I++) {
    unsigned Id = (unsigned)(I + WarmUp + 1);
    for (unsigned F = 0; F < Count; F++) {
      unsigned Offset = F * 1480;
      unsigned Length = Total - Offset < 1480 ? Total - Offset : 1480;
      Lengths[F] = BuildFrame(Frames[F], Id, Offset, Length, Offset + Length < Total);
    }
    unsigned long Before = gDelivered;
    for (unsigned F = 0; F < Count; F++) {
      if (I >= 0) CALLGRIND_TOGGLE_COLLECT;
      struct pbuf *P = pbuf_alloc(PBUF_RAW, (u16_t)Lengths[F], PBUF_RAM);
      if (I >= 0) CALLGRIND_TOGGLE_COLLECT;
      if (P == NULL) Fail("pbuf_alloc");
      /* The driver's DMA: not lwIP's work. */
      pbuf_take(P, Frames[F], (u16_t)Lengths[F]);
      if (I >= 0) CALLGRIND_TOGGLE_COLLECT;
      gNetif.input(P, &gNetif);
      if (I >= 0) CALLGRIND_TOGGLE_COLLECT;
    }
    if (gDelivered != Before + 1) Fail("not delivered");
  }
  printf("units %lu\n", (unsigned long)Iterations * Count);
  free(Frames);
  free(Lengths);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) Fail("usage: lwip_bench CASE [ITERATIONS]");
  const char *Case = argv[1];
  int Iterations = argc > 2 ? atoi(argv[2]) : 200;
  const int WarmUp = 128;
  Setup();
  if (strcmp(Case, "tx1472") == 0) return RunTx(1472, Iterations, 0, WarmUp);
  if (strcmp(Case, "tx1472-send") == 0) return RunTx(1472, Iterations, 1, WarmUp);
  if (strcmp(Case, "tx65000") == 0) return RunTx(65000 - 8, Iterations, 0, WarmUp);
  if (strcmp(Case, "rx1472") == 0) return RunRx(1480, Iterations, WarmUp);
  if (strcmp(Case, "rx11840") == 0) return RunRx(8 * 1480, Iterations, WarmUp);
  Fail("unknown case");
  return 2;
}
