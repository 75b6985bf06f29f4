// EFI_UDP4_PROTOCOL over the IPv4 driver under timers that interrupt: a
// child configured, a datagram received for its port, one sent, the buffer
// recycled and the child reset and destroyed, with every boot-service entry
// in turn a preemption point (the clock jumping to the next deadline, then a
// second on). Every token completes once; the pool and the events come back
// (but for the link's spare caches).
#include "PreemptionSweep.h"
#include "UdpStackTestSupport.h"

namespace udptest {
namespace {

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

class Udp4PreemptionTest : public UdpStackFixture {};

TEST_F(Udp4PreemptionTest, ConfigureReceiveTransmitResetDestroy) {
  Bytes Payload = Pattern(100, 4);
  auto Run = [&] {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(UdpBinding->CreateChild(UdpBinding, &Handle), EFI_SUCCESS);
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(Handle, &gEfiUdp4ProtocolGuid, reinterpret_cast<void **>(&Udp)), EFI_SUCCESS);
    EFI_UDP4_CONFIG_DATA Config = UdpConfig(5000);
    ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);

    int Received = 0, Sent = 0;
    EFI_UDP4_COMPLETION_TOKEN Rx = {}, Tx = {};
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Received, &Rx.Event), EFI_SUCCESS);
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Sent, &Tx.Event), EFI_SUCCESS);
    EXPECT_EQ(Udp->Receive(Udp, &Rx), EFI_SUCCESS);
    InjectUdp(4321, 5000, Pattern(40, 7));

    EFI_UDP4_SESSION_DATA Session = {};
    Session.DestinationAddress = Addr(kPeer);
    Session.DestinationPort = 7;
    EFI_UDP4_TRANSMIT_DATA Data = {};
    Data.UdpSessionData = &Session;
    Data.DataLength = (UINT32)Payload.size();
    Data.FragmentCount = 1;
    Data.FragmentTable[0] = {(UINT32)Payload.size(), Payload.data()};
    Tx.Packet.TxData = &Data;
    EXPECT_EQ(Udp->Transmit(Udp, &Tx), EFI_SUCCESS);
    Settle();

    EXPECT_EQ(Sent, 1);
    EXPECT_EQ(Tx.Status, EFI_SUCCESS);
    std::vector<SentUdp> Out = TakeUdp();
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0].Payload, Payload);
    EXPECT_EQ(Received, 1);
    EXPECT_EQ(Rx.Status, EFI_SUCCESS);
    if (Received == 1 && Rx.Status == EFI_SUCCESS) {
      EXPECT_EQ(Rx.Packet.RxData->DataLength, 40u);
      EXPECT_EQ(Bs()->SignalEvent(Rx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
    }
    Settle();
    EXPECT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
    EXPECT_EQ(UdpBinding->DestroyChild(UdpBinding, Handle), EFI_SUCCESS);
    Bs()->CloseEvent(Rx.Event);
    Bs()->CloseEvent(Tx.Event);
    Settle();
    Wire().ClearSent();
  };
  // Events apart from the caches that keep theirs: the interfaces' spare
  // frames (counted) and MNP's spare deliveries (at most 8, not visible).
  auto OwnEvents = [&] { return Fw().Events().OpenEventCount() - SpareFrames(); };
  Run();
  const size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  const size_t Events = OwnEvents();
  simtest::SweepPreemptionBothWays(
      Fw(),
      [&] {
        Run();
        EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
        const size_t Now = OwnEvents();
        EXPECT_TRUE(Now + 8 >= Events && Now <= Events + 8) << Now << " vs " << Events << "\n"
                                                            << Fw().Events().OpenEventReport();
      },
      10);
}

}  // namespace
}  // namespace udptest
