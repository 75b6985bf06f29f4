// The send path's own pieces: option copying per fragment (and its refusal
// of malformed lists), the interface the service's own datagrams leave by,
// and the address they take.
#include "Ip4InstanceTestSupport.h"
#include "corvane/Ip4Output.h"

namespace insttest {
namespace {

// Tests the send path at two levels. A table drives IpTxCopyOptions directly, each row giving a
// list, whether it is for the first fragment, and the status and bytes expected. The fixture tests
// need a running service: they send datagrams with no child behind them or ask IpTxSelectInterface
// for its choice, and configure interfaces first because that choice depends on them. What was
// sent is read back with TakeIp after Settle.
struct CopyCase {
  const char *Name;
  Bytes Options;
  bool First;
  EFI_STATUS Expected;  // with a buffer of 40 bytes
  Bytes Copied;
};

class CopyOptionsTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyOptionsTest, CopiesPadsOrRefuses) {
  const CopyCase &Case = GetParam();
  // The null buffer makes this a size query: it reports EFI_BUFFER_TOO_SMALL even though 99
  // exceeds every result in the table. A call that left Needed untouched would fail the size check
  // below.
  UINT32 Needed = 99;
  EFI_STATUS Probe = IpTxCopyOptions(Case.Options.data(), (UINT32)Case.Options.size(), Case.First, nullptr, &Needed);
  UINT8 Buffer[40];
  std::memset(Buffer, 0xCC, sizeof(Buffer));
  UINT32 Length = sizeof(Buffer);
  EXPECT_EQ(IpTxCopyOptions(Case.Options.data(), (UINT32)Case.Options.size(), Case.First, Buffer, &Length),
            Case.Expected);
  // A malformed list must be refused by the size query as well, with the same status; no length or
  // bytes are expected then.
  if (Case.Expected != EFI_SUCCESS) {
    EXPECT_EQ(Probe, Case.Expected);
    return;
  }
  // With nothing to copy, the query succeeds even without a buffer.
  EXPECT_EQ(Probe, Case.Copied.empty() ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Needed, Case.Copied.size());
  // Must stop the test on a mismatch, since the next line reads Length bytes from the 40-byte
  // Buffer.
  ASSERT_EQ(Length, Case.Copied.size());
  EXPECT_EQ(Bytes(Buffer, Buffer + Length), Case.Copied);
}

// Results are padded with zeros to whole 4-byte words, so three no-operations become 1, 1, 1, 0.
// The top bit of an option type says whether later fragments carry it: 0x94 has it and 0x44 does
// not, so eight bytes shrink to four. Malformed options are refused even where they would not be
// copied. An IPv4 header has room for 40 option bytes, so 44 fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyOptionsTest,
    ::testing::Values(
        CopyCase{"None", {}, true, EFI_SUCCESS, {}},
        CopyCase{"EndOfListOnly", {0}, true, EFI_SUCCESS, {}},
        CopyCase{"NoOperationsPadded", {1, 1, 1}, true, EFI_SUCCESS, {1, 1, 1, 0}},
        CopyCase{"FirstPieceTakesAll", {0x44, 4, 5, 0, 0x94, 4, 0, 0}, true, EFI_SUCCESS,
                 {0x44, 4, 5, 0, 0x94, 4, 0, 0}},
        CopyCase{"LaterPiecesTakeTheCopied", {0x44, 4, 5, 0, 0x94, 4, 0, 0}, false, EFI_SUCCESS, {0x94, 4, 0, 0}},
        CopyCase{"NothingCopiedForALaterPiece", {0x44, 4, 5, 0}, false, EFI_SUCCESS, {}},
        CopyCase{"StopsAtEndOfList", {0x94, 4, 0, 0, 0, 0x44, 4, 5}, true, EFI_SUCCESS, {0x94, 4, 0, 0}},
        CopyCase{"ZeroLength", {0x44, 0, 0, 0}, true, EFI_INVALID_PARAMETER, {}},
        CopyCase{"LengthOne", {0x44, 1, 0, 0}, true, EFI_INVALID_PARAMETER, {}},
        CopyCase{"PastTheList", {0x94, 8, 0, 0}, true, EFI_INVALID_PARAMETER, {}},
        CopyCase{"LengthByteMissing", {1, 1, 1, 0x94}, true, EFI_INVALID_PARAMETER, {}},
        CopyCase{"ZeroLengthInALaterPiece", {0x44, 0, 0, 0}, false, EFI_INVALID_PARAMETER, {}},
        CopyCase{"MoreThanFortyBytes", Bytes(44, 1), true, EFI_INVALID_PARAMETER, {}}),
    [](const ::testing::TestParamInfo<CopyCase> &Info) { return std::string(Info.param.Name); });

