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

TEST_F(TickTest, MediaComingBackRestartsAddressAcquisitionOnce) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_NO_MAPPING);
  ASSERT_NE(Service->ReconfigEvent, nullptr);
  SetDefaultAddress("10.0.0.1", "255.255.255.0");
  ASSERT_EQ(Service->State, IP4_SVC_CONFIGURED);

  Nic->SetMediaPresent(false);
  Tick();
  EXPECT_FALSE(Service->MediaPresent);
  EXPECT_FALSE(Service->ReconfigPending);
  Nic->SetMediaPresent(true);
  Tick();
  EXPECT_TRUE(Service->MediaPresent);
  EXPECT_TRUE(Service->ReconfigPending);
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);

  // Media still present: nothing more.
  Service->ReconfigPending = FALSE;
  Tick();
  EXPECT_FALSE(Service->ReconfigPending);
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
