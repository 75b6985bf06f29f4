// The service tick: transmit timeouts in whole seconds, rounded up and
// computed wide, and the media watch that restarts address acquisition
// when the cable comes back.
#include "Ip4InstanceTestSupport.h"

namespace insttest {
namespace {

class TickTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    C = NewChild();
  }
  void ConfigureWithTimeout(UINT32 TransmitTimeout) {
    EFI_IP4_CONFIG_DATA Config = OwnConfig();
    Config.TransmitTimeout = TransmitTimeout;
    ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
  }
  Child C;
};

static_assert(IpInstTimeoutTicks(0) == 0);
static_assert(IpInstTimeoutTicks(1) == 1);
static_assert(IpInstTimeoutTicks(1500000) == 2);
static_assert(IpInstTimeoutTicks(2000000) == 2);
// In 32 bits 0xFFFFFFFF + 999999 wraps to 999998: a life of 0, no limit.
static_assert(IpInstTimeoutTicks(0xFFFFFFFF) == 4295);

TEST_F(TickTest, AnUndeliveredTransmitIsAbortedAfterItsLife) {
  ConfigureWithTimeout(1500000);  // 1.5 s: two ticks
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  TxRequest *Tx = NewTx("255.255.255.255", 3000);  // in pieces, all held
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  Tick();
  EXPECT_EQ(SignalCount(Tx->Token), 0);
  Tick();
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_ABORTED);
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
}

// A Configure that keeps the address settings changes the life of the
// transmits after it, both ways.
TEST_F(TickTest, AReconfigureChangesTheLifeOfLaterTransmits) {
  struct Step {
    UINT32 Timeout;
    int TicksToAbort;  // 0: never within 5 ticks
  };
  const Step kSteps[] = {{1, 1}, {2500000, 3}, {0, 0}, {1500000, 2}};
  for (const Step &S : kSteps) {
    SCOPED_TRACE(testing::Message() << "timeout " << S.Timeout);
    ConfigureWithTimeout(S.Timeout);  // the same address: parameters only
    Wire().SetCompletion(sim::MemoryWire::Completion::Held);
    TxRequest *Tx = NewTx("255.255.255.255", 10);
    ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
    int Ticks = 0;
    while (SignalCount(Tx->Token) == 0 && Ticks < 5) {
      Tick();
      Ticks++;
    }
    if (S.TicksToAbort == 0) {
      EXPECT_EQ(SignalCount(Tx->Token), 0);
      Wire().ReleaseAll();
      Settle();
      EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
    } else {
      EXPECT_EQ(Ticks, S.TicksToAbort);
      EXPECT_EQ(Tx->Token.Status, EFI_ABORTED);
    }
  }
}

TEST_F(TickTest, ATransmitWaitingForArpIsAbortedToo) {
  ConfigureWithTimeout(1);
  TxRequest *Tx = NewTx("10.0.0.3", 10);  // nobody answers
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  Tick();
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_ABORTED);
}

TEST_F(TickTest, NoTimeoutAndTheLongestTimeoutDoNotExpireEarly) {
  for (UINT32 Timeout : {0u, 0xFFFFFFFFu}) {
    ConfigureWithTimeout(Timeout);
    Wire().SetCompletion(sim::MemoryWire::Completion::Held);
    TxRequest *Tx = NewTx("255.255.255.255", 10);
    ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
    Tick(5);
    EXPECT_EQ(SignalCount(Tx->Token), 0) << Timeout;
    Wire().ReleaseAll();
    Settle();
    EXPECT_EQ(SignalCount(Tx->Token), 1) << Timeout;
    EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS) << Timeout;
    ASSERT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_SUCCESS);
  }
}

// Several tokens expire on one tick while others complete around them.
TEST_F(TickTest, ManyExpiriesOnOneTick) {
  ConfigureWithTimeout(1);
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  std::vector<TxRequest *> Requests;
  for (int I = 0; I < 6; I++) {
    Requests.push_back(NewTx(I % 2 ? "10.0.0.3" : "255.255.255.255", 10));
    ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Requests.back()->Token), EFI_SUCCESS);
  }
  Tick();
  for (TxRequest *R : Requests) {
    EXPECT_EQ(SignalCount(R->Token), 1);
    EXPECT_EQ(R->Token.Status, EFI_ABORTED);
  }
  EXPECT_TRUE(TokenMapIsEmpty(&C.Instance->TxTokens));
}

// Under the DHCP policy the media coming back starts a new DHCP process
// (the lease applied before is dropped first); under the static policy it
// puts the manual address on again instead.
TEST_F(TickTest, MediaComingBackRestartsDhcpOnce) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_NO_MAPPING);
  ASSERT_NE(Service->ReconfigEvent, nullptr);
  ASSERT_EQ(Dhcp->Starts, 1);
  fakedhcp::Lease Lease{Ip("10.0.0.1"), Ip("255.255.255.0"), Ip("10.0.0.254"), {}};
  Dhcp->Complete(&Lease);
  Settle();
  ASSERT_EQ(Service->State, IP4_SVC_CONFIGURED);
  ASSERT_EQ(Dhcp->ChildCount(), 0u);  // released once the lease is in force

  Nic->SetMediaPresent(false);
  Tick();
  EXPECT_FALSE(Service->MediaPresent);
  EXPECT_FALSE(Service->ReconfigPending);
  EXPECT_EQ(Dhcp->Starts, 1);
  Nic->SetMediaPresent(true);
  Tick();
  EXPECT_TRUE(Service->MediaPresent);
  EXPECT_TRUE(Service->ReconfigPending);
  EXPECT_EQ(Service->State, IP4_SVC_STARTED);
  EXPECT_EQ(Dhcp->Starts, 2);
  EXPECT_TRUE(Dhcp->Running());

  // Media still present: nothing more.
  Tick();
  EXPECT_EQ(Dhcp->Starts, 2);
}

TEST_F(TickTest, MediaComingBackUnderTheStaticPolicyPutsTheManualAddressOnAgain) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_NO_MAPPING);
  SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
  int Starts = Dhcp->Starts;

  Nic->SetMediaPresent(false);
  Tick();
  Nic->SetMediaPresent(true);
  Tick();
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("10.0.0.1"));
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);  // the subnet and the gateway
  EXPECT_EQ(Dhcp->Starts, Starts);  // no DHCP under the static policy
  EXPECT_EQ(Dhcp->ChildCount(), 0u);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
}

TEST_F(TickTest, MediaWatchWithoutAReconfigurationEventOnlyRecordsTheState) {
  ASSERT_EQ(Service->ReconfigEvent, nullptr);
  Nic->SetMediaPresent(false);
  Tick();
  EXPECT_FALSE(Service->MediaPresent);
  Nic->SetMediaPresent(true);
  Tick();
  EXPECT_TRUE(Service->MediaPresent);
  EXPECT_FALSE(Service->ReconfigPending);
}

}  // namespace
}  // namespace insttest