class ServiceOutputTest : public Ip4InstanceFixture {
 protected:
  // Sends Length bytes as the service's own datagram (as ICMP or IGMP do).
  EFI_STATUS SendOwn(UINT32 Source, UINT32 Destination, UINT32 Length = 16) {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    // The reserved space ahead of the payload leaves room for headers to go in front of it.
    NBUF *Packet = NbufAlloc(IP4_TX_HEAD_SPACE + Length);
    if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
    NbufReserve(Packet, IP4_TX_HEAD_SPACE);
    std::memset(NbufAllocSpace(Packet, Length, NBUF_TAIL), 0x5A, Length);
    IP4_HEADER Head = {};
    Head.Ttl = 1;
    Head.Protocol = 1;
    Head.Source = Source;
    Head.Destination = Destination;
    EFI_STATUS Status = IpTxOutput(Service, nullptr, Packet, &Head, nullptr, 0, 0, IpLinkSysPacketSent, nullptr);
    // The packet remains the caller's when the send fails; after a success it must not be freed
    // here.
    if (EFI_ERROR(Status)) NbufFree(Packet);
    return Status;
  }
};

TEST_F(ServiceOutputTest, WithoutAConfiguredInterfaceThereIsNoMapping) {
  EXPECT_EQ(SendOwn(0, Ip("255.255.255.255")), EFI_NO_MAPPING);
}

TEST_F(ServiceOutputTest, SourceZeroTakesTheAddressOfTheInterfaceChosen) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0");
  Child Own = OwnChild("192.168.7.1", "255.255.255.0");
  ASSERT_EQ(SendOwn(0, Ip("192.168.7.255")), EFI_SUCCESS);  // by subnet
  ASSERT_EQ(SendOwn(0, Ip("10.0.0.255")), EFI_SUCCESS);
  ASSERT_EQ(SendOwn(0, Ip("224.0.0.1")), EFI_SUCCESS);  // the first with an address
  ASSERT_EQ(SendOwn(Ip("192.168.7.1"), Ip("224.0.0.1")), EFI_SUCCESS);  // by source
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 4u);
  EXPECT_EQ(Sent[0].Src, Ip("192.168.7.1"));
  EXPECT_EQ(Sent[1].Src, Ip("10.0.0.1"));
  EXPECT_EQ(Sent[2].Src, Ip("10.0.0.1"));
  EXPECT_EQ(Sent[3].Src, Ip("192.168.7.1"));
  for (const SentDatagram &D : Sent) EXPECT_TRUE(D.ChecksumOk);

  // Unicast off every subnet follows the default table.
  EXPECT_EQ(SendOwn(0, Ip("8.8.8.8")), EFI_NOT_FOUND);
}

TEST_F(ServiceOutputTest, SelectInterfaceRules) {
  EXPECT_EQ(IpTxSelectInterface(Service, Ip("10.0.0.2"), 0), nullptr);  // none configured
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    // Address 0 with mask 0 still counts as configured, which makes the default interface
    // eligible. Having no address, it is passed over at the end of the test in favour of A.
    ASSERT_EQ(IpLinkSetAddress(Service->DefaultIf, 0, 0), EFI_SUCCESS);
  }
  EXPECT_EQ(IpTxSelectInterface(Service, Ip("10.0.0.2"), 0), Service->DefaultIf);  // the last configured
  Child A = OwnChild("10.0.0.1", "255.255.255.0");
  Child B = OwnChild("192.168.7.1", "255.255.255.0");
  EXPECT_EQ(IpTxSelectInterface(Service, Ip("192.168.7.9"), 0), B.Instance->Interface);
  EXPECT_EQ(IpTxSelectInterface(Service, Ip("8.8.8.8"), Ip("192.168.7.1")), B.Instance->Interface);
  EXPECT_EQ(IpTxSelectInterface(Service, Ip("8.8.8.8"), 0), A.Instance->Interface);  // first with an address
}

// With 1480 payload bytes to a full fragment, 5000 bytes make three full pieces and one of 560 at
// offset 3 * 1480 = 4440. The pieces leave last first, so Sent[0] is the tail without the
// more-fragments flag and Sent[3] is the start of the datagram.
TEST_F(ServiceOutputTest, LargeServiceDatagramIsFragmentedAndItsPiecesFreed) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0");
  ASSERT_EQ(SendOwn(0, Ip("255.255.255.255"), 5000), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 4u);
  EXPECT_EQ(Sent[0].Offset(), 4440u);
  EXPECT_FALSE(Sent[0].More());
  EXPECT_EQ(Sent[3].Offset(), 0u);
  EXPECT_TRUE(Sent[3].More());
}

}  // namespace
}  // namespace insttest
