// EFI_DHCP4_PROTOCOL's rules: sharing between the children of one
// controller, argument checks, Release and Stop, Build and Parse.
#include "Dhcp4Fixture.h"
#include "sim/SimEvents.h"
#include "sim/SimMemory.h"

namespace dhcp4test {
namespace {

// Children of one controller share a single DHCP state. The child whose Configure succeeds owns
// it; the others can read the lease but not drive it.
TEST_F(Dhcp4Test, OneConfiguredChildPerControllerAndEveryChildSeesTheLease) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *owner = NewChild();
  EFI_DHCP4_PROTOCOL *other = NewChild();
  EXPECT_EQ(other->Start(other, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(Configure(owner), EFI_SUCCESS);
  EXPECT_EQ(Configure(other), EFI_ACCESS_DENIED);
  // Nothing runs yet: the other child has nothing to start.
  EXPECT_EQ(other->Start(other, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(owner->Start(owner, nullptr), EFI_SUCCESS);
  EXPECT_EQ(owner->Start(owner, nullptr), EFI_ALREADY_STARTED);
  // The shared state decides here: the other child never configured anything, yet gets the same
  // answer as the owner once the lease is bound.
  EXPECT_EQ(other->Start(other, nullptr), EFI_ALREADY_STARTED);

  EFI_DHCP4_MODE_DATA mode = Mode(other);
  EXPECT_EQ(mode.State, Dhcp4Bound);
  EXPECT_EQ(Host(mode.ClientAddress), kOfferedIp);
  EXPECT_EQ(Host(mode.SubnetMask), 0xffffff00u);
  EXPECT_EQ(Host(mode.RouterAddress), kRouterIp);
  // Both children are given the same reply packet pointer, not a copy each.
  EXPECT_EQ(mode.ReplyPacket, Mode(owner).ReplyPacket);
  EXPECT_EQ(mode.ConfigData.OptionCount, 0u);  // the configuration is the owner's
  EXPECT_EQ(mode.ConfigData.Dhcp4Callback, nullptr);

  // The other child cannot end the owner's process.
  EXPECT_EQ(other->Stop(other), EFI_SUCCESS);
  EXPECT_EQ(other->Configure(other, nullptr), EFI_SUCCESS);
  // Stop and a null Configure succeed for a child that is not the owner but change nothing,
  // whereas Release and RenewRebind are refused outright. The owner's Bound state below confirms
  // it.
  EXPECT_EQ(other->Release(other), EFI_ACCESS_DENIED);
  EXPECT_EQ(other->RenewRebind(other, FALSE, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Mode(owner).State, Dhcp4Bound);

  // Stop also gives up ownership, so the roles can now swap: the other child configures and the
  // former owner is denied.
  EXPECT_EQ(owner->Stop(owner), EFI_SUCCESS);
  EXPECT_EQ(Mode(other).State, Dhcp4Stopped);
  EXPECT_EQ(Configure(other), EFI_SUCCESS);
  EXPECT_EQ(Configure(owner), EFI_ACCESS_DENIED);
}

// Destroying a bound owner has the same effect as its Stop: the shared state falls back to Stopped
// and another child can configure and acquire a lease.
TEST_F(Dhcp4Test, DestroyingTheOwnerFreesTheControllerForAnother) {
  ServeNormally();
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL *owner = NewChild(&handle);
  EFI_DHCP4_PROTOCOL *other = NewChild();
  ASSERT_EQ(Configure(owner), EFI_SUCCESS);
  ASSERT_EQ(owner->Start(owner, nullptr), EFI_SUCCESS);
  DestroyChild(handle);
  EXPECT_EQ(Mode(other).State, Dhcp4Stopped);
  EXPECT_EQ(Configure(other), EFI_SUCCESS);
  EXPECT_EQ(other->Start(other, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(other).State, Dhcp4Bound);
}

// No script is set, so no server answers and the exchange is still under way when the owner is
// destroyed.
TEST_F(Dhcp4Test, DestroyingTheOwnerMidExchangeSignalsItsEventAndSendsNoMore) {
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL *owner = NewChild(&handle);
  ASSERT_EQ(Configure(owner), EFI_SUCCESS);
  int signals = 0;
  ASSERT_EQ(owner->Start(owner, NewEvent(&signals)), EFI_SUCCESS);
  DestroyChild(handle);
  Fw().Events().AdvanceSeconds(1);
  EXPECT_EQ(signals, 1);
  PumpServer();
  // Frames sent before the destruction are pumped and dropped first, so whatever turns up in Seen
  // after the next 60 seconds must have been sent by a timer that outlived the child.
  Seen.clear();
  Fw().Events().AdvanceSeconds(60);
  PumpServer();
  EXPECT_TRUE(Seen.empty());
}

TEST_F(Dhcp4Test, ConfigureChecksItsArgumentsAndCopiesThem) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  EXPECT_EQ(dhcp4->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_DHCP4_CONFIG_DATA config{};
  config.DiscoverTryCount = 2;  // without timeouts
  EXPECT_EQ(dhcp4->Configure(dhcp4, &config), EFI_INVALID_PARAMETER);
  config = {};
  config.OptionCount = 1;  // without a list
  EXPECT_EQ(dhcp4->Configure(dhcp4, &config), EFI_INVALID_PARAMETER);
  config = {};
  config.ClientAddress = Ip(0xe0000001);  // multicast
  EXPECT_EQ(dhcp4->Configure(dhcp4, &config), EFI_INVALID_PARAMETER);
  // Options that cannot fit one frame.
  std::vector<Bytes> big(8, Bytes(257, 0));
  std::vector<EFI_DHCP4_PACKET_OPTION *> list;
  for (Bytes &b : big) {
    // Each record is 2 + 255 = 257 bytes, so the eight together take 2056 bytes, more than the
    // 1500 an Ethernet frame carries.
    b[0] = 43, b[1] = 255;
    list.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(b.data()));
  }
  config = {};
  config.OptionCount = uint32_t(list.size());
  config.OptionList = list.data();
  EXPECT_EQ(dhcp4->Configure(dhcp4, &config), EFI_INVALID_PARAMETER);
  // None of the refused calls may leave a partial configuration behind.
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Stopped);

  // The caller's records may go once Configure returns.
  {
    Bytes vendor = {60, 4, 'a', 'b', 'c', 'd'};
    EFI_DHCP4_PACKET_OPTION *option = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(vendor.data());
    uint32_t timeouts[] = {1, 1};
    config = {};
    config.DiscoverTryCount = 2;
    config.DiscoverTimeout = timeouts;
    config.OptionCount = 1;
    config.OptionList = &option;
    ASSERT_EQ(dhcp4->Configure(dhcp4, &config), EFI_SUCCESS);
    // The caller's buffers are spoiled on purpose. If the service had kept pointers to them, the
    // checks below would find 0xee bytes and timeouts of 1000 seconds.
    std::fill(vendor.begin(), vendor.end(), 0xee);
    timeouts[0] = timeouts[1] = 1000;
  }
  EFI_DHCP4_MODE_DATA mode = Mode(dhcp4);
  ASSERT_EQ(mode.ConfigData.OptionCount, 1u);
  EXPECT_EQ(mode.ConfigData.OptionList[0]->OpCode, 60);
  EXPECT_EQ(mode.ConfigData.DiscoverTimeout[1], 1u);
  // With no server the two one-second tries run out, and the synchronous Start reports the timeout
  // itself.
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_TIMEOUT);
  ASSERT_FALSE(Seen.empty());
  // Sent as given, with the client's own request list since the caller has none.
  ASSERT_NE(Seen[0].Find(60), nullptr);
  EXPECT_EQ(Seen[0].Find(60)->Data, (Bytes{'a', 'b', 'c', 'd'}));
  ASSERT_NE(Seen[0].Find(55), nullptr);
  // Two tries configured, so two DISCOVER messages and no more.
  EXPECT_EQ(Seen.size(), 2u);
}

// While an exchange runs, Configure is refused both with a new configuration and with null. Stop
// has to end the exchange first.
TEST_F(Dhcp4Test, ConfigureDuringAnExchangeIsRefusedAndNullResets) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  int signals = 0;
  ASSERT_EQ(dhcp4->Start(dhcp4, NewEvent(&signals)), EFI_SUCCESS);
  EXPECT_EQ(dhcp4->Configure(dhcp4, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Configure(dhcp4), EFI_ACCESS_DENIED);
  EXPECT_EQ(dhcp4->Stop(dhcp4), EFI_SUCCESS);
  Fw().Events().AdvanceSeconds(1);
  // Stopping completes the pending Start, so its event is signalled, and exactly once.
  EXPECT_EQ(signals, 1);
  // Stop drops the configuration as well, so a Start needs a fresh Configure.
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  EXPECT_EQ(dhcp4->Configure(dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Stopped);
  EXPECT_EQ(Mode(dhcp4).ConfigData.OptionCount, 0u);
}

TEST_F(Dhcp4Test, ReleaseSendsReleaseToTheServerAndReturnsToInit) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  // Configured but without a lease, there is nothing to release.
  EXPECT_EQ(dhcp4->Release(dhcp4), EFI_ACCESS_DENIED);
  ASSERT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  // Forgets the DISCOVER and REQUEST of the Start, so that Seen[0] below is the message Release
  // sends.
  Seen.clear();
  EXPECT_EQ(dhcp4->Release(dhcp4), EFI_SUCCESS);
  // Pumped by hand, because Release need not have let the firmware go idle and run the hook.
  PumpServer();
  ASSERT_EQ(Seen.size(), 1u);
  // Type 7 is DHCPRELEASE. It goes to the server by unicast, naming the address given up in ciaddr
  // and the server in option 54.
  EXPECT_EQ(Seen[0].Type, 7);
  EXPECT_EQ(Seen[0].EtherDestination, kServerMac);
  EXPECT_EQ(Seen[0].IpDestination, kServerIp);
  EXPECT_EQ(Seen[0].Ciaddr, kOfferedIp);
  EXPECT_EQ(Seen[0].Find(54)->Data, Addr(kServerIp));
  EFI_DHCP4_MODE_DATA mode = Mode(dhcp4);
  EXPECT_EQ(mode.State, Dhcp4Init);
  EXPECT_EQ(Host(mode.ClientAddress), 0u);
  EXPECT_EQ(mode.ReplyPacket, nullptr);
  // The first Release left the state at Init, so a second one is refused just as before the lease.
  EXPECT_EQ(dhcp4->Release(dhcp4), EFI_ACCESS_DENIED);
  // Configured still: Start acquires again.
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
}

TEST_F(Dhcp4Test, TransmitReceiveIsUnsupported) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN token{};
  EXPECT_EQ(dhcp4->TransmitReceive(dhcp4, &token), EFI_UNSUPPORTED);
  // A null token is reported as a bad argument rather than as unsupported.
  EXPECT_EQ(dhcp4->TransmitReceive(dhcp4, nullptr), EFI_INVALID_PARAMETER);
}

// A packet record holding `message` (from the op byte).
Bytes PacketOf(const Bytes &message, size_t slack = 0) {
  // The record is Size, Length, then the message from byte 8. Size counts the whole record and
  // Length only the message: a 241-byte message gives Size 249 and Length 241. Slack raises Size
  // alone.
  Bytes record(8 + message.size() + slack, 0);
  const uint32_t size = uint32_t(record.size()), length = uint32_t(message.size());
  std::memcpy(&record[0], &size, 4);
  std::memcpy(&record[4], &length, 4);
  std::memcpy(&record[8], message.data(), message.size());
  return record;
}

// Makes a reply (op 2) with a zeroed header, the cookie at 236 and the options from 240. No end
// option is added; a caller that wants one passes 255 itself.
Bytes MessageWith(const Bytes &options) {
  Bytes m(236, 0);
  m[0] = 2;
  m.insert(m.end(), {99, 130, 83, 99});
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

TEST_F(Dhcp4Test, ParseListsEveryOptionWithinTheBoundsOfThePacket) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  // Holds option 53, two pad bytes, option 6 with two addresses, option 3 and the end. The pads
  // and the two bytes after the end must not be listed, which leaves three options.
  Bytes record = PacketOf(MessageWith({53, 1, 5, 0, 0, 6, 8, 10, 0, 0, 53, 10, 0, 0, 54, 3, 4, 1, 2, 3, 4, 255, 9, 9}));
  auto *packet = reinterpret_cast<EFI_DHCP4_PACKET *>(record.data());
  UINT32 count = 0;
  EXPECT_EQ(dhcp4->Parse(dhcp4, packet, &count, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  std::vector<EFI_DHCP4_PACKET_OPTION *> list(3);
  // Count is the list's capacity on entry and the number of options on return, even when the list
  // is too small. The refused call therefore leaves the right count for the one that follows.
  count = 1;
  EXPECT_EQ(dhcp4->Parse(dhcp4, packet, &count, list.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(dhcp4->Parse(dhcp4, packet, &count, list.data()), EFI_SUCCESS);
  EXPECT_EQ(list[0]->OpCode, 53);
  EXPECT_EQ(list[1]->OpCode, 6);
  EXPECT_EQ(list[1]->Length, 8);
  EXPECT_EQ(list[1]->Data[7], 54);
  EXPECT_EQ(list[2]->OpCode, 3);
  // Entries point into the packet itself rather than to copies. Option 3 starts 15 bytes into the
  // options: 3 for option 53, 2 pads and 10 for option 6.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(list[2]), record.data() + 8 + 240 + 15);

  struct Case {
    const char *Name;
    Bytes Record;
  };
  Bytes badCookie = MessageWith({255});
  badCookie[236] = 98;
  Bytes lengthPastSize = PacketOf(MessageWith({255}));
  // Adds one to the low byte of Length, 241 to 242, so 8 + 242 = 250 passes the Size of 249.
  lengthPastSize[4] += 1;
  const Case bad[] = {
      {"option past the end", PacketOf(MessageWith({6, 8, 10, 0}))},
      {"tag without length", PacketOf(MessageWith({6}))},
      {"bad cookie", PacketOf(badCookie)},
      {"shorter than the header", PacketOf(Bytes(200, 0))},
      {"Length beyond Size", lengthPastSize},
      {"overload with a bad value", PacketOf(MessageWith({52, 1, 4, 255}))},
  };
  for (const Case &c : bad) {
    Bytes copy = c.Record;
    count = 0;
    EXPECT_EQ(dhcp4->Parse(dhcp4, reinterpret_cast<EFI_DHCP4_PACKET *>(copy.data()), &count, nullptr),
              EFI_INVALID_PARAMETER)
        << c.Name;
  }
  EXPECT_EQ(dhcp4->Parse(dhcp4, nullptr, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dhcp4->Parse(dhcp4, packet, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // Options given over to the file field are listed after the options field's.
  Bytes overloaded = MessageWith({52, 1, 1, 255});
  const uint8_t inFile[] = {15, 3, 'l', 'a', 'n', 255};
  std::memcpy(&overloaded[108], inFile, sizeof(inFile));
  Bytes over = PacketOf(overloaded);
  count = 2;
  ASSERT_EQ(dhcp4->Parse(dhcp4, reinterpret_cast<EFI_DHCP4_PACKET *>(over.data()), &count, list.data()), EFI_SUCCESS);
  EXPECT_EQ(count, 2u);
  // The list holds option 52 first and then 15, which was found in the file field.
  EXPECT_EQ(list[1]->OpCode, 15);
}

// The seed carries options 53, 12 and 55. The call deletes 12, supplies a new 55 and adds 60, so
// each way of changing the list is covered at once.
TEST_F(Dhcp4Test, BuildDeletesReplacesAndAppendsOptions) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  Bytes seedMessage = MessageWith({53, 1, 1, 12, 2, 'h', 'i', 55, 2, 1, 3, 255});
  seedMessage[4] = 0x42;  // xid
  Bytes seedRecord = PacketOf(seedMessage);
  auto *seed = reinterpret_cast<EFI_DHCP4_PACKET *>(seedRecord.data());
  UINT8 deleteList[] = {12};
  Bytes list = {55, 3, 1, 3, 6};
  Bytes vendor = {60, 2, 'u', 'b'};
  EFI_DHCP4_PACKET_OPTION *append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(list.data()),
                                       reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(vendor.data())};
  EFI_DHCP4_PACKET *built = nullptr;
  ASSERT_EQ(dhcp4->Build(dhcp4, seed, 1, deleteList, 2, append, &built), EFI_SUCCESS);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->Size, built->Length + 8);
  EXPECT_EQ(built->Dhcp4.Header.Xid, seed->Dhcp4.Header.Xid);
  const uint8_t *options = built->Dhcp4.Option;
  // Option 53 is kept, 12 is gone, 55 appears once with the new three codes, and a single end
  // option closes the list. These 13 bytes make Length 253 and Size 261.
  const Bytes expected = {53, 1, 1, 55, 3, 1, 3, 6, 60, 2, 'u', 'b', 255};
  ASSERT_EQ(built->Length, 240 + expected.size());
  EXPECT_EQ(Bytes(options, options + expected.size()), expected);
  // The built packet is the caller's, to be freed with FreePool.
  EXPECT_EQ(Bs()->FreePool(built), EFI_SUCCESS);

  // A nonzero count with a null list is refused, for the delete list here and the append list
  // next.
  EXPECT_EQ(dhcp4->Build(dhcp4, seed, 1, nullptr, 0, nullptr, &built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dhcp4->Build(dhcp4, seed, 0, nullptr, 1, nullptr, &built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dhcp4->Build(dhcp4, seed, 0, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The seed is checked too: its option 6 claims 9 bytes but only one follows.
  Bytes broken = PacketOf(MessageWith({6, 9, 1}));
  EXPECT_EQ(dhcp4->Build(dhcp4, reinterpret_cast<EFI_DHCP4_PACKET *>(broken.data()), 0, nullptr, 0, nullptr, &built),
            EFI_INVALID_PARAMETER);

  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(dhcp4->Build(dhcp4, seed, 0, nullptr, 0, nullptr, &built), EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace dhcp4test
